// The Matroska packager: its fixed layout, clusters, cues and sizes, and the
// file as mkvinfo, mkvmerge, ffprobe, ffmpeg and GStreamer read it. The
// input is what ffmpeg makes (H.264 with B frames, AAC).
#include "streampackage_mkv/mkv_packager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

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

class Mkv : public testsupport::PackageSink {
public:
    // The lambda captures this while the base is still being built, when file does not exist yet.
    // It must not run before the constructor body, which is where stream_package_open is called.
    Mkv()
        : PackageSink(PACKAGE_MKV, registerMkvPackager, [this](SGOutputInfo& o) {
              EXPECT_EQ(SG_OUTPUT_AT_POSITION, o.positionKind);
              // A block may land past the end or inside what is already there, so the vector grows
              // first and keeps its length otherwise. Ten bytes at position 100 of an empty file
              // make it 110 bytes long, the gap filled with zeros.
              if (file.size() < o.position + o.length) file.resize(o.position + o.length);
              std::memcpy(file.data() + o.position, o.data, o.length);
          }) {
        opened = stream_package_open(handle, nullptr);
    }
    // Releasing here and not in the base destructor keeps file alive for output that arrives
    // during the release, since members are destroyed before the base.
    ~Mkv() { release(); }
    std::vector<uint8_t> file;
    int opened = -1;
};

// Reads n bytes, most significant first; n may be at most 8, and the caller must know that the
// bytes exist. For an 8-byte EBML size the tests skip the marker byte and read the other 7.
uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

SGFrameInfo video(const std::vector<uint8_t>& d, int32_t subtype, int32_t rate = 25) {
    SGFrameInfo f = testsupport::frameRecord(d, SG_FRAME_VIDEO, SG_ENC_H264);
    f.frameSubType = subtype;
    f.frameRate = rate;
    f.width = 320;
    f.height = 240;
    return f;
}

// Feeds three seconds of pictures and sound and then checks the file by absolute offsets. The
// fixed part must keep its length, since the first cluster is expected at byte 1059 whatever was
// fed.
TEST(MkvPacket, LayoutClustersCuesAndSizes) {
    Mkv m;
    ASSERT_EQ(0, m.opened);
    // H.264 header bytes for a parameter set pair and a key picture (types 7, 8 and 5), so the
    // packager finds its codec configuration in the first key frame.
    const std::vector<uint8_t> key = testsupport::concat(
        {testsupport::nal(0x67, 12), testsupport::nal(0x68, 6), testsupport::nal(0x65, 300)});
    const std::vector<uint8_t> p = testsupport::nal(0x41, 100);
    std::vector<uint8_t> aac(107, 0x21);
    aac[0] = 0xFF;
    aac[1] = 0xF1;
    aac[2] = 0x50;  // LC, 44.1 kHz
    aac[3] = 0x40;
    // The 13-bit ADTS frame length is spread over three bytes. For 107 the top two bits are 0, the
    // middle byte is 13 and the low three bits are 3, and 13 x 8 + 3 = 107 again.
    aac[4] = static_cast<uint8_t>(107 >> 3);
    aac[5] = static_cast<uint8_t>(((107 & 7) << 5) | 0x1F);
    SGFrameInfo a = testsupport::frameRecord(aac, SG_FRAME_AUDIO, SG_ENC_AAC);
    a.samplesPerSec = 44100;
    a.channels = 1;
    a.bitsPerSample = 16;
    EXPECT_EQ(0, m.feed(a));            // before video: dropped
    EXPECT_EQ(0, m.feed(video(p, 1)));  // before the key frame: dropped
    // Key frames fall at pictures 0, 25 and 50; at 25 pictures a second these are 0, 1000 and 2000
    // ms, the cluster times expected below.
    for (int i = 0; i < 75; ++i) {
        ASSERT_EQ(0, m.feed(video(i % 25 == 0 ? key : p, i % 25 == 0 ? 0 : 1)));
        ASSERT_EQ(0, m.feed(a));
    }
    // The caller's frame keeps its start codes.
    EXPECT_EQ(1, key[3]);
    ASSERT_EQ(0, m.finish());
    const std::vector<uint8_t>& f = m.file;
    EXPECT_EQ(be(f.data(), 4), 0x1A45DFA3u);
    // The segment starts at byte 47: 4 bytes of ID and 8 of size put its content at byte 59. The
    // size is read from 52 because byte 51 holds the length marker.
    EXPECT_EQ(be(f.data() + 47, 4), 0x18538067u);
    EXPECT_EQ(f.size() - 59, be(f.data() + 52, 7));  // segment size
    EXPECT_EQ(be(f.data() + 559, 4), 0x1549A966u);
    EXPECT_EQ(be(f.data() + 621, 4), 0x1654AE6Bu);
    EXPECT_EQ(be(f.data() + 1059, 4), 0x1F43B675u);
    // Seek positions of Info and Tracks.
    EXPECT_EQ(500u, be(f.data() + 59 + 5 + 13, 4));
    // Seek positions count from the segment content at 59, so 500 and 562 lead to bytes 559 and
    // 621. The list has a 5-byte head and 17-byte entries whose value begins 13 bytes in.
    EXPECT_EQ(562u, be(f.data() + 59 + 5 + 17 + 13, 4));
    // Three clusters at 0, 1000 and 2000 ms.
    std::vector<uint64_t> timecodes;
    uint64_t at = 1059;
    // The 18 bytes cover the cluster's 12-byte head and its timecode, whose value is at 14 to 17.
    // The walk ends at the first element with another ID, which has to be the cues.
    while (at + 18 <= f.size() && be(f.data() + at, 4) == 0x1F43B675u) {
        timecodes.push_back(be(f.data() + at + 14, 4));
        at += 12 + be(f.data() + at + 5, 7);
    }
    EXPECT_EQ((std::vector<uint64_t>{0, 1000, 2000}), timecodes);
    // Cues follow: one per key frame.
    ASSERT_EQ(0x1C53BB6Bu, be(f.data() + at, 4));
    // Three cue points of 23 bytes make 69 bytes of content.
    EXPECT_EQ(3u * 23, be(f.data() + at + 5, 7));
}

// A frame rate of 0 must neither stop the packager nor keep it in one cluster. The second half
// checks that a refused frame leaves the package usable.
TEST(MkvPacket, RateZeroStillMakesClustersAndLongConfigurationsAreRefused) {
    Mkv m;
    const std::vector<uint8_t> key = testsupport::nal(0x65, 100);
    // Pictures after the first have subtype 1, so the second cluster cannot depend on another key
    // frame.
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(0, m.feed(video(key, i == 0 ? 0 : 1, 0)));
    }
    ASSERT_EQ(0, m.finish());
    EXPECT_EQ(0x1F43B675u, be(m.file.data() + 1059, 4));
    // A second cluster after 25 pictures.
    const uint64_t first = 12 + be(m.file.data() + 1059 + 5, 7);
    EXPECT_EQ(0x1F43B675u, be(m.file.data() + 1059 + first, 4));

    Mkv big;
    const std::vector<uint8_t> huge = testsupport::concat(
        {testsupport::nal(0x67, 250), testsupport::nal(0x68, 250), testsupport::nal(0x65, 100)});
    // The parameter sets are too long for the space kept for them, so the frame is refused with 5.
    // Video must not count as started by it, and the next key frame is taken.
    EXPECT_EQ(5, big.feed(video(huge, 0)));
    EXPECT_EQ(0, big.feed(video(key, 0)));  // a later one that fits
}

TEST(MkvPacket, WithoutOpenNothingIsWritten) {
    // Built directly, without the handle and its open call, so both writers have to notice the
    // missing state themselves and answer 3.
    CMkvPacket m(PACKAGE_MKV, nullptr);
    EXPECT_EQ(3, m.writeHeader(nullptr, nullptr));
    EXPECT_EQ(3, m.writeTail(nullptr, nullptr));
}

// Checks for the programs the peer test runs and gives it a temporary directory.
class MkvPeer : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"ffmpeg", "ffprobe", "gst-launch-1.0", "mkvinfo", "mkvmerge"}) {
            if (!testsupport::haveProgram(p)) {
                QZ_SKIP_WITHOUT_PEER(std::string(p) + " not installed");
            }
        }
        ASSERT_TRUE(m_dir.make("mkv_peer"));
    }
    const fs::path& dir() const { return m_dir.path(); }
    testsupport::TempDir m_dir;
};

// Makes real streams with ffmpeg, packs them and lets independent readers judge the result. The
// expected numbers come from the input: picture count, audio frame count and key flags.
TEST_F(MkvPeer, FfmpegStreamsReadBackInEveryReader) {
    testsupport::ffmpegMake(dir(),
                            {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=3", "-pix_fmt",
                             "yuv420p", "-c:v", "libx264", "-x264-params", "aud=1", "-f", "mpegts"},
                            "v.ts");
    // The H.264 is copied out of the transport stream, not encoded again, so its pictures match
    // the packet times that ffprobe lists for the same v.ts.
    const std::vector<std::vector<uint8_t>> video = testsupport::splitAccessUnits(
        testsupport::ffmpegMake(dir(), {"-i", (dir() / "v.ts").string(), "-c", "copy", "-f", "h264"},
                                "v.h264"),
        false);
    const fs::path times = dir() / "times.txt";
    ASSERT_EQ(0, runProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                             "packet=pts,dts,flags", "-of", "csv=p=0", (dir() / "v.ts").string()},
                            times));
    std::vector<uint32_t> delays;
    std::vector<bool> keys;
    std::istringstream lines(readText(times));
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        // A line holds pts, dts and flags. std::stoll stops at the comma, so the first call reads
        // pts and the second dts; the difference is in 90 kHz ticks, and 7200 ticks become 80 ms.
        delays.push_back(static_cast<uint32_t>((std::stoll(line) - std::stoll(line.substr(comma + 1))) / 90));
        keys.push_back(line.find(",K") != std::string::npos);
    }
    // Three seconds at 25 pictures a second. Unequal counts would pair pictures with the wrong
    // delays and key flags.
    ASSERT_EQ(75u, video.size());
    ASSERT_EQ(video.size(), delays.size());
    const std::vector<std::vector<uint8_t>> audio = testsupport::splitAdts(testsupport::ffmpegMake(
        dir(),
        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-c:a", "aac", "-f", "adts"},
        "a.aac"));
    Mkv m;
    ASSERT_EQ(0, testsupport::feedAvInTimeOrder(video, keys, delays, audio, 48000, 1,
                                                [&](const SGFrameInfo& f) { return m.feed(f); }));
    ASSERT_EQ(0, m.finish());
    const fs::path file = dir() / "av.mkv";
    testsupport::writeFile(file, m.file);

    auto vs =
        testsupport::probeStream(file, "v:0", "codec_name,width,height,nb_read_frames", dir() / "p.txt");
    EXPECT_EQ("h264", vs["codec_name"]);
    EXPECT_EQ("320", vs["width"]);
    EXPECT_EQ("75", vs["nb_read_frames"]);
    auto as = testsupport::probeStream(file, "a:0", "codec_name,sample_rate,nb_read_frames", dir() / "p.txt");
    EXPECT_EQ("aac", as["codec_name"]);
    EXPECT_EQ("48000", as["sample_rate"]);
    EXPECT_EQ(std::to_string(audio.size()), as["nb_read_frames"]);
    const fs::path decode = dir() / "decode.txt";
    EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, decode));
    EXPECT_EQ("", readText(decode));

    const fs::path info = dir() / "mkvinfo.txt";
    ASSERT_EQ(0, runProgram({"mkvinfo", "--all", file.string()}, info)) << readText(info);
    const std::string text = readText(info);
    EXPECT_NE(std::string::npos, text.find("Seek position: 500")) << text.substr(0, 3000);
    EXPECT_NE(std::string::npos, text.find("Seek position: 562"));
    for (const char* tc : {"Cluster timestamp: 00:00:00.000000000", "Cluster timestamp: 00:00:01.000000000",
                           "Cluster timestamp: 00:00:02.000000000"}) {
        EXPECT_NE(std::string::npos, text.find(tc)) << tc;
    }
    EXPECT_EQ(std::string::npos, text.find("Error"));
    // Counts the occurrences by searching again from one character past the last hit; the result
    // must equal the number of key pictures in the source.
    const size_t cuePoints = [&] {
        size_t n = 0;
        for (size_t at = text.find("Cue point"); at != std::string::npos; at = text.find("Cue point", at + 1))
            ++n;
        return n;
    }();
    EXPECT_EQ(static_cast<size_t>(std::count(keys.begin(), keys.end(), true)), cuePoints);
    const fs::path json = dir() / "mkvmerge.json";
    ASSERT_EQ(0, runProgram({"mkvmerge", "-J", file.string()}, json)) << readText(json);
    const std::string j = readText(json);
    EXPECT_NE(std::string::npos, j.find("\"codec_id\": \"V_MPEG4/ISO/AVC\""));
    EXPECT_NE(std::string::npos, j.find("\"codec_id\": \"A_AAC\""));
    EXPECT_NE(std::string::npos, j.find("\"recognized\": true"));

    const fs::path gst = dir() / "gst.txt";
    // Both tracks are decoded, each behind its own queue so that neither branch holds up the
    // demuxer while the other waits for data.
    EXPECT_EQ(0, runProgram({"gst-launch-1.0",
                             "-q",
                             "filesrc",
                             "location=" + file.string(),
                             "!",
                             "matroskademux",
                             "name=d",
                             "d.video_0",
                             "!",
                             "queue",
                             "!",
                             "h264parse",
                             "!",
                             "avdec_h264",
                             "!",
                             "fakesink",
                             "d.audio_0",
                             "!",
                             "queue",
                             "!",
                             "aacparse",
                             "!",
                             "avdec_aac",
                             "!",
                             "fakesink"},
                            gst))
        << readText(gst);
}

}  // namespace
