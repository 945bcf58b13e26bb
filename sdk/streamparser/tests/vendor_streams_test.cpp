// Hand-made KAER and LIYUAN streams: lengths that do not fit, the unit
// extraction's edges and the ZEV frame kinds.
#include <gtest/gtest.h>

#include "es_test_util.h"
#include "kx_old_test_util.h"
#include "streamparser/star_stream.h"
#include "streamparser/vendor_streams.h"

using namespace Korvex::StreamParser;
using es_test::Bytes;
using namespace kx_old_test;

namespace {

// The four bytes are compared as a whole. An MPEG pack start code gives 145 and a little-endian 1,
// the word that opens a ZEV group header, gives 144. The last two rows differ from these in the
// fourth byte alone and must give 0.
TEST(DetectZevFrameKind, ByTheFirstFourBytes)
{
    const struct {
        Bytes bytes;
        int kind;
    } cases[] = {{{0, 0, 1, 0xBA}, 145}, {{1, 0, 0, 0}, 144}, {{0, 0, 1, 0xBB}, 0}, {{1, 0, 0, 1}, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(DetectZevFrameKind(c.bytes.data()), c.kind);
    }
    // Null has its own result, -1, so a caller can tell it from 0, the answer for bytes of neither
    // kind.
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
    // The first length is 0x7FFF, far past the 24 bytes given, so the search has to go on to the
    // second slice. Its length is 6, low byte first, and the expected unit is 7 bytes: the start
    // code, 0x41, 0x20 and one 8. The call returns 0 with or without a unit found.
    EXPECT_EQ(ExtractH264Nalus(data.data(), static_cast<int32_t>(data.size()), &out), 0);
    EXPECT_EQ(out, Bytes({0, 0, 0, 1, 0x41, 0x20, 8}));
    // A zero length (a PPS claiming 0 bytes) is skipped too.
    out.clear();
    data = {0, 0, 0x77, 0xEE, 0, 0, 0, 1, 0x68, 1, 2, 3, 4};
    EXPECT_EQ(ExtractH264Nalus(data.data(), static_cast<int32_t>(data.size()), &out), 0);
    EXPECT_TRUE(out.empty());
}

// Builds one KAER packet: id at 0, kind at 9, payload length at 10, then four fixed bytes at 12
// and the rest from 16. The payload length counts the four fixed bytes, so a packet with 4 bytes
// of rest states 8.
Bytes Packet(uint16_t id, uint8_t kind, uint16_t payloadLength, const Bytes& rest)
{
    Bytes b;
    PutLe16(b, id);
    // Fills bytes 2 to 8 with zeros, which puts the kind at offset 9.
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
        // A length below 4 does not even cover the four fixed bytes, so length minus 4 would be
        // negative. The body must come out as 0 and the frame as the 16 header bytes.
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

// Packets with the same id make one frame: three of id 7 give 3 * 20 = 60 bytes with 3 * 4 = 12
// bytes of body. The packet with id 8 is a frame of its own.
TEST(KaerStream, AFrameCutBetweenCallsIsReportedOnce)
{
    Bytes stream;
    es_test::Append(stream, Packet(7, 0x80, 8, {1, 2, 3, 4}));
    es_test::Append(stream, Packet(7, 0x80, 8, {5, 6, 7, 8}));
    es_test::Append(stream, Packet(7, 0x80, 8, {9, 10, 11, 12}));
    es_test::Append(stream, Packet(8, 0x80, 8, {13, 14, 15, 16}));
    // The stream is 80 bytes, and steps of 5 from 1 cut each packet at its offsets 1, 6, 11 and
    // 16, thus inside the header and right behind it. No cut falls on the border between two
    // packets.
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
    // Read as a signed number this length is -16. The kind byte at 11 is set to 0x40 below, so the
    // length is what makes this frame damaged.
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
    // The damaged span is the 16-byte header and stops before the trailer. The next frame still
    // starts at 20, behind the trailer.
    EXPECT_EQ(frames[0].bytes.size(), 16u);
    EXPECT_EQ(frames[1].info.valid, 0u);
    EXPECT_EQ(frames[1].info.frameType, 0u);
    // 16 bytes of header, 3 of body and 4 of trailer.
    EXPECT_EQ(frames[1].info.frameLength, 23);
    EXPECT_EQ(frames[1].info.bodyLength, 3);
    EXPECT_EQ(frames[1].offset, static_cast<int64_t>(bad.size()));
}

// One row of a STAR block's table, 20 bytes once written. The offset is added to the block's base
// time, and code must point to at least four characters, as StarBlock copies exactly four.
struct StarEntry {
    int32_t length;
    int32_t offset;
    const char* code;
    int16_t kind;
};

// Writes a 20-byte block header, with the base time at 8 and the count at 16, then the table. The
// frames' bytes are not included; the caller appends them in the order of the entries. The count
// is passed separately so that it can disagree with the entries.
Bytes StarBlock(int32_t base, int16_t count, const std::vector<StarEntry>& entries)
{
    Bytes b = {'F', 'G', 'G', 'F', 0, 0, 0, 0};
    PutLe32(b, static_cast<uint32_t>(base));
    PutLe32(b, 0);
    PutLe16(b, static_cast<uint16_t>(count));
    PutLe16(b, 0);
    for (const auto& e : entries) {
        PutLe32(b, static_cast<uint32_t>(e.length));
        PutLe32(b, static_cast<uint32_t>(e.offset));
        b.insert(b.end(), e.code, e.code + 4);
        PutLe16(b, 0);
        PutLe16(b, 640);
        PutLe16(b, 480);
        PutLe16(b, static_cast<uint16_t>(e.kind));
    }
    return b;
}

TEST(StarStream, AnIAPBlockGivesThreeReportsAtRate25)
{
    Bytes stream = StarBlock(5000, 3, {{6, 0, "h264", 3}, {4, 20, "G711", 0}, {5, 40, "H264", 2}});
    es_test::Append(stream, {0, 0, 0, 1, 0x65, 1});
    es_test::Append(stream, {9, 9, 9, 9});
    es_test::Append(stream, {0, 0, 1, 0x41, 2});
    CStarStream parser;
    // Cut inside the last frame: it comes with the second input.
    const auto frames = es_test::Feed(parser, stream, {stream.size() - 2});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].info.frameSubType, 0u);
    EXPECT_EQ(frames[0].info.encodeType, 4u);
    EXPECT_EQ(frames[0].info.timeStamp, 5000u);
    EXPECT_EQ(frames[0].info.frameRate, 25);
    EXPECT_EQ(frames[0].info.width, 640);
    EXPECT_EQ(frames[1].info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
    EXPECT_EQ(frames[1].bytes, Bytes(4, 9));
    EXPECT_EQ(frames[2].info.frameSubType, 1u);
    // Base 5000 plus the entry's offset 40. The two video frames are 40 ms apart, which is 1000 /
    // 40 = 25 frames a second.
    EXPECT_EQ(frames[2].info.timeStamp, 5040u);
    EXPECT_EQ(frames[2].info.frameSeq, 2);
    EXPECT_EQ(frames[2].offset, static_cast<int64_t>(20 + 60 + 10));
    EXPECT_EQ(parser.FrameRate(), 25);
}

// Time stamps are 32-bit milliseconds that wrap: a base time near the top of
// the range plus an offset, or a negative offset, never overflows.
TEST(StarStream, TimeStampsWrap)
{
    Bytes stream = StarBlock(0x7FFFFFF0, 2, {{3, 0x40, "H264", 3}, {3, -0x20, "H264", 2}});
    es_test::Append(stream, {0, 0, 1});
    es_test::Append(stream, {0, 0, 1});
    CStarStream parser;
    const auto frames = es_test::Feed(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    // 0x7FFFFFF0 + 0x40 passes the largest signed 32-bit value, so the sum has to be formed
    // without signed overflow.
    EXPECT_EQ(frames[0].info.timeStamp, 0x80000030u);
    EXPECT_EQ(frames[1].info.timeStamp, 0x7FFFFFD0u);
}

TEST(StarStream, NegativeCountsAndLengthsDoNotStopTheStream)
{
    // A negative count announces nothing; a negative length is damaged and
    // takes no bytes.
    Bytes stream = StarBlock(0, -3, {});
    // The first entry takes no bytes, so the three 7s that follow belong to the second. If the -8
    // moved the read position, the next block would be missed.
    es_test::Append(stream, StarBlock(0, 2, {{-8, 0, "H264", 3}, {3, 40, "H264", 2}}));
    es_test::Append(stream, {7, 7, 7});
    es_test::Append(stream, StarBlock(0, 1, {{2, 0, "H264", 3}}));
    es_test::Append(stream, {8, 8});
    CStarStream parser;
    const auto frames = FeedReadOnly(parser, stream);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].info.valid, static_cast<uint32_t>(SP_VALID_DAMAGED));
    EXPECT_TRUE(frames[0].bytes.empty());
    EXPECT_EQ(frames[1].bytes, Bytes(3, 7));
    EXPECT_EQ(frames[2].bytes, Bytes(2, 8));
}

TEST(StarStream, Svh4FramesCarryTheirExtractedUnits)
{
    // The unit's length is 5 and six bytes come out, the start code with 0x41 and 0x10. The
    // trailing 3 and 0x55 are left out of the body but still count in frameLength, which stays 12.
    const Bytes body = {0x77, 5, 0, 0xEE, 0, 0, 0, 1, 0x41, 0x10, 3, 0x55};
    Bytes stream = StarBlock(0, 1, {{static_cast<int32_t>(body.size()), 0, "svh4", 3}});
    es_test::Append(stream, body);
    CStarStream parser;
    CLogicData data;
    data.Init();
    std::vector<SPFrameInfo> infos;
    std::vector<Bytes> bodies;
    // A local struct cannot use the test's local variables, so it gets pointers to them.
    struct Sink : IFrameCallBack {
        std::vector<SPFrameInfo>* infos;
        std::vector<Bytes>* bodies;
        int OnFrame(SPFrameInfo* info) override
        {
            infos->push_back(*info);
            // Copied during the callback, so the checks afterwards do not need info->body to stay
            // valid.
            bodies->emplace_back(info->body, info->body + info->bodyLength);
            return 0;
        }
    } sink;
    sink.infos = &infos;
    sink.bodies = &bodies;
    data.Attach(stream.data(), static_cast<int32_t>(stream.size()));
    parser.ParseData(&data, &sink);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].streamType, 147u);
    EXPECT_EQ(infos[0].encodeType, 4u);
    EXPECT_EQ(infos[0].frameLength, static_cast<int32_t>(body.size()));
    EXPECT_EQ(bodies[0], Bytes({0, 0, 0, 1, 0x41, 0x10}));
}

TEST(StarStream, Hkh4ProgramStreamFramesComeDemultiplexed)
{
    const Bytes video = ZevFrame(1, true);
    const Bytes audio = ZevFrame(2, false);
    // The second entry has kind 2, which marks a video frame in the other blocks, yet its report
    // must say audio: for these frames the type comes from the program stream inside.
    Bytes stream = StarBlock(0, 2, {{static_cast<int32_t>(video.size()), 0, "HKH4", 3},
                                    {static_cast<int32_t>(audio.size()), 40, "HKH4", 2}});
    es_test::Append(stream, video);
    es_test::Append(stream, audio);
    CStarStream parser;
    const auto frames = FeedReadOnly(parser, stream);
    ASSERT_EQ(frames.size(), 2u);
    // Each report: the STAR frame's bytes, then the elementary frame.
    EXPECT_EQ(frames[0].info.streamType, 145u);
    EXPECT_EQ(frames[0].bytes, video);
    EXPECT_EQ(frames[0].info.bodyLength, 8);
    EXPECT_EQ(frames[0].info.frameType, static_cast<uint32_t>(SP_FRAME_VIDEO));
    EXPECT_EQ(frames[1].bytes, audio);
    EXPECT_EQ(frames[1].info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
    EXPECT_EQ(frames[1].info.bodyLength, 3);
}

}  // namespace
