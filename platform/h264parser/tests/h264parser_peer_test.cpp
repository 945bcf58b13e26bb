// The H.264 frame analyser on libx264 output, packet by packet, against
// ffprobe's decoded frames.
#include <gtest/gtest.h>

#include <cstring>

#include "h264parser/h264_parser.h"
#include "testsupport/ffmpeg_stream.h"
#include "testsupport/process.h"
#include "testsupport/peer_required.h"

namespace {

// One row of the table at the end of the peer test: args is the encoder's command line, width and
// height the size its frames must be reported with.
struct Case {
    const char* name;
    const char* args;
    int width;
    int height;
};

// gtest finds this overload by argument lookup and shows a failing case by its name instead of
// dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class H264ParserPeer : public ::testing::TestWithParam<Case> {};

TEST_P(H264ParserPeer, PictureTypesAndSizesEqualFfprobe)
{
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffmpeg/ffprobe not installed");
    }
    const Case& c = GetParam();
    testsupport::TempStreams tmp;
    ASSERT_TRUE(tmp.Ok());
    std::string log;
    auto bytes = tmp.Encode("s.h264", c.args, &log);
    ASSERT_FALSE(bytes.empty()) << log;
    auto packets = tmp.Packets("s.h264", "h264");
    auto frames = tmp.Frames("s.h264", "h264");
    // Keeps the loop below from passing on an empty list. The shorter case encodes 12 frames, so
    // both cases can clear the limit.
    ASSERT_GT(packets.size(), 10u);
    void* h = H264_Parser_Open();
    ASSERT_NE(h, nullptr);
    static const char kTypes[3] = {'I', 'P', 'B'};
    // All packets go through one handle in stream order, while out is zeroed for each, so every
    // call has to deliver the size anew.
    for (const auto& p : packets) {
        ASSERT_LE(p.pos + p.size, static_cast<long>(bytes.size()));
        H264ParserInput in{bytes.data() + p.pos, static_cast<int32_t>(p.size), 0};
        H264ParserOutput out;
        std::memset(&out, 0, sizeof(out));
        ASSERT_EQ(H264_Parser_Start(h, &in, &out), 0) << "packet at " << p.pos;
        auto f = frames.find(p.pos);
        // Frames are looked up by the packet's byte position, not by index: with B frames the
        // decoder's output order differs from the packet order.
        ASSERT_NE(f, frames.end()) << "no decoded frame for packet at " << p.pos;
        // These two are ASSERTs because frameType indexes kTypes next; a value outside 0..2 would
        // read past the array.
        ASSERT_GE(out.frameType, 0);
        ASSERT_LE(out.frameType, 2);
        EXPECT_EQ(kTypes[out.frameType], f->second.pictType) << "packet at " << p.pos;
        EXPECT_EQ(out.width, f->second.width);
        EXPECT_EQ(out.height, f->second.height);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
    }
    H264_Parser_Close(h);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, H264ParserPeer,
    ::testing::Values(
        Case{"progressive_b_frames",
             "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 40 -pix_fmt yuv420p -c:v libx264 -bf 2 -g 12 -f h264", 320, 240},
        // 1080 lines are coded as 1088 and cropped: the analyser reports the cropped size.
        Case{"cropped_1080", "-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 12 -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
                             "-g 5 -f h264",
             1920, 1080}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(H264Parser, RefusesBadArgumentsAndFramesWithoutSlices)
{
    void* h = H264_Parser_Open();
    ASSERT_NE(h, nullptr);
    H264ParserOutput out;
    std::memset(&out, 0, sizeof(out));
    EXPECT_EQ(H264_Parser_Start(h, nullptr, &out), -1);
    H264ParserInput none{nullptr, 10, 0};
    EXPECT_EQ(H264_Parser_Start(h, &none, &out), -1);
    // Two units, one behind a four-byte and one behind a three-byte start code: 0x09 & 0x1F = 9 is
    // an access unit delimiter, 0x06 is type 6, SEI. Neither is a slice, so the result must be -1.
    static const uint8_t aud[] = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05};
    H264ParserInput in{aud, sizeof(aud), 0};
    EXPECT_EQ(H264_Parser_Start(h, &in, &out), -1);
    EXPECT_EQ(H264_Parser_Start(nullptr, &in, &out), -1);
    H264_Parser_Close(h);
    // Closing a null handle must do nothing.
    H264_Parser_Close(nullptr);
}

}  // namespace
