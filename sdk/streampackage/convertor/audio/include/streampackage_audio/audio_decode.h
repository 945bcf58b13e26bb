#ifndef STREAMPACKAGE_AUDIO_AUDIO_DECODE_H
#define STREAMPACKAGE_AUDIO_AUDIO_DECODE_H

#include <stdint.h>

#include "streampackage_audio/audio_types.h"
#include "streamparser/frame_info.h"

namespace Korvex {
namespace StreamConvertor {

using StreamParser::SPFrameInfo;

// Turns one audio frame body into 16-bit samples.
class IDecode {
public:
    virtual ~IDecode() {}
    // Writes into out (capacity bytes); 0 with the byte count, -1 when the
    // frame is refused or does not fit.
    virtual int decode(const SPFrameInfo& frame, uint8_t* out, int capacity, int* outBytes) = 0;
};

// Copies the body as it is.
class CPCMDecode : public IDecode {
public:
    int decode(const SPFrameInfo& frame, uint8_t* out, int capacity, int* outBytes) override;
};

// Expands A-law (14) and mu-law (22); any other type gives -1.
class CG711Decode : public IDecode {
public:
    int decode(const SPFrameInfo& frame, uint8_t* out, int capacity, int* outBytes) override;
};

// The decoder for an encode type: CPCMDecode for 7 and 16, CG711Decode for
// 14 and 22, null for any other (or when memory runs out).
IDecode* createAudioDecode(int encodeType);

// Widens 8-bit samples, each taken as a signed value, to 16-bit samples of
// the same value. 0, or -1 when 2 x count bytes do not fit.
int widenPcm8(const uint8_t* in, int count, uint8_t* out, int capacity, int* outBytes);

}  // namespace StreamConvertor
}  // namespace Korvex

#endif
