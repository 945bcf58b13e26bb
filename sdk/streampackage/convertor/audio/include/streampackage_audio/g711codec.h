#ifndef STREAMPACKAGE_AUDIO_G711CODEC_H
#define STREAMPACKAGE_AUDIO_G711CODEC_H

#include <stdint.h>

namespace Korvex {
namespace StreamConvertor {

// ITU-T G.711 A-law and mu-law. Samples are 16-bit little-endian byte pairs
// with no alignment needed. Stateless; any thread.
class G711Codec {
public:
    // byteLength / 2 samples to one code byte each; count = byteLength / 2.
    // 1, -1 for a null pointer, -2 when byteLength is not positive or is odd.
    static int alawEncode(const uint8_t* samples, uint8_t* out, int byteLength, int* outCount);
    static int ulawEncode(const uint8_t* samples, uint8_t* out, int byteLength, int* outCount);

    // count code bytes to 2 x count sample bytes. 1, -1 for a null pointer,
    // -2 when count is not positive.
    static int alawDecode(const uint8_t* in, uint8_t* samples, int count, int* outByteCount);
    static int ulawDecode(const uint8_t* in, uint8_t* samples, int count, int* outByteCount);

    static uint8_t alawEncodeSample(int16_t sample);
    static uint8_t ulawEncodeSample(int16_t sample);
    static int16_t alawDecodeSample(uint8_t code);
    static int16_t ulawDecodeSample(uint8_t code);
};

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
