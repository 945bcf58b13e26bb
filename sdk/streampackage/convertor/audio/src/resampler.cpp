#include "streampackage_audio/resampler.h"

#include <math.h>
#include <string.h>

#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Korvex {
namespace StreamConvertor {

namespace {

int16_t clamp16(int64_t v)
{
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

int16_t readPcm16(const uint8_t* p)
{
    int16_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Quadratic through x0, x1, x2 at the Q15 fraction f past x1. 64-bit: the
// products pass 32 bits near full scale, and after a rate change the carried
// phase can put f beyond one.
int16_t interpolate(int x0, int x1, int x2, int64_t f)
{
    const int64_t g = (f * f) >> 15;
    const int64_t y = x1 + (((((g - f) * x0 + (f + g) * x2) >> 1) - g * x1) >> 15);
    return clamp16(y);
}

// The Q15 fraction phase * 32768 / rate (rounded toward zero, as the
// division would), kept exactly while the phase moves by whole steps, so no
// division is left in the per-sample loop. Held as floor and remainder, which
// stay simple when a phase carried through a rate change is negative.
class PhaseFraction {
public:
    PhaseFraction(int32_t phase, int32_t rate, int32_t step)
        : m_rate(rate), m_stepFloor(int64_t(step) * 32768 / rate), m_stepRest(int64_t(step) * 32768 % rate)
    {
        const int64_t n = int64_t(phase) * 32768;
        m_floor = n / rate;
        m_rest = n % rate;
        if (m_rest < 0) {
            m_rest += rate;
            --m_floor;
        }
    }
    int64_t value() const { return m_floor < 0 && m_rest != 0 ? m_floor + 1 : m_floor; }
    // phase += step
    void addStep()
    {
        m_floor += m_stepFloor;
        m_rest += m_stepRest;
        if (m_rest >= m_rate) {
            ++m_floor;
            m_rest -= m_rate;
        }
    }
    // phase -= rate
    void subtractRate() { m_floor -= 32768; }

private:
    const int64_t m_rate;
    const int64_t m_stepFloor;
    const int64_t m_stepRest;
    int64_t m_floor = 0;
    int64_t m_rest = 0;
};

}  // namespace

int Resampler::create(Resampler** out)
{
    if (out == nullptr) {
        return -1;
    }
    *out = new (std::nothrow) Resampler();
    return *out != nullptr ? 0 : -1;
}

void Resampler::destroy(Resampler* state) { delete state; }

int Resampler::setup(int inputRate, int outputRate, int bytesPerSample)
{
    // A zero rate divides by zero (down) or never advances the phase (up).
    if (inputRate <= 0 || outputRate <= 0 || inputRate > kMaxRate || outputRate > kMaxRate) {
        return -1;
    }
    if (bytesPerSample < 2) {
        return -2;
    }
    m_inputRate = inputRate;
    m_outputRate = outputRate;
    m_bytesPerSample = static_cast<uint32_t>(bytesPerSample);
    if (inputRate < outputRate) {
        const double w = 2.0 * M_PI * (inputRate / 2.0 - 200.0) / outputRate;
        for (int k = 0; k < 32; ++k) {
            const double t = k - 31.5;
            const double window = (1.0 - cos(2.0 * M_PI * k / 63.0)) / 2.0;
            double h = window * sin(w * t) / (M_PI * t) * 32768.0;
            h += h >= 0 ? -0.5 : 0.5;
            h = h > 32767.0 ? 32767.0 : (h < -32768.0 ? -32768.0 : h);
            m_coef[k] = static_cast<int16_t>(h);
            m_coef[63 - k] = m_coef[k];
        }
        int64_t weight[2] = {0, 0};
        for (int k = 0; k < 64; ++k) {
            m_taps[k] = k < 63 ? m_coef[k] : 0;
            weight[k / 32] += m_taps[k] < 0 ? -m_taps[k] : m_taps[k];
        }
        // Every partial sum of a half's products stays within 32 bits, the
        // low bits taken off included (32 x 63 at most).
        m_wideSums = weight[0] * 32768 + 32 * 63 <= INT32_MAX && weight[1] * 32768 + 32 * 63 <= INT32_MAX;
#if defined(__x86_64__)
        m_wideSums = m_wideSums && __builtin_cpu_supports("avx2");
#else
        m_wideSums = false;
#endif
    }
    return 0;
}

int64_t Resampler::maxOutputBytes(int64_t inputSamples) const
{
    const int64_t perInput = (m_outputRate + m_inputRate - 1) / m_inputRate;
    const int64_t step = m_bytesPerSample < 2 ? 2 : m_bytesPerSample;
    return inputSamples * (perInput < 1 ? 1 : perInput) * step;
}

static void emitSample(uint8_t*& dst, int outStep, int16_t v)
{
    memcpy(dst, &v, sizeof(v));
    if (outStep > 2) {
        memset(dst + 2, 0, outStep - 2);
    }
    dst += outStep;
}

// Output j of the block sums the 63 samples before block sample j: the last
// coefficient is zero, so the loop runs a vector-friendly 64 and the sample
// itself adds nothing. 63 products of at most 2^24 after the shift fit a
// 32-bit sum. Filtering a whole block at once, not each sample as it comes,
// keeps the wide loads off the sample just stored.
// The clone's resolver runs while the program is relocated, before the
// thread sanitizer's runtime exists; that build keeps the one default body.
#if defined(__SANITIZE_THREAD__)
#define QZ_RESAMPLER_CLONES
#else
#define QZ_RESAMPLER_CLONES __attribute__((target_clones("avx2", "default")))
#endif
QZ_RESAMPLER_CLONES void Resampler::flushBlock(int count, uint8_t*& dst, int outStep)
{
    // Sixteen outputs at a time, each tap across all sixteen: the sums stay
    // in vector registers.
    int j = 0;
    for (; j + 16 <= count; j += 16) {
        int32_t sum[16] = {};
        for (int m = 0; m < 63; ++m) {
            const int32_t t = m_taps[m];
            const int16_t* x = m_history + j + m;
            for (int k = 0; k < 16; ++k) {
                sum[k] += (t * x[k]) >> 6;
            }
        }
        for (int k = 0; k < 16; ++k) {
            emitSample(dst, outStep, clamp16(sum[k] >> 9));
        }
    }
    for (; j < count; ++j) {
        const int16_t* x = m_history + j;
        int32_t sum = 0;
        for (int m = 0; m < 64; ++m) {
            sum += (m_taps[m] * x[m]) >> 6;
        }
        emitSample(dst, outStep, clamp16(sum >> 9));
    }
    memmove(m_history, m_history + count, 63 * sizeof(m_history[0]));
}

// Each product shifted right by 6 on its own is the product less its low
// six bits, over 64: the sum of the shifted products is (sum of products -
// sum of their low six bits) / 64, exactly. The products are summed in pairs
// (pmaddwd) and their low bits in 16 bits (pmullw), sixteen outputs at a
// time and in two halves of 32 taps, each of which setup has checked cannot
// pass 32 bits; the pack saturates to 16 bits as the clamp does. So the
// output is the per-product one to the bit.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void Resampler::flushBlockWide(int count, uint8_t*& dst, int outStep)
{
    const __m256i lowBits = _mm256_set1_epi16(63);
    const __m256i zero = _mm256_setzero_si256();
    int j = 0;
    for (; j + 16 <= count; j += 16) {
        __m256i shiftedLow = zero;   // outputs 0-3 and 8-11
        __m256i shiftedHigh = zero;  // outputs 4-7 and 12-15
        const int16_t* x = m_history + j;
        for (int half = 0; half < 64; half += 32) {
            __m256i sumLow = zero;
            __m256i sumHigh = zero;
            __m256i rest = zero;
            for (int m = half; m < half + 32; m += 2) {
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + m));
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + m + 1));
                const __m256i ta = _mm256_set1_epi16(m_taps[m]);
                const __m256i tb = _mm256_set1_epi16(m_taps[m + 1]);
                const __m256i pair = _mm256_unpacklo_epi16(ta, tb);
                sumLow = _mm256_add_epi32(sumLow, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pair));
                sumHigh = _mm256_add_epi32(sumHigh, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pair));
                rest = _mm256_add_epi16(rest, _mm256_and_si256(_mm256_mullo_epi16(a, ta), lowBits));
                rest = _mm256_add_epi16(rest, _mm256_and_si256(_mm256_mullo_epi16(b, tb), lowBits));
            }
            sumLow = _mm256_srai_epi32(_mm256_sub_epi32(sumLow, _mm256_unpacklo_epi16(rest, zero)), 6);
            sumHigh = _mm256_srai_epi32(_mm256_sub_epi32(sumHigh, _mm256_unpackhi_epi16(rest, zero)), 6);
            shiftedLow = _mm256_add_epi32(shiftedLow, sumLow);
            shiftedHigh = _mm256_add_epi32(shiftedHigh, sumHigh);
        }
        int16_t out[16];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_packs_epi32(_mm256_srai_epi32(shiftedLow, 9), _mm256_srai_epi32(shiftedHigh, 9)));
        if (outStep == 2) {
            memcpy(dst, out, sizeof(out));
            dst += sizeof(out);
        } else {
            for (int k = 0; k < 16; ++k) {
                emitSample(dst, outStep, out[k]);
            }
        }
    }
    // The rest one at a time, as the plain filter does.
    for (; j < count; ++j) {
        const int16_t* x = m_history + j;
        int32_t sum = 0;
        for (int m = 0; m < 64; ++m) {
            sum += (m_taps[m] * x[m]) >> 6;
        }
        emitSample(dst, outStep, clamp16(sum >> 9));
    }
    memmove(m_history, m_history + count, 63 * sizeof(m_history[0]));
}
#else
void Resampler::flushBlockWide(int count, uint8_t*& dst, int outStep) { flushBlock(count, dst, outStep); }
#endif

int Resampler::process(const AudioSampleBlock* in, AudioSampleBlock* out)
{
    if (in == nullptr || out == nullptr || in->data == nullptr || out->data == nullptr) {
        return -1;
    }
    if (in->length <= 0) {
        return -2;
    }
    if (in->step < 2) {
        return -3;
    }
    if (in->channels != 1) {
        return -4;
    }
    const int count = in->length / in->step;
    if (maxOutputBytes(count) > out->capacity) {
        return -5;
    }
    const int outStep = static_cast<int>(m_bytesPerSample < 2 ? 2 : m_bytesPerSample);
    out->sampleRate = m_outputRate;
    out->bitsPerSample = 16;
    out->channels = 1;
    out->step = outStep;
    uint8_t* dst = out->data;
    auto emit = [&dst, outStep](int16_t v) { emitSample(dst, outStep, v); };
    const uint8_t* src = in->data;
    PhaseFraction f(m_phase, m_outputRate, m_inputRate);
    if (m_outputRate < m_inputRate) {
        for (int i = 0; i < count; ++i, src += in->step) {
            const int16_t x2 = readPcm16(src);
            if (m_phase < m_outputRate) {
                emit(interpolate(m_beforeLast, m_last, x2, f.value()));
                m_phase += m_inputRate;
                f.addStep();
            }
            m_phase -= m_outputRate;
            f.subtractRate();
            m_beforeLast = m_last;
            m_last = x2;
        }
    } else if (m_outputRate == m_inputRate) {
        for (int i = 0; i < count; ++i, src += in->step) {
            emit(readPcm16(src));
        }
        m_beforeLast = 0;
        m_last = 0;
    } else {
        auto flush = [this, &dst, outStep](int filled) {
            if (m_wideSums) {
                flushBlockWide(filled, dst, outStep);
            } else {
                flushBlock(filled, dst, outStep);
            }
        };
        int filled = 0;
        for (int i = 0; i < count; ++i, src += in->step) {
            const int16_t x2 = readPcm16(src);
            do {
                if (filled == kBlock) {
                    flush(filled);
                    filled = 0;
                }
                m_history[63 + filled++] = interpolate(m_beforeLast, m_last, x2, f.value());
                m_phase += m_inputRate;
                f.addStep();
            } while (m_phase < m_outputRate);
            m_phase -= m_outputRate;
            f.subtractRate();
            m_beforeLast = m_last;
            m_last = x2;
        }
        flush(filled);
    }
    out->length = static_cast<int>(dst - out->data);
    return 0;
}

}  // namespace StreamConvertor
}  // namespace Korvex
