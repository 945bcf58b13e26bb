// CKXSeparator: the private interleaving with 32-bit lengths.
#include <gtest/gtest.h>

#include "separator_test_util.h"

using namespace septest;
using Korvex::StreamSvr::CKXSeparator;
using Korvex::StreamSvr::CRtspSeparator;

namespace {

Bytes kxPacket(int channel, const Bytes& payload)
{
    Bytes b{'$', static_cast<uint8_t>(channel)};
    putBe32(b, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes kxHeader(int channel, uint32_t length)
{
    Bytes b{'$', static_cast<uint8_t>(channel)};
    putBe32(b, length);
    return b;
}

// The captured stream re-framed with KX headers, and the items it must give.
struct KxStream {
    Bytes input;
    std::vector<Item> items;
};

const KxStream& kxStream()
{
    static const KxStream stream = [] {
        KxStream s;
        CRtspSeparator plain;
        const Outcome run = drive(plain, capturedStream(), readsOf(1 << 20));
        for (const Item& item : run.items) {
            if (item.channel == -1) {
                s.input.insert(s.input.end(), item.bytes.begin(), item.bytes.end());
                s.items.push_back(item);
            } else {
                const Bytes payload(item.bytes.begin() + 4, item.bytes.end());
                const Bytes framed = kxPacket(item.channel, payload);
                s.input.insert(s.input.end(), framed.begin(), framed.end());
                s.items.push_back(Item{item.channel, payload});
            }
        }
        return s;
    }();
    return stream;
}

int feed(IStreamSeparator& sep, const Bytes& bytes)
{
    int freeLen = 0;
    uint8_t* where = sep.GetBuffer(&freeLen);
    if (where == nullptr || freeLen < static_cast<int>(bytes.size())) {
        return -100;
    }
    if (!bytes.empty()) {
        memcpy(where, bytes.data(), bytes.size());
    }
    return sep.separate(static_cast<int>(bytes.size()));
}

}  // namespace

TEST(KXSeparatorTest, EverySplitPointGivesTheItems)
{
    const KxStream& s = kxStream();
    ASSERT_GT(s.items.size(), 40u);
    for (size_t split = 1; split < s.input.size(); ++split) {
        CKXSeparator sep;
        const Outcome run = drive(sep, s.input, splitAt(split));
        ASSERT_EQ(run.result, 0) << split;
        ASSERT_TRUE(run.items == s.items) << "split at " << split;
    }
    for (int size : {1, 5, 13, 1000, 4096}) {
        CKXSeparator sep;
        const Outcome run = drive(sep, s.input, readsOf(size));
        ASSERT_TRUE(run.items == s.items) << "reads of " << size;
    }
}

// The rest of a long payload is received into the item's own frame.
TEST(KXSeparatorTest, LongPayloadIsReceivedStraightIntoItsFrame)
{
    Bytes payload(10000);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 7);
    }
    const Bytes stream = kxPacket(4, payload);
    CKXSeparator sep;
    Bytes head(stream.begin(), stream.begin() + 1000);
    ASSERT_EQ(feed(sep, head), 0);

    int freeLen = 0;
    uint8_t* where = sep.GetBuffer(&freeLen);
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(freeLen, 10000 - 994);
    const uint8_t* frameStart = where - 994;
    memcpy(where, stream.data() + 1000, 3000);
    EXPECT_EQ(sep.separate(3000), 0);

    where = sep.GetBuffer(&freeLen);
    EXPECT_EQ(where, frameStart + 3994);
    EXPECT_EQ(freeLen, 10000 - 3994);
    memcpy(where, stream.data() + 4000, freeLen);
    ASSERT_EQ(sep.separate(freeLen), 1);
    int count = 0;
    SeparatorItem* items = sep.getPacket(&count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(items[0].channel, 4);
    EXPECT_EQ(items[0].length, 10000);
    EXPECT_EQ(items[0].frame.getBuffer(), frameStart);  // no second copy
    EXPECT_EQ(copyItem(items[0]).bytes, payload);
    // Back to the window afterwards.
    EXPECT_NE(sep.GetBuffer(&freeLen), nullptr);
    EXPECT_EQ(freeLen, CKXSeparator::kWindow);
}

TEST(KXSeparatorTest, BrokenInputIsRefused)
{
    struct Case {
        const char* name;
        Bytes input;
        int result;
        const char* logged;
    };
    auto message = [](const std::string& contentLength) {
        Bytes b;
        append(b, "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: " + contentLength + "\r\n\r\n");
        return b;
    };
    auto withPadding = [](Bytes b) {
        b.resize(b.size() + 8, 0);
        return b;
    };
    const Case cases[] = {
        {"zero length", withPadding(kxHeader(0, 0)), -1, "invalid KX payload length:0"},
        {"negative length", withPadding(kxHeader(0, 0x80000000u)), -1, "invalid KX payload length"},
        {"above the cap", withPadding(kxHeader(0, CKXSeparator::kMaxPayload + 1)), -1,
         "invalid KX payload length:16777217"},
        {"at the cap", withPadding(kxHeader(0, CKXSeparator::kMaxPayload)), 0, nullptr},
        {"body too long", message("7169"), -1, "Content-Length(7169) is invalid"},
        {"negative body", message("-1"), -1, "negative number"},
        {"stray bytes", withPadding(Bytes{'x', 'y', 'z', '$', 0, 0, 0, 0, 4, 1, 2, 3, 4}), -1,
         "stream error, 21 bytes: 78 79 7a 24"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        CKXSeparator sep;
        EXPECT_EQ(feed(sep, c.input), c.result) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.all();
        }
    }
}

TEST(KXSeparatorTest, FullWindowStopsReceiving)
{
    LogCapture log;
    CKXSeparator sep;
    Bytes input;
    append(input, "RTSP/1.0 200 OK\r\n");
    input.resize(CKXSeparator::kWindow, 'h');  // a header that never ends
    EXPECT_EQ(feed(sep, input), 0);
    int freeLen = -1;
    EXPECT_EQ(sep.GetBuffer(&freeLen), nullptr);
    EXPECT_EQ(freeLen, 0);
    EXPECT_TRUE(log.contains("StreamSeparator have not enouth buffer to recv!"));
    // A caller that writes past the window anyway breaks the stream.
    EXPECT_EQ(sep.separate(1), -1);
}

TEST(KXSeparatorTest, At32ItemsTheRestWaitsForTheNextCall)
{
    Bytes input;
    for (int i = 0; i < 33; ++i) {
        const Bytes p = kxPacket(1, Bytes(20, static_cast<uint8_t>(i)));
        input.insert(input.end(), p.begin(), p.end());
    }
    CKXSeparator sep;
    EXPECT_EQ(feed(sep, input), 32);
    EXPECT_EQ(feed(sep, Bytes()), 1);
    int count = 0;
    SeparatorItem* items = sep.getPacket(&count);
    EXPECT_EQ(items[0].frame.getBuffer()[0], 32);
}

// Payload items are packets of their own: kept by the consumer they stay
// intact while the separator reads on, short packets that straddle a read
// included; a payload longer than the window still comes whole.
TEST(KXSeparatorTest, KeptItemsOutliveTheReadsAfterThem)
{
    Bytes input;
    std::vector<Bytes> payloads;
    for (int i = 0; i < 300; ++i) {
        Bytes payload(static_cast<size_t>(20 + (i * 613) % (i % 50 == 7 ? 9000 : 1500)));
        for (size_t k = 0; k < payload.size(); ++k) {
            payload[k] = static_cast<uint8_t>(i + k * 7);
        }
        const Bytes framed = kxPacket(i % 4, payload);
        input.insert(input.end(), framed.begin(), framed.end());
        payloads.push_back(payload);
    }
    for (int read : {1, 333, 4096}) {
        CKXSeparator sep;
        std::vector<Korvex::StreamSvr::CMediaFrame> kept;
        const Outcome run = drive(sep, input, readsOf(read),
                                  [&](const SeparatorItem& item) { kept.push_back(item.frame); });
        ASSERT_EQ(run.result, 0) << read;
        ASSERT_EQ(kept.size(), payloads.size()) << read;
        for (size_t i = 0; i < kept.size(); ++i) {
            const uint8_t* p = kept[i].getBuffer();
            ASSERT_EQ(Bytes(p, p + kept[i].size()), payloads[i]) << "item " << i << ", reads of " << read;
        }
    }
}
