/*
 * Drives the audio converters end to end: frame records built in memory go through decoding, then
 * resampling to PCM or G.711 A-law, or encoding to AAC. The converters share one pattern, create
 * before setFormat before converting, and the tests call them out of that order to see each
 * refused. Expected sizes follow from the rates and sample widths, and many cases sit one byte or
 * one sample beyond a limit. Success codes differ: CAudioToG711A::setFormat and the G711Codec
 * block calls return 1, the other calls 0.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio_test_support.h"
#include "streampackage_audio/audio_decode.h"
#include "streampackage_audio/audio_to_aac.h"
#include "streampackage_audio/audio_to_g711a.h"
#include "streampackage_audio/audio_to_pcm.h"
#include "streampackage_audio/g711codec.h"

namespace {

using namespace Korvex::StreamConvertor;

// The record points into body without copying it, so body must outlive the record. An empty vector
// gives a null body with length 0, which is why a temporary empty vector can be passed.
SPFrameInfo frameOf(int type, const std::vector<uint8_t>& body, int rate, int channels = 1, int bits = 16)
{
    return audiotest::audioFrame(type, body.empty() ? nullptr : body.data(), static_cast<int>(body.size()), rate,
                                 channels, bits);
}

// The length handed to the encoder is in bytes, two for each code it writes. samples must not be
// empty, because the encoder answers a zero length with an error. EXPECT is used since ASSERT does
// not compile in a function that returns a value.
std::vector<uint8_t> alawOf(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> pcm = audiotest::toBytes(samples), codes(samples.size());
    int count = 0;
    EXPECT_EQ(1, G711Codec::alawEncode(pcm.data(), codes.data(), static_cast<int>(pcm.size()), &count));
    return codes;
}

TEST(AudioDecode, DecodersByType)
{
    struct Case {
        int type;
        bool made;
    };
    const Case cases[] = {{7, true}, {16, true}, {14, true}, {22, true}, {26, false}, {33, false}, {0, false}};
    for (const auto& c : cases) {
        // The factory returns a raw pointer that the caller owns; for a type without a decoder it
        // is null.
        std::unique_ptr<IDecode> d(createAudioDecode(c.type));
        EXPECT_EQ(c.made, d != nullptr) << c.type;
    }
    const std::vector<uint8_t> body = {0xD5, 0x55, 0xFF};
    uint8_t out[6];
    int bytes = 0;
    CG711Decode g711;
    // Three codes expand to six bytes, so a capacity of 6 just fits and 5 is refused. The same
    // decoder object takes both G.711 types, 14 and 22, but not PCM.
    EXPECT_EQ(0, g711.decode(frameOf(14, body, 8000), out, 6, &bytes));
    EXPECT_EQ(6, bytes);
    EXPECT_EQ(-1, g711.decode(frameOf(16, body, 8000), out, 6, &bytes));
    EXPECT_EQ(-1, g711.decode(frameOf(22, body, 8000), out, 5, &bytes));  // does not fit
    CPCMDecode pcm;
    // PCM is passed on byte for byte, so three bytes in need three bytes of room; the decoder does
    // not ask for whole 16-bit samples.
    EXPECT_EQ(0, pcm.decode(frameOf(16, body, 8000), out, 3, &bytes));
    EXPECT_EQ(3, bytes);
    EXPECT_EQ(-1, pcm.decode(frameOf(16, body, 8000), out, 2, &bytes));
}

TEST(AudioToPcm, LifecycleAndRefusals)
{
    AudioToPcm conv;
    const std::vector<uint8_t> body(160, 0xD5);
    std::vector<uint8_t> out(4096);
    // Starting from -1 shows that a refused convert itself sets the count to 0.
    int bytes = -1;
    EXPECT_EQ(-1, conv.setFormat(8000, 8000, 16, 1));
    EXPECT_EQ(-1, conv.convert(frameOf(14, body, 8000), out.data(), 4096, &bytes));
    EXPECT_EQ(0, bytes);
    ASSERT_EQ(0, conv.create());
    EXPECT_EQ(-1, conv.create());
    EXPECT_EQ(-1, conv.setFormat(8000, 0, 16, 1));
    ASSERT_EQ(0, conv.setFormat(8000, 16000, 16, 1));

    struct Case {
        const char* what;
        SPFrameInfo frame;
        int capacity;
    };
    // Each G.711 code becomes two bytes, so this many codes decode to two bytes more than the work
    // area holds.
    const std::vector<uint8_t> huge(AudioToPcm::kWorkBufferSize / 2 + 1, 0xD5);
    // The 160 codes become 160 samples, 320 at 16000 Hz, hence 640 bytes; 639 is one short. The
    // oversized frame gets a 4 MiB capacity so that the output limit cannot be what refuses it.
    // The last entry must stay last: it needs the decoder that the G.711 frames before it have
    // fixed, although none of them converted successfully.
    const Case cases[] = {
        {"rate 0", frameOf(14, body, 0), 4096},
        {"negative rate", frameOf(14, body, -8000), 4096},
        {"empty", frameOf(14, std::vector<uint8_t>(), 8000), 4096},
        {"output too small for the doubled rate", frameOf(14, body, 8000), 639},
        {"decoded larger than the work area", frameOf(14, huge, 8000), 1 << 22},
        {"other type after G.711", frameOf(16, body, 8000), 4096},
    };
    for (const auto& c : cases) {
        bytes = -1;
        EXPECT_EQ(-1, conv.convert(c.frame, out.data(), c.capacity, &bytes)) << c.what;
        EXPECT_EQ(0, bytes) << c.what;
    }
    // The refusals above must leave the converter usable, and an exact fit of 640 bytes is enough.
    ASSERT_EQ(0, conv.convert(frameOf(14, body, 8000), out.data(), 640, &bytes));
    EXPECT_EQ(640, bytes);

    // A new converter is needed because the first is already tied to its G.711 decoder; here the
    // type itself has none.
    AudioToPcm unknown;
    ASSERT_EQ(0, unknown.create());
    ASSERT_EQ(0, unknown.setFormat(8000, 8000, 16, 1));
    EXPECT_EQ(-1, unknown.convert(frameOf(33, body, 8000), out.data(), 4096, &bytes));
}

TEST(AudioToPcm, MuLawAtTheTargetRateIsTheExpansion)
{
    AudioToPcm conv;
    ASSERT_EQ(0, conv.create());
    ASSERT_EQ(0, conv.setFormat(8000, 8000, 16, 1));
    // One frame holds every possible code once, so the output can be checked by index. Equal rates
    // keep the resampler from altering the values.
    std::vector<uint8_t> body(256);
    for (int i = 0; i < 256; ++i) {
        body[i] = static_cast<uint8_t>(i);
    }
    std::vector<uint8_t> out(1024);
    int bytes = 0;
    ASSERT_EQ(0, conv.convert(frameOf(22, body, 8000), out.data(), 1024, &bytes));
    ASSERT_EQ(512, bytes);
    const std::vector<int16_t> got = audiotest::toSamples(out.data(), 512);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(G711Codec::ulawDecodeSample(static_cast<uint8_t>(i)), got[i]) << i;
    }
}

TEST(AudioToPcm, StereoIsSummedWithSaturation)
{
    AudioToPcm conv;
    ASSERT_EQ(0, conv.create());
    ASSERT_EQ(0, conv.setFormat(8000, 8000, 16, 1));
    const std::vector<int16_t> in = {30000, 30000, -20000, -20000, 100, -50, 32767, -32768, 0, 7};
    // Left and right are added, not averaged: 30000 + 30000 = 60000 is clamped to 32767 and -40000
    // to -32768, while 100 - 50 gives 50 and 32767 - 32768 gives -1.
    const std::vector<int16_t> expected = {32767, -32768, 50, -1, 7};
    std::vector<uint8_t> body = audiotest::toBytes(in), out(64);
    int bytes = 0;
    ASSERT_EQ(0, conv.convert(frameOf(16, body, 8000, 2), out.data(), 64, &bytes));
    EXPECT_EQ(expected, audiotest::toSamples(out.data(), bytes));
}

TEST(AudioToPcm, EightBitSamplesAreWidenedAsSigned)
{
    AudioToPcm conv;
    ASSERT_EQ(0, conv.create());
    ASSERT_EQ(0, conv.setFormat(8000, 8000, 16, 1));
    // The bytes are two's complement and are not scaled up: 0x7F stays 127 and 0x80 becomes -128.
    // Reading them as unsigned would give 128 and 255 for the third and fourth.
    const std::vector<uint8_t> body = {0x00, 0x7F, 0x80, 0xFF, 0x01};
    std::vector<uint8_t> out(64);
    int bytes = 0;
    ASSERT_EQ(0, conv.convert(frameOf(7, body, 8000, 1, 8), out.data(), 64, &bytes));
    EXPECT_EQ((std::vector<int16_t>{0, 127, -128, -1, 1}), audiotest::toSamples(out.data(), bytes));
}

// Each frame may come at another rate; the output rate stays.
TEST(AudioToPcm, FollowsTheRateOfEachFrame)
{
    AudioToPcm conv;
    ASSERT_EQ(0, conv.create());
    ASSERT_EQ(0, conv.setFormat(8000, 16000, 16, 1));
    std::vector<uint8_t> out(1 << 16);
    int bytes = 0;
    const std::vector<uint8_t> at8k = audiotest::toBytes(audiotest::sine(500, 8000, 800, 9000));
    // 100 ms at either rate: 800 samples are doubled and 3200 are halved, so both frames give 1600
    // samples, or 3200 bytes. The rate passed to setFormat, 8000, does not bind the second frame.
    ASSERT_EQ(0, conv.convert(frameOf(16, at8k, 8000), out.data(), 1 << 16, &bytes));
    EXPECT_EQ(3200, bytes);
    const std::vector<uint8_t> at32k = audiotest::toBytes(audiotest::sine(500, 32000, 3200, 9000));
    ASSERT_EQ(0, conv.convert(frameOf(16, at32k, 32000), out.data(), 1 << 16, &bytes));
    EXPECT_EQ(3200, bytes);
}

TEST(CAudioToG711A, PcmAtTheTargetRateEncodesEachSample)
{
    CAudioToG711A conv;
    EXPECT_EQ(-1, conv.setFormat(16, 8000, 16, 1, 8000));
    ASSERT_EQ(0, conv.create());
    // The arguments are the source type, rate, bits and channels, then the output rate.
    ASSERT_EQ(1, conv.setFormat(16, 8000, 16, 1, 8000));
    const std::vector<int16_t> samples = audiotest::sine(1000, 8000, 400, 20000);
    const std::vector<uint8_t> pcm = audiotest::toBytes(samples);
    const uint8_t* out = nullptr;
    int length = 0;
    ASSERT_EQ(0, conv.convert(pcm.data(), static_cast<int>(pcm.size()), &out, &length));
    // The converter supplies the output area and hands back a pointer and a length. With equal
    // rates the 400 samples must match a direct encoding exactly.
    EXPECT_EQ(alawOf(samples), std::vector<uint8_t>(out, out + length));
}

TEST(CAudioToG711A, MuLawAtSixteenKilohertzBecomesALawAtEight)
{
    CAudioToG711A conv;
    ASSERT_EQ(0, conv.create());
    ASSERT_EQ(1, conv.setFormat(22, 16000, 16, 1, 8000));
    const std::vector<int16_t> tone = audiotest::sine(1000, 16000, 1600, 16000);
    std::vector<uint8_t> pcm = audiotest::toBytes(tone), ulaw(tone.size());
    int count = 0;
    ASSERT_EQ(1, G711Codec::ulawEncode(pcm.data(), ulaw.data(), static_cast<int>(pcm.size()), &count));
    const uint8_t* out = nullptr;
    int length = 0;
    // count is the number of mu-law codes, 1600; halving the rate leaves 800 samples and so 800
    // A-law bytes.
    ASSERT_EQ(0, conv.convert(ulaw.data(), count, &out, &length));
    ASSERT_EQ(800, length);
    std::vector<uint8_t> decoded(1600);
    ASSERT_EQ(1, G711Codec::alawDecode(out, decoded.data(), length, &count));
    const std::vector<int16_t> back = audiotest::toSamples(decoded.data(), decoded.size());
    // The tone has been quantised twice, by mu-law and by A-law, so 30 dB is asked for and not an
    // exact match. The first four samples are skipped because the resampler starts from a zeroed
    // history.
    EXPECT_GT(audiotest::toneSnr(back, 1000, 8000, 4), 30.0);
}

TEST(CAudioToG711A, RefusesWhatItCannotHold)
{
    CAudioToG711A conv;
    ASSERT_EQ(0, conv.create());
    const uint8_t* out = nullptr;
    int length = 0;
    // 4000 Hz PCM doubles on the way to 8000: 80000 bytes in would need
    // 160000 bytes in the 131072-byte resampled area.
    ASSERT_EQ(1, conv.setFormat(16, 4000, 16, 1, 8000));
    std::vector<uint8_t> pcm(80000, 0x11);
    EXPECT_EQ(-1, conv.convert(pcm.data(), static_cast<int>(pcm.size()), &out, &length));
    // 60000 bytes are 30000 samples, which double to 60000 samples or 120000 bytes and fit. Each
    // sample then becomes one code, so the length equals the input length by coincidence of the
    // factors 2 and 1/2.
    EXPECT_EQ(0, conv.convert(pcm.data(), 60000, &out, &length));
    EXPECT_EQ(60000, length);
    // Beyond the decoded area.
    EXPECT_EQ(-1, conv.convert(std::vector<uint8_t>(CAudioToG711A::kAreaSize + 2).data(),
                               CAudioToG711A::kAreaSize + 2, &out, &length));
    // A-law doubles in size when decoded, so half the area plus one code is already two bytes too
    // many.
    ASSERT_EQ(1, conv.setFormat(14, 8000, 16, 1, 8000));
    EXPECT_EQ(-1, conv.convert(pcm.data(), CAudioToG711A::kAreaSize / 2 + 1, &out, &length));
    // Stereo: the resampler takes mono only.
    ASSERT_EQ(1, conv.setFormat(16, 8000, 16, 2, 8000));
    // setFormat accepts the stereo format; the refusal comes only from convert, so callers must
    // check both results. The same holds for type 26 below, whereas a zero rate fails in
    // setFormat.
    EXPECT_EQ(-1, conv.convert(pcm.data(), 400, &out, &length));
    // Types other than G.711 and 16-bit PCM, and rates the resampler refuses.
    ASSERT_EQ(1, conv.setFormat(26, 8000, 16, 1, 8000));
    EXPECT_EQ(-1, conv.convert(pcm.data(), 400, &out, &length));
    EXPECT_EQ(-1, conv.setFormat(16, 0, 16, 1, 8000));
    conv.release();
    EXPECT_EQ(-1, conv.convert(pcm.data(), 400, &out, &length));
}

TEST(AudioToAac, LifecycleAndPassThrough)
{
    AudioToAac conv;
    const AacEncoderConfig config = {8000, 1, 16000, 0};
    std::vector<uint8_t> out(4096);
    int count = -1;
    const std::vector<uint8_t> alaw(1024, 0xD5);
    EXPECT_EQ(-1, conv.setFormat(config));
    EXPECT_EQ(-1, conv.encode(frameOf(14, alaw, 8000), out.data(), 4096, &count));
    ASSERT_EQ(0, conv.create());
    EXPECT_EQ(-1, conv.create());
    EXPECT_EQ(-1, conv.encode(frameOf(14, alaw, 8000), out.data(), 4096, &count));  // not configured

    const std::vector<uint8_t> adts = {0xFF, 0xF1, 0x6C, 0x40, 0x01, 0x1F, 0xFC, 0x21};
    // ADTS input is copied unchanged and needs no encoder, so it works before setFormat. The eight
    // bytes need eight of room; with seven the call reports lack of output space.
    ASSERT_EQ(0, conv.encode(frameOf(26, adts, 8000), out.data(), 4096, &count));
    EXPECT_EQ(adts, std::vector<uint8_t>(out.begin(), out.begin() + count));
    EXPECT_EQ(AAC_ENC_ERR_OUTPUT_SPACE, conv.encode(frameOf(26, adts, 8000), out.data(), 7, &count));

    ASSERT_EQ(AAC_ENC_OK, conv.setFormat(config));
    EXPECT_EQ(0, conv.encode(frameOf(14, alaw, 8000), out.data(), 4096, &count));
    // The encoder was configured for one channel, and a stereo frame is refused rather than mixed
    // down as AudioToPcm does.
    EXPECT_EQ(AAC_ENC_ERR_CHANNELS, conv.encode(frameOf(14, alaw, 8000, 2), out.data(), 4096, &count));
    EXPECT_EQ(-1, conv.encode(frameOf(33, alaw, 8000), out.data(), 4096, &count));  // G.711 decoder chosen
}

// 8-bit PCM is one sample per byte here too: four frames of 1024 bytes are
// four AAC frames (three out, one in the encoder's look-ahead), not two.
TEST(AudioToAac, EightBitSamplesAreOnePerByte)
{
    AudioToAac conv;
    ASSERT_EQ(0, conv.create());
    ASSERT_EQ(AAC_ENC_OK, conv.setFormat({8000, 1, 16000, 0}));
    std::vector<uint8_t> body(1024);
    for (size_t i = 0; i < body.size(); ++i) {
        // The cast goes through int8_t because converting a negative double straight to an
        // unsigned type is undefined. The tone restarts with each frame, which does not matter as
        // only AAC frames are counted.
        body[i] = static_cast<uint8_t>(static_cast<int8_t>(100 * std::sin(2 * M_PI * 440 * i / 8000)));
    }
    int frames = 0;
    for (int i = 0; i < 4; ++i) {
        const SPFrameInfo frame = frameOf(7, body, 8000, 1, 8);
        // 1024 samples can complete one AAC frame: 768 bytes for the single channel plus a 7-byte
        // ADTS header.
        EXPECT_EQ(775, conv.outputBound(frame)) << i;
        std::vector<uint8_t> out(4096);
        int count = 0;
        ASSERT_EQ(0, conv.encode(frame, out.data(), 4096, &count));
        for (int pos = 0; pos + 7 <= count; ++frames) {
            ASSERT_EQ(0xFF, out[pos]);
            // The ADTS frame length, header included, is 13 bits spread over three bytes: the low
            // 2 bits of byte 3, all of byte 4 and the top 3 bits of byte 5. A length of 300 is
            // stored as 0, 37 and 4, and 37 * 8 + 4 = 300 leads to the next header.
            pos += ((out[pos + 3] & 3) << 11) | (out[pos + 4] << 3) | (out[pos + 5] >> 5);
        }
    }
    EXPECT_EQ(3, frames);
}

// One large PCM frame completes many AAC frames: the bound says how much
// room they need, and a smaller area is refused rather than overrun.
TEST(AudioToAac, LargeFrameNeedsRoomForEveryAacFrame)
{
    AudioToAac conv;
    ASSERT_EQ(0, conv.create());
    ASSERT_EQ(AAC_ENC_OK, conv.setFormat({16000, 2, 32000, 0}));
    const std::vector<uint8_t> pcm(AudioToAac::kWorkBufferSize, 0x10);  // 262144 stereo samples
    const SPFrameInfo frame = frameOf(16, pcm, 16000, 2);
    const int64_t bound = conv.outputBound(frame);
    // 262144 samples per channel make 256 frames of 1024, each at most 768 bytes per channel plus
    // the header, 395008 bytes in all.
    EXPECT_EQ(256 * (768 * 2 + 7), bound);
    std::vector<uint8_t> out(static_cast<size_t>(bound));
    int count = -1;
    // 2048 bytes would hold one frame of up to 1543 bytes but not all 256. The call must fail as a
    // whole with a count of 0, and the same frame must still encode afterwards.
    EXPECT_EQ(AAC_ENC_ERR_OUTPUT_SPACE, conv.encode(frame, out.data(), 2048, &count));
    EXPECT_EQ(0, count);
    ASSERT_EQ(0, conv.encode(frame, out.data(), static_cast<int>(bound), &count));
    EXPECT_GT(count, 0);
    EXPECT_LE(count, bound);
    // Larger than the decode area: refused.
    const std::vector<uint8_t> tooBig(AudioToAac::kWorkBufferSize + 4, 0);
    EXPECT_EQ(-1, conv.encode(frameOf(16, tooBig, 16000, 2), out.data(), static_cast<int>(bound), &count));
}

}  // namespace
