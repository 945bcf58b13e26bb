// The HEVC frame analyser on libx265 output, packet by packet, against
// ffprobe's decoded frames.
#include <gtest/gtest.h>

#include <cstring>

#include "hevcparser/hevc_parser.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/process.h"
#include "testsupport/peer_required.h"

namespace {

TEST(HevcParserPeer, SliceTypesAndSizesEqualFfprobe)
{
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe not installed");
    }
    testsupport::TempStreams tmp;
    ASSERT_TRUE(tmp.Ok());
    std::string log;
    auto bytes = tmp.Encode("s.hevc",
                            "-f lavfi -i testsrc=size=352x288:rate=25 -frames:v 30 -pix_fmt yuv420p -c:v libx265 "
                            "-x265-params log-level=error:keyint=10:bframes=2 -f hevc",
                            &log);
    ASSERT_FALSE(bytes.empty()) << log;
    auto packets = tmp.Packets("s.hevc", "hevc");
    auto frames = tmp.Frames("s.hevc", "hevc");
    ASSERT_GT(packets.size(), 10u);
    int marker = 0;
    // Any non-null address serves as the context here.
    void* h = HevcParserOpen(&marker);
    ASSERT_NE(h, nullptr);
    // Counts each slice type, indexed as sliceType is: B, P, I.
    int seen[3] = {0, 0, 0};
    // One handle sees all packets in order, so a packet without its own SPS takes its size from
    // the one the handle kept.
    for (const auto& p : packets) {
        ASSERT_LE(p.pos + p.size, static_cast<long>(bytes.size()));
        HevcParserInput in{static_cast<int32_t>(p.size), bytes.data() + p.pos};
        HevcParserOutput out;
        std::memset(&out, 0, sizeof(out));
        ASSERT_EQ(HevcParserOneFrame(h, &in, &out), 0) << "packet at " << p.pos;
        // Matched by byte position because B frames leave the decoder in another order than their
        // packets.
        auto f = frames.find(p.pos);
        ASSERT_NE(f, frames.end()) << "no decoded frame for packet at " << p.pos;
        // Stops the test before a value outside 0..2 is used as an index into seen and kTypes.
        ASSERT_GE(out.sliceType, 0);
        ASSERT_LE(out.sliceType, 2);
        ++seen[out.sliceType];
        static const char kTypes[3] = {'B', 'P', 'I'};
        EXPECT_EQ(kTypes[out.sliceType], f->second.pictType) << "packet at " << p.pos;
        EXPECT_EQ(out.width, f->second.width);
        EXPECT_EQ(out.height, f->second.height);
    }
    // Without these a stream lacking one of the types would pass with that mapping untested.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
    HevcParserClose(h);
}

TEST(HevcParser, RefusesBadArgumentsAndFramesWithoutSlices)
{
    void* h = HevcParserOpen(nullptr);
    ASSERT_NE(h, nullptr);
    HevcParserOutput out;
    std::memset(&out, 0, sizeof(out));
    EXPECT_EQ(HevcParserOneFrame(h, nullptr, &out), -1);
    // 0x4E >> 1 = 39 is an SEI unit and 0x46 >> 1 = 35 an access unit delimiter: both have valid
    // start codes, but neither is a slice or a parameter set.
    static const uint8_t sei[] = {0, 0, 0, 1, 0x4E, 0x01, 0x05, 0x00, 0x80, 0, 0, 1, 0x46, 0x01, 0x10};
    HevcParserInput in{sizeof(sei), sei};
    EXPECT_EQ(HevcParserOneFrame(h, &in, &out), -1);
    // No SPS has reached this handle, so the zero written by memset must still be there.
    EXPECT_EQ(out.width, 0);
    HevcParserClose(h);
}

}  // namespace
