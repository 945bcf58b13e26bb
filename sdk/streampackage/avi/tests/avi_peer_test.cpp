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
#include "testsupport/package_peer.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex::StreamPackage;
namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::runProgram;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs one round trip per row of this table: the material is made in a temporary directory,
// packaged into a file image in memory, written out once and then handed to the readers in turn. A
// row holds both what to encode and what ffprobe should report, which is why the sound appears
// under two names, such as mulaw and pcm_mulaw. The fixture looks for the programs and makes the
// directory before the test body starts.
const testsupport::PackagerPeerCase kCases[] = {
    {"h264_aac", "libx264 -bf 2 -g 25", "h264", SG_ENC_H264, "aac", "aac", SG_ENC_AAC, 48000, 2},
    {"h265_mulaw", "libx265 -x265-params log-level=error:keyint=25", "hevc", SG_ENC_H265, "mulaw", "pcm_mulaw",
     SG_ENC_G711U, 8000, 1},
    {"mpeg4_alaw", "mpeg4 -g 25", "mpeg4", SG_ENC_MPEG4, "alaw", "pcm_alaw", SG_ENC_G711A, 8000, 1},
    {"mjpeg_pcm", "mjpeg", "mjpeg", SG_ENC_MJPEG, "s16le", "pcm_s16le", SG_ENC_PCM16, 16000, 2},
};

class AviPeer : public ::testing::TestWithParam<testsupport::PackagerPeerCase> {
protected:
    // GoogleTest calls this on a new fixture for each row, and a skip or fatal failure in here
    // keeps the test body from running.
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

}  // namespace

TEST_P(AviPeer, ReadBackByEveryReader)
{
    const testsupport::PackagerPeerCase& c = GetParam();
    testsupport::PackagerPeerInput in;
    testsupport::makePackagerPeerInput(dir(), c, in);
    // A fatal assertion inside a helper returns only from that helper, so the test has to ask for
    // it here or it would go on with incomplete input.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<bool>& keys = in.keys;
    const std::vector<Bytes>& sounds = in.sounds;
    const std::string a = c.audioSource;

    testsupport::FileImageSink w(PACKAGE_AVI, registerAviPackager);
    ASSERT_EQ(0, testsupport::feedPackagerPeerInput(w, c, in));
    ASSERT_EQ(0, w.finish());
    const fs::path file = dir() / "out.avi";
    testsupport::writeFile(file, w.file);

    auto vs = testsupport::probeStream(file, "v:0", "codec_name,width,height,nb_read_frames", dir() / "p.txt");
    EXPECT_EQ(c.probedVideo, vs["codec_name"]);
    EXPECT_EQ("320", vs["width"]);
    EXPECT_EQ("240", vs["height"]);
    // 3 seconds at 25 pictures a second.
    EXPECT_EQ("75", vs["nb_read_frames"]);
    // Comparing the whole vectors checks the number of pictures and the place of each key picture
    // at once.
    EXPECT_EQ(keys, testsupport::probeKeyFlags(file, "v", dir() / "ourkeys.txt"));
    auto as = testsupport::probeStream(file, "a:0", "codec_name,sample_rate,channels", dir() / "p.txt");
    EXPECT_EQ(c.probedAudio, as["codec_name"]);
    EXPECT_EQ(std::to_string(c.sampleRate), as["sample_rate"]);
    EXPECT_EQ(std::to_string(c.channels), as["channels"]);
    // AAC comes in frames of 1024 samples, and 3 seconds at 48000 Hz is 140.6 of them, so the
    // packet count is compared instead of an exact end time.
    if (a == "aac") {
        auto packets = testsupport::probeStream(file, "a:0", "nb_read_packets", dir() / "p.txt", "-count_packets");
        EXPECT_EQ(std::to_string(sounds.size()), packets["nb_read_packets"]);
    } else {
        // The sound's clock: 3 seconds of samples end at 3 seconds.
        double end = 0;
        // end starts at 0, far outside the tolerance, so a probe that leaves it unset fails the
        // check below. The 0.05 seconds allowed are 400 samples at 8000 Hz.
        testsupport::probeSoundEnd(file, dir() / "times.txt", end);
        EXPECT_NEAR(3.0, end, 0.05);
    }
    const fs::path decode = dir() / "decode.txt";
    // At this log level ffmpeg prints errors only, so empty output means that both streams decoded
    // without complaint.
    EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, decode));
    EXPECT_EQ("", readText(decode));

    // GStreamer knows no H.265 in AVI: its pictures are only taken out.
    std::vector<std::string> gstArgs = {"timeout", "120", "gst-launch-1.0", "-q", "filesrc",
                                        "location=" + file.string(), "!", "avidemux", "name=d", "d.video_0", "!",
                                        "queue", "!"};
    if (std::string(c.probedVideo) != "hevc") {
        gstArgs.insert(gstArgs.end(), {"decodebin", "!"});
    }
    // Both branches have their own queue, and so their own thread; otherwise one sink waiting for
    // its first buffer could block the demuxer before it serves the other.
    gstArgs.insert(gstArgs.end(), {"fakesink", "d.audio_0", "!", "queue", "!", "decodebin", "!", "fakesink"});
    const fs::path gst = dir() / "gst.txt";
    // A stalled pipeline fails here too, since timeout ends it after 120 seconds with a nonzero
    // status.
    EXPECT_EQ(0, runProgram(gstArgs, gst))
        << readText(gst);

    const fs::path info = dir() / "mediainfo.txt";
    ASSERT_EQ(0, runProgram({"mediainfo", "--Inform=Video;%FrameCount% %Width%x%Height%", file.string()}, info));
    // The expected text is 10 characters long, so the cut drops the trailing newline. Output that
    // is not two words is compared whole, which shows it in the failure message.
    EXPECT_EQ("75 320x240", testsupport::words(readText(info)).size() == 2 ? readText(info).substr(0, 10) : readText(info));
}

// The row's name becomes the end of the test name, as in ReadBackByEveryReader/h264_aac, so it
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, AviPeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<testsupport::PackagerPeerCase>& i) { return std::string(i.param.name); });
