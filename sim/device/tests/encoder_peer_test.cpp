// The simulated encoders against ffmpeg's readers: what they hand out, joined
// and unwrapped by the kit's private-frame parser, is the stream they were
// configured for.
#include <gtest/gtest.h>

#include <math.h>

#include <filesystem>
#include <fstream>

#include "component/component.h"
#include "devicesim/sim_device.h"
#include "encoder_capture.h"
#include "streamsvr_streamparser/kxframe.h"
#include "testsupport/ffprobe.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex;
using namespace devicesimtest;
using qzsim::SimAudioCodec;
using qzsim::SimAudioFormat;
using qzsim::SimVideoCodec;
using qzsim::SimVideoFormat;

namespace {

// The parser's reading of one private frame, next to the codec bytes cut out of it. The body
// excludes the private header and whatever follows the body in the frame.
struct Unwrapped {
    StreamSvr::KxFrameInfo info;
    std::vector<uint8_t> body;
};

// Every joined frame through the private-frame parser; a frame it refuses
// fails the test.
std::vector<Unwrapped> unwrap(const std::vector<JoinedFrame>& frames)
{
    std::vector<Unwrapped> out;
    for (const JoinedFrame& f : frames) {
        Unwrapped u;
        const int r = StreamSvr::kxframe_parse(f.bytes.data(), static_cast<int>(f.bytes.size()), &u.info);
        EXPECT_EQ(StreamSvr::KXFRAME_OK, r) << "frame " << out.size();
        if (r != StreamSvr::KXFRAME_OK) {
            // A refused frame is left out, so the result can be shorter than the input. Tests that
            // index the joined and the unwrapped list in step check both sizes first.
            continue;
        }
        u.body.assign(f.bytes.begin() + u.info.headerLength, f.bytes.begin() + u.info.headerLength + u.info.bodyLength);
        out.push_back(u);
    }
    return out;
}

// Joins the bodies in order with nothing between them. That gives a readable stream because Annex
// B units start with a start code, ADTS frames carry their own header and length, and G.711 is a
// plain run of samples.
void writeBodies(const std::filesystem::path& path, const std::vector<Unwrapped>& frames)
{
    std::vector<uint8_t> all;
    for (const Unwrapped& u : frames) {
        all.insert(all.end(), u.body.begin(), u.body.end());
    }
    testsupport::writeFile(path, all);
}

// Whether an Annex B access unit holds a NAL unit of one of the types.
bool hasNalType(const std::vector<uint8_t>& au, bool hevc, std::initializer_list<int> types)
{
    // The bound keeps the type byte at i + 3 inside the buffer, and a unit shorter than four bytes
    // finds nothing. Looking for 0 0 1 also finds the four-byte start code 0 0 0 1, one position
    // later.
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            // H.265 keeps the type in bits 1 to 6 of the first header byte, H.264 in the low five
            // bits. For example 0x26 gives 19 in H.265, and 0x65 gives 5 in H.264.
            const int t = hevc ? (au[i + 3] >> 1) & 0x3F : au[i + 3] & 0x1F;
            for (int want : types) {
                if (t == want) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Shared ground for the tests that run ffmpeg and ffprobe: both programs are looked for before the
// directory is made. GoogleTest builds a new fixture object for each test, so m_dir belongs to one
// test and plain names such as probe.txt can be used again.
class EncoderPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) {
            QZ_SKIP_WITHOUT_PEER("ffmpeg and ffprobe are needed");
        }
        ASSERT_TRUE(m_dir.make("devicesim_enc"));
    }
    std::filesystem::path file(const std::string& name) const { return m_dir.path() / name; }

    testsupport::TempDir m_dir;
};

// One encoder setup and what ffprobe should say of it. The name becomes part of the test's name,
// so it keeps to letters, digits and underscores; suffix is the extension of the raw stream file
// and codecName is ffprobe's word for the codec.
struct VideoCase {
    const char* name;
    SimVideoFormat format;
    const char* codecName;
    const char* suffix;
};

class VideoEncoderPeerTest : public EncoderPeerTest, public ::testing::WithParamInterface<VideoCase> {};

// Two seconds of frames, stepped by the test clock: ffprobe reads the
// unwrapped bodies with the configured codec, size and rate, the key frames
// come every gop frames and the frames are cut into pieces of the
// configured size.
TEST_P(VideoEncoderPeerTest, TwoSecondsReadBackWithTheConfiguredFormat)
{
    const VideoCase& c = GetParam();
    const bool hevc = c.format.codec == SimVideoCodec::kH265;
    // Declared before the device, so the clock is destroyed after it and outlives the encoders
    // that are paced by it.
    Ravud::CTestClock clock;
    qzsim::SimDeviceSpec spec;
    spec.channels = 2;
    qzsim::SimDevice device(spec);
    device.setVideoFormat(1, 0, c.format);
    auto enc = videoEncoder(1, 0);
    ASSERT_TRUE(enc);
    Capture capture;
    ASSERT_TRUE(enc->start(capture.proc()));
    auto periods = [&] { return device.videoEncoderStats(1, 0).periods; };
    // The first frame comes without a clock step, so it is waited for separately and total - 1
    // steps follow. At 25 frames a second that is 1 + 49 = 50 frames.
    ASSERT_TRUE(testsupport::waitUntil([&] { return periods() >= 1; }));
    const int total = 2 * c.format.fps;
    // The period is rounded up so that a step does not fall short of the next due time. At 15
    // frames a second it is 66667 microseconds instead of 66666.67; over 29 steps the excess is
    // about 10 microseconds, far from a further frame.
    ASSERT_TRUE(stepPeriods(clock, (1000000 + c.format.fps - 1) / c.format.fps, total - 1, periods));
    ASSERT_TRUE(enc->stop(capture.proc()));
    EXPECT_EQ(0u, device.videoEncoderStats(1, 0).failures);

    for (int channel : capture.channels()) {
        ASSERT_EQ(1, channel);
    }
    const std::vector<JoinedFrame> joined = capture.join();
    ASSERT_EQ(static_cast<size_t>(total), joined.size());
    const std::vector<Unwrapped> frames = unwrap(joined);
    ASSERT_EQ(joined.size(), frames.size());
    bool cut = false;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const JoinedFrame& j = joined[i];
        const StreamSvr::KxFrameInfo& info = frames[i].info;
        // Key frames fall on multiples of gop, counted from the first frame. With a gop of 10 and
        // 30 frames they are frames 0, 10 and 20.
        const bool key = i % static_cast<size_t>(c.format.gop) == 0;
        EXPECT_EQ(key ? StreamSvr::KXFRAME_TYPE_I : StreamSvr::KXFRAME_TYPE_P, info.header.type);
        // NAL types 19 and 20 are the H.265 IDR pictures and 5 is the H.264 one. Comparing with
        // key checks both directions: a key frame must contain such a unit and a P frame must not.
        EXPECT_EQ(key, hasNalType(frames[i].body, hevc, hevc ? std::initializer_list<int>{19, 20}
                                                              : std::initializer_list<int>{5}));
        if (key) {
            // Parameter sets travel with every key frame.
            EXPECT_TRUE(hasNalType(frames[i].body, hevc, hevc ? std::initializer_list<int>{33}
                                                                : std::initializer_list<int>{7}));
        }
        EXPECT_EQ(i, info.header.sequence);
        EXPECT_EQ(1, info.header.channel);
        // The stamp runs with the frame's due time (whole milliseconds).
        const int since = static_cast<uint16_t>(info.header.msStamp - frames[0].info.header.msStamp);
        // The difference above is taken in sixteen bits, so it survives a wrap of the stamp: from
        // 65530 to 34 is 40. The tolerance of 1 covers whole milliseconds, as frame 1 at 15 frames
        // a second is due at 66.67 and may be stamped 66 or 67.
        EXPECT_NEAR(static_cast<double>(i) * 1000.0 / c.format.fps, since, 1.0);
        if (key) {
            EXPECT_EQ(hevc ? 12 : 2, info.encodeCode);
            EXPECT_EQ(c.format.fps, info.frameRate);
            EXPECT_EQ(c.format.width, info.width);
            EXPECT_EQ(c.format.height, info.height);
        }
        // The piece header: kind, letter, codes and lengths.
        EXPECT_EQ('V', j.header[CMediaFrame::kKindOffset]);
        EXPECT_EQ(key ? 'I' : 'P', j.header[CMediaFrame::kVideoSubtypeOffset]);
        EXPECT_EQ(hevc ? 12 : 2, j.header[CMediaFrame::kVideoEncodeOffset]);
        EXPECT_EQ(0, j.header[CMediaFrame::kNewFormatOffset]);
        EXPECT_TRUE(j.lengthsAgree);
        // A division rounded up over the whole private frame, header included: 9000 bytes with a
        // piece size of 4096 need (9000 + 4095) / 4096 = 3 pieces. A piece size of 0 means the
        // frame is handed out uncut.
        const size_t wantPieces = c.format.pieceSize > 0
                                      ? (j.bytes.size() + static_cast<size_t>(c.format.pieceSize) - 1) /
                                            static_cast<size_t>(c.format.pieceSize)
                                      : 1;
        EXPECT_EQ(wantPieces, static_cast<size_t>(j.pieces));
        // Remembers whether some frame really was cut. Without it the piece counts could all agree
        // at 1 and the cutting would go untested.
        cut = cut || j.pieces > 1;
    }
    if (c.format.pieceSize > 0) {
        EXPECT_TRUE(cut) << "no frame was large enough to be cut";
    }

    const std::filesystem::path es = file(std::string("stream.") + c.suffix);
    writeBodies(es, frames);
    // A raw stream has no container header, so the size ffprobe reports has to come from the
    // parameter sets inside the bodies. nb_read_frames must equal the number of frames handed out,
    // 30 in the case with 15 frames a second.
    auto probed = testsupport::probeStream(es, "v:0", "codec_name,width,height,r_frame_rate,nb_read_frames",
                                           file("probe.txt"));
    EXPECT_EQ(c.codecName, probed["codec_name"]);
    EXPECT_EQ(std::to_string(c.format.width), probed["width"]);
    EXPECT_EQ(std::to_string(c.format.height), probed["height"]);
    EXPECT_EQ(std::to_string(c.format.fps) + "/1", probed["r_frame_rate"]);
    EXPECT_EQ(std::to_string(total), probed["nb_read_frames"]);

    // The picture moves: no two neighbouring decoded pictures are alike.
    ASSERT_EQ(0, testsupport::runProgram({"ffmpeg", "-v", "error", "-i", es.string(), "-f", "framemd5", "-"},
                                         file("md5.txt")))
        << testsupport::readText(file("md5.txt"));
    std::ifstream lines(file("md5.txt"));
    std::string line;
    std::vector<std::string> sums;
    while (std::getline(lines, line)) {
        // framemd5 begins its header lines with '#'; the other lines are comma-separated with the
        // hash last. The text after the last comma is enough, since a leading blank would be the
        // same in all of them.
        if (!line.empty() && line[0] != '#') {
            sums.push_back(line.substr(line.rfind(',') + 1));
        }
    }
    ASSERT_EQ(static_cast<size_t>(total), sums.size());
    for (size_t i = 1; i < sums.size(); ++i) {
        EXPECT_NE(sums[i - 1], sums[i]) << "pictures " << i - 1 << " and " << i;
    }
}

// The second case has a piece size of 0 and expects whole frames. Its gop of 10 also differs from
// its rate of 15, so key frames placed once a second instead of once per gop would fail there.
INSTANTIATE_TEST_SUITE_P(
    Codecs, VideoEncoderPeerTest,
    ::testing::Values(VideoCase{"H264_640x360_25", SimVideoFormat{SimVideoCodec::kH264, 640, 360, 25, 25, 800000, 4096},
                                "h264", "h264"},
                      VideoCase{"H264_whole_frames_352x288_15",
                                SimVideoFormat{SimVideoCodec::kH264, 352, 288, 15, 10, 256000, 0}, "h264", "h264"},
                      VideoCase{"H265_426x240_30", SimVideoFormat{SimVideoCodec::kH265, 426, 240, 30, 30, 400000, 2048},
                                "hevc", "hevc"}),
    [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

// A key-frame request made between two frames makes the next frame a key
// frame, with its parameter sets, long before the next regular one.
TEST_F(EncoderPeerTest, KeyFrameRequestGivesAKeyFrameAtTheNextFrame)
{
    for (SimVideoCodec codec : {SimVideoCodec::kH264, SimVideoCodec::kH265}) {
        const bool hevc = codec == SimVideoCodec::kH265;
        SCOPED_TRACE(hevc ? "H.265" : "H.264");
        Ravud::CTestClock clock;
        qzsim::SimDevice device;
        device.setVideoFormat(0, 1, SimVideoFormat{codec, 320, 240, 25, 250, 200000, 0});
        auto enc = videoEncoder(0, 1);
        ASSERT_TRUE(enc);
        Capture capture;
        ASSERT_TRUE(enc->start(capture.proc()));
        auto periods = [&] { return device.videoEncoderStats(0, 1).periods; };
        ASSERT_TRUE(testsupport::waitUntil([&] { return periods() >= 1; }));
        ASSERT_TRUE(stepPeriods(clock, 40000, 4, periods));
        // stepPeriods has already seen the fifth period counted, so the request falls between
        // frames 4 and 5. Two more steps give frame 5, which must be the key frame, and frame 6,
        // which must be a P frame again.
        EXPECT_EQ(1, enc->setIFrame());
        ASSERT_TRUE(stepPeriods(clock, 40000, 2, periods));
        ASSERT_TRUE(enc->stop(capture.proc()));

        const std::vector<Unwrapped> frames = unwrap(capture.join());
        ASSERT_EQ(7u, frames.size());
        std::vector<int> types;
        for (const Unwrapped& u : frames) {
            types.push_back(u.info.header.type);
        }
        const int I = StreamSvr::KXFRAME_TYPE_I;
        const int P = StreamSvr::KXFRAME_TYPE_P;
        EXPECT_EQ((std::vector<int>{I, P, P, P, P, I, P}), types);
        EXPECT_TRUE(hasNalType(frames[5].body, hevc, hevc ? std::initializer_list<int>{19, 20}
                                                            : std::initializer_list<int>{5}));
        EXPECT_TRUE(hasNalType(frames[5].body, hevc, hevc ? std::initializer_list<int>{32, 33, 34}
                                                            : std::initializer_list<int>{7, 8}));
    }
}

// Replayed frames go out as they were given, in a loop, at the format's
// pace; a key frame request skips to the next key frame of the loop.
TEST_F(EncoderPeerTest, ReplayHandsOutTheGivenFramesInALoop)
{
    auto replay = std::make_shared<std::vector<qzsim::SimReplayFrame>>();
    for (uint8_t i = 0; i < 5; ++i) {
        qzsim::SimReplayFrame f;
        // Each replay frame is an access unit delimiter followed by one slice: 0x65 has NAL type
        // 5, a key picture, and 0x41 has type 1. The last byte is the frame's index, which makes
        // the five frames distinct and their order visible.
        f.data = {0, 0, 0, 1, 9, 0xf0, 0, 0, 0, 1, uint8_t(i == 0 || i == 3 ? 0x65 : 0x41), 0x88, i};
        f.key = i == 0 || i == 3;
        replay->push_back(f);
    }
    Ravud::CTestClock clock;
    qzsim::SimDevice device;
    device.setVideoFormat(0, 1, SimVideoFormat{SimVideoCodec::kH264, 320, 240, 25, 250, 200000, 0});
    device.setVideoReplay(0, 1, replay);
    auto enc = videoEncoder(0, 1);
    ASSERT_TRUE(enc);
    Capture capture;
    ASSERT_TRUE(enc->start(capture.proc()));
    auto periods = [&] { return device.videoEncoderStats(0, 1).periods; };
    ASSERT_TRUE(testsupport::waitUntil([&] { return periods() >= 1; }));
    ASSERT_TRUE(stepPeriods(clock, 40000, 1, periods));
    // Frames 0 and 1 have gone out and 2 would be next. The request skips to frame 3, the next key
    // frame, and the four steps then give 3, 4, 0 and 1.
    EXPECT_EQ(1, enc->setIFrame());
    ASSERT_TRUE(stepPeriods(clock, 40000, 4, periods));
    ASSERT_TRUE(enc->stop(capture.proc()));
    EXPECT_EQ(0u, device.videoEncoderStats(0, 1).failures);

    const std::vector<Unwrapped> frames = unwrap(capture.join());
    ASSERT_EQ(6u, frames.size());
    const int I = StreamSvr::KXFRAME_TYPE_I;
    const int P = StreamSvr::KXFRAME_TYPE_P;
    const size_t order[] = {0, 1, 3, 4, 0, 1};
    const int types[] = {I, P, I, P, I, P};
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // The body must equal the given bytes exactly, so a replayed frame is wrapped but not
        // encoded again.
        EXPECT_EQ((*replay)[order[i]].data, frames[i].body);
        EXPECT_EQ(types[i], frames[i].info.header.type);
        if (types[i] == I) {
            EXPECT_EQ(320, frames[i].info.width);
        }  // key frames carry the size
    }

    // Audio: ADTS frames as given, one per AAC frame period.
    auto sound = std::make_shared<std::vector<qzsim::SimReplayFrame>>();
    for (uint8_t i = 0; i < 3; ++i) {
        qzsim::SimReplayFrame f;
        f.data = {0xff, 0xf1, 0x60, 0x40, 0x01, 0x7f, 0xfc, 0x21, i};
        f.data[4] = 0x01;  // 9 bytes
        // The ADTS length has 13 bits: the low two of byte 3, all of byte 4 and the top three of
        // byte 5. Here 0x40, 0x01 and 0x3f give 0 + 8 + 1 = 9, the size of the vector; the 0x7f
        // from the list would give 11.
        f.data[5] = 0x3f;
        sound->push_back(f);
    }
    SimAudioFormat aac;
    aac.codec = SimAudioCodec::kAac;
    // Agrees with the replayed headers, whose third byte 0x60 holds sampling index 8, which is
    // 16000 Hz in ADTS.
    aac.sampleRate = 16000;
    device.setAudioFormat(0, 0, aac);
    device.setAudioReplay(0, 0, sound);
    auto audio = audioEncoder(0, 0);
    ASSERT_TRUE(audio);
    Capture heard;
    ASSERT_TRUE(audio->start(heard.proc()));
    auto audioPeriods = [&] { return device.audioEncoderStats(0, 0).periods; };
    ASSERT_TRUE(testsupport::waitUntil([&] { return audioPeriods() >= 1; }));
    // An AAC frame holds 1024 samples, which last 64000 microseconds at 16000 Hz. The first frame
    // and three steps make four, so the fourth must be the first of the three given frames again.
    ASSERT_TRUE(stepPeriods(clock, 64000, 3, audioPeriods));
    ASSERT_TRUE(audio->stop(heard.proc()));
    const std::vector<Unwrapped> sounds = unwrap(heard.join());
    ASSERT_EQ(4u, sounds.size());
    for (size_t i = 0; i < sounds.size(); ++i) {
        EXPECT_EQ((*sound)[i % 3].data, sounds[i].body) << "audio frame " << i;
        EXPECT_EQ(StreamSvr::KXFRAME_TYPE_AUDIO, sounds[i].info.header.type);
    }
}

// A format set while the encoder runs is taken at the next frame, which
// says so in its new-format byte (1); a content change says 3; the frames
// after carry 0 again.
TEST_F(EncoderPeerTest, FormatChangesAreFlaggedOnTheFirstFrameAfter)
{
    Ravud::CTestClock clock;
    qzsim::SimDevice device;
    device.setVideoFormat(0, 0, SimVideoFormat{SimVideoCodec::kH264, 320, 240, 25, 50, 200000, 0});
    auto enc = videoEncoder(0, 0);
    Capture capture;
    ASSERT_TRUE(enc->start(capture.proc()));
    auto periods = [&] { return device.videoEncoderStats(0, 0).periods; };
    ASSERT_TRUE(testsupport::waitUntil([&] { return periods() >= 1; }));
    ASSERT_TRUE(stepPeriods(clock, 40000, 1, periods));
    // Set after frame 1 was counted, so frame 2 is the first to carry the new format. That frame
    // is still due 40 milliseconds after frame 1, because the old pace had already fixed its time.
    device.setVideoFormat(0, 0, SimVideoFormat{SimVideoCodec::kH265, 640, 480, 20, 50, 300000, 0});
    // The frame due next takes the new format and starts the new pace.
    ASSERT_TRUE(stepPeriods(clock, 40000, 1, periods));
    ASSERT_TRUE(stepPeriods(clock, 50000, 1, periods));
    // Marked between frames 3 and 4, so frame 4 carries the 3 and frame 5 shows that the flag is
    // gone after one frame.
    device.markContentChanged(0, 0);
    ASSERT_TRUE(stepPeriods(clock, 50000, 2, periods));
    ASSERT_TRUE(enc->stop(capture.proc()));

    const std::vector<JoinedFrame> joined = capture.join();
    ASSERT_EQ(6u, joined.size());
    std::vector<int> flags;
    for (const JoinedFrame& j : joined) {
        flags.push_back(static_cast<int8_t>(j.header[CMediaFrame::kNewFormatOffset]));
    }
    EXPECT_EQ((std::vector<int>{0, 0, 1, 0, 3, 0}), flags);
    const std::vector<Unwrapped> frames = unwrap(joined);
    ASSERT_EQ(6u, frames.size());
    EXPECT_EQ(2, frames[0].info.encodeCode);
    // The codec change has to start with a key frame, although the gop of 50 would not bring one
    // at frame 2.
    EXPECT_EQ(StreamSvr::KXFRAME_TYPE_I, frames[2].info.header.type);
    EXPECT_EQ(12, frames[2].info.encodeCode);
    EXPECT_EQ(640, frames[2].info.width);
    EXPECT_EQ(480, frames[2].info.height);
    EXPECT_EQ(20, frames[2].info.frameRate);
    // The new rate paces the frames after the change.
    EXPECT_EQ(static_cast<uint16_t>(frames[2].info.header.msStamp + 50), frames[3].info.header.msStamp);
}

// One audio setup with the codes expected in the private header: 14 for A-law, 10 for mu-law and
// 26 for AAC, and rate codes 2, 4 and 8 for 8000, 16000 and 44100 Hz. For G.711, rawFormat also
// completes ffprobe's codec name, as in pcm_alaw.
struct AudioCase {
    const char* name;
    SimAudioFormat format;
    int encodeCode;
    int rateCode;
    const char* rawFormat;  // ffmpeg's demuxer for the bodies
};

class AudioEncoderPeerTest : public EncoderPeerTest, public ::testing::WithParamInterface<AudioCase> {};

// The level and frequency of the tone in 16-bit samples of one channel
// (interleaved with `channels`): the mean square level near the sine's, and
// nearly all of it at the tone's frequency.
void expectTone(const std::vector<uint8_t>& pcm, int channels, int rate, int hz, int level)
{
    const size_t count = pcm.size() / 2 / static_cast<size_t>(channels);
    ASSERT_GT(count, static_cast<size_t>(rate));
    // Skip the codec's start-up; take one second.
    const size_t from = count / 4;
    // The window is one second long and starts a quarter of the way in. Two seconds at 8000 Hz
    // give 16000 samples, so it covers samples 4000 up to 12000.
    const size_t n = static_cast<size_t>(rate);
    double energy = 0;
    double re = 0;
    double im = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t at = (from + i) * static_cast<size_t>(channels) * 2;
        // Reads the first channel, low byte first. The cast restores the sign: bytes 0xff 0xff
        // make 65535, which becomes -1.
        const double v = static_cast<int16_t>(pcm[at] | (pcm[at + 1] << 8));
        energy += v * v;
        const double phase = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
        // Correlating with both cosine and sine makes the result independent of the phase at which
        // the window happens to begin. A whole second of a whole-number frequency also holds
        // complete cycles, so the ends add no error.
        re += v * cos(phase);
        im += v * sin(phase);
    }
    const double rms = sqrt(energy / static_cast<double>(n));
    // A sine's root mean square is its peak divided by the square root of 2. The peak of 12000
    // used here gives about 8485, and the tolerance of a tenth admits roughly 7637 to 9334.
    const double want = level / sqrt(2.0);
    EXPECT_NEAR(want, rms, want * 0.1);
    // Power at the tone's frequency over all power (Parseval: |X|^2 * 2 / n).
    const double tone = (re * re + im * im) * 2.0 / static_cast<double>(n);
    // For a pure sine of peak A both powers come to n * A * A / 2 and the ratio is 1. Noise,
    // distortion or another frequency adds to energy but hardly to tone, which lowers the ratio.
    EXPECT_GT(tone / energy, 0.9);
}

// Two seconds of audio frames: each a whole private audio frame with the
// configured codec, rate and channels; ffmpeg decodes the unwrapped bodies
// to the configured tone.
TEST_P(AudioEncoderPeerTest, TwoSecondsDecodeToTheTone)
{
    const AudioCase& c = GetParam();
    const bool aac = c.format.codec == SimAudioCodec::kAac;
    // AAC frames have a fixed 1024 samples, so the format's frameSamples, which is 0 in the AAC
    // cases, is not used for them.
    const int samples = aac ? 1024 : c.format.frameSamples;
    Ravud::CTestClock clock;
    qzsim::SimDevice device;
    device.setAudioFormat(0, 1, c.format);
    auto enc = audioEncoder(0, 1);
    ASSERT_TRUE(enc);
    Capture capture;
    ASSERT_TRUE(enc->start(capture.proc()));
    auto periods = [&] { return device.audioEncoderStats(0, 1).periods; };
    ASSERT_TRUE(testsupport::waitUntil([&] { return periods() >= 1; }));
    // The number of frames that covers two seconds, rounded up: at 44100 Hz it is (88200 + 1023) /
    // 1024 = 87.
    const int total = (2 * c.format.sampleRate + samples - 1) / samples;
    // The length of one frame in microseconds, rounded up for the same reason as the video period:
    // 1024 samples at 44100 Hz take 23219.95, so the step is 23220.
    const uint64_t period = (1000000ull * static_cast<uint64_t>(samples) + static_cast<uint64_t>(c.format.sampleRate) - 1) /
                            static_cast<uint64_t>(c.format.sampleRate);
    // This takes total steps after the first period, one more than the video test does. The extra
    // period makes up for the frame that AAC holds back.
    ASSERT_TRUE(stepPeriods(clock, period, total, periods));
    ASSERT_TRUE(enc->stop(capture.proc()));
    EXPECT_EQ(0u, device.audioEncoderStats(0, 1).failures);

    const std::vector<JoinedFrame> joined = capture.join();
    // AAC holds its first frame back.
    ASSERT_GE(joined.size(), static_cast<size_t>(total));
    const std::vector<Unwrapped> frames = unwrap(joined);
    ASSERT_EQ(joined.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(1, joined[i].pieces);
        EXPECT_EQ('A', joined[i].header[CMediaFrame::kKindOffset]);
        EXPECT_EQ(c.encodeCode, joined[i].header[CMediaFrame::kAudioEncodeOffset]);
        const StreamSvr::KxFrameInfo& info = frames[i].info;
        EXPECT_EQ(StreamSvr::KXFRAME_TYPE_AUDIO, info.header.type);
        EXPECT_EQ(c.encodeCode, info.encodeCode);
        EXPECT_EQ(c.rateCode, info.sampleRateCode);
        EXPECT_EQ(c.format.channels, info.audioChannels);
        EXPECT_EQ(1, info.trackCount);
        EXPECT_EQ(0, info.trackIndex);
        EXPECT_EQ(i, info.header.sequence);
        if (!aac) {
            // G.711 uses one byte per sample and channel, so 640 samples in stereo make a body of
            // 1280 bytes. AAC bodies vary in size and are left to ffmpeg.
            EXPECT_EQ(static_cast<size_t>(samples * c.format.channels), frames[i].body.size());
        }
    }

    const std::filesystem::path bodies = file(std::string("audio.") + c.rawFormat);
    writeBodies(bodies, frames);
    std::vector<std::string> input = {"-f", c.rawFormat};
    // Raw G.711 has no header, so ffmpeg and ffprobe must be told the rate and layout ahead of the
    // input. ADTS frames state both themselves.
    if (!aac) {
        input.insert(input.end(), {"-sample_rate", std::to_string(c.format.sampleRate), "-ch_layout",
                                   c.format.channels == 1 ? "mono" : "stereo"});
    }
    std::vector<std::string> probe = {"ffprobe", "-v", "error", "-count_packets"};
    probe.insert(probe.end(), input.begin(), input.end());
    probe.insert(probe.end(), {"-show_entries", "stream=codec_name,sample_rate,channels", "-of", "default=nw=1",
                               bodies.string()});
    ASSERT_EQ(0, testsupport::runProgram(probe, file("probe.txt"))) << testsupport::readText(file("probe.txt"));
    auto probed = testsupport::parseKeyValues(testsupport::readText(file("probe.txt")));
    EXPECT_EQ(aac ? "aac" : std::string("pcm_") + c.rawFormat, probed["codec_name"]);
    EXPECT_EQ(std::to_string(c.format.sampleRate), probed["sample_rate"]);
    EXPECT_EQ(std::to_string(c.format.channels), probed["channels"]);

    std::vector<std::string> decode = {"ffmpeg", "-v", "error"};
    decode.insert(decode.end(), input.begin(), input.end());
    // s16le output has no file header and interleaves the channels as little-endian 16-bit
    // samples, the layout expectTone reads.
    decode.insert(decode.end(), {"-i", bodies.string(), "-f", "s16le", "-acodec", "pcm_s16le", file("pcm.raw").string()});
    ASSERT_EQ(0, testsupport::runProgram(decode, file("decode.txt"))) << testsupport::readText(file("decode.txt"));
    expectTone(testsupport::readFile(file("pcm.raw")), c.format.channels, c.format.sampleRate, c.format.toneHz,
               c.format.toneLevel);
}

// Fills in what the cases share: a tone level of 12000 and 96000 bits a second per channel. For
// AAC the callers pass 0 as frameSamples, because the tests use 1024 there.
SimAudioFormat audioFormat(SimAudioCodec codec, int rate, int channels, int frameSamples, int hz)
{
    SimAudioFormat f;
    f.codec = codec;
    f.sampleRate = rate;
    f.channels = channels;
    f.frameSamples = frameSamples;
    f.toneHz = hz;
    f.toneLevel = 12000;
    f.bitRate = 96000 * channels;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, AudioEncoderPeerTest,
    ::testing::Values(AudioCase{"G711A_8000", audioFormat(SimAudioCodec::kG711A, 8000, 1, 320, 1000), 14, 2, "alaw"},
                      AudioCase{"G711U_8000", audioFormat(SimAudioCodec::kG711U, 8000, 1, 160, 440), 10, 2, "mulaw"},
                      AudioCase{"G711A_16000_stereo", audioFormat(SimAudioCodec::kG711A, 16000, 2, 640, 700), 14, 4,
                                "alaw"},
                      AudioCase{"AAC_44100_stereo", audioFormat(SimAudioCodec::kAac, 44100, 2, 0, 1000), 26, 8, "aac"},
                      AudioCase{"AAC_16000_mono", audioFormat(SimAudioCodec::kAac, 16000, 1, 0, 500), 26, 4, "aac"}),
    [](const ::testing::TestParamInfo<AudioCase>& info) { return std::string(info.param.name); });

// Whole private audio frames of seconds' length from the audio encoder of
// input 0, stream 0, stepped by the clock.
std::vector<std::vector<uint8_t>> encodeAudio(Ravud::CTestClock& clock, qzsim::SimDevice& device,
                                              const SimAudioFormat& format, int seconds)
{
    std::vector<std::vector<uint8_t>> out;
    device.setAudioFormat(0, 0, format);
    auto enc = audioEncoder(0, 0);
    EXPECT_TRUE(enc);
    Capture capture;
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded and
    // an empty list returned. Callers check the list before they index into it.
    if (!enc || !enc->start(capture.proc())) {
        ADD_FAILURE() << "no audio encoder";
        return out;
    }
    auto periods = [&] { return device.audioEncoderStats(0, 0).periods; };
    const int samples = format.codec == SimAudioCodec::kAac ? 1024 : format.frameSamples;
    const uint64_t rate = static_cast<uint64_t>(format.sampleRate);
    const bool ran = testsupport::waitUntil([&] { return periods() >= 1; }) &&
                     stepPeriods(clock, (1000000ull * static_cast<uint64_t>(samples) + rate - 1) / rate,
                                 (seconds * format.sampleRate + samples - 1) / samples, periods);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(enc->stop(capture.proc()));
    for (const JoinedFrame& j : capture.join()) {
        // The joined bytes are kept with their private header and trailer, since the audio output
        // takes whole private frames, not bare codec data.
        out.push_back(j.bytes);
    }
    return out;
}

// Counts interruptions, which reach the procedure as a null pointer with length 0. A call that
// brings data is not counted.
struct Interrupts {
    int calls = 0;
    void onSignal(const uint8_t* data, int length)
    {
        if (data == nullptr && length == 0) {
            ++calls;
        }
    }
};

class AudioOutputPeerTest : public EncoderPeerTest, public ::testing::WithParamInterface<AudioCase> {};

// The audio decoder plays whole private audio frames into a WAV file that
// ffprobe reads with the frames' rate and channels and whose samples are
// the tone that was encoded.
TEST_P(AudioOutputPeerTest, PlaysFramesIntoAWavFile)
{
    const AudioCase& c = GetParam();
    Ravud::CTestClock clock;
    qzsim::SimDevice device;
    const std::vector<std::vector<uint8_t>> frames = encodeAudio(clock, device, c.format, 2);
    ASSERT_GE(frames.size(), 10u);

    auto dec = Component::getComponentInstance<Media::IAudioDec>();
    ASSERT_TRUE(dec);
    Interrupts interrupts;
    // Channel 1 has no decoder here and gives null; the output is created on channel 0.
    EXPECT_EQ(nullptr, dec->createDecoder(1, 0, Media::IAudioDec::DecodeProc()));
    Media::IAudioDecDevice* out = dec->createDecoder(0, 0, Media::IAudioDec::DecodeProc(&Interrupts::onSignal, &interrupts));
    ASSERT_NE(nullptr, out);
    EXPECT_TRUE(device.audioOutputStats().created);
    EXPECT_FALSE(out->putBuffer(frames[0].data(), static_cast<int>(frames[0].size()), 1.0)) << "played before start";

    const std::filesystem::path wav = file("played.wav");
    device.setAudioOutputFile(wav.string());
    ASSERT_TRUE(out->start());
    for (const auto& f : frames) {
        EXPECT_TRUE(out->putBuffer(f.data(), static_cast<int>(f.size()), 1.0));
    }
    const qzsim::SimAudioOutputStats played = device.audioOutputStats();
    EXPECT_EQ(frames.size(), played.framesPlayed);
    // The one refusal is the frame offered before start, which was counted although nothing was
    // playing.
    EXPECT_EQ(1u, played.framesRefused);
    EXPECT_EQ(c.format.sampleRate, played.sampleRate);
    EXPECT_EQ(c.format.channels, played.channels);

    // Readable while the device still plays: the sizes are always current.
    auto probed = testsupport::probeStream(wav, "a:0", "codec_name,sample_rate,channels,duration", file("probe.txt"),
                                           "-count_packets");
    EXPECT_EQ("pcm_s16le", probed["codec_name"]);
    EXPECT_EQ(std::to_string(c.format.sampleRate), probed["sample_rate"]);
    EXPECT_EQ(std::to_string(c.format.channels), probed["channels"]);
    // samplesWritten counts samples per channel, so dividing by the rate alone gives the duration,
    // in stereo too. The byte count further down therefore multiplies by the channels and by two
    // bytes.
    const double seconds = static_cast<double>(played.samplesWritten) / c.format.sampleRate;
    EXPECT_NEAR(seconds, std::stod(probed["duration"]), 0.01);
    EXPECT_NEAR(2.0, seconds, 0.1);
    std::vector<uint8_t> pcm = testsupport::readFile(wav);
    ASSERT_GT(pcm.size(), 44u);
    // Drops the 44 bytes of WAV header so that the samples start at offset 0, as expectTone
    // expects.
    pcm.erase(pcm.begin(), pcm.begin() + 44);
    EXPECT_EQ(played.samplesWritten * 2u * static_cast<uint64_t>(c.format.channels), pcm.size());
    expectTone(pcm, c.format.channels, c.format.sampleRate, c.format.toneHz, c.format.toneLevel);

    dec->destroyDecoder(0, 0);
    EXPECT_FALSE(device.audioOutputStats().created);
    EXPECT_EQ(0, interrupts.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, AudioOutputPeerTest,
    ::testing::Values(AudioCase{"G711A_8000", audioFormat(SimAudioCodec::kG711A, 8000, 1, 320, 1000), 14, 2, "alaw"},
                      AudioCase{"G711U_8000", audioFormat(SimAudioCodec::kG711U, 8000, 1, 160, 440), 10, 2, "mulaw"},
                      AudioCase{"AAC_44100_stereo", audioFormat(SimAudioCodec::kAac, 44100, 2, 0, 1000), 26, 8, "aac"}),
    [](const ::testing::TestParamInfo<AudioCase>& info) { return std::string(info.param.name); });

// What is not a whole audio frame of the file's format is refused and
// leaves the file as it was; the holders learn of an interruption.
TEST_F(EncoderPeerTest, AudioOutputRefusesWhatItCannotPlay)
{
    Ravud::CTestClock clock;
    qzsim::SimDevice device;
    const std::vector<std::vector<uint8_t>> g711 = encodeAudio(clock, device, audioFormat(SimAudioCodec::kG711A, 8000, 1, 320, 1000), 1);
    // encodeAudio has stopped its encoder before it returns, so the same input can be set to
    // another format. These frames are valid in themselves and differ from the first set in rate
    // and codec.
    const std::vector<std::vector<uint8_t>> wide = encodeAudio(clock, device, audioFormat(SimAudioCodec::kG711U, 16000, 1, 320, 1000), 1);
    ASSERT_FALSE(g711.empty());
    ASSERT_FALSE(wide.empty());

    auto dec = Component::getComponentInstance<Media::IAudioDec>();
    ASSERT_TRUE(dec);
    Interrupts first;
    Interrupts second;
    Media::IAudioDecDevice* out = dec->createDecoder(0, 0, Media::IAudioDec::DecodeProc(&Interrupts::onSignal, &first));
    ASSERT_NE(nullptr, out);
    // A second creation on the same channel returns the same device and adds a holder with its own
    // procedure. That is why both must hear the interruption and why two destroys are needed at
    // the end.
    EXPECT_EQ(out, dec->createDecoder(0, 0, Media::IAudioDec::DecodeProc(&Interrupts::onSignal, &second)));
    const std::filesystem::path wav = file("played.wav");
    device.setAudioOutputFile(wav.string());
    ASSERT_TRUE(out->start());
    ASSERT_TRUE(out->putBuffer(g711[0].data(), static_cast<int>(g711[0].size()), 1.0));
    const std::vector<uint8_t> before = testsupport::readFile(wav);
    // One frame of 320 mono samples decodes to 640 bytes behind the 44-byte header. This content
    // is the reference for the comparison after the refusals.
    ASSERT_EQ(44u + 640u, before.size());

    const std::vector<uint8_t> notFrame = before;  // a WAV file is no private frame
    // Eight bytes follow the body in these frames, so dropping nine removes them and the last body
    // byte as well.
    const std::vector<uint8_t> cut(g711[1].begin(), g711[1].end() - 9);
    std::vector<uint8_t> badSum = g711[1];
    badSum[badSum.size() - 9] ^= 0x55;  // the last body byte: the checksum block no longer matches
    std::vector<uint8_t> unknownCodec = g711[1];
    // Confirms that the audio block starts at byte 24, so that the change two bytes further on
    // really hits its encode code and not some other field.
    ASSERT_EQ(StreamSvr::KXFRAME_TAG_AUDIO, unknownCodec[24]);
    unknownCodec[26] = 99;  // the audio block's encode code
    // Each row has one thing wrong. The null row keeps a length of 10 and the empty row a valid
    // pointer, so the two conditions are tried separately.
    const struct {
        const char* what;
        const uint8_t* data;
        int length;
    } refused[] = {
        {"null", nullptr, 10},
        {"empty", g711[1].data(), 0},
        {"no private frame", notFrame.data(), static_cast<int>(notFrame.size())},
        {"cut short", cut.data(), static_cast<int>(cut.size())},
        {"body checksum", badSum.data(), static_cast<int>(badSum.size())},
        {"unknown codec", unknownCodec.data(), static_cast<int>(unknownCodec.size())},
        {"another rate than the file's", wide[1].data(), static_cast<int>(wide[1].size())},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(out->putBuffer(r.data, r.length, 1.0)) << r.what;
    }
    // This test plays nothing before start, so the counter must equal the seven rows of the table,
    // one refusal each.
    EXPECT_EQ(sizeof(refused) / sizeof(refused[0]), device.audioOutputStats().framesRefused);
    EXPECT_EQ(before, testsupport::readFile(wav));
    EXPECT_EQ(1u, device.audioOutputStats().framesPlayed);

    device.interruptAudioOutput();
    EXPECT_EQ(1, first.calls);
    EXPECT_EQ(1, second.calls);
    out->stop();
    // The device still exists after stop, so the pointer can be used, but frames are refused again
    // as they were before start.
    EXPECT_FALSE(out->putBuffer(g711[2].data(), static_cast<int>(g711[2].size()), 1.0)) << "played after stop";
    dec->destroyDecoder(0, 0);
    EXPECT_TRUE(device.audioOutputStats().created) << "one holder is left";
    dec->destroyDecoder(0, 0);
    EXPECT_FALSE(device.audioOutputStats().created);
}

}  // namespace
