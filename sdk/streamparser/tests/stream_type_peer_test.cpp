// Detection over streams and files that ffmpeg and GStreamer make at run
// time: each is read in 64 KiB blocks (at most 1 MiB) into one detector, as
// the engines feed it, and must give its format's type code.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streamparser/sp_result.h"
#include "streamparser/stream_analyzer.h"
#include "streamparser/stream_type.h"

using namespace Korvex::StreamParser;

namespace {

std::string g_dir;

class PeerDetection : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/sp_detect_peer_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        g_dir = pattern;
    }
    static void TearDownTestSuite()
    {
        std::system(("rm -rf '" + g_dir + "'").c_str());
    }
};

bool make(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool ffmpeg(const std::string& args, const std::string& file)
{
    return make("ffmpeg -nostdin -y -hide_banner -loglevel error " + args + " '" + g_dir + "/" + file + "'");
}

bool gst(const std::string& pipeline, const std::string& file)
{
    return make("gst-launch-1.0 -q " + pipeline + " ! filesink location='" + g_dir + "/" + file + "'");
}

std::vector<uint8_t> readFile(const std::string& file)
{
    std::ifstream in(g_dir + "/" + file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Successive 64 KiB blocks into one detector until it decides (1 MiB at most).
int detectFile(const std::string& file)
{
    std::vector<uint8_t> bytes = readFile(file);
    EXPECT_GT(bytes.size(), 4096u) << file;
    CStreamTypeDetector detector;
    CLogicData data;
    EXPECT_EQ(SP_OK, data.Init());
    const size_t limit = std::min<size_t>(bytes.size(), 1u << 20);
    for (size_t at = 0; at < limit; at += 65536) {
        const size_t n = std::min<size_t>(65536, limit - at);
        EXPECT_EQ(SP_OK, data.Attach(bytes.data() + at, static_cast<int32_t>(n)));
        int type = detector.Detect(&data);
        if (type != SP_STREAM_UNKNOWN) {
            return type;
        }
    }
    return SP_STREAM_UNKNOWN;
}

const char* const kVideo = "-f lavfi -i testsrc=size=320x240:rate=25 -t 2";
const char* const kAudio = "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 2";

struct FileCase {
    const char* file;
    std::string args;
    int expected;
};

}  // namespace

TEST_F(PeerDetection, FilesMadeByFfmpeg)
{
    const std::string av = std::string(kVideo) + " " + kAudio;
    const std::vector<FileCase> cases = {
        {"a.ts", av + " -c:v libx264 -c:a aac -f mpegts", SP_STREAM_TS},
        {"a.mpg", av + " -c:v mpeg2video -c:a mp2 -f mpeg", SP_STREAM_PS},
        {"a.avi", av + " -c:v mpeg4 -c:a pcm_s16le", SP_STREAM_AVI},
        {"a.wav", std::string(kAudio) + " -c:a pcm_s16le -bitexact", SP_STREAM_WAV},
        {"a.flv", std::string(kVideo) + " -c:v flv", SP_STREAM_FLV},
        {"a.mkv", av + " -c:v libx264 -c:a aac", SP_STREAM_MKV},
        {"a.mp4", av + " -c:v libx264 -c:a aac", SP_STREAM_MP4},
        {"a.rm", av + " -c:v rv10 -c:a real_144 -ac 1", SP_STREAM_RM},
        {"a.264", std::string(kVideo) + " -c:v libx264 -g 10 -f h264", SP_STREAM_H264},
        {"a.265", std::string(kVideo) + " -c:v libx265 -x265-params log-level=none -f hevc", SP_STREAM_H265},
        {"a.m2v", std::string(kVideo) + " -c:v mpeg2video -f mpeg2video", SP_STREAM_MPEG2},
        {"a.m4v", std::string(kVideo) + " -c:v mpeg4 -f m4v", SP_STREAM_MPEG4},
    };
    for (const FileCase& c : cases) {
        ASSERT_TRUE(ffmpeg(c.args, c.file)) << c.file;
        EXPECT_EQ(c.expected, detectFile(c.file)) << c.file;
    }
}

TEST_F(PeerDetection, FilesMadeByGStreamer)
{
    const std::string h264 =
        "videotestsrc num-buffers=50 ! video/x-raw,width=320,height=240 ! x264enc key-int-max=10 ! h264parse";
    const std::vector<FileCase> cases = {
        {"g.ts", h264 + " ! mpegtsmux", SP_STREAM_TS},
        {"g.mpg", h264 + " ! mpegpsmux", SP_STREAM_PS},
        {"g.mkv", h264 + " ! matroskamux", SP_STREAM_MKV},
        {"g.flv", h264 + " ! flvmux", SP_STREAM_FLV},
        {"g.mp4", h264 + " ! mp4mux", SP_STREAM_MP4},
        {"g.avi", h264 + " ! avimux", SP_STREAM_AVI},
        {"g.wav", "audiotestsrc num-buffers=20 ! wavenc", SP_STREAM_WAV},
        {"g.264", h264 + " ! video/x-h264,stream-format=byte-stream", SP_STREAM_H264},
        {"g.265",
         "videotestsrc num-buffers=30 ! video/x-raw,width=320,height=240 ! x265enc ! h265parse ! "
         "video/x-h265,stream-format=byte-stream",
         SP_STREAM_H265},
    };
    for (const FileCase& c : cases) {
        ASSERT_TRUE(gst(c.args, c.file)) << c.file;
        EXPECT_EQ(c.expected, detectFile(c.file)) << c.file;
    }
}

TEST_F(PeerDetection, EngineFedSmallBlocksFindsTheTransportStream)
{
    ASSERT_TRUE(ffmpeg(std::string(kVideo) + " -c:v libx264 -f mpegts", "b.ts"));
    std::vector<uint8_t> bytes = readFile("b.ts");
    CStreamAnalyzer engine(0x100000);
    ASSERT_EQ(SP_OK, engine.Init());
    size_t at = 0;
    int result = SP_ERR_NOT_DETECTED;
    // 1316-byte blocks, as TS arrives over UDP: undetected until 4096 bytes.
    while (at < bytes.size() && result == SP_ERR_NOT_DETECTED) {
        const size_t n = std::min<size_t>(1316, bytes.size() - at);
        result = engine.InputData(bytes.data() + at, static_cast<int32_t>(n));
        at += n;
    }
    EXPECT_EQ(SP_OK, result);
    EXPECT_EQ(1316u * 4, at);
    EXPECT_EQ(SP_STREAM_TS, engine.GetStreamType());
}
