/*
 * Builds the inputs of the audio tests and measures their outputs. Samples are made as int16_t
 * vectors, turned into bytes for the codecs and back again afterwards, and a frame record can be
 * laid over such bytes without copying them. The two tone measures work on the recovered samples:
 * one gives the strength of a frequency, the other how far everything else lies below it.
 */
#ifndef STREAMPACKAGE_AUDIO_TESTS_AUDIO_TEST_SUPPORT_H
#define STREAMPACKAGE_AUDIO_TESTS_AUDIO_TEST_SUPPORT_H

#include <stdint.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "streamparser/frame_info.h"

namespace audiotest {

// An audio frame record as the parser gives it, over body.
inline Korvex::StreamParser::SPFrameInfo audioFrame(int type, const uint8_t* body, int length, int rate,
                                                    int channels = 1, int bits = 16)
{
    // Value initialisation zeroes the fields not set below. The caller keeps ownership of the
    // bytes and must keep them alive.
    Korvex::StreamParser::SPFrameInfo f{};
    f.frameType = Korvex::StreamParser::SP_FRAME_AUDIO;
    f.encodeType = static_cast<uint32_t>(type);
    f.body = body;
    f.bodyLength = length;
    // The whole frame and its body are the same range, as there is no header in front.
    f.frame = body;
    f.frameLength = length;
    f.samplesPerSec = rate;
    f.bitsPerSample = bits;
    f.channels = channels;
    return f;
}

inline std::vector<uint8_t> toBytes(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> bytes(samples.size() * 2);
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!samples.empty()) {
        memcpy(bytes.data(), samples.data(), bytes.size());
    }
    return bytes;
}

inline std::vector<int16_t> toSamples(const uint8_t* bytes, size_t length)
{
    // An odd last byte is dropped: 5 bytes give 2 samples. Copying also allows bytes to start at
    // any address.
    std::vector<int16_t> samples(length / 2);
    if (!samples.empty()) {
        memcpy(samples.data(), bytes, samples.size() * 2);
    }
    return samples;
}

inline std::vector<int16_t> sine(double freq, int rate, int count, double amplitude, double phase = 0)
{
    std::vector<int16_t> s(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // amplitude must not exceed 32767, since the cast does not clamp.
        s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate + phase)));
    }
    return s;
}

// Power of one frequency in x (every stride-th sample from offset), by
// projecting on sine and cosine.
inline double tonePower(const std::vector<int16_t>& x, double freq, int rate, size_t offset = 0, size_t stride = 1)
{
    double c = 0, s = 0;
    size_t n = 0;
    for (size_t i = offset; i < x.size(); i += stride, ++n) {
        // Time advances with n, the samples taken, so with a stride rate is that of the picked
        // samples.
        const double t = 2 * M_PI * freq * static_cast<double>(n) / rate;
        c += x[i] * std::cos(t);
        s += x[i] * std::sin(t);
    }
    // Over whole periods a sine of amplitude A gives A * A / 4, whatever its phase; 16000 gives
    // 64000000.
    return n == 0 ? 0 : (c * c + s * s) / (static_cast<double>(n) * n);
}

// Signal-to-noise ratio in dB of a tone of freq in x[from..]: the least-squares
// fit of a sine and cosine at freq is the signal, the rest is noise.
inline double toneSnr(const std::vector<int16_t>& x, double freq, int rate, size_t from)
{
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    for (size_t i = from; i < x.size(); ++i) {
        const double t = 2 * M_PI * freq * static_cast<double>(i) / rate;
        const double c = std::cos(t), s = std::sin(t);
        cc += c * c;
        ss += s * s;
        cs += c * s;
        xc += x[i] * c;
        xs += x[i] * s;
    }
    // The fit solves two equations for a and b. It needs several samples and a freq strictly
    // between 0 and half the rate; otherwise the sine terms vanish and det is zero or close to it.
    const double det = cc * ss - cs * cs;
    const double a = (xc * ss - xs * cs) / det;
    const double b = (xs * cc - xc * cs) / det;
    double signal = 0, noise = 0;
    for (size_t i = from; i < x.size(); ++i) {
        const double t = 2 * M_PI * freq * static_cast<double>(i) / rate;
        const double fit = a * std::cos(t) + b * std::sin(t);
        signal += fit * fit;
        noise += (x[i] - fit) * (x[i] - fit);
    }
    // The floor avoids dividing by zero on a perfect fit. Signal energy 1000 times the noise gives
    // 30 dB.
    return 10 * std::log10(signal / (noise > 0 ? noise : 1e-9));
}

}  // namespace audiotest

#endif
