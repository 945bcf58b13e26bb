// ASF files from ffmpeg (wmv2 and wmav2, msmpeg4v3, H.264 with PCM) and
// GStreamer's asfmux indexed by the ASF file parser: frame counts and key
// flags equal ffprobe's packets, every frame read back equals what indexing
// reported, and the pictures of H.264 decode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "mpeg2_peer_util.h"
#include "streamparser/asf_file.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamParser;

namespace {

// Has a muxer write an ASF file, then compares three views of it: the packets ffprobe lists, the
// frames ParseFile reports to the collector, and the frames GetFrameByIndex returns afterwards.
// Indexing has to run first, since reading back goes by frame index. The collector keeps the
// frames of both streams in one list, so the test walks that list once for each stream and picks
// out the matching frame type. Joined H.264 frames are also decoded by ffmpeg.
struct Case {
    const char* name;
    const char* tool;
    const char* args;
    int32_t videoEncode;
};

// GoogleTest finds this overload through the namespace of Case and prints the name for a failing
// case instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A macro and not a constant, so that the text joins the literals beside it at compile time. Four
// seconds at 25 pictures a second make 100 pictures.
#define SOURCES "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 "

const Case kCases[] = {
    {"ffmpeg_wmv2_wmav2", "ffmpeg", SOURCES "-c:v wmv2 -g 25 -c:a wmav2 -f asf", 41},
    {"ffmpeg_msmpeg4v3", "ffmpeg", SOURCES "-c:v msmpeg4v3 -g 25 -c:a wmav2 -f asf", 39},
    {"ffmpeg_h264_pcm", "ffmpeg", SOURCES "-c:v libx264 -bf 0 -g 25 -vtag H264 -c:a pcm_s16le -f asf", 4},
    {"gst_asfmux", "gst",
     "videotestsrc num-buffers=100 ! video/x-raw,width=320,height=240,framerate=25/1 ! avenc_wmv2 gop-size=25 ! "
     "m. audiotestsrc num-buffers=100 ! avenc_wmav2 ! m. asfmux name=m",
     41},
};

class AsfFilePeer : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(AsfFilePeer, FramesEqualFfprobePacketsAndReadBack)
{
    const Case& c = GetParam();
    // ffprobe is needed for the GStreamer case too, because the stream list comes from it whatever
    // wrote the file.
    if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg") ||
        (std::string(c.tool) == "gst" && !testsupport::haveProgram("gst-launch-1.0"))) {
        QZ_SKIP_WITHOUT_PEER(c.tool << " or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_asffile"));
    std::string log;
    const auto bytes = mpeg2_peer::Make(dir.path(), "s.asf", c.tool, c.args, &log);
    ASSERT_FALSE(bytes.empty()) << log;
    const auto path = dir.path() / "s.asf";
    const auto streams = mpeg2_peer::Streams(path);
    const auto packets = mpeg2_peer::Packets(path);

    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_ASF));
    ASSERT_TRUE(parser);
    filetest::CIndexCollector collector;
    ASSERT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &collector));
    EXPECT_EQ(1, collector.infoCalls);
    ASSERT_EQ(2u, streams.size());
    // ffmpeg reads GStreamer's packets that end before the packet size
    // with their padding behind them as broken and loses their frames:
    // those files are checked against what asfmux was given instead.
    const bool gst = std::string(c.tool) == "gst";
    for (const auto& s : streams) {
        SCOPED_TRACE(s.codec);
        const bool video = s.type == "video";
        const auto probed = mpeg2_peer::PacketsOf(packets, s.index);
        filetest::Bytes joined;
        size_t k = 0;
        for (size_t i = 0; i < collector.indexed.size(); ++i) {
            const auto& got = collector.indexed[i];
            if (got.frame.frameType != (video ? 1u : 2u)) {
                continue;
            }
            SCOPED_TRACE(i);
            if (video) {
                // With gop-size=25 the asfmux key pictures are k = 0, 25, 50 and 75. For ffmpeg
                // files at() throws if more frames were indexed than ffprobe lists, so the loop
                // cannot read past the end.
                const bool key = gst ? k % 25 == 0 : probed.at(k).key;
                EXPECT_EQ(key, got.frame.frameSubType == 0);
                EXPECT_EQ(c.videoEncode, static_cast<int32_t>(got.frame.encodeType));
                EXPECT_EQ(320, got.frame.width);
            }
            if (!gst) {
                ASSERT_LT(k, probed.size());
                // H.264 key frames carry the stream header's parameter sets.
                if (s.codec == "h264" && probed[k].key) {
                    EXPECT_LT(probed[k].size, static_cast<long>(got.frame.frameLength));
                } else {
                    EXPECT_EQ(probed[k].size, static_cast<long>(got.frame.frameLength));
                }
            }
            ++k;
            SPIndexInfo index{};
            SPFrameInfo frame{};
            // i counts the frames of both streams as they were indexed, while k counts this
            // stream's frames only. Passing k here would fetch a frame of the wrong stream.
            ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
            const filetest::Bytes back(frame.frame, frame.frame + frame.frameLength);
            EXPECT_EQ(got.bytes, back);
            joined.insert(joined.end(), back.begin(), back.end());
        }
        if (gst) {
            // ffprobe may have lost frames here, so its count is only a lower bound. The exact
            // number is known for video alone: num-buffers=100.
            EXPECT_LE(probed.size(), k);
            if (video) {
                EXPECT_EQ(100u, k);
            }
        } else {
            EXPECT_EQ(probed.size(), k);
        }
        if (s.codec == "h264") {
            const auto es = dir.path() / "v.h264";
            testsupport::writeFile(es, joined);
            // Standard error is joined to the captured output and only errors are logged, so an
            // empty string means that ffmpeg decoded the joined frames without complaint.
            EXPECT_EQ("", testsupport::capture("ffmpeg -nostdin -v error -f h264 -i '" + es.string() +
                                               "' -f null - 2>&1"));
        }
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Muxers, AsfFilePeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
