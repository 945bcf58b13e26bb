// Codec texts of the server's SDP maker. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string>

namespace Korvex {
namespace StreamApp {

// A codec named "G.726" or "G726" becomes "G.726-16", "-24", "-32" for the
// bit-rate codes 1, 2, 3 and "G.726-40" for any other code; other names stay.
// Always 0.
int getG726Name(int bitRateCode, std::string& codecName);

// The AudioSpecificConfig of AAC-LC (object type 2) for the rate and channel
// count as four upper-case hexadecimal digits, e.g. "1210" for 44100 Hz
// stereo; a rate outside the standard table is taken as 8000 Hz (index 11).
// 0, or -1 (nothing written) when out is null or holds fewer than 5 bytes.
int getAacConfig(int sampleRate, int channels, char* out, size_t outSize);

}  // namespace StreamApp
}  // namespace Korvex
