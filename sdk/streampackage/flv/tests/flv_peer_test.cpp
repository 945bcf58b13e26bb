// FLV from what ffmpeg makes (H.264 with B frames, AAC; PCM), read back by
// ffprobe, decoded by ffmpeg and GStreamer's flvdemux, checked by flvmeta.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "streampackage_flv/flv_packager.h"
#include "testsupport/es_bytes.h"
#include "testsupport/ffmpeg_make.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/package_sink.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/test_stream.h"

using namespace Korvex::StreamPackage;
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::readText;
using testsupport::runProgram;

namespace {

// Gives each test its own temporary directory, where the generated sources, the FLV under test and
// the tools' output texts sit side by side. Writer collects the packager's output in memory, the
// test writes that image to a file, and expectClean gives the file to the outside readers.
class FlvPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // All four programs are looked for up front, because both tests call probeStream and end
        // in expectClean, which starts the other three.
        for (const char* p : {"ffmpeg", "ffprobe", "gst-launch-1.0", "flvmeta"}) {
            if (!testsupport::haveProgram(p)) {
                QZ_SKIP_WITHOUT_PEER(std::string(p) + " not installed");
            }
        }
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // directory that was not made.
        ASSERT_TRUE(m_dir.make("flv_peer"));
    }
    const fs::path& dir() const { return m_dir.path(); }

    // The result stays in dir() under the name given as well as being returned, so a later command
    // can take it as input, as the first test does with v.ts.
    std::vector<uint8_t> ffmpeg(const std::vector<std::string>& args, const std::string& out) {
        return testsupport::ffmpegMake(dir(), args, out);
    }

    // Writes the frames through a packager of the type into a file image.
    class Writer : public testsupport::PackageSink {
    public:
        // Output goes where its position says, not simply at the end. The image only grows: 4
        // bytes at position 0 of a 1000-byte image overwrite the start and leave the size at 1000,
        // so fields filled in later land in place.
        explicit Writer(int type)
            : PackageSink(type, registerFlvPackager, [this](SGOutputInfo& o) {
                  if (file.size() < o.position + o.length) file.resize(o.position + o.length);
                  std::memcpy(file.data() + o.position, o.data, o.length);
              }) {}
        // Called here and not left to the base class, because file is destroyed before the base
        // destructor runs and the output lambda must not write to it after that.
        ~Writer() { release(); }
        std::vector<uint8_t> file;
    };

    // ffmpeg decodes it without a word, GStreamer demultiplexes both tracks
    // and decodes the pictures, flvmeta finds nothing to say.
    void expectClean(const fs::path& file) {
        // The checks are EXPECT, not ASSERT, so one reader's complaint does not hide what the
        // others say. The empty text is compared besides the exit code because ffmpeg can report
        // decoding errors and still exit with 0.
        const fs::path out = dir() / "decode.txt";
        EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, out));
        EXPECT_EQ("", readText(out)) << file;
        const fs::path gst = dir() / "gst.txt";
        // The pipeline names both d.video and d.audio, so the file needs an H.264 track and a
        // sound track. Sound ends in fakesink undecoded, which lets AAC and PCM share this
        // pipeline. Each branch has a queue, since two sinks fed straight from one demuxer thread
        // can block each other at the start.
        EXPECT_EQ(0, runProgram({"gst-launch-1.0",
                                 "-q",
                                 "filesrc",
                                 "location=" + file.string(),
                                 "!",
                                 "flvdemux",
                                 "name=d",
                                 "d.video",
                                 "!",
                                 "queue",
                                 "!",
                                 "h264parse",
                                 "!",
                                 "avdec_h264",
                                 "!",
                                 "fakesink",
                                 "d.audio",
                                 "!",
                                 "queue",
                                 "!",
                                 "fakesink"},
                                gst))
            << readText(gst);
        const fs::path meta = dir() / "flvmeta.txt";
        EXPECT_EQ(0, runProgram({"flvmeta", "--check", file.string()}, meta)) << readText(meta);
    }

    testsupport::TempDir m_dir;
};

TEST_F(FlvPeer, H264WithAacReadsBackWholeInEveryReader) {
    // ffmpeg's defaults: B frames. The pictures' delays from decoding to
    // showing come from ffprobe's packet times of the same stream.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-pix_fmt", "yuv420p", "-c:v",
            "libx264", "-x264-params", "aud=1", "-f", "mpegts"},
           "v.ts");
    // Copying the pictures out of v.ts instead of encoding again keeps them the ones ffprobe lists
    // below, in the same decoding order, so index n means the same picture in video and in delays.
    const std::vector<std::vector<uint8_t>> video = testsupport::splitAccessUnits(
        ffmpeg({"-i", (dir() / "v.ts").string(), "-c", "copy", "-f", "h264"}, "v.h264"), false);
    const fs::path times = dir() / "times.txt";
    ASSERT_EQ(0, runProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                             "packet=pts,dts", "-of", "csv=p=0", (dir() / "v.ts").string()},
                            times));
    std::vector<uint32_t> delays;
    std::istringstream lines(readText(times));
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) {
            continue;  // the empty lines between packets
        }
        // stoll stops at the comma, so the first call reads the pts and the second the dts.
        // MPEG-TS times count at 90 kHz: 133200,126000 gives 7200 / 90 = 80 ms.
        delays.push_back(static_cast<uint32_t>((std::stoll(line) - std::stoll(line.substr(comma + 1))) / 90));
    }
    ASSERT_EQ(video.size(), delays.size());
    // Without any delay the stream would hold no reordered pictures, and the test would pass
    // without having tried them.
    ASSERT_NE(0u, *std::max_element(delays.begin(), delays.end()));
    const std::vector<std::vector<uint8_t>> audio =
        testsupport::splitAdts(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3",
                                       "-ac", "2", "-c:a", "aac", "-f", "adts"},
                                      "a.aac"));
    // 3 seconds at 25 pictures a second.
    ASSERT_EQ(75u, video.size());
    Writer w(PACKAGE_FLV);
    std::vector<bool> keys(video.size());
    for (size_t v = 0; v < video.size(); ++v) {
        // x264 places key frames at most 250 pictures apart by default, so among these 75 only
        // index 0 is marked.
        keys[v] = v % 250 == 0;
    }
    ASSERT_EQ(0, testsupport::feedAvInTimeOrder(video, keys, delays, audio, 44100, 2,
                                                [&](const SGFrameInfo& f) { return w.feed(f); }));
    ASSERT_EQ(0, w.finish());
    // The image is taken only after finish(), so that whatever the packager writes at the end is
    // in it.
    const fs::path file = dir() / "av.flv";
    testsupport::writeFile(file, w.file);
    auto vs =
        testsupport::probeStream(file, "v:0", "codec_name,width,height,nb_read_frames", dir() / "p.txt");
    EXPECT_EQ("h264", vs["codec_name"]);
    EXPECT_EQ("320", vs["width"]);
    EXPECT_EQ("75", vs["nb_read_frames"]);
    auto as = testsupport::probeStream(file, "a:0", "codec_name,sample_rate,channels,nb_read_frames",
                                       dir() / "p.txt");
    EXPECT_EQ("aac", as["codec_name"]);
    EXPECT_EQ("44100", as["sample_rate"]);
    EXPECT_EQ("2", as["channels"]);
    // The expected count comes from the ADTS split, so a frame lost or doubled on the way shows up
    // here.
    EXPECT_EQ(std::to_string(audio.size()), as["nb_read_frames"]);
    const fs::path fmt = dir() / "format.txt";
    ASSERT_EQ(0, runProgram({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                             "default=nw=1:nk=1", file.string()},
                            fmt));
    // An AAC frame lasts 1024 / 44100 s, about 23 ms, so the sound need not end exactly at 3
    // seconds.
    EXPECT_NEAR(3.0, std::stod(readText(fmt)), 0.1);
    expectClean(file);
}

TEST_F(FlvPeer, PcmSoundReadsBackAtItsRate) {
    // With -bf 0 pictures are shown in the order they are decoded, so this test feeds them without
    // working out delays.
    const std::vector<std::vector<uint8_t>> video = testsupport::splitAccessUnits(
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1", "-pix_fmt", "yuv420p", "-c:v",
                "libx264", "-bf", "0", "-x264-params", "aud=1", "-f", "h264"},
               "v.h264"),
        false);
    const std::vector<uint8_t> pcm = ffmpeg(
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=1", "-ac", "1", "-f", "s16le"},
        "a.pcm");
    Writer w(PACKAGE_FLV);
    size_t at = 0;
    for (size_t v = 0; v < video.size(); ++v) {
        SGFrameInfo f = testsupport::frameRecord(video[v], SG_FRAME_VIDEO, SG_ENC_H264);
        f.frameSubType = v == 0 ? 0 : 1;
        f.frameRate = 25;
        f.width = 320;
        f.height = 240;
        ASSERT_EQ(0, w.feed(f));
        // 40 ms of sound a picture: 880 samples at the 22000 Hz FLV names.
        const size_t n = std::min<size_t>(1760, pcm.size() - at);
        // The last part may be shorter than 1760 bytes, and once the sound has run out pictures go
        // on alone. at never passes pcm.size(), so the subtraction above cannot wrap. One second
        // is 44100 bytes and 25 pictures take 44000, so the last 100 are not fed.
        if (n > 0) {
            const std::vector<uint8_t> part(pcm.begin() + at, pcm.begin() + at + n);
            SGFrameInfo s = testsupport::frameRecord(part, SG_FRAME_AUDIO, SG_ENC_PCM16);
            s.samplesPerSec = 22000;
            s.bitsPerSample = 16;
            s.channels = 1;
            ASSERT_EQ(0, w.feed(s));
            at += n;
        }
    }
    ASSERT_EQ(0, w.finish());
    const fs::path file = dir() / "pcm.flv";
    testsupport::writeFile(file, w.file);
    auto as = testsupport::probeStream(file, "a:0", "codec_name,sample_rate,channels", dir() / "p.txt");
    EXPECT_EQ("pcm_s16le", as["codec_name"]);
    EXPECT_EQ("22050", as["sample_rate"]);  // the rate code's nominal rate
    EXPECT_EQ("1", as["channels"]);
    // The pictures are fed for this call too: its pipeline asks for a video track even though the
    // test is about sound.
    expectClean(file);
}

}  // namespace
