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

// Where the up-sampling stands between blocks: the phase, the two samples
// before the next input, that input's index and whether some of its outputs
// are already collected.
struct UpState {
    int32_t phase;
    int16_t x0;
    int16_t x1;
    int next;
    bool begun;
};

// Collects up to room outputs of the up-sampling from the inputs at src,
// starting where state and f stand, and moves them on; the number
// collected. Each output gets its sample triple and its fraction, or, when
// that lies beyond 0..32767 (a phase carried through a change of rates),
// -1 - its phase. Apart from the block (each input repeats its outputs while
// the phase is below the output rate, the first one always) this is the
// per-sample loop.
int collectUp(const uint8_t* src, int step, int count, int32_t inputRate, int32_t outputRate, UpState& state,
              PhaseFraction& f, int32_t* fractions, uint64_t* triples, int room)
{
    int32_t phase = state.phase;
    int16_t x0 = state.x0;
    int16_t x1 = state.x1;
    int i = state.next;
    bool begun = state.begun;
    int filled = 0;
    for (; i < count; ++i) {
        const int16_t x2 = readPcm16(src + static_cast<size_t>(i) * step);
        const uint64_t triple = uint64_t(uint16_t(x0)) | uint64_t(uint16_t(x1)) << 16 |
                                uint64_t(uint32_t(int32_t(x2))) << 32;
        auto put = [&] {
            const int64_t fraction = f.value();
            fractions[filled] = fraction >= 0 && fraction < 32768 ? static_cast<int32_t>(fraction) : -1 - phase;
            triples[filled] = triple;
            ++filled;
            phase += inputRate;
            f.addStep();
        };
        if (!begun) {
            if (filled == room) {
                break;
            }
            put();
        }
        while (phase < outputRate && filled < room) {
            put();
        }
        if (phase < outputRate) {
            begun = true;  // the block is full within this input's outputs
            break;
        }
        begun = false;
        phase -= outputRate;
        f.subtractRate();
        x0 = x1;
        x1 = x2;
    }
    state = {phase, x0, x1, i, begun};
    return filled;
}

// One collected output interpolated on its own.
int16_t interpolateCollected(int32_t fraction, uint64_t triple, int32_t rate)
{
    const int64_t f = fraction >= 0 ? fraction : (-1 - int64_t(fraction)) * 32768 / rate;
    return interpolate(static_cast<int16_t>(triple & 0xFFFF), static_cast<int16_t>((triple >> 16) & 0xFFFF),
                       static_cast<int16_t>((triple >> 32) & 0xFFFF), f);
}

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
#if defined(__x86_64__)
    m_avx2 = __builtin_cpu_supports("avx2");
#endif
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
        for (int k = 0; k < 32; ++k) {
            const uint32_t pair = uint16_t(m_taps[2 * k]) | uint32_t(uint16_t(m_taps[2 * k + 1])) << 16;
            for (int lane = 0; lane < 8; ++lane) {
                m_pairLanes[k][lane] = static_cast<int32_t>(pair);
            }
        }
        // Every partial sum of a half's products stays within 32 bits, the
        // low bits taken off included (32 x 63 at most).
        m_wideSums = m_avx2 && weight[0] * 32768 + 32 * 63 <= INT32_MAX &&
                     weight[1] * 32768 + 32 * 63 <= INT32_MAX;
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
    flushTail(j, count, dst, outStep);
}

// Outputs from..count one at a time, then the last 63 samples become the
// next block's history.
void Resampler::flushTail(int from, int count, uint8_t*& dst, int outStep)
{
    for (int j = from; j < count; ++j) {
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
// (pmaddwd) and their low bits in 16 bits (pmullw on the same pairs),
// sixteen outputs at a time and in two halves of 32 taps, each of which
// setup has checked cannot pass 32 bits; the pack saturates to 16 bits as
// the clamp does. So the output is the per-product one to the bit.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void Resampler::flushBlockWide(int count, uint8_t*& dst, int outStep)
{
    const __m256i lowBits = _mm256_set1_epi16(63);
    const __m256i zero = _mm256_setzero_si256();
    // Each sample with the next as one 32-bit pair, the operand of pmaddwd.
    alignas(32) int32_t pairs[kBlock + 96];
    for (int i = 0; i < count + 62; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m_history + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m_history + i + 1));
        const __m256i low = _mm256_unpacklo_epi16(a, b);
        const __m256i high = _mm256_unpackhi_epi16(a, b);
        _mm256_store_si256(reinterpret_cast<__m256i*>(pairs + i), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_store_si256(reinterpret_cast<__m256i*>(pairs + i + 8), _mm256_permute2x128_si256(low, high, 0x31));
    }
    const __m256i ones = _mm256_set1_epi16(1);
    int j = 0;
    for (; j + 16 <= count; j += 16) {
        __m256i shifted0 = zero;  // outputs 0-7
        __m256i shifted1 = zero;  // outputs 8-15
        const int32_t* xx = pairs + j;
        for (int half = 0; half < 64; half += 32) {
            __m256i sum0 = zero;
            __m256i sum1 = zero;
            // The low bits of both products of each pair, side by side.
            __m256i rest0 = zero;
            __m256i rest1 = zero;
            const int32_t* taps = m_pairLanes[half / 2];
            const int32_t* from = xx + half;
            for (int p = 0; p < 16; ++p, taps += 8, from += 2) {
                const __m256i pair = _mm256_load_si256(reinterpret_cast<const __m256i*>(taps));
                const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
                const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 8));
                sum0 = _mm256_add_epi32(sum0, _mm256_madd_epi16(x0, pair));
                sum1 = _mm256_add_epi32(sum1, _mm256_madd_epi16(x1, pair));
                rest0 = _mm256_add_epi16(rest0, _mm256_and_si256(_mm256_mullo_epi16(x0, pair), lowBits));
                rest1 = _mm256_add_epi16(rest1, _mm256_and_si256(_mm256_mullo_epi16(x1, pair), lowBits));
            }
            sum0 = _mm256_sub_epi32(sum0, _mm256_madd_epi16(rest0, ones));
            sum1 = _mm256_sub_epi32(sum1, _mm256_madd_epi16(rest1, ones));
            shifted0 = _mm256_add_epi32(shifted0, _mm256_srai_epi32(sum0, 6));
            shifted1 = _mm256_add_epi32(shifted1, _mm256_srai_epi32(sum1, 6));
        }
        // The pack interleaves the halves by 128-bit lanes; the permute puts
        // them back in order.
        const __m256i packed =
            _mm256_packs_epi32(_mm256_srai_epi32(shifted0, 9), _mm256_srai_epi32(shifted1, 9));
        int16_t out[16];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute4x64_epi64(packed, 0xD8));
        if (outStep == 2) {
            memcpy(dst, out, sizeof(out));
            dst += sizeof(out);
        } else {
            for (int k = 0; k < 16; ++k) {
                emitSample(dst, outStep, out[k]);
            }
        }
    }
    flushTail(j, count, dst, outStep);
}
#else
void Resampler::flushBlockWide(int count, uint8_t*& dst, int outStep) { flushBlock(count, dst, outStep); }
#endif

// The interpolation in 32 bits, sixteen outputs at a time. With f below one
// every value fits: (g - f) x0 and (f + g) x2 are halved apart (the halves
// and the carry of their low bits are the halved sum), and the halved sum
// less g x1 is at most (f + g) x 32768. The pack saturates as the clamp does.
#if defined(__x86_64__)
namespace {

__attribute__((target("avx2"))) inline __m256i interpolateEight(__m256i fk, const uint64_t* triples)
{
    // Low halves (x0 and x1) and high halves (x2) of eight triples, put
    // back in order after the shuffle's 128-bit lanes.
    const __m256 first = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(triples)));
    const __m256 second = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(triples + 4)));
    const __m256i low = _mm256_permute4x64_epi64(
        _mm256_castps_si256(_mm256_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0))), 0xD8);
    const __m256i a2 = _mm256_permute4x64_epi64(
        _mm256_castps_si256(_mm256_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1))), 0xD8);
    const __m256i a0 = _mm256_srai_epi32(_mm256_slli_epi32(low, 16), 16);
    const __m256i a1 = _mm256_srai_epi32(low, 16);
    const __m256i g = _mm256_srai_epi32(_mm256_mullo_epi32(fk, fk), 15);
    const __m256i a = _mm256_mullo_epi32(_mm256_sub_epi32(g, fk), a0);
    const __m256i b = _mm256_mullo_epi32(_mm256_add_epi32(fk, g), a2);
    const __m256i half = _mm256_add_epi32(_mm256_add_epi32(_mm256_srai_epi32(a, 1), _mm256_srai_epi32(b, 1)),
                                          _mm256_and_si256(_mm256_and_si256(a, b), _mm256_set1_epi32(1)));
    return _mm256_add_epi32(a1, _mm256_srai_epi32(_mm256_sub_epi32(half, _mm256_mullo_epi32(g, a1)), 15));
}

}  // namespace

__attribute__((target("avx2"))) void Resampler::interpolateBlock(const int32_t* fractions, int32_t rate,
                                                                 const uint64_t* triples, int count, int16_t* out)
{
    int k = 0;
    for (; k + 16 <= count; k += 16) {
        const __m256i f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fractions + k));
        const __m256i f1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fractions + k + 8));
        // A phase carried through a change of rates: one at a time.
        if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(f0, f1))) != 0) {
            break;
        }
        // The pack interleaves the halves by 128-bit lanes; the permute puts
        // them back in order.
        const __m256i packed =
            _mm256_packs_epi32(interpolateEight(f0, triples + k), interpolateEight(f1, triples + k + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_permute4x64_epi64(packed, 0xD8));
    }
    for (; k < count; ++k) {
        out[k] = interpolateCollected(fractions[k], triples[k], rate);
    }
}
#else
void Resampler::interpolateBlock(const int32_t* fractions, int32_t rate, const uint64_t* triples, int count,
                                 int16_t* out)
{
    for (int k = 0; k < count; ++k) {
        out[k] = interpolateCollected(fractions[k], triples[k], rate);
    }
}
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
    // The state in locals: the samples written out (and the filter's calls)
    // could otherwise alias the members and have them reloaded every step.
    const int32_t inputRate = m_inputRate;
    const int32_t outputRate = m_outputRate;
    int32_t phase = m_phase;
    int16_t x0 = m_beforeLast;
    int16_t x1 = m_last;
    if (outputRate < inputRate) {
        for (int i = 0; i < count; ++i, src += in->step) {
            const int16_t x2 = readPcm16(src);
            if (phase < outputRate) {
                emit(interpolate(x0, x1, x2, f.value()));
                phase += inputRate;
                f.addStep();
            }
            phase -= outputRate;
            f.subtractRate();
            x0 = x1;
            x1 = x2;
        }
    } else if (outputRate == inputRate) {
        for (int i = 0; i < count; ++i, src += in->step) {
            emit(readPcm16(src));
        }
        x0 = 0;
        x1 = 0;
    } else {
        // A block's fractions and sample triples are collected first, then
        // interpolated together and filtered.
        alignas(32) int32_t fractions[kBlock];
        alignas(32) uint64_t triples[kBlock];
        UpState state = {phase, x0, x1, 0, false};
        while (state.next < count) {
            const int filled =
                collectUp(src, in->step, count, inputRate, outputRate, state, f, fractions, triples, kBlock);
            int16_t* const block = m_history + 63;
            if (m_avx2) {
                interpolateBlock(fractions, outputRate, triples, filled, block);
            } else {
                for (int k = 0; k < filled; ++k) {
                    block[k] = interpolateCollected(fractions[k], triples[k], outputRate);
                }
            }
            if (m_wideSums) {
                flushBlockWide(filled, dst, outStep);
            } else {
                flushBlock(filled, dst, outStep);
            }
        }
        phase = state.phase;
        x0 = state.x0;
        x1 = state.x1;
    }
    m_phase = phase;
    m_beforeLast = x0;
    m_last = x1;
    out->length = static_cast<int>(dst - out->data);
    return 0;
}

}  // namespace StreamConvertor
}  // namespace Korvex
