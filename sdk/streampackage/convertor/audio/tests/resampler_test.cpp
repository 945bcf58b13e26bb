#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "audio_test_support.h"
#include "streampackage_audio/resampler.h"

namespace {

using Korvex::StreamConvertor::AudioSampleBlock;
using Korvex::StreamConvertor::Resampler;

struct ResamplerDeleter {
    void operator()(Resampler* r) const { Resampler::destroy(r); }
};
using ResamplerPtr = std::unique_ptr<Resampler, ResamplerDeleter>;

ResamplerPtr makeResampler(int in, int out, int bytesPerSample = 2)
{
    Resampler* r = nullptr;
    EXPECT_EQ(0, Resampler::create(&r));
    EXPECT_EQ(0, r->setup(in, out, bytesPerSample));
    return ResamplerPtr(r);
}

// Runs samples through r in one call; the result's samples, or the code.
int run(Resampler& r, const std::vector<int16_t>& samples, std::vector<int16_t>& result, int capacity = -1)
{
    std::vector<uint8_t> in = audiotest::toBytes(samples);
    std::vector<uint8_t> out(capacity >= 0 ? capacity : samples.size() * 2 * 8 + 16);
    AudioSampleBlock src = {in.data(), r.inputRate(), static_cast<int>(in.size()), 16, 2, 1, static_cast<int>(in.size())};
    AudioSampleBlock dst = {out.data(), 0, 0, 0, 0, 0, static_cast<int>(out.size())};
    const int code = r.process(&src, &dst);
    if (code == 0) {
        EXPECT_EQ(r.outputRate(), dst.sampleRate);
        EXPECT_EQ(16, dst.bitsPerSample);
        EXPECT_EQ(1, dst.channels);
        result = audiotest::toSamples(dst.data, dst.length);
    }
    return code;
}

std::vector<int16_t> ramp(int count)
{
    std::vector<int16_t> s(count);
    for (int i = 0; i < count; ++i) {
        s[i] = static_cast<int16_t>(i * 37 - 9000);
    }
    return s;
}

TEST(Resampler, SetupRefusesBadRatesAndSampleSizes)
{
    Resampler* raw = nullptr;
    ASSERT_EQ(0, Resampler::create(&raw));
    ResamplerPtr r(raw);
    EXPECT_EQ(8000, r->inputRate());
    EXPECT_EQ(8000, r->outputRate());
    EXPECT_EQ(-1, Resampler::create(nullptr));
    struct Case {
        int in, out, bytes, expected;
    };
    const Case cases[] = {
        {-1, 8000, 2, -1},  {8000, -1, 2, -1},    {0, 16000, 2, -1},  {8000, 0, 2, -1},
        {8000, Resampler::kMaxRate + 1, 2, -1}, {8000, 16000, 1, -2}, {8000, 16000, 0, -2},
        {8000, 16000, 2, 0}, {48000, 8000, 4, 0}, {Resampler::kMaxRate, 8000, 2, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, r->setup(c.in, c.out, c.bytes)) << c.in << " " << c.out << " " << c.bytes;
    }
}

// 8000 -> 16000 designs a low-pass at 3800 Hz: symmetric, unity gain at DC
// over the 63 taps in use, small beyond the cut-off.
TEST(Resampler, UpSamplingFilterIsASymmetricLowPass)
{
    ResamplerPtr r = makeResampler(8000, 16000);
    int64_t dc = 0;
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(r->coefficient(k), r->coefficient(63 - k)) << k;
        if (k < 63) {
            dc += r->coefficient(k);
        }
    }
    EXPECT_NEAR(1.0, dc / 32768.0, 0.03);
    double nyquistGain = 0;
    for (int k = 0; k < 64; ++k) {
        nyquistGain += (k % 2 == 0 ? 1 : -1) * r->coefficient(k);
    }
    EXPECT_LT(std::abs(nyquistGain) / 32768.0, 0.01);
    // Down-sampling and equal rates leave the coefficients untouched.
    ResamplerPtr down = makeResampler(16000, 8000);
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(0, down->coefficient(k));
    }
}

TEST(Resampler, OutputCountsFollowTheRateRatio)
{
    struct Case {
        int in, out, samples, expected;
    };
    const Case cases[] = {
        {8000, 16000, 800, 1600}, {16000, 8000, 800, 400}, {8000, 8000, 801, 801},
        {8000, 48000, 100, 600},  {48000, 8000, 600, 100}, {8000, 11025, 8000, 11025},
        {44100, 16000, 44100, 16000},
    };
    for (const auto& c : cases) {
        ResamplerPtr r = makeResampler(c.in, c.out);
        std::vector<int16_t> out;
        ASSERT_EQ(0, run(*r, ramp(c.samples), out));
        EXPECT_EQ(static_cast<size_t>(c.expected), out.size()) << c.in << " -> " << c.out;
    }
}

// 16000 -> 8000 emits at phase 0 only, that is the sample before every
// second input: exactly the odd input positions, shifted by one.
TEST(Resampler, HalvingKeepsEveryOtherSamplePosition)
{
    ResamplerPtr r = makeResampler(16000, 8000);
    const std::vector<int16_t> in = ramp(64);
    std::vector<int16_t> out;
    ASSERT_EQ(0, run(*r, in, out));
    ASSERT_EQ(32u, out.size());
    EXPECT_EQ(0, out[0]);  // the zeroed history
    for (size_t k = 1; k < out.size(); ++k) {
        EXPECT_EQ(in[2 * k - 1], out[k]) << k;
    }
}

TEST(Resampler, EqualRatesCopyAndHonourTheOutputStep)
{
    ResamplerPtr r = makeResampler(8000, 8000, 4);
    const std::vector<int16_t> in = {1, -2, 32767, -32768, 5};
    std::vector<uint8_t> bytes = audiotest::toBytes(in);
    std::vector<uint8_t> out(64, 0xEE);
    AudioSampleBlock src = {bytes.data(), 8000, 10, 16, 2, 1, 10};
    AudioSampleBlock dst = {out.data(), 0, 0, 0, 0, 0, 64};
    ASSERT_EQ(0, r->process(&src, &dst));
    ASSERT_EQ(20, dst.length);
    EXPECT_EQ(4, dst.step);
    const std::vector<int16_t> got = audiotest::toSamples(out.data(), 20);
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(in[i], got[2 * i]);
        EXPECT_EQ(0, got[2 * i + 1]);
    }
    EXPECT_EQ(0xEE, out[20]);
}

// The state carries from call to call: any split of the input gives the
// same output as one call.
TEST(Resampler, SplitInputGivesTheSameOutput)
{
    const int rates[][2] = {{8000, 16000}, {16000, 8000}, {8000, 11025}, {22050, 8000}};
    const std::vector<int16_t> in = audiotest::sine(700, 8000, 3001, 12000);
    for (const auto& rate : rates) {
        ResamplerPtr whole = makeResampler(rate[0], rate[1]);
        std::vector<int16_t> expected;
        ASSERT_EQ(0, run(*whole, in, expected));
        ResamplerPtr pieces = makeResampler(rate[0], rate[1]);
        std::vector<int16_t> got;
        size_t pos = 0;
        for (size_t size = 1; pos < in.size(); size = size * 3 % 997 + 1) {
            const size_t n = std::min(size, in.size() - pos);
            std::vector<int16_t> part(in.begin() + pos, in.begin() + pos + n), out;
            ASSERT_EQ(0, run(*pieces, part, out));
            got.insert(got.end(), out.begin(), out.end());
            pos += n;
        }
        EXPECT_EQ(expected, got) << rate[0] << " -> " << rate[1];
    }
}

TEST(Resampler, ProcessRefusesBadBlocks)
{
    ResamplerPtr r = makeResampler(8000, 16000);
    uint8_t in[16] = {};
    uint8_t out[64] = {};
    struct Case {
        const char* what;
        int length, step, channels, capacity, expected;
    };
    const Case cases[] = {
        {"empty", 0, 2, 1, 64, -2},
        {"negative length", -2, 2, 1, 64, -2},
        {"step 1", 16, 1, 1, 64, -3},
        {"stereo", 16, 4, 2, 64, -4},
        // 8 samples may give 16 outputs of 2 bytes: 32 bytes.
        {"output too small", 16, 2, 1, 31, -5},
        {"output just fits", 16, 2, 1, 32, 0},
    };
    for (const auto& c : cases) {
        AudioSampleBlock src = {in, 8000, c.length, 16, c.step, c.channels, 16};
        AudioSampleBlock dst = {out, 0, 0, 0, 0, 0, c.capacity};
        EXPECT_EQ(c.expected, r->process(&src, &dst)) << c.what;
    }
    AudioSampleBlock src = {in, 8000, 16, 16, 2, 1, 16};
    AudioSampleBlock dst = {out, 0, 0, 0, 0, 0, 64};
    EXPECT_EQ(-1, r->process(nullptr, &dst));
    EXPECT_EQ(-1, r->process(&src, nullptr));
    src.data = nullptr;
    EXPECT_EQ(-1, r->process(&src, &dst));
}

// The conversion step by step as it is defined: quadratic interpolation at
// phase x 32768 / output rate, and when up-sampling a 64-sample ring with 63
// products each shifted right by 6 on its own, the sum shifted by 9 and
// clamped. The state carries over a change of rates. The resampler's block
// filter must give these samples exactly, whichever way it sums.
struct Reference {
    int16_t ring[64] = {};
    int index = 0;
    int x0 = 0, x1 = 0;
    int64_t phase = 0;

    static int16_t clamp(int64_t v)
    {
        return static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, v)));
    }

    int16_t interpolate(int x2, int64_t outRate) const
    {
        const int64_t f = phase * 32768 / outRate;
        const int64_t g = (f * f) >> 15;
        return clamp(x1 + (((((g - f) * x0 + (f + g) * x2) >> 1) - g * x1) >> 15));
    }

    std::vector<int16_t> run(const Resampler& r, const std::vector<int16_t>& in)
    {
        const int64_t inRate = r.inputRate(), outRate = r.outputRate();
        std::vector<int16_t> out;
        for (int16_t x2 : in) {
            if (outRate < inRate) {
                if (phase < outRate) {
                    out.push_back(interpolate(x2, outRate));
                    phase += inRate;
                }
            } else if (outRate == inRate) {
                out.push_back(x2);
                continue;
            } else {
                do {
                    ring[index] = interpolate(x2, outRate);
                    index = (index + 1) % 64;
                    int32_t sum = 0;
                    for (int m = 0; m < 63; ++m) {
                        sum += (r.coefficient(m) * ring[(index + m) % 64]) >> 6;
                    }
                    out.push_back(clamp(sum >> 9));
                    phase += inRate;
                } while (phase < outRate);
            }
            phase -= outRate;
            x0 = x1;
            x1 = x2;
        }
        if (outRate == inRate) {
            x0 = x1 = 0;
        }
        return out;
    }
};

// Rates whose filters have small and large sums of coefficient magnitudes,
// fed full-scale noise, runs of one extreme and a tone.
TEST(Resampler, UpSamplingGivesTheDefinedSamplesExactly)
{
    const int rates[][2] = {{8000, 16000}, {8000, 48000}, {16000, 44100}, {8000, 11025},
                            {44100, 48000}, {7999, 8000}, {300, 8000},   {1, 3}};
    std::vector<int16_t> noise(1000), runs(1000);
    uint32_t seed = 99;
    for (size_t i = 0; i < noise.size(); ++i) {
        seed = seed * 1103515245 + 12345;
        noise[i] = static_cast<int16_t>(seed >> 16);
        runs[i] = (i / 7) % 2 ? 32767 : -32768;
    }
    const std::vector<int16_t> inputs[] = {noise, runs, audiotest::sine(700, 8000, 1000, 30000)};
    for (const auto& rate : rates) {
        for (size_t k = 0; k < 3; ++k) {
            ResamplerPtr r = makeResampler(rate[0], rate[1]);
            std::vector<int16_t> out;
            ASSERT_EQ(0, run(*r, inputs[k], out, static_cast<int>(r->maxOutputBytes(inputs[k].size()))));
            EXPECT_EQ(Reference().run(*r, inputs[k]), out) << rate[0] << " -> " << rate[1] << ", input " << k;
        }
    }
}

// setup keeps the phase and the samples: after a fall to a low rate the
// carried phase may exceed the next output rate (fractions beyond one).
TEST(Resampler, RateChangesCarryTheStateAsDefined)
{
    const int rates[][2] = {{48000, 8000}, {8000, 16000}, {44100, 8000}, {8000, 8000},
                            {16000, 44100}, {48000, 11025}, {11025, 48000}};
    ResamplerPtr r = makeResampler(8000, 16000);
    Reference model;
    const std::vector<int16_t> tone = audiotest::sine(440, 8000, 997, 31000);
    for (int round = 0; round < 2; ++round) {
        for (const auto& rate : rates) {
            ASSERT_EQ(0, r->setup(rate[0], rate[1], 2));
            std::vector<int16_t> out;
            ASSERT_EQ(0, run(*r, tone, out, static_cast<int>(r->maxOutputBytes(tone.size()))));
            EXPECT_EQ(model.run(*r, tone), out) << rate[0] << " -> " << rate[1] << ", round " << round;
        }
    }
}

// A refused block leaves the output area as it was.
TEST(Resampler, TooSmallOutputIsNotTouched)
{
    ResamplerPtr r = makeResampler(8000, 48000);
    const std::vector<int16_t> in = ramp(100);
    std::vector<int16_t> out;
    std::vector<uint8_t> guard(2000, 0xAB);
    std::vector<uint8_t> bytes = audiotest::toBytes(in);
    AudioSampleBlock src = {bytes.data(), 8000, 200, 16, 2, 1, 200};
    AudioSampleBlock dst = {guard.data(), 0, 0, 0, 0, 0, 1199};
    EXPECT_EQ(-5, r->process(&src, &dst));
    EXPECT_EQ(std::vector<uint8_t>(2000, 0xAB), guard);
}

// A 1 kHz tone at 8000 Hz, doubled: what is not the tone (interpolation
// error, images left by the filter) stays 60 dB below it.
TEST(Resampler, ToneSurvivesDoublingTheRate)
{
    ResamplerPtr r = makeResampler(8000, 16000);
    const std::vector<int16_t> in = audiotest::sine(1000, 8000, 8000, 16000);
    std::vector<int16_t> out;
    ASSERT_EQ(0, run(*r, in, out));
    ASSERT_EQ(16000u, out.size());
    const double snr = audiotest::toneSnr(out, 1000, 16000, 200);
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GT(snr, 60.0);
    // The level is kept.
    EXPECT_NEAR(audiotest::tonePower(in, 1000, 8000), audiotest::tonePower(out, 1000, 16000, 200),
                0.05 * audiotest::tonePower(in, 1000, 8000));
}

// Full-scale steps overshoot in the interpolation and the filter. Clamped,
// the up-sampled output moves smoothly (it is band-limited); wrapped, an
// overshoot jumps to the other end of the range.
TEST(Resampler, LoudInputSaturatesInsteadOfWrapping)
{
    std::vector<int16_t> in;
    for (int run = 0; run < 6; ++run) {
        in.insert(in.end(), 300, run % 2 ? -32768 : 32767);
    }
    for (int outRate : {16000, 44100}) {
        ResamplerPtr r = makeResampler(8000, outRate);
        std::vector<int16_t> out;
        ASSERT_EQ(0, run(*r, in, out));
        int largest = 0;
        int clipped = 0;
        for (size_t i = 1; i < out.size(); ++i) {
            largest = std::max(largest, std::abs(out[i] - out[i - 1]));
            clipped += out[i] == 32767 || out[i] == -32768;
        }
        EXPECT_LT(largest, 50000) << outRate;
        EXPECT_GT(clipped, 0) << outRate;
    }
    // 48000 -> 32000 interpolates half-way at every third input; the runs
    // start on such a position, so each step is met with one sample of the
    // old level and two of the new: 1.25 x full scale before clamping.
    ResamplerPtr down = makeResampler(48000, 32000);
    std::vector<int16_t> out;
    ASSERT_EQ(0, run(*down, in, out));
    ASSERT_EQ(1200u, out.size());
    for (size_t i = 2; i < out.size(); ++i) {
        ASSERT_TRUE(out[i] == 32767 || out[i] == -32768) << i << ": " << out[i];
    }
}

}  // namespace
