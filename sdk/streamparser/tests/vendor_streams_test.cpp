// Hand-made KAER and LIYUAN streams: lengths that do not fit, the unit
// extraction's edges and the ZEV frame kinds.
#include <gtest/gtest.h>

#include "es_test_util.h"
#include "kx_old_test_util.h"
#include "streamparser/vendor_streams.h"

using namespace Korvex::StreamParser;
using es_test::Bytes;
using namespace kx_old_test;

namespace {

TEST(DetectZevFrameKind, ByTheFirstFourBytes)
{
    const struct {
        Bytes bytes;
        int kind;
    } cases[] = {{{0, 0, 1, 0xBA}, 145}, {{1, 0, 0, 0}, 144}, {{0, 0, 1, 0xBB}, 0}, {{1, 0, 0, 1}, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(DetectZevFrameKind(c.bytes.data()), c.kind);
    }
    EXPECT_EQ(DetectZevFrameKind(nullptr), -1);
}

TEST(ExtractH264Nalus, LengthsThatDoNotFitAreSkipped)
{
    std::vector<uint8_t> out;
    EXPECT_EQ(ExtractH264Nalus(nullptr, 4, &out), -1);
    // A start code at the very start has no length before it.
    Bytes data = {0, 0, 0, 1, 0x65, 0x10, 1, 2, 3, 4};
    EXPECT_EQ(ExtractH264Nalus(data.data(), static_cast<int32_t>(data.size()), &out), 0);
    EXPECT_TRUE(out.empty());
    // A slice whose length runs past the data, then one that fits.
    data = {0x77, 0xFF, 0x7F, 0xEE, 0, 0, 0, 1, 0x41, 0x10, 9, 9,
            0x77, 6, 0, 0xEE, 0, 0, 0, 1, 0x41, 0x20, 8, 8};
    EXPECT_EQ(ExtractH264Nalus(data.data(), static_cast<int32_t>(data.size()), &out), 0);
    EXPECT_EQ(out, Bytes({0, 0, 0, 1, 0x41, 0x20, 8}));
    // A zero length (a PPS claiming 0 bytes) is skipped too.
    out.clear();
    data = {0, 0, 0x77, 0xEE, 0, 0, 0, 1, 0x68, 1, 2, 3, 4};
    EXPECT_EQ(ExtractH264Nalus(data.data(), static_cast<int32_t>(data.size()), &out), 0);
    EXPECT_TRUE(out.empty());
}

Bytes Packet(uint16_t id, uint8_t kind, uint16_t payloadLength, const Bytes& rest)
{
    Bytes b;
    PutLe16(b, id);
    b.resize(9, 0);
    b.push_back(kind);
    PutLe16(b, payloadLength);
    es_test::Append(b, {0, 0, 0, 1});
    es_test::Append(b, rest);
    return b;
}

TEST(KaerStream, ShortAudioPacketsGiveNoNegativePayload)
{
    // Payload lengths 0 to 3 make packets of the header alone.
    Bytes stream;
    for (uint16_t n = 0; n < 4; ++n) {
        es_test::Append(stream, Packet(static_cast<uint16_t>(10 + n), 0x50, n, {}));
    }
    es_test::Append(stream, Packet(20, 0x50, 8, {1, 2, 3, 4}));
    CKaerStream parser;
    const auto frames = FeedReadOnly(parser, stream);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
        EXPECT_EQ(frames[i].info.bodyLength, 0);
        EXPECT_EQ(frames[i].info.frameLength, 16);
    }
    EXPECT_EQ(frames[4].info.bodyLength, 4);
}

TEST(KaerStream, AFrameCutBetweenCallsIsReportedOnce)
{
    Bytes stream;
    es_test::Append(stream, Packet(7, 0x80, 8, {1, 2, 3, 4}));
    es_test::Append(stream, Packet(7, 0x80, 8, {5, 6, 7, 8}));
    es_test::Append(stream, Packet(7, 0x80, 8, {9, 10, 11, 12}));
    es_test::Append(stream, Packet(8, 0x80, 8, {13, 14, 15, 16}));
    for (size_t cut = 1; cut < stream.size(); cut += 5) {
        CKaerStream parser;
        const auto frames = es_test::Feed(parser, stream, {cut});
        ASSERT_EQ(frames.size(), 2u) << cut;
        EXPECT_EQ(frames[0].info.frameLength, 60);
        EXPECT_EQ(frames[0].info.bodyLength, 12);
        EXPECT_EQ(frames[0].bytes, Bytes(stream.begin(), stream.begin() + 60));
        EXPECT_EQ(frames[1].info.bodyLength, 4);
    }
}

TEST(LiyuanStream, OddLengthsAndKinds)
{
    // A negative length is damaged up to the next trailer; a frame of
    // another kind comes raw with frame type 0.
    Bytes bad = {'N', 'W', 'J', 'K'};
    PutLe32(bad, 0xFFFFFFF0u);
    bad.resize(16, 0);
    bad[11] = 0x40;
    es_test::Append(bad, {'n', 'w', 'j', 'k'});
    Bytes other = {'N', 'W', 'J', 'K'};
    PutLe32(other, 3);
    other.resize(16, 0);
    es_test::Append(other, {7, 8, 9, 'n', 'w', 'j', 'k'});
    Bytes stream = bad;
    es_test::Append(stream, other);
    CLiyuanStream parser;
    const auto frames = FeedReadOnly(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.valid, static_cast<uint32_t>(SP_VALID_DAMAGED));
    EXPECT_EQ(frames[0].bytes.size(), 16u);
    EXPECT_EQ(frames[1].info.valid, 0u);
    EXPECT_EQ(frames[1].info.frameType, 0u);
    EXPECT_EQ(frames[1].info.frameLength, 23);
    EXPECT_EQ(frames[1].info.bodyLength, 3);
    EXPECT_EQ(frames[1].offset, static_cast<int64_t>(bad.size()));
}

}  // namespace
