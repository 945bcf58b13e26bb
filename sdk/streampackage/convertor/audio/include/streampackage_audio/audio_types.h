#ifndef STREAMPACKAGE_AUDIO_AUDIO_TYPES_H
#define STREAMPACKAGE_AUDIO_AUDIO_TYPES_H

#include <stdint.h>

namespace Korvex {
namespace StreamConvertor {

// Audio encode types of the parser's frame records that the converters transcode.
enum AudioEncodeType {
    AUDIO_ENCODE_PCM8 = 7,    // one byte per sample, taken as signed
    AUDIO_ENCODE_G711A = 14,
    AUDIO_ENCODE_PCM16 = 16,  // 16-bit little-endian samples
    AUDIO_ENCODE_G711U = 22,
    AUDIO_ENCODE_AAC = 26,
};

// A run of 16-bit little-endian samples. The data need not be aligned.
struct AudioSampleBlock {
    uint8_t* data;
    int sampleRate;
    int length;         // bytes in use
    int bitsPerSample;
    int step;           // bytes from one sample (all channels) to the next
    int channels;
    int capacity;       // bytes the data area holds; checked before an output is written
};

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
