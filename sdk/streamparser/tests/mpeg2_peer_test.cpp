// Transport and program streams written by ffmpeg's and GStreamer's muxers,
// read by our parsers and compared with ffprobe: frames per stream, key
// frames and time stamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "es_test_util.h"
#include "mpeg2_peer_util.h"
#include "streamparser/mpeg2_stream.h"
#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/peer_required.h"

using namespace Korvex::StreamParser;
using es_test::Delivered;

namespace {

// A PTS is a 33-bit count of a 90 kHz clock, so it repeats after 2^33 = 8589934592 ticks, about
// 95443.7 s.
constexpr long long kPtsWrap = 1LL << 33;

// One muxer run. The name becomes part of the test's name, so it has to be unique within its table
// and made of letters, digits and underscores.
struct Case {
    const char* name;
    // HaveTools and mpeg2_peer::Make compare this with "ffmpeg" and take any other value for
    // GStreamer.
    const char* tool;  // "ffmpeg" or "gst"
    // Pasted unquoted into a shell command in front of the output file. A GStreamer pipeline has
    // to end with its muxer, because Make appends the filesink to it.
    const char* args;
    // When set, the test stops after comparing frame counts and program numbers, since the
    // frame-by-frame part assumes one video and one audio stream.
    bool multiProgram;
};

// googletest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// ffprobe is needed whichever tool writes the file, because it supplies the values that the
// parsers are compared with.
bool HaveTools(const char* tool)
{
    if (!testsupport::haveProgram("ffprobe")) {
        return false;
    }
    return std::string(tool) == "ffmpeg" ? testsupport::haveProgram("ffmpeg")
                                         : testsupport::haveProgram("gst-launch-1.0");
}

// A macro rather than a constant, so that the compiler joins it with the literal that follows; the
// trailing space keeps the two apart. The -t 3 stands after the inputs and so limits the output: 3
// s at 25 frames a second is 75 pictures.
#define AV_SOURCES "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 "

// The option -pes_payload_size 0 stops ffmpeg from collecting several audio frames in one PES
// packet. A frame from our parser is one PES payload for audio, so without it the counts could not
// match ffprobe's packets.
const Case kTsCases[] = {
    {"ffmpeg_h264_aac", "ffmpeg", AV_SOURCES "-c:v libx264 -g 25 -bf 2 -c:a aac -pes_payload_size 0 -f mpegts", false},
    {"ffmpeg_h265_aac", "ffmpeg",
     AV_SOURCES "-c:v libx265 -x265-params log-level=error:keyint=25:bframes=2 -c:a aac -pes_payload_size 0 -f mpegts",
     false},
    {"ffmpeg_mpeg2_mp2", "ffmpeg", AV_SOURCES "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -pes_payload_size 0 -f mpegts",
     false},
    // 95440 s puts the 33-bit PTS past its wrap after about 3.7 s.
    {"ffmpeg_pts_wrap", "ffmpeg",
     "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -t 6 -c:v libx264 -g 25 -bf 0 "
     "-c:a aac -pes_payload_size 0 -output_ts_offset 95440 -f mpegts",
     false},
    // Constant bit rate: null packets between the streams' packets.
    {"ffmpeg_cbr_null_packets", "ffmpeg",
     AV_SOURCES "-c:v libx264 -g 25 -bf 0 -c:a aac -pes_payload_size 0 -muxrate 3000000 -f mpegts", false},
    {"ffmpeg_two_programs", "ffmpeg",
     "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -f lavfi -i "
     "testsrc=size=160x120:rate=10 -f lavfi -i sine=sample_rate=22050 -t 3 -map 0 -map 1 -map 2 -map 3 -c:v libx264 "
     "-g 25 -c:a aac -pes_payload_size 0 -program title=a:st=0:st=1 -program title=b:st=2:st=3 -f mpegts",
     true},
    {"gst_h264_aac", "gst",
     "videotestsrc num-buffers=75 ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc key-int-max=25 "
     "bframes=2 ! h264parse ! m. audiotestsrc num-buffers=100 ! voaacenc ! aacparse ! m. mpegtsmux name=m",
     false},
    {"gst_h265_aac", "gst",
     "videotestsrc num-buffers=50 ! video/x-raw,width=320,height=240,framerate=25/1 ! x265enc key-int-max=25 ! "
     "h265parse ! m. audiotestsrc num-buffers=60 ! voaacenc ! aacparse ! m. mpegtsmux name=m",
     false},
};

class TsPeer : public ::testing::TestWithParam<Case> {};

// Compares in two stages: first the number of frames per stream as sorted lists, then, for files
// with a single program, size, time stamp, key flag and format of each frame.
TEST_P(TsPeer, FramesPerStreamEqualFfprobePackets)
{
    const Case& c = GetParam();
    // Has to come before Make, which would otherwise run a program that is not there and fail the
    // test on an empty file.
    if (!HaveTools(c.tool)) {
        QZ_SKIP_WITHOUT_PEER(c.tool << " or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_ts"));
    std::string log;
    const auto file = mpeg2_peer::Make(dir.path(), "s.ts", c.tool, c.args, &log);
    ASSERT_FALSE(file.empty()) << log;
    const auto streams = mpeg2_peer::Streams(dir.path() / "s.ts");
    const auto packets = mpeg2_peer::Packets(dir.path() / "s.ts");
    // An empty probe would match a parser that delivers nothing, and the test would pass without
    // comparing a frame.
    ASSERT_FALSE(streams.empty());

    CTSStream parser;
    // The file goes in as pieces, not as one block, so that packets and tables can be cut across
    // two inputs.
    const auto frames = es_test::Feed(parser, file, es_test::RandomPieces(file.size(), 7, 20000));
    // Ours by program, frame type and stream index.
    std::map<std::tuple<int, int, int>, std::vector<Delivered>> ours;
    for (const auto& f : frames) {
        ours[std::make_tuple(f.info.programNumber, static_cast<int>(f.info.frameType), f.info.maCurrentChannel)]
            .push_back(f);
        EXPECT_EQ(f.info.streamType, static_cast<uint32_t>(SP_STREAM_TS));
    }
    // ffprobe numbers streams through the whole file, while ours are keyed by program, type and an
    // index within the type. With no shared key, both sides become (type, count) pairs and are
    // sorted; the type keeps a video count from matching an audio count.
    std::vector<std::pair<int, size_t>> theirCounts;
    std::vector<std::pair<int, size_t>> ourCounts;
    for (const auto& s : streams) {
        const int type = s.type == "video" ? SP_FRAME_VIDEO : s.type == "audio" ? SP_FRAME_AUDIO : 0;
        theirCounts.emplace_back(type, mpeg2_peer::PacketsOf(packets, s.index).size());
    }
    for (const auto& g : ours) {
        ourCounts.emplace_back(std::get<1>(g.first), g.second.size());
    }
    std::sort(theirCounts.begin(), theirCounts.end());
    std::sort(ourCounts.begin(), ourCounts.end());
    // Fatal, because the loops below pair frames by position and need streams of equal length.
    ASSERT_EQ(ourCounts, theirCounts);
    if (c.multiProgram) {
        // Counts our streams per program, but just the number of distinct programs is checked.
        std::map<int, int> programs;
        for (const auto& g : ours) {
            ++programs[std::get<0>(g.first)];
        }
        EXPECT_EQ(programs.size(), 2u);
        for (const auto& f : frames) {
            EXPECT_EQ(f.info.programCount, 2u);
        }
        return;
    }
    for (const auto& s : streams) {
        SCOPED_TRACE(s.type + " " + s.codec);
        const int type = s.type == "video" ? SP_FRAME_VIDEO : SP_FRAME_AUDIO;
        const auto theirs = mpeg2_peer::PacketsOf(packets, s.index);
        // Index 0 is the first stream of its type, which is enough as these files hold one of
        // each. A missing key makes operator[] insert an empty list, which the size check then
        // reports.
        const auto& mine = ours[std::make_tuple(static_cast<int>(frames.front().info.programNumber), type, 0)];
        ASSERT_EQ(mine.size(), theirs.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            // ffprobe's H.265 parser moves the zero byte of a four-byte start
            // code across the boundary; ours are the PES payloads as muxed.
            EXPECT_NEAR(static_cast<long>(mine[i].bytes.size()), theirs[i].size, s.codec == "hevc" ? 1 : 0);
            if (theirs[i].hasPts) {
                // The inner remainder can be negative in C++, so the modulus is added before the
                // second one: -1 becomes 8589934591, and 8589934592 + 9000 becomes 9000, which is
                // 100 ms.
                const long long pts = ((theirs[i].pts % kPtsWrap) + kPtsWrap) % kPtsWrap;
                EXPECT_EQ(mine[i].info.timeStamp, static_cast<uint32_t>(pts / 90));
            }
            if (type == SP_FRAME_VIDEO) {
                EXPECT_EQ(mine[i].info.frameSubType == 0, theirs[i].key);
                EXPECT_EQ(mine[i].info.width, 320);
                // Sequence numbers start at 1 and rise by one with each frame of the stream.
                EXPECT_EQ(mine[i].info.frameSeq, static_cast<int32_t>(i + 1));
            } else if (s.codec == "aac") {
                EXPECT_EQ(mine[i].info.samplesPerSec, 44100);
                EXPECT_EQ(mine[i].info.channels, 1);
            }
        }
    }
}

// The lambda replaces googletest's running numbers by the case names, so a failure or a filter
// names the muxer setup directly.
INSTANTIATE_TEST_SUITE_P(Muxers, TsPeer, ::testing::ValuesIn(kTsCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The last field is not read by PsPeer. There is no -pes_payload_size here, so audio frames may
// arrive grouped, and the test allows for that.
const Case kPsCases[] = {
    // MPEG-1 system layer.
    {"ffmpeg_mpeg_mpeg2_mp2", "ffmpeg", AV_SOURCES "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f mpeg", false},
    {"ffmpeg_vob_mpeg2_mp2", "ffmpeg", AV_SOURCES "-c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f vob", false},
    {"gst_h264_mp3", "gst",
     "videotestsrc num-buffers=75 ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc key-int-max=25 "
     "bframes=2 ! h264parse ! m. audiotestsrc num-buffers=100 ! lamemp3enc ! mpegaudioparse ! m. mpegpsmux name=m",
     false},
};

// Holds no state; a class apart from TsPeer lets each be instantiated with its own table.
class PsPeer : public ::testing::TestWithParam<Case> {};

// Video is compared frame by frame. Audio is compared by its total bytes, and frame by frame just
// for GStreamer's files.
TEST_P(PsPeer, VideoFramesAndAudioEqualFfprobe)
{
    const Case& c = GetParam();
    if (!HaveTools(c.tool)) {
        QZ_SKIP_WITHOUT_PEER(c.tool << " or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_ps"));
    std::string log;
    const auto file = mpeg2_peer::Make(dir.path(), "s.mpg", c.tool, c.args, &log);
    ASSERT_FALSE(file.empty()) << log;
    const auto streams = mpeg2_peer::Streams(dir.path() / "s.mpg");
    const auto packets = mpeg2_peer::Packets(dir.path() / "s.mpg");

    CPSStream parser;
    const auto frames = es_test::Feed(parser, file, es_test::RandomPieces(file.size(), 3, 9000));
    // Frames are split into video and everything else, so a private data frame would land in the
    // audio list and be caught by the type check below. Each ffprobe stream is compared with the
    // whole list of its type, which needs files with one stream of each.
    std::vector<Delivered> video;
    std::vector<Delivered> audio;
    for (const auto& f : frames) {
        (f.info.frameType == SP_FRAME_VIDEO ? video : audio).push_back(f);
    }
    for (const auto& s : streams) {
        SCOPED_TRACE(s.type + " " + s.codec);
        const auto theirs = mpeg2_peer::PacketsOf(packets, s.index);
        if (s.type == "video") {
            ASSERT_EQ(video.size(), theirs.size());
            for (size_t i = 0; i < video.size(); ++i) {
                SCOPED_TRACE("frame " + std::to_string(i));
                // Exact, unlike in the transport stream test, as no case here carries H.265.
                EXPECT_EQ(static_cast<long>(video[i].bytes.size()), theirs[i].size);
                EXPECT_EQ(video[i].info.frameSubType == 0, theirs[i].key);
                if (theirs[i].hasPts) {
                    // No folding at 2^33 is needed: these files are a few seconds long and have no
                    // time offset.
                    EXPECT_EQ(video[i].info.timeStamp, static_cast<uint32_t>(theirs[i].pts / 90));
                }
                EXPECT_EQ(video[i].info.frameSeq, static_cast<int32_t>(i + 1));
                EXPECT_EQ(video[i].info.width, 320);
            }
        } else if (s.type == "audio") {
            // ffmpeg's PS muxer packs several audio frames into one PES
            // packet; the bytes are the same.
            long theirBytes = 0;
            long ourBytes = 0;
            for (const auto& p : theirs) {
                theirBytes += p.size;
            }
            for (const auto& f : audio) {
                ourBytes += static_cast<long>(f.bytes.size());
                EXPECT_EQ(f.info.frameType, static_cast<uint32_t>(SP_FRAME_AUDIO));
            }
            EXPECT_EQ(ourBytes, theirBytes);
            // Here one PES packet holds one audio frame, so counts and time stamps can be paired.
            // With ffmpeg's grouped frames, position i would mean different things on the two
            // sides.
            if (std::string(c.tool) == "gst") {
                ASSERT_EQ(audio.size(), theirs.size());
                for (size_t i = 0; i < audio.size(); ++i) {
                    if (theirs[i].hasPts) {
                        EXPECT_EQ(audio[i].info.timeStamp, static_cast<uint32_t>(theirs[i].pts / 90));
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Muxers, PsPeer, ::testing::ValuesIn(kPsCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
