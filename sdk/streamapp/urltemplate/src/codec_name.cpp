#include "streamapp_urltemplate/codec_name.h"

#include <cstdio>

namespace Korvex {
namespace StreamApp {

int getG726Name(int bitRateCode, std::string& codecName)
{
    if (codecName != "G.726" && codecName != "G726") {
        return 0;
    }
    switch (bitRateCode) {
    case 1:
        codecName = "G.726-16";
        break;
    case 2:
        codecName = "G.726-24";
        break;
    case 3:
        codecName = "G.726-32";
        break;
    default:
        codecName = "G.726-40";
        break;
    }
    return 0;
}

int getAacConfig(int sampleRate, int channels, char* out, size_t outSize)
{
    if (out == nullptr || outSize < 5) {
        return -1;
    }
    // Sampling frequency index of ISO/IEC 14496-3.
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    int index = 11;
    for (int i = 0; i < static_cast<int>(sizeof(kRates) / sizeof(kRates[0])); ++i) {
        if (kRates[i] == sampleRate) {
            index = i;
            break;
        }
    }
    // 5 bits object type 2, 4 bits index, 4 bits channel configuration, 3
    // bits zero; the channel count keeps only what fits in the second byte.
    const unsigned byte0 = 0x10u + (static_cast<unsigned>(index) >> 1);
    const unsigned byte1 = ((static_cast<unsigned>(index) & 1u) << 7) + ((static_cast<unsigned>(channels) * 8u) & 0xFFu);
    std::snprintf(out, outSize, "%02X%02X", byte0 & 0xFFu, byte1 & 0xFFu);
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
