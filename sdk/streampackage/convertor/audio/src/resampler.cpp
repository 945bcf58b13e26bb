#include "streampackage_audio/resampler.h"

#include <math.h>
#include <string.h>

#include <new>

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
        for (int k = 0; k < 64; ++k) {
            m_taps[k] = k < 63 ? m_coef[k] : 0;
        }
    }
    return 0;
}

int64_t Resampler::maxOutputBytes(int64_t inputSamples) const
{
    const int64_t perInput = (m_outputRate + m_inputRate - 1) / m_inputRate;
    const int64_t step = m_bytesPerSample < 2 ? 2 : m_bytesPerSample;
    return inputSamples * (perInput < 1 ? 1 : perInput) * step;
}

// The ring holds the last 64 outputs of the interpolator; after the store
// the index points at the oldest. Only 63 taps are summed, so the newest
// sample joins from the next step on (m_taps is the filter with its last
// coefficient zeroed, so the loop runs a vector-friendly 64). Each sample is
// kept twice, 64 apart, so the taps read one contiguous run. 63 products of
// at most 2^24 after the shift fit a 32-bit sum.
int Resampler::fir(int sample)
{
    m_ring[m_ringIndex] = static_cast<int16_t>(sample);
    m_ring[m_ringIndex + 64] = static_cast<int16_t>(sample);
    m_ringIndex = (m_ringIndex + 1) & 63;
    const int16_t* history = m_ring + m_ringIndex;
    int32_t sum = 0;
    for (int m = 0; m < 64; ++m) {
        sum += (m_taps[m] * history[m]) >> 6;
    }
    return clamp16(sum >> 9);
}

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
    auto emit = [&dst, outStep](int16_t v) {
        memcpy(dst, &v, sizeof(v));
        if (outStep > 2) {
            memset(dst + 2, 0, outStep - 2);
        }
        dst += outStep;
    };
    const uint8_t* src = in->data;
    if (m_outputRate < m_inputRate) {
        for (int i = 0; i < count; ++i, src += in->step) {
            const int16_t x2 = readPcm16(src);
            if (m_phase < m_outputRate) {
                emit(interpolate(m_beforeLast, m_last, x2, int64_t(m_phase) * 32768 / m_outputRate));
                m_phase += m_inputRate;
            }
            m_phase -= m_outputRate;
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
        for (int i = 0; i < count; ++i, src += in->step) {
            const int16_t x2 = readPcm16(src);
            do {
                emit(static_cast<int16_t>(
                    fir(interpolate(m_beforeLast, m_last, x2, int64_t(m_phase) * 32768 / m_outputRate))));
                m_phase += m_inputRate;
            } while (m_phase < m_outputRate);
            m_phase -= m_outputRate;
            m_beforeLast = m_last;
            m_last = x2;
        }
    }
    out->length = static_cast<int>(dst - out->data);
    return 0;
}

}  // namespace StreamConvertor
}  // namespace Korvex
