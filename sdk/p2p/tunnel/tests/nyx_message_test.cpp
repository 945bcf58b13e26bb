// Nyx framing: the bytes of every message type, the length rules of the two
// receive paths, and the writers every channel shares.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p_tunnel/nyx_message.h"
#include "tunnel_log.h"

using namespace Korvex::Nyx;
using Korvex::Memory::CPacket;

namespace {

typedef std::vector<uint8_t> Bytes;

// An invalid packet becomes an empty vector, so a writer that refused its input shows up as a
// plain mismatch against the expected bytes, and the buffer of such a packet is not touched.
Bytes bytesOf(const CPacket& p)
{
    return p.valid() ? Bytes(p.getBuffer(), p.getBuffer() + p.size()) : Bytes();
}

// Turns the tables' hex text into bytes. Spaces may stand between bytes to group the fields, so
// "022A C0" gives 02, 2A, C0. Digits must come in whole pairs with no space inside a pair, because
// p moves on by two each time and would step over the terminator after a lone digit.
Bytes hex(const char* text)
{
    Bytes out;
    for (const char* p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // std::stoi throws when the pair does not start with a hex digit, so a typing error in a
        // table ends the test instead of comparing as zero.
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// A header of the given first byte and payload length, then body bytes.
Bytes message(uint8_t first, uint16_t payloadLength, size_t total, uint32_t session = 0)
{
    // The total must be at least 8, since bytes 0 to 7 are written without a check. It is
    // independent of payloadLength on purpose: the tables need packets whose header names more or
    // fewer bytes than they hold. Bytes 1 and 8 to 11 stay zero.
    Bytes m(total, 0);
    m[0] = first;
    // Both header numbers go out high byte first: a payload length of 1280 is written as 05 00.
    m[2] = static_cast<uint8_t>(payloadLength >> 8);
    m[3] = static_cast<uint8_t>(payloadLength);
    m[4] = static_cast<uint8_t>(session >> 24);
    m[5] = static_cast<uint8_t>(session >> 16);
    m[6] = static_cast<uint8_t>(session >> 8);
    m[7] = static_cast<uint8_t>(session);
    return m;
}

// Four different bytes, so a token written in reverse or shifted by one cannot compare equal.
const NyxResumeToken kToken = {{0x01, 0x02, 0x03, 0x04}};

}  // namespace

TEST(NyxMessage, EveryTypeByteForByte)
{
    const uint8_t payload[3] = {0xAA, 0xBB, 0xCC};
    struct Case {
        const char* name;
        CPacket packet;
        const char* bytes;
    } cases[] = {
        {"data", makeNyxData(0x01020304, payload, 3), "10 00 0003 01020304 00000000 AABBCC"},
        {"empty data", makeNyxData(7, nullptr, 0), "10 00 0000 00000007 00000000"},
        {"syn", makeNyxSyn(0xA1B2C3D4, "192.168.1.20", 554),
         "11 00 0000 A1B2C3D4 00000000 0000 022A C0A80114"},
        {"ack CONN", makeNyxAck(5, nyxAckConn), "12 00 0000 00000005 00000000 434F4E4E"},
        {"ack SINV", makeNyxAck(5, nyxAckSinv), "12 00 0000 00000005 00000000 53494E56"},
        {"ack DISC", makeNyxAck(5, nyxAckDisc), "12 00 0000 00000005 00000000 44495343"},
        {"keep-alive", makeNyxKeepAlive(), "13 00 0000 00000000 00000000"},
        {"close", makeNyxClose(), "14 00 0000 00000000 00000000"},
        {"pause", makeNyxPause(), "17 00 0000 00000000 00000000"},
        {"pause-ack", makeNyxPauseAck(kToken), "18 00 0000 00000000 00000000 01020304"},
        {"resume", makeNyxResume(kToken), "19 00 0000 00000000 00000000 01020304"},
        {"resume-ack", makeNyxResumeAck(kToken), "1A 00 0000 00000000 00000000 01020304"},
        {"resume success", makeNyxResumeSuccess(), "1B 00 0000 00000000 00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes got = bytesOf(c.packet);
        EXPECT_EQ(got, hex(c.bytes));
        // Whatever a writer makes, both receive paths take whole.
        EXPECT_TRUE(checkNyxPacket(got.data(), got.size()));
        // The length is signed because -1 stands for a message with no known length, hence the
        // cast.
        EXPECT_EQ(nyxMessageLength(got.data(), got.size()), static_cast<int>(got.size()));
    }
}

TEST(NyxMessage, ResumeEchoesThePauseAckTokenByteForByte)
{
    // The token is opaque: whatever four bytes the device sent come back.
    Bytes pauseAck = message(0x18, 0, 16);
    // A zero byte and two bytes above 7F: a token handled as text would end at the 00, and one
    // widened through a signed type would change FE and 80.
    const uint8_t token[4] = {0xFE, 0x00, 0x7F, 0x80};
    // The token sits directly behind the 12-byte header, in bytes 12 to 15.
    std::memcpy(pauseAck.data() + 12, token, 4);
    NyxResumeToken read;
    // An assertion, not an expectation: after a failed read the token would hold nothing that
    // could be echoed.
    ASSERT_TRUE(readNyxToken(pauseAck.data(), pauseAck.size(), read));
    const Bytes resume = bytesOf(makeNyxResume(read));
    ASSERT_EQ(resume.size(), 16u);
    EXPECT_EQ(resume[0], 0x19);
    EXPECT_EQ(Bytes(resume.begin() + 12, resume.end()), Bytes(token, token + 4));
    // One byte short of 16 cuts the token, so the reader must refuse rather than return three
    // bytes and a guess.
    EXPECT_FALSE(readNyxToken(pauseAck.data(), 15, read));
}

TEST(NyxMessage, DataOfOneMtuIs1292Bytes)
{
    // The MTU limits the payload, not the message: 1280 bytes of data and the 12-byte header make
    // 1292.
    const Bytes payload(kNyxDefaultMtu, 0x5A);
    const Bytes m = bytesOf(makeNyxData(9, payload.data(), payload.size()));
    ASSERT_EQ(m.size(), 1292u);
    // 1280 is 0x0500, so the high length byte is 05 and the low one 00; swapped bytes would read
    // as 5.
    EXPECT_EQ(m[2], 0x05);
    EXPECT_EQ(m[3], 0x00);
    EXPECT_TRUE(checkNyxPacket(m.data(), m.size()));
    // The header says 1280, the packet holds one byte less.
    EXPECT_FALSE(checkNyxPacket(m.data(), m.size() - 1));
    // The largest payload the length field can name, and one more.
    const Bytes big(kNyxMaxPayload + 1, 1);
    // The buffer is one byte larger than the limit, so the same memory serves the largest valid
    // payload and the first refused one.
    EXPECT_EQ(bytesOf(makeNyxData(1, big.data(), kNyxMaxPayload)).size(), 12u + kNyxMaxPayload);
    // A two-byte length field would wrap to 0 here, and the receiver would take the payload for
    // further messages. The writer has to give back an invalid packet instead.
    EXPECT_FALSE(makeNyxData(1, big.data(), big.size()).valid());
}

TEST(NyxMessage, SynNeedsADottedIpv4TargetAndReadsBack)
{
    tunneltest::TunnelLog log;
    // One kind of mistake each: nothing, a host name, an IPv6 address, one part too many, and a
    // part above 255. The SYN body has four bytes for the address, so none of these could be
    // carried, and no name is looked up.
    for (const char* bad : {"", "localhost", "::1", "1.2.3.4.5", "256.1.1.1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(makeNyxSyn(1, bad, 80).valid());
    }
    // A null address is refused like a malformed one.
    EXPECT_FALSE(makeNyxSyn(1, nullptr, 80).valid());
    // The highest port and a last octet of 254 have their top bits set, so a read through a signed
    // type would come back negative or changed.
    const Bytes syn = bytesOf(makeNyxSyn(77, "10.0.0.254", 65535));
    NyxSynTarget target;
    ASSERT_TRUE(readNyxSyn(syn.data(), syn.size(), target));
    EXPECT_STREQ(target.address, "10.0.0.254");
    EXPECT_EQ(target.port, 65535);
    // A SYN is 12 header bytes plus 8 for port and address; at 19 the last octet is missing.
    EXPECT_FALSE(readNyxSyn(syn.data(), 19, target));
}

TEST(NyxMessage, AckCodesAndAnyOtherCodeMeansDisc)
{
    // The comparison covers all four bytes and respects case. "conn" and "CON" with a zero byte
    // both miss CONN and fall back to DISC, so an unknown answer ends the session instead of
    // opening it.
    struct Case {
        const char* code;
        int expected;
    } cases[] = {
        {"CONN", nyxAckConn}, {"SINV", nyxAckSinv}, {"DISC", nyxAckDisc},
        {"XXXX", nyxAckDisc}, {"conn", nyxAckDisc}, {"CON\0", nyxAckDisc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Bytes ack = message(0x12, 0, 16, 3);
        // Copies four bytes whatever they are. A string copy would stop at the zero in "CON\0" and
        // not put the row's exact code in place by design.
        std::memcpy(ack.data() + 12, c.code, 4);
        EXPECT_EQ(readNyxAckCode(ack.data(), ack.size()), c.expected);
    }
    const Bytes conn = bytesOf(makeNyxAck(3, nyxAckConn));
    // The message says CONN, but with its last byte cut off the reader must not report a
    // connection.
    EXPECT_EQ(readNyxAckCode(conn.data(), 15), nyxAckDisc);
    // 3 and -1 are no ack codes, and the writer refuses them instead of sending a body the other
    // side would read as DISC.
    EXPECT_FALSE(makeNyxAck(3, 3).valid());
    EXPECT_FALSE(makeNyxAck(3, -1).valid());
    EXPECT_STREQ(nyxAckCodeText(nyxAckSinv), "SINV");
    // There is no text for an unknown code, so a caller has to check for null before printing the
    // result.
    EXPECT_EQ(nyxAckCodeText(3), nullptr);
}

// One packet is one message on a PTCP channel: the length its type gives
// must be the packet's size, and the version nibble is not looked at.
TEST(NyxMessage, PacketCheckOfTheMessagePreservingPath)
{
    // The length follows from the header alone, so it may exceed the bytes at hand: "type 5 of 16"
    // gives 20 and is refused. Types 0 and 5 add the payload length, to 12 and 20 bytes (12 + 4 =
    // 16, 20 + 4 = 24). The others ignore it, which is why a keep-alive naming 9 bytes is still 12
    // long. Types 12 to 15 have no length and give -1.
    struct Case {
        const char* name;
        Bytes packet;
        int length;  // nyxMessageLength
        bool accepted;
    } cases[] = {
        {"data 4 of 4", message(0x10, 4, 16), 16, true},
        {"data 4 of 3", message(0x10, 4, 15), 16, false},
        {"data 4 of 5", message(0x10, 4, 17), 16, false},
        {"syn", message(0x11, 0, 20), 20, true},
        {"syn short", message(0x11, 0, 16), 20, false},
        {"ack", message(0x12, 0, 16), 16, true},
        {"keep-alive", message(0x13, 0, 12), 12, true},
        {"keep-alive with a payload length", message(0x13, 9, 12), 12, true},
        {"close", message(0x14, 0, 12), 12, true},
        {"type 5 of 20 + 4", message(0x15, 4, 24), 24, true},
        {"type 5 of 16", message(0x15, 0, 16), 20, false},
        {"type 6", message(0x16, 0, 20), 20, true},
        {"type 6 short", message(0x16, 0, 12), 20, false},
        {"pause", message(0x17, 0, 12), 12, true},
        {"pause-ack", message(0x18, 0, 16), 16, true},
        {"resume", message(0x19, 0, 16), 16, true},
        {"resume-ack", message(0x1A, 0, 16), 16, true},
        {"resume success", message(0x1B, 0, 12), 12, true},
        {"type 12", message(0x1C, 0, 12), -1, false},
        {"type 13", message(0x1D, 0, 16), -1, false},
        {"type 14", message(0x1E, 0, 20), -1, false},
        {"type 15", message(0x1F, 0, 12), -1, false},
        {"version 2 keep-alive", message(0x23, 0, 12), 12, true},
        {"version 0 data", message(0x00, 1, 13), 13, true},
    };
    // Opened before the loop and kept to the end, because the last check looks for a line that one
    // of the table's rows caused.
    tunneltest::TunnelLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nyxMessageLength(c.packet.data(), c.packet.size()), c.length);
        EXPECT_EQ(checkNyxPacket(c.packet.data(), c.packet.size()), c.accepted);
    }
    // One byte less than a header. The 0x13 would name a keep-alive, but the type does not count
    // until all 12 bytes are there.
    const Bytes eleven(11, 0x13);
    EXPECT_EQ(nyxMessageLength(eleven.data(), eleven.size()), -1);
    EXPECT_FALSE(checkNyxPacket(eleven.data(), eleven.size()));
    // Compared with the library's literal text, so this string and the log line must change
    // together.
    EXPECT_TRUE(log.contains("unkown message packet! size:11, dropping"));
    // Comes from the row "type 5 of 16": 16 bytes at hand, 20 demanded by the type.
    EXPECT_TRUE(log.contains("packet.size()[16] != [20]packetLength message type[5]!"));
}

TEST(NyxMessage, SessionDataIsTypeZeroOrFive)
{
    // Goes through all values of the type nibble, so a new type counted as session data makes this
    // fail. 20 bytes suffice for the fixed part of either data type.
    for (uint8_t type = 0; type < 16; ++type) {
        const Bytes m = message(static_cast<uint8_t>(0x10 | type), 0, 20);
        // The cast to int prints the type as a number; a uint8_t would go out as a character.
        EXPECT_EQ(isNyxSessionData(m.data(), m.size()), type == 0 || type == 5) << int(type);
    }
    tunneltest::TunnelLog log;
    const Bytes m = message(0x10, 0, 12);
    // The buffer holds a valid empty data message, but only 11 of its bytes are announced, so the
    // answer is no even though the type is 0.
    EXPECT_FALSE(isNyxSessionData(m.data(), 11));
    EXPECT_TRUE(log.contains("unkown message packet! size:11, dropping"));
}

namespace {

// Feeds a splitter piece by piece and records what it hands out.
struct StreamFeed {
    explicit StreamFeed(uint32_t size) : splitter(size) {}

    // Copies the bytes into the splitter, commits them and parses. False means either that they
    // did not fit the room left, in which case nothing was written, or that parse met a stream
    // error.
    bool feed(const Bytes& bytes)
    {
        if (bytes.size() > splitter.writeRoom()) {
            return false;
        }
        // An empty vector may have a null data pointer, which memcpy must not get. Empty feeds are
        // wanted: they run parse again over bytes kept earlier.
        if (!bytes.empty()) {
            std::memcpy(splitter.writePosition(), bytes.data(), bytes.size());
        }
        // Has to come before parse, since the splitter learns only here how many of the bytes at
        // the write position count.
        EXPECT_TRUE(splitter.commit(static_cast<uint32_t>(bytes.size())));
        // The callback's answer decides what happens to a message: true consumes it, false leaves
        // it in the buffer and ends this parse without an error.
        return splitter.parse([this](const uint8_t* m, uint32_t n) {
            if (refuse > 0) {
                --refuse;
                return false;
            }
            // Stored as a copy, so the record stays valid when later feeds move or overwrite the
            // buffer.
            messages.push_back(Bytes(m, m + n));
            return true;
        });
    }

    CNyxStreamSplitter splitter;
    std::vector<Bytes> messages;
    // How many offers to turn down before messages are taken; each refusal counts it down by one.
    int refuse = 0;
};

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace

TEST(NyxStream, SynSplitSevenAndThirteenComesOutOnce)
{
    StreamFeed f(1000);
    const Bytes syn = bytesOf(makeNyxSyn(42, "127.0.0.1", 8080));
    // Seven bytes do not even hold a header, so the length cannot be known yet. That is a reason
    // to wait, not an error, and feed still returns true.
    ASSERT_TRUE(f.feed(Bytes(syn.begin(), syn.begin() + 7)));
    EXPECT_TRUE(f.messages.empty());
    // The missing 13 bytes complete the 20 of the SYN, which must come out whole and a single
    // time.
    ASSERT_TRUE(f.feed(Bytes(syn.begin() + 7, syn.end())));
    ASSERT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.messages[0], syn);
    // Everything taken: the buffer starts over.
    EXPECT_EQ(f.splitter.readOffset(), 0u);
    EXPECT_EQ(f.splitter.writeOffset(), 0u);
}

TEST(NyxStream, EveryMessageOfOneReadIsHandled)
{
    StreamFeed f(1000);
    const uint8_t payload[5] = {1, 2, 3, 4, 5};
    const Bytes data = bytesOf(makeNyxData(1, payload, 5));
    const Bytes ack = bytesOf(makeNyxAck(1, nyxAckConn));
    const Bytes keepAlive = bytesOf(makeNyxKeepAlive());
    const Bytes close = bytesOf(makeNyxClose());
    // 16 + 17 + 12 + 12 bytes of whole messages and 3 bytes of a fifth, all in one commit. Parse
    // has to loop until it reaches the incomplete one.
    ASSERT_TRUE(f.feed(join({ack, data, keepAlive, close, Bytes(data.begin(), data.begin() + 3)})));
    ASSERT_EQ(f.messages.size(), 4u);
    EXPECT_EQ(f.messages[1], data);
    EXPECT_EQ(f.messages[3], close);
    // The start of the second data message waits for its remaining bytes.
    EXPECT_EQ(f.splitter.buffered(), 3u);
}

TEST(NyxStream, StreamErrorsStopAndKeepTheBytes)
{
    // The stream path is stricter than the packet check: version 2, version 0, types 5 and 6 and
    // the pause message pass there but end a stream here. A data header naming 2000 bytes needs
    // 2012, more than the buffer of 1000 can ever hold, so waiting for the rest would never end.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* log;
    } cases[] = {
        {"version 2", message(0x21, 0, 20), "Invalid nyx message, wrong version[2]"},
        {"version 0", message(0x03, 0, 12), "Invalid nyx message, wrong version[0]"},
        {"type 5", message(0x15, 0, 20), "Invalid nyx message"},
        {"type 6", message(0x16, 0, 20), "Invalid nyx message"},
        {"pause", message(0x17, 0, 12), "Invalid nyx message"},
        {"type 12", message(0x1C, 0, 12), "Invalid nyx message"},
        {"type 15", message(0x1F, 0, 12), "Invalid nyx message"},
        {"data longer than the buffer", message(0x10, 2000, 12), "Invalid nyx message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log and a fresh splitter per row, so a row cannot pass on text or bytes left by
        // the one before.
        tunneltest::TunnelLog log;
        StreamFeed f(1000);
        const Bytes keepAlive = bytesOf(makeNyxKeepAlive());
        EXPECT_FALSE(f.feed(join({keepAlive, c.bytes})));
        // What came before the error was handled; the rest stays.
        EXPECT_EQ(f.messages.size(), 1u);
        // The bad message is not skipped. Without a valid length there is no telling where the
        // next one starts.
        EXPECT_EQ(f.splitter.buffered(), c.bytes.size());
        EXPECT_TRUE(log.contains(c.log));
    }
    // A data message as long as the whole buffer is valid.
    StreamFeed exact(1000);
    // 988 + 12 is exactly 1000, the limit itself.
    const Bytes payload(988, 7);
    EXPECT_TRUE(exact.feed(bytesOf(makeNyxData(1, payload.data(), payload.size()))));
    EXPECT_EQ(exact.messages.size(), 1u);
}

TEST(NyxStream, KeptMessageIsOfferedAgain)
{
    StreamFeed f(1000);
    const Bytes ack = bytesOf(makeNyxAck(2, nyxAckDisc));
    const Bytes keepAlive = bytesOf(makeNyxKeepAlive());
    // The first offer, the ack, is turned down. The keep-alive behind it must not be offered in
    // its place, or messages would overtake each other.
    f.refuse = 1;
    ASSERT_TRUE(f.feed(join({ack, keepAlive})));
    EXPECT_TRUE(f.messages.empty());
    // 16 bytes of ack and 12 of keep-alive, both untouched.
    EXPECT_EQ(f.splitter.buffered(), 28u);
    // No new bytes are needed for the second try; parse begins again with the message it kept and
    // then goes on to the next.
    ASSERT_TRUE(f.feed(Bytes()));
    ASSERT_EQ(f.messages.size(), 2u);
    EXPECT_EQ(f.messages[0], ack);
}

TEST(NyxStream, UnparsedRestMovesToTheFrontPastHalfTheBuffer)
{
    StreamFeed f(1000);
    const Bytes payload(500, 3);  // 512 bytes in all
    const Bytes data = bytesOf(makeNyxData(1, payload.data(), payload.size()));
    const Bytes syn = bytesOf(makeNyxSyn(2, "127.0.0.1", 1));
    // After the 512-byte message the read offset is past 500, half the buffer, so the 5 remaining
    // bytes are moved to the front and the offsets become 0 and 5.
    ASSERT_TRUE(f.feed(join({data, Bytes(syn.begin(), syn.begin() + 5)})));
    EXPECT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.splitter.readOffset(), 0u);
    EXPECT_EQ(f.splitter.writeOffset(), 5u);
    // The moved bytes and the new ones must join without a gap, which the comparison with the
    // whole SYN proves.
    ASSERT_TRUE(f.feed(Bytes(syn.begin() + 5, syn.end())));
    ASSERT_EQ(f.messages.size(), 2u);
    EXPECT_EQ(f.messages[1], syn);

    // At or below half nothing moves.
    StreamFeed g(1000);
    // The limit is "more than half": with the read offset at exactly 500 the 5 bytes stay where
    // they are, and the offsets become 500 and 505.
    const Bytes small(488, 3);  // 500 bytes in all
    ASSERT_TRUE(g.feed(join({bytesOf(makeNyxData(1, small.data(), small.size())), Bytes(syn.begin(), syn.begin() + 5)})));
    EXPECT_EQ(g.splitter.readOffset(), 500u);
    EXPECT_EQ(g.splitter.writeOffset(), 505u);
}

TEST(NyxStream, MessageThatWouldRunPastTheEndGetsRoom)
{
    // 400 bytes handled leave the read offset below half; the next message
    // (800 bytes) fits the buffer but not behind offset 400.
    StreamFeed f(1000);
    const Bytes first(388, 1);
    const Bytes second(788, 2);
    const Bytes big = bytesOf(makeNyxData(2, second.data(), second.size()));
    // 900 bytes are written, leaving room for 100 where 300 are still missing. The half-buffer
    // rule does not help at offset 400, so the header's length has to trigger the move.
    ASSERT_TRUE(f.feed(join({bytesOf(makeNyxData(1, first.data(), first.size())), Bytes(big.begin(), big.begin() + 500)})));
    EXPECT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(f.splitter.readOffset(), 0u);
    // With the 500 received bytes at the front, 500 are free, enough for the rest. Without the
    // move feed would find too little room and the stream would be stuck.
    EXPECT_GE(f.splitter.writeRoom(), 300u);
    ASSERT_TRUE(f.feed(Bytes(big.begin() + 500, big.end())));
    ASSERT_EQ(f.messages.size(), 2u);
    EXPECT_EQ(f.messages[1], big);
}

TEST(NyxStream, CommitBeyondTheRoomIsRefused)
{
    CNyxStreamSplitter s(20);
    EXPECT_EQ(s.writeRoom(), 20u);
    // A refused commit changes nothing: the 20 that follow still fit.
    EXPECT_FALSE(s.commit(21));
    EXPECT_TRUE(s.commit(20));
    EXPECT_EQ(s.writeRoom(), 0u);
    // A full buffer takes no further byte until parse has freed some.
    EXPECT_FALSE(s.commit(1));
    // A buffer smaller than a header is made one header long.
    EXPECT_EQ(CNyxStreamSplitter(0).bufferSize(), 12u);
}

namespace {

// Stands in for a real channel below the shared writers. It records each packet it is handed, also
// those it then reports as failed, so a test can tell "not sent" from "sent and refused".
class RecordingChannel : public CNyxMessageWriter {
public:
    int sendData(const CPacket& packet) override
    {
        sent.push_back(bytesOf(packet));
        // The packet size means success; otherwise the test picks the failing value through
        // result.
        return accept ? static_cast<int>(packet.size()) : result;
    }
    std::vector<Bytes> sent;
    bool accept = true;
    int result = 0;
};

}  // namespace

TEST(NyxWriter, WritersSendTheirMessageAndReportRefusal)
{
    tunneltest::TunnelLog log;
    RecordingChannel channel;
    // Session 0x10 is logged in decimal, as 16.
    EXPECT_TRUE(channel.sendSyn(0x10, "127.0.0.1", 554));
    EXPECT_TRUE(log.contains("connect remote [127.0.0.1:554] sessoin[16]."));
    EXPECT_TRUE(channel.sendAck(0x10, nyxAckSinv));
    EXPECT_TRUE(channel.sendKeepAlive());
    EXPECT_TRUE(channel.sendPause());
    EXPECT_TRUE(channel.sendResume(kToken));
    EXPECT_TRUE(channel.sendResumeSuccess());
    // One packet per call; the indexes below rely on that count.
    ASSERT_EQ(channel.sent.size(), 6u);
    EXPECT_EQ(channel.sent[0], bytesOf(makeNyxSyn(0x10, "127.0.0.1", 554)));
    EXPECT_EQ(channel.sent[1], bytesOf(makeNyxAck(0x10, nyxAckSinv)));
    EXPECT_EQ(channel.sent[2], bytesOf(makeNyxKeepAlive()));
    EXPECT_EQ(channel.sent[3], bytesOf(makeNyxPause()));
    EXPECT_EQ(channel.sent[4], bytesOf(makeNyxResume(kToken)));
    EXPECT_EQ(channel.sent[5], bytesOf(makeNyxResumeSuccess()));
    EXPECT_FALSE(log.contains("call sendData failed."));

    // Zero bytes sent counts as a failure just like a negative result, and either one is logged.
    for (int result : {0, -1}) {
        log.clear();
        channel.accept = false;
        channel.result = result;
        EXPECT_FALSE(channel.sendKeepAlive());
        EXPECT_TRUE(log.contains("call sendData failed."));
    }
    // A message that cannot be built is never handed to the channel.
    channel.sent.clear();
    channel.accept = true;
    EXPECT_FALSE(channel.sendSyn(1, "not an address", 1));
    // 7 is no ack code, so the builder gives an invalid packet and the writer returns before
    // sendData.
    EXPECT_FALSE(channel.sendAck(1, 7));
    EXPECT_TRUE(channel.sent.empty());
}
