/*
 * Checks the wire format and the reply decoders without a socket: messages are encoded or laid out
 * by hand in memory, then read back through CMessageReader, decodeDatagram or CFields. The
 * malformed cases use header(), which takes values as given, while readAll() plays the part of a
 * connection that delivers its bytes in pieces. The reply tests go one step further and turn
 * parsed fields into the C structs that callers receive. Each test builds its own data, so none
 * depends on another having run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kxnetsdk/kxnet_protocol.h"
#include "replies.h"

using namespace KxNet;

namespace {

// Big-endian, 16 bytes: magic at 0, type at 4, reserved at 6, id at 8, payload length at 12. The
// length is not checked against what follows, so a test can declare one that does not fit.
std::vector<uint8_t> header(uint32_t magic, uint16_t type, uint16_t reserved, uint32_t id, uint32_t length)
{
    std::vector<uint8_t> b(16);
    auto be32 = [&](size_t at, uint32_t v) {
        // Storing to a uint8_t keeps the low eight bits, so the shifts need no masks: 10 becomes
        // 00 00 00 0A.
        b[at] = v >> 24;
        b[at + 1] = v >> 16;
        b[at + 2] = v >> 8;
        b[at + 3] = v;
    };
    be32(0, magic);
    b[4] = type >> 8;
    b[5] = type;
    b[6] = reserved >> 8;
    b[7] = reserved;
    be32(8, id);
    be32(12, length);
    return b;
}

// step must not be 0, or the loop would never advance. Messages are drained after each piece,
// since one piece may complete several. The result of feed is ignored and failure is read once at
// the end, so the tests rely on the reader staying failed.
std::vector<Message> readAll(const std::vector<uint8_t>& bytes, size_t step, bool* failed)
{
    CMessageReader r;
    std::vector<Message> out;
    for (size_t at = 0; at < bytes.size(); at += step) {
        r.feed(bytes.data() + at, std::min(step, bytes.size() - at));
        Message m;
        while (r.next(m)) {
            out.push_back(m);
        }
    }
    *failed = r.failed();
    return out;
}

}  // namespace

TEST(KxNetProtocol, MessagesSurviveAnySplit)
{
    TimeFields t;
    t.year = 2026;
    t.month = 12;
    t.day = 17;
    t.hour = 5;
    t.minute = 59;
    t.second = 7;
    CFieldWriter nested;
    nested.putText(kName, "rec").putInt(kSize, -5);
    CFieldWriter w;
    w.putInt(kChannel, 3).putText(kUser, "admin").putTime(kStart, t).putNested(kRecord, nested).putNested(kRecord, nested);
    std::vector<uint8_t> stream = encodeMessage(kQueryRecords, 7, w);
    const std::vector<uint8_t> empty = encodeMessage(kLogout | kReplyBit, 0xFFFFFFFF, CFieldWriter());
    stream.insert(stream.end(), empty.begin(), empty.end());
    // One byte cuts at every position, 5 cuts inside headers and fields, 16 is exactly one header,
    // and the full size delivers both messages in a single feed.
    for (size_t step : {size_t(1), size_t(5), size_t(16), stream.size()}) {
        bool failed = true;
        std::vector<Message> got = readAll(stream, step, &failed);
        ASSERT_FALSE(failed) << step;
        ASSERT_EQ(got.size(), 2u) << step;
        EXPECT_EQ(got[0].type, kQueryRecords);
        EXPECT_EQ(got[0].id, 7u);
        int32_t channel = 0;
        std::string user;
        TimeFields back;
        EXPECT_TRUE(got[0].fields.getInt(kChannel, channel));
        EXPECT_EQ(channel, 3);
        EXPECT_TRUE(got[0].fields.getText(kUser, user));
        EXPECT_EQ(user, "admin");
        EXPECT_TRUE(got[0].fields.getTime(kStart, back));
        EXPECT_EQ(back.year, 2026);
        EXPECT_EQ(back.second, 7);
        std::vector<CFields> records;
        EXPECT_TRUE(got[0].fields.getNested(kRecord, records, 2));
        ASSERT_EQ(records.size(), 2u);
        int32_t size = 0;
        // Both fields with the same tag must be kept, and -5 shows that the sign survives the
        // trip.
        EXPECT_TRUE(records[1].getInt(kSize, size));
        EXPECT_EQ(size, -5);
        // More nested records than the caller can take is an error, not a cut.
        EXPECT_FALSE(got[0].fields.getNested(kRecord, records, 1));
        EXPECT_EQ(got[1].type, kLogout | kReplyBit);
        EXPECT_EQ(got[1].id, 0xFFFFFFFFu);
        EXPECT_EQ(got[1].fields.count(), 0u);
    }
}

TEST(KxNetProtocol, BadHeadersAndPayloadsFailTheReader)
{
    // A well-formed field: two bytes of tag, four of length (4) and the value, ten bytes in all,
    // which is the payload length the first headers declare.
    const std::vector<uint8_t> field = {0, 1, 0, 0, 0, 4, 0, 0, 0, 1};
    auto withPayload = [](std::vector<uint8_t> h, const std::vector<uint8_t>& p) {
        h.insert(h.end(), p.begin(), p.end());
        return h;
    };
    // The case above the cap has no payload, so the declared length alone must fail it. The too
    // long field claims 5 bytes where 4 remain. With the huge length, a 32-bit sum of 6 and
    // 0xFFFFFFFF would wrap to 5 and seem to fit.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"magic", withPayload(header(0x4B584E32, 1, 0, 1, 10), field)},
        {"reserved bits", withPayload(header(kMagic, 1, 1, 1, 10), field)},
        {"payload above the cap", header(kMagic, 1, 0, 1, kMaxPayload + 1)},
        {"field longer than the payload", withPayload(header(kMagic, 1, 0, 1, 10), {0, 1, 0, 0, 0, 5, 0, 0, 0, 1})},
        {"field header cut", withPayload(header(kMagic, 1, 0, 1, 3), {0, 1, 0})},
        {"huge field length", withPayload(header(kMagic, 1, 0, 1, 6), {0, 1, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        bool failed = false;
        std::vector<Message> got = readAll(c.bytes, c.bytes.size(), &failed);
        EXPECT_TRUE(failed) << c.name;
        EXPECT_TRUE(got.empty()) << c.name;
    }
    // A declared payload at the cap waits for its bytes instead of failing.
    CMessageReader r;
    const std::vector<uint8_t> big = header(kMagic, 1, 0, 1, kMaxPayload);
    EXPECT_TRUE(r.feed(big.data(), big.size()));
    Message m;
    EXPECT_FALSE(r.next(m));
    EXPECT_FALSE(r.failed());
    // The header stays counted as pending while its payload is awaited.
    EXPECT_EQ(r.pending(), 16u);
}

TEST(KxNetProtocol, FieldCountIsCapped)
{
    CFieldWriter w;
    // The same tag each time: the cap counts entries, not distinct tags, and exactly kMaxFields is
    // still accepted.
    for (size_t i = 0; i < kMaxFields; ++i) {
        w.putInt(kValue, static_cast<int32_t>(i));
    }
    CFields ok;
    EXPECT_TRUE(ok.parse(w.bytes().data(), w.bytes().size()));
    w.putInt(kValue, 1);
    CFields tooMany;
    EXPECT_FALSE(tooMany.parse(w.bytes().data(), w.bytes().size()));
}

TEST(KxNetProtocol, TypedReadsCheckSizes)
{
    CFieldWriter w;
    w.putText(kChannel, "abc").putBytes(kStart, "123456789012345678901234x", 25);
    CFields f;
    ASSERT_TRUE(f.parse(w.bytes().data(), w.bytes().size()));
    // A failed read must leave the caller's value alone, so a default set beforehand survives.
    int32_t v = 42;
    EXPECT_FALSE(f.getInt(kChannel, v));
    EXPECT_EQ(v, 42);
    TimeFields t;
    EXPECT_FALSE(f.getTime(kStart, t));
    // An absent field fails the same way as one of the wrong size.
    EXPECT_FALSE(f.getInt(kMode, v));
}

TEST(KxNetProtocol, DatagramIsExactlyOneMessage)
{
    std::vector<uint8_t> bytes = encodeMessage(kSearch, 3, CFieldWriter().putInt(kPort, 9));
    Message m;
    EXPECT_TRUE(decodeDatagram(bytes.data(), bytes.size(), m));
    EXPECT_EQ(m.id, 3u);
    // A stream reader would keep this byte for the next message; a datagram has no next one, so it
    // is refused.
    bytes.push_back(0);
    EXPECT_FALSE(decodeDatagram(bytes.data(), bytes.size(), m));
    // Ten bytes cannot hold the 16-byte header.
    EXPECT_FALSE(decodeDatagram(bytes.data(), 10, m));
    EXPECT_FALSE(decodeDatagram(nullptr, 0, m));
}

TEST(KxNetProtocol, DigestAndSealDependOnEveryInput)
{
    const std::vector<uint8_t> n1(16, 1);
    const std::vector<uint8_t> n2(16, 2);
    const auto d = loginDigest(n1, "admin", "pw");
    EXPECT_EQ(d.size(), 32u);
    EXPECT_NE(d, loginDigest(n2, "admin", "pw"));
    EXPECT_NE(d, loginDigest(n1, "admin", "pW"));
    EXPECT_NE(d, loginDigest(n1, "admim", "pw"));
    // Longer than one key block, so the counter matters.
    const std::string secret(100, 'x');
    const std::string sealed = sealSecret("old", n1, "password", secret);
    EXPECT_NE(sealed, secret);
    EXPECT_EQ(sealed.find(std::string(8, 'x')), std::string::npos);
    // Sealing is its own inverse: the same call with the same inputs opens the text again.
    EXPECT_EQ(sealSecret("old", n1, "password", sealed), secret);
    EXPECT_NE(sealSecret("olD", n1, "password", sealed), secret);
}

TEST(KxNetReplies, RecordsAreCutToTheirFields)
{
    TimeFields begin;
    begin.year = 2026;
    begin.month = 1;
    begin.day = 2;
    CFieldWriter w;
    w.putInt(kResult, 0);
    const std::string longName(300, 'n');
    w.putNested(kRecord, CFieldWriter().putText(kName, longName).putInt(kSize, 1234).putTime(kStart, begin));
    w.putNested(kRecord, CFieldWriter().putText(kName, "short"));
    const std::vector<uint8_t> bytes = encodeMessage(kQueryRecords | kReplyBit, 1, w);
    Message m;
    ASSERT_TRUE(decodeDatagram(bytes.data(), bytes.size(), m));
    KX_RECORDFILE_INFO records[3];
    // Non-zero filler shows which bytes the decoder wrote: a missing terminator or an uncleared
    // field would not pass for zero.
    std::memset(records, 0x5A, sizeof records);
    ASSERT_EQ(decodeRecords(m, 4, records, 3), 2);
    EXPECT_EQ(std::strlen(records[0].filename), 124u);
    EXPECT_EQ(records[0].size, 1234u);
    // The records carry no channel here; 4 comes from the argument.
    EXPECT_EQ(records[0].ch, 4u);
    EXPECT_EQ(records[0].starttime.dwYear, 2026u);
    EXPECT_EQ(records[0].starttime.dwDay, 2u);
    // No end time was sent, so the entry must be cleared rather than keep the filler.
    EXPECT_EQ(records[0].endtime.dwYear, 0u);
    EXPECT_STREQ(records[1].filename, "short");
    // The third entry was not touched.
    EXPECT_EQ(records[2].size, 0x5A5A5A5Au);
    // Two records with room for one is an error, not a shortened list.
    EXPECT_EQ(decodeRecords(m, 4, records, 1), -1);
}

TEST(KxNetReplies, SearchAnswerNeedsEveryField)
{
    CFieldWriter w;
    w.putText(kSerial, std::string(80, 's')).putText(kIp, "127.0.0.1").putText(kMac, "02:00:00:00:00:01");
    w.putInt(kState, 6);
    CFields partial;
    ASSERT_TRUE(partial.parse(w.bytes().data(), w.bytes().size()));
    KX_DEVICE_NETINFO info;
    // Only the port is missing, and that is enough to refuse the answer.
    EXPECT_FALSE(decodeFound(partial, info));
    w.putInt(kPort, 8000);
    CFields whole;
    ASSERT_TRUE(whole.parse(w.bytes().data(), w.bytes().size()));
    ASSERT_TRUE(decodeFound(whole, info));
    EXPECT_EQ(std::strlen(info.szSerialNo), 47u);
    EXPECT_STREQ(info.szIP, "127.0.0.1");
    EXPECT_EQ(info.nPort, 8000);
    // Only the low two bits are compared: state 6 is binary 110, which leaves 2.
    EXPECT_EQ(info.byInitStatus & 3, 2);
}
