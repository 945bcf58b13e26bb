/*
 * Turns the payload of one audio frame into bytes the converters can work on. createAudioDecode
 * picks the decoder by encode type, the caller owns the result, and decode then checks the buffers
 * and either copies PCM unchanged or expands G.711 to 16-bit samples. Success is 0 and a failure
 * is -1, with nothing written to the output.
 */
#include "streampackage_audio/audio_decode.h"

#include <string.h>

#include <new>

#include "streampackage_audio/g711codec.h"

namespace Korvex {
namespace StreamConvertor {

int CPCMDecode::decode(const SPFrameInfo& frame, uint8_t* out, int capacity, int* outBytes)
{
    if (frame.body == nullptr || out == nullptr || outBytes == nullptr || frame.bodyLength < 0 ||
        frame.bodyLength > capacity) {
        return -1;
    }
    memcpy(out, frame.body, static_cast<size_t>(frame.bodyLength));
    *outBytes = frame.bodyLength;
    return 0;
}

int CG711Decode::decode(const SPFrameInfo& frame, uint8_t* out, int capacity, int* outBytes)
{
    // Each G.711 byte expands to two, so 160 bytes need a capacity of 320. G711Codec is given no
    // capacity, so the limit has to be enforced here.
    if (frame.body == nullptr || out == nullptr || outBytes == nullptr || frame.bodyLength <= 0 ||
        frame.bodyLength > capacity / 2) {
        return -1;
    }
    int result;
    if (frame.encodeType == AUDIO_ENCODE_G711A) {
        result = G711Codec::alawDecode(frame.body, out, frame.bodyLength, outBytes);
    } else if (frame.encodeType == AUDIO_ENCODE_G711U) {
        result = G711Codec::ulawDecode(frame.body, out, frame.bodyLength, outBytes);
    } else {
        return -1;
    }
    return result == 1 ? 0 : -1;
}

IDecode* createAudioDecode(int encodeType)
{
    switch (encodeType) {
    case AUDIO_ENCODE_PCM8:
    case AUDIO_ENCODE_PCM16:
        return new (std::nothrow) CPCMDecode();
    case AUDIO_ENCODE_G711A:
    case AUDIO_ENCODE_G711U:
        return new (std::nothrow) CG711Decode();
    default:
        return nullptr;
    }
}

int widenPcm8(const uint8_t* in, int count, uint8_t* out, int capacity, int* outBytes)
{
    if (in == nullptr || out == nullptr || outBytes == nullptr || count < 0 || count > capacity / 2) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        // The signed cast keeps the sign and the value isn't scaled: byte 0xFF becomes -1, stored
        // as two bytes.
        const int16_t v = static_cast<int8_t>(in[i]);
        memcpy(out + 2 * i, &v, sizeof(v));
    }
    *outBytes = 2 * count;
    return 0;
}

}  // namespace StreamConvertor
}  // namespace Korvex
