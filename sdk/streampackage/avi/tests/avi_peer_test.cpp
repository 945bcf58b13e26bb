// AVI from what ffmpeg makes (H.264 with B frames, H.265, MPEG-4 Part 2 and
// MJPEG pictures; AAC, G.711 and PCM sound) read back by ffprobe (codecs,
// sizes, frame counts, key flags, duration), decoded by ffmpeg without a
// message, demultiplexed and decoded by GStreamer's avidemux and described
// by mediainfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "streampackage_avi/avi_packager.h"
#include "testsupport/es_bytes.h"
#include "testsupport/ffmpeg_make.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/package_sink.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamPackage;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::readText;
using testsupport::runProgram;

namespace {

using Bytes = std::vector<uint8_t>;

struct Case {
    const char* name;
    const char* videoCodec;  // ffmpeg encoder and its options
    const char* probedVideo;
    int32_t videoEncode;
    const char* audioSource;  // "aac", "alaw", "mulaw" or "s16le"
    const char* probedAudio;
    int32_t audioEncode;
    int32_t sampleRate;
    int32_t channels;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"h264_aac", "libx264 -bf 2 -g 25", "h264", SG_ENC_H264, "aac", "aac", SG_ENC_AAC, 48000, 2},
    {"h265_mulaw", "libx265 -x265-params log-level=error:keyint=25", "hevc", SG_ENC_H265, "mulaw", "pcm_mulaw",
     SG_ENC_G711U, 8000, 1},
    {"mpeg4_alaw", "mpeg4 -g 25", "mpeg4", SG_ENC_MPEG4, "alaw", "pcm_alaw", SG_ENC_G711A, 8000, 1},
    {"mjpeg_pcm", "mjpeg", "mjpeg", SG_ENC_MJPEG, "s16le", "pcm_s16le", SG_ENC_PCM16, 16000, 2},
};

class AviPeer : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        for (const char* p : {"ffmpeg", "ffprobe", "gst-launch-1.0", "mediainfo"}) {
            if (!testsupport::haveProgram(p)) {
                QZ_SKIP_WITHOUT_PEER(std::string(p) + " not installed");
            }
        }
        ASSERT_TRUE(m_dir.make("avi_peer"));
    }
    const fs::path& dir() const { return m_dir.path(); }
    testsupport::TempDir m_dir;
};

class Writer : public testsupport::PackageSink {
public:
    Writer()
        : PackageSink(PACKAGE_AVI, registerAviPackager, [this](SGOutputInfo& o) {
              if (file.size() < o.position + o.length) file.resize(o.position + o.length);
              std::memcpy(file.data() + o.position, o.data, o.length);
          })
    {
        EXPECT_EQ(0, stream_package_open(handle, nullptr));
    }
    ~Writer() { release(); }
    Bytes file;
};

std::vector<std::string> Words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

// The key flags of a stream's packets as ffprobe reads them.
std::vector<bool> KeyFlags(const fs::path& file, const std::string& select, const fs::path& out)
{
    EXPECT_EQ(0, runProgram({"ffprobe", "-v", "error", "-select_streams", select, "-show_entries", "packet=flags",
                             "-of", "csv=p=0", file.string()},
                            out));
    std::vector<bool> keys;
    std::istringstream lines(readText(out));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            keys.push_back(line[0] == 'K');
        }
    }
    return keys;
}

}  // namespace

TEST_P(AviPeer, ReadBackByEveryReader)
{
    const Case& c = GetParam();
    // Pictures: every packet of a file as its own file (a transport stream
    // keeps the codec headers in the pictures, as a camera sends them); the
    // key flags from ffprobe.
    const bool mjpeg = std::string(c.probedVideo) == "mjpeg";
    const std::string sourceName = mjpeg ? "v.mkv" : "v.ts";
    const fs::path source = dir() / sourceName;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-pix_fmt",
                                     mjpeg ? "yuvj420p" : "yuv420p", "-c:v"};
    const auto codec = Words(c.videoCodec);
    args.insert(args.end(), codec.begin(), codec.end());
    testsupport::ffmpegMake(dir(), args, sourceName);
    std::vector<std::string> split = {"-i", source.string(), "-map", "0:v", "-c", "copy"};
    split.insert(split.end(), {"-f", "image2", "-start_number", "0"});
    testsupport::ffmpegMake(dir(), split, "p%04d.bin");
    const std::vector<bool> keys = KeyFlags(source, "v", dir() / "keys.txt");
    std::vector<Bytes> pictures;
    for (size_t i = 0; i < keys.size(); ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "p%04zu.bin", i);
        pictures.push_back(readFile(dir() / name));
        ASSERT_FALSE(pictures.back().empty()) << name;
    }
    ASSERT_EQ(75u, pictures.size());

    // Sound: ADTS frames of 1024 samples, or 40 ms pieces of the samples.
    const std::string a = c.audioSource;
    std::vector<std::string> audioArgs = {"-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=" + std::to_string(c.sampleRate) +
                                              ":duration=3",
                                          "-ac", std::to_string(c.channels)};
    if (a == "aac") {
        audioArgs.insert(audioArgs.end(), {"-c:a", "aac", "-f", "adts"});
    } else {
        audioArgs.insert(audioArgs.end(), {"-f", a});
    }
    const Bytes samples = testsupport::ffmpegMake(dir(), audioArgs, "a.raw");
    std::vector<Bytes> sounds;
    uint32_t soundMs = 40;
    if (a == "aac") {
        sounds = testsupport::splitAdts(samples);
        soundMs = 1024 * 1000 / uint32_t(c.sampleRate);
    } else {
        const size_t bytesPerSample = (a == "s16le" ? 2u : 1u) * size_t(c.channels);
        const size_t piece = size_t(c.sampleRate) / 25 * bytesPerSample;
        for (size_t at = 0; at < samples.size(); at += piece) {
            sounds.emplace_back(samples.begin() + long(at), samples.begin() + long(std::min(samples.size(), at + piece)));
        }
    }
    ASSERT_FALSE(sounds.empty());

    Writer w;
    size_t v = 0;
    size_t s = 0;
    while (v < pictures.size() || s < sounds.size()) {
        if (v < pictures.size() && (s >= sounds.size() || v * 40 <= s * soundMs)) {
            SGFrameInfo f = testsupport::frameRecord(pictures[v], SG_FRAME_VIDEO, c.videoEncode);
            f.frameSubType = keys[v] ? 0 : 1;
            f.frameRate = 25;
            f.width = 320;
            f.height = 240;
            ASSERT_EQ(0, w.feed(f));
            ++v;
        } else {
            SGFrameInfo f = testsupport::frameRecord(sounds[s], SG_FRAME_AUDIO, c.audioEncode);
            f.samplesPerSec = c.sampleRate;
            f.channels = c.channels;
            f.bitsPerSample = 16;
            ASSERT_EQ(0, w.feed(f));
            ++s;
        }
    }
    ASSERT_EQ(0, w.finish());
    const fs::path file = dir() / "out.avi";
    testsupport::writeFile(file, w.file);

    auto vs = testsupport::probeStream(file, "v:0", "codec_name,width,height,nb_read_frames", dir() / "p.txt");
    EXPECT_EQ(c.probedVideo, vs["codec_name"]);
    EXPECT_EQ("320", vs["width"]);
    EXPECT_EQ("240", vs["height"]);
    EXPECT_EQ("75", vs["nb_read_frames"]);
    EXPECT_EQ(keys, KeyFlags(file, "v", dir() / "ourkeys.txt"));
    auto as = testsupport::probeStream(file, "a:0", "codec_name,sample_rate,channels", dir() / "p.txt");
    EXPECT_EQ(c.probedAudio, as["codec_name"]);
    EXPECT_EQ(std::to_string(c.sampleRate), as["sample_rate"]);
    EXPECT_EQ(std::to_string(c.channels), as["channels"]);
    if (a == "aac") {
        auto packets = testsupport::probeStream(file, "a:0", "nb_read_packets", dir() / "p.txt", "-count_packets");
        EXPECT_EQ(std::to_string(sounds.size()), packets["nb_read_packets"]);
    } else {
        // The sound's clock: 3 seconds of samples end at 3 seconds.
        const fs::path times = dir() / "times.txt";
        ASSERT_EQ(0, runProgram({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                 "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()},
                                times));
        const auto lines = Words(readText(times));
        ASSERT_FALSE(lines.empty());
        const std::string last = lines.back();
        const size_t comma = last.find(',');
        ASSERT_NE(std::string::npos, comma) << last;
        EXPECT_NEAR(3.0, std::stod(last) + std::stod(last.substr(comma + 1)), 0.05) << last;
    }
    const fs::path decode = dir() / "decode.txt";
    EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, decode));
    EXPECT_EQ("", readText(decode));

    // GStreamer knows no H.265 in AVI: its pictures are only taken out.
    std::vector<std::string> gstArgs = {"timeout", "120", "gst-launch-1.0", "-q", "filesrc",
                                        "location=" + file.string(), "!", "avidemux", "name=d", "d.video_0", "!",
                                        "queue", "!"};
    if (std::string(c.probedVideo) != "hevc") {
        gstArgs.insert(gstArgs.end(), {"decodebin", "!"});
    }
    gstArgs.insert(gstArgs.end(), {"fakesink", "d.audio_0", "!", "queue", "!", "decodebin", "!", "fakesink"});
    const fs::path gst = dir() / "gst.txt";
    EXPECT_EQ(0, runProgram(gstArgs, gst))
        << readText(gst);

    const fs::path info = dir() / "mediainfo.txt";
    ASSERT_EQ(0, runProgram({"mediainfo", "--Inform=Video;%FrameCount% %Width%x%Height%", file.string()}, info));
    EXPECT_EQ("75 320x240", Words(readText(info)).size() == 2 ? readText(info).substr(0, 10) : readText(info));
}

INSTANTIATE_TEST_SUITE_P(Codecs, AviPeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
