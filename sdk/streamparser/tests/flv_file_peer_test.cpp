// FLV files from ffmpeg and GStreamer's flvmux indexed by the FLV file
// parser: the frames equal ffprobe's packets in number and key flags, every
// frame read back equals what indexing reported, and the read-back video
// and audio decode without a message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "mpeg2_peer_util.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/sp_result.h"
#include "streamparser/stream_type.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamParser;

namespace {

// The name becomes the suffix of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores. The args string goes unchanged to whichever tool the case
// selects.
struct Case {
    const char* name;
    const char* tool;  // "ffmpeg" or "gst"
    const char* args;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it a
// Case is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// A macro rather than a constant, because adjacent string literals are joined at compile time. The
// trailing space keeps the next option apart, and -t 4 ends the otherwise endless generated
// sources.
#define SOURCES "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 "

const Case kCases[] = {
    {"ffmpeg_h264_aac", "ffmpeg", SOURCES "-c:v libx264 -g 25 -bf 2 -c:a aac -f flv"},
    {"ffmpeg_flv1_mp3", "ffmpeg", SOURCES "-c:v flv1 -g 25 -c:a libmp3lame -ar 44100 -f flv"},
    {"ffmpeg_h264_alaw", "ffmpeg", SOURCES "-c:v libx264 -g 25 -bf 0 -c:a pcm_alaw -ar 5512 -ac 1 -f flv"},
    {"gst_h264_aac", "gst",
     "videotestsrc num-buffers=100 ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc key-int-max=25 "
     "bframes=2 ! h264parse ! m. audiotestsrc num-buffers=100 ! voaacenc ! aacparse ! m. flvmux name=m"},
};

// Decodes the whole stream to ffmpeg's null output and returns what was printed. With -v error and
// stderr joined to stdout, an empty string means that nothing was reported.
std::string DecodeErrors(const std::filesystem::path& dir, const std::string& format, const filetest::Bytes& bytes)
{
    const auto path = dir / ("decode." + format);
    testsupport::writeFile(path, bytes);
    return testsupport::capture("ffmpeg -nostdin -v error -f " + format + " -i '" + path.string() +
                                "' -f null - 2>&1");
}

class FlvFilePeer : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(FlvFilePeer, ReadBackEqualsIndexingAndDecodes)
{
    const Case& c = GetParam();
    // ffprobe and ffmpeg are needed for the GStreamer case too, since they supply the expected
    // packets and the decode check.
    if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg") ||
        (std::string(c.tool) == "gst" && !testsupport::haveProgram("gst-launch-1.0"))) {
        QZ_SKIP_WITHOUT_PEER(c.tool << " or ffprobe not installed");
    }
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.make("qz_flvfile"));
    std::string log;
    const auto bytes = mpeg2_peer::Make(dir.path(), "s.flv", c.tool, c.args, &log);
    ASSERT_FALSE(bytes.empty()) << log;
    const auto path = dir.path() / "s.flv";
    const auto streams = mpeg2_peer::Streams(path);
    const auto packets = mpeg2_peer::Packets(path);

    std::unique_ptr<IFileAnalzyer> parser(CreateFileAnalyzerByType(SP_STREAM_FLV));
    ASSERT_TRUE(parser);
    filetest::CIndexCollector collector;
    ASSERT_EQ(SP_OK, parser->ParseFile(CreateFileManipulate(path.string().c_str(), 0), &collector));
    EXPECT_EQ(1, collector.infoCalls);

    for (const auto& s : streams) {
        SCOPED_TRACE(s.codec);
        const bool video = s.type == "video";
        const auto probed = mpeg2_peer::PacketsOf(packets, s.index);
        filetest::Bytes joined;
        // Two counters run here: i numbers frames across all streams, as GetFrameByIndex expects,
        // while k numbers the frames of this stream only, as ffprobe's list does.
        size_t k = 0;
        for (size_t i = 0; i < collector.indexed.size(); ++i) {
            const auto& got = collector.indexed[i];
            if (got.frame.frameType != (video ? 1u : 2u)) {
                continue;
            }
            SCOPED_TRACE(i);
            // Guards probed[k] against surplus frames; missing ones show only in the count check
            // after the loop.
            ASSERT_LT(k, probed.size());
            if (video) {
                EXPECT_EQ(probed[k].key, got.frame.frameSubType == 0);
            }
            ++k;
            SPIndexInfo index{};
            SPFrameInfo frame{};
            ASSERT_EQ(SP_OK, parser->GetFrameByIndex(static_cast<int32_t>(i), &index, &frame));
            const filetest::Bytes back(frame.frame, frame.frame + frame.frameLength);
            EXPECT_EQ(got.bytes, back);
            joined.insert(joined.end(), back.begin(), back.end());
        }
        EXPECT_EQ(probed.size(), k);
        // The other codecs, FLV1 and A-law, give an empty format here, so their frames are
        // compared with the indexed bytes but not decoded.
        const std::string format = s.codec == "h264" ? "h264" : s.codec == "aac" ? "aac" : s.codec == "mp3" ? "mp3" : "";
        if (!format.empty()) {
            EXPECT_EQ("", DecodeErrors(dir.path(), format, joined));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Muxers, FlvFilePeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
