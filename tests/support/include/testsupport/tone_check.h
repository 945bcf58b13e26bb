// Checks of a received tone: G.711 decoding, the strongest frequency, and
// how much of a window is the tone (gaps, clicks and foreign bytes lower it).
#ifndef TESTSUPPORT_TONE_CHECK_H
#define TESTSUPPORT_TONE_CHECK_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace testsupport {

inline int16_t alawToLinear(uint8_t code)
{
    code ^= 0x55;
    int t = (code & 0x0F) << 4;
    const int seg = (code & 0x70) >> 4;
    t = seg == 0 ? t + 8 : (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((code & 0x80) ? t : -t);
}

inline int16_t ulawToLinear(uint8_t code)
{
    code = static_cast<uint8_t>(~code);
    int t = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4);
    return static_cast<int16_t>((code & 0x80) ? 0x84 - t : t - 0x84);
}

inline std::vector<double> decodeAlaw(const std::vector<uint8_t>& bytes)
{
    std::vector<double> out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) out.push_back(alawToLinear(b));
    return out;
}

// Power of the signal at one frequency (a single DFT bin).
inline double powerAt(const double* x, size_t n, double hz, int rate)
{
    double re = 0;
    double im = 0;
    const double w = 2 * M_PI * hz / rate;
    for (size_t i = 0; i < n; ++i) {
        re += x[i] * std::cos(w * static_cast<double>(i));
        im -= x[i] * std::sin(w * static_cast<double>(i));
    }
    return re * re + im * im;
}

// The strongest frequency between lo and hi Hz, in 1 Hz steps.
inline double peakFrequency(const double* x, size_t n, int rate, int lo = 100, int hi = 3900)
{
    double best = 0;
    double bestHz = 0;
    for (int hz = lo; hz <= hi; ++hz) {
        const double p = powerAt(x, n, hz, rate);
        if (p > best) {
            best = p;
            bestHz = hz;
        }
    }
    return bestHz;
}

// The share of the window's energy that lies at hz: near 1 for the clean
// tone over a whole number of cycles; 0 for silence.
inline double purity(const double* x, size_t n, double hz, int rate)
{
    double energy = 0;
    for (size_t i = 0; i < n; ++i) energy += x[i] * x[i];
    if (energy <= 0) return 0;
    return 2.0 * powerAt(x, n, hz, rate) / static_cast<double>(n) / energy;
}

// Samples from the start up to the first window (of n samples) that is
// silent (RMS below 100): how long a tone that was followed by silence
// lasted.
inline size_t toneLength(const std::vector<double>& x, size_t window)
{
    for (size_t at = 0; at + window <= x.size(); at += window) {
        double energy = 0;
        for (size_t i = at; i < at + window; ++i) energy += x[i] * x[i];
        if (std::sqrt(energy / static_cast<double>(window)) < 100) return at;
    }
    return x.size();
}

}  // namespace testsupport

#endif
