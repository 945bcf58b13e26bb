// ASF from what ffmpeg makes (H.264 with B frames, MPEG-4 Part 2 and MJPEG
// pictures; PCM and G.711 sound) read back by ffprobe (codecs, sizes, frame
// counts, key flags, the sound's clock), decoded by ffmpeg without a
// message, demultiplexed and decoded by GStreamer's asfdemux.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <memory>
#include <string>

#include "streampackage_asf/asf_packager.h"
#include "streamparser/file_parse_base.h"
#include "streamparser/stream_type.h"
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

// Each row pairs a picture codec with a sound codec and says how ffmpeg encodes them, what ffprobe
// must call them and which encode code the packager gets. The three rows cover 16-bit PCM and both
// G.711 laws, and only the first has B frames.
const testsupport::PackagerPeerCase kCases[] = {
    {"h264_pcm", "libx264 -bf 2 -g 25", "h264", SG_ENC_H264, "s16le", "pcm_s16le", SG_ENC_PCM16, 16000, 1},
    {"mpeg4_alaw", "mpeg4 -g 25", "mpeg4", SG_ENC_MPEG4, "alaw", "pcm_alaw", SG_ENC_G711A, 8000, 1},
    {"mjpeg_mulaw", "mjpeg", "mjpeg", SG_ENC_MJPEG, "mulaw", "pcm_mulaw", SG_ENC_G711U, 8000, 1},
};

// Each test makes its own temporary directory in SetUp, so the fixed file names used below don't
// clash between cases.
class AsfPeer : public ::testing::TestWithParam<testsupport::PackagerPeerCase> {
protected:
    void SetUp() override
    {
        // The programs are looked for before anything is made, so a machine without them leaves
        // the test at this point.
        for (const char* p : {"ffmpeg", "ffprobe", "gst-launch-1.0"}) {
            if (!testsupport::haveProgram(p)) {
                QZ_SKIP_WITHOUT_PEER(std::string(p) + " not installed");
            }
        }
        ASSERT_TRUE(m_dir.make("asf_peer"));
    }
    const fs::path& dir() const { return m_dir.path(); }
    testsupport::TempDir m_dir;
};

}  // namespace

// Packages one generated input, then hands the same file to four consumers: ffprobe for the
// declared facts, ffmpeg for a full decode, our own reader for the exact bytes, and GStreamer for
// a second demultiplexer.
TEST_P(AsfPeer, ReadBackByEveryReader)
{
    const testsupport::PackagerPeerCase& c = GetParam();
    testsupport::PackagerPeerInput in;
    testsupport::makePackagerPeerInput(dir(), c, in);
    // A fatal assertion inside the helper returns only from the helper, so the test has to stop
    // here itself or go on with incomplete input.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<Bytes>& pictures = in.pictures;
    const std::vector<bool>& keys = in.keys;
    const std::vector<Bytes>& sounds = in.sounds;

    testsupport::FileImageSink w(PACKAGE_ASF, registerAsfPackager);
    ASSERT_EQ(0, testsupport::feedPackagerPeerInput(w, c, in));
    ASSERT_EQ(0, w.finish());
    // The image is saved only after finish(), because the header's file size and packet count
    // depend on everything written before.
    const fs::path file = dir() / "out.asf";
    testsupport::writeFile(file, w.file);

    // 75 pictures are 3 seconds at 25 a second, the same length the sound is checked against
    // below.
    auto vs = testsupport::probeStream(file, "v:0", "codec_name,width,height,nb_read_frames", dir() / "p.txt");
    EXPECT_EQ(c.probedVideo, vs["codec_name"]);
    EXPECT_EQ("320", vs["width"]);
    EXPECT_EQ("240", vs["height"]);
    EXPECT_EQ("75", vs["nb_read_frames"]);
    // Comparing whole vectors checks the number of pictures as well as each flag.
    EXPECT_EQ(keys, testsupport::probeKeyFlags(file, "v", dir() / "ourkeys.txt"));
    auto as = testsupport::probeStream(file, "a:0", "codec_name,sample_rate,channels", dir() / "p.txt");
    EXPECT_EQ(c.probedAudio, as["codec_name"]);
    EXPECT_EQ(std::to_string(c.sampleRate), as["sample_rate"]);
    EXPECT_EQ(std::to_string(c.channels), as["channels"]);
    {
        // The sound's clock: 3 seconds of samples end at 3 seconds.
        double end = 0;
        testsupport::probeSoundEnd(file, dir() / "times.txt", end);
        // The 0.1 s allowance covers rounding to whole frames, yet a byte rate wrong by a factor
        // of two would end near 1.5 or 6 seconds and fail.
        EXPECT_NEAR(3.0, end, 0.1);
    }
    const fs::path decode = dir() / "decode.txt";
    // The exit code alone isn't enough: ffmpeg can report a damaged packet and still return 0, so
    // the error log must be empty too.
    EXPECT_EQ(0, runProgram({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"}, decode));
    EXPECT_EQ("", readText(decode));

    // Our reader takes every picture back as it was fed (MPEG-4 with the
    // stream headers the writer moved into the stream description).
    {
        namespace sp = Korvex::StreamParser;
        std::unique_ptr<sp::IFileAnalzyer> reader(sp::CreateFileAnalyzerByType(sp::SP_STREAM_ASF));
        ASSERT_TRUE(reader);
        ASSERT_EQ(0, reader->ParseFile(sp::CreateFileManipulate(file.string().c_str(), 0), nullptr));
        // Starts at 0, so an index that yields no entries fails the totals after the loop instead
        // of passing unnoticed.
        int32_t count = 0;
        reader->GetIndexCount(-1, &count);
        size_t picture = 0;
        size_t sound = 0;
        for (int32_t i = 0; i < count; ++i) {
            sp::SPIndexInfo index{};
            sp::SPFrameInfo frame{};
            ASSERT_EQ(0, reader->GetFrameByIndex(i, &index, &frame));
            if (frame.frameType == sp::SP_FRAME_VIDEO) {
                // Stops before an extra picture would index past the end of the input.
                ASSERT_LT(picture, pictures.size());
                // Subtype 0 is the reader's key frame, compared with the flag of the input picture
                // at the same position.
                EXPECT_EQ(keys[picture], frame.frameSubType == 0) << picture;
                EXPECT_EQ(pictures[picture], Bytes(frame.frame, frame.frame + frame.frameLength))
                    << picture << " " << pictures[picture].size() << " " << frame.frameLength << " first difference "
                    << (std::mismatch(pictures[picture].begin(), pictures[picture].end(), frame.frame).first -
                        pictures[picture].begin());
                ++picture;
            } else if (frame.frameType == sp::SP_FRAME_AUDIO) {
                ASSERT_LT(sound, sounds.size());
                EXPECT_EQ(sounds[sound], Bytes(frame.frame, frame.frame + frame.frameLength)) << sound;
                ++sound;
            }
        }
        // The loop checks only the frames that came back; these totals catch missing ones at the
        // end.
        EXPECT_EQ(pictures.size(), picture);
        EXPECT_EQ(sounds.size(), sound);
    }

    const fs::path gst = dir() / "gst.txt";
    // Each branch has its own queue, so one stream waiting for data doesn't block the other. The
    // timeout turns a stalled pipeline into a nonzero exit code.
    EXPECT_EQ(0, runProgram({"timeout", "120", "gst-launch-1.0", "-q", "filesrc", "location=" + file.string(), "!",
                             "asfdemux", "name=d", "d.video_0", "!", "queue", "!", "decodebin", "!", "fakesink",
                             "d.audio_0", "!", "queue", "!", "decodebin", "!", "fakesink"},
                            gst))
        << readText(gst);
}
// The row's name becomes the test's suffix, as in Codecs/AsfPeer.ReadBackByEveryReader/h264_pcm,
// so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, AsfPeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<testsupport::PackagerPeerCase>& i) { return std::string(i.param.name); });
