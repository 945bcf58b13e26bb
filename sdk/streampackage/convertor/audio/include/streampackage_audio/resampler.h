#ifndef STREAMPACKAGE_AUDIO_RESAMPLER_H
#define STREAMPACKAGE_AUDIO_RESAMPLER_H

#include <stdint.h>

#include "streampackage_audio/audio_types.h"

namespace Korvex {
namespace StreamConvertor {

// Mono 16-bit rate converter: quadratic interpolation, followed by a 64-tap
// windowed-sinc low-pass when up-sampling. Integer arithmetic except the
// one-time filter design. Phase and history carry over from call to call, so
// a stream may be fed in pieces. One thread at a time.
class Resampler {
public:
    // Highest rate accepted by setup.
    static const int kMaxRate = 1000000;

    // A zeroed state with both rates 8000. 0, or -1 when memory runs out.
    static int create(Resampler** out);
    static void destroy(Resampler* state);

    // -1 when a rate is not positive (or above kMaxRate), -2 when
    // bytesPerSample is below 2; else stores the values, designs the filter
    // when up-sampling, and returns 0.
    int setup(int inputRate, int outputRate, int bytesPerSample);

    // Converts the samples of in (rate taken from setup) into out->data,
    // and fills out's rate, bits (16), channels (1), step and length.
    // -1 null argument, -2 input length not positive, -3 input step below 2,
    // -4 input not mono, -5 out->capacity below the worst case
    // (input samples x ceil(output rate / input rate) x step); else 0.
    int process(const AudioSampleBlock* in, AudioSampleBlock* out);

    // Worst-case output bytes for inputSamples samples at the current setup.
    int64_t maxOutputBytes(int64_t inputSamples) const;

    int inputRate() const { return m_inputRate; }
    int outputRate() const { return m_outputRate; }
    // Q15 filter coefficient k (0..63); for tests.
    int16_t coefficient(int k) const { return m_coef[k & 63]; }

private:
    Resampler() = default;
    // Low-passes the samples collected in the block and writes them out.
    void flushBlock(int count, uint8_t*& dst, int outStep);
    // The same output from whole sums (see the source); only when
    // m_wideSums.
    void flushBlockWide(int count, uint8_t*& dst, int outStep);
    void flushTail(int from, int count, uint8_t*& dst, int outStep);
    // out[k] = the interpolation between the samples of triples[k] (x0 in
    // bits 0-15, x1 in 16-31, x2 sign-extended in 32-63) at the Q15 fraction
    // fractions[k], or when that is negative at -1 - fractions[k] (a phase)
    // x 32768 / rate; only when m_avx2.
    static void interpolateBlock(const int32_t* fractions, int32_t rate, const uint64_t* triples, int count,
                                 int16_t* out);

    int16_t m_coef[64] = {};
    int16_t m_taps[64] = {};  // the coefficients in use: the last one never is
    // The wide filter's operands: each pair of coefficients in 8 lanes of
    // 32 bits.
    alignas(32) int32_t m_pairLanes[32][8] = {};
    // The filter's input: the last 63 interpolated samples of earlier
    // blocks, then the block being collected.
    static const int kBlock = 256;
    // (The wide filter pairs samples up to 16 past the block; those pairs
    // are never used.)
    int16_t m_history[63 + kBlock + 32] = {};
    int16_t m_last = 0;      // x1
    int16_t m_beforeLast = 0;  // x0
    int32_t m_inputRate = 8000;
    int32_t m_outputRate = 8000;
    int32_t m_phase = 0;
    uint32_t m_bytesPerSample = 0;
    bool m_avx2 = false;  // the processor has AVX2 (the interpolation's wide path)
    // That, and the filter's sums cannot leave 32 bits.
    bool m_wideSums = false;
};

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
