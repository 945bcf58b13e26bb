// Codec configuration helpers of the MP4, MKV and FLV writers: H.264 frames
// from start-code form into 4-byte length-prefixed form, the first SPS and
// PPS of a frame, and the AAC AudioSpecificConfig of an ADTS header. They
// allocate nothing and write only into the buffers given. Reentrant.
#ifndef STREAMPACKAGE_BASE_CODEC_CONFIG_H
#define STREAMPACKAGE_BASE_CODEC_CONFIG_H

#include <cstdint>

#include "streampackage_base/package_records.h"

namespace Korvex {
namespace StreamPackage {

enum : uint32_t { CODEC_CONFIG_NO_OUTPUT = 0xFFFFFFFFu };

// Start-code framing (00 00 00 01 or 00 00 01) to NAL units each behind its
// 32-bit big-endian length. A unit that would not fit the capacity ends the
// conversion (it and all after it are left out). Returns the bytes written;
// CODEC_CONFIG_NO_OUTPUT for a null output or a zero capacity.
uint32_t AnnexBToLengthPrefixed(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity);
// The first start code at or after from (00 00 00 01 tested before 00 00 01
// at each place; a code counts only while 4 bytes remain from where it
// starts): its position, with its length in *codeLength; length when none.
uint32_t FindStartCode(const uint8_t* data, uint32_t length, uint32_t from, uint32_t* codeLength);
// What AnnexBToLengthPrefixed writes for the whole of data when nothing is
// left out: 4 bytes and the unit for every unit behind a start code; 0
// without a start code.
uint64_t LengthPrefixedSize(const uint8_t* data, uint32_t length);
// The first sequence (FindSps) or picture (FindPps) parameter set, NAL
// header byte included, up to the next start code: its length, or 0 when
// there is none or it is longer than the capacity (nothing copied).
// CODEC_CONFIG_NO_OUTPUT for a null output or a zero capacity.
uint32_t FindSps(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity);
uint32_t FindPps(const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity);
// The 16-bit AudioSpecificConfig (object type, sampling frequency index,
// channel configuration) of the ADTS header at the start of the frame's
// payload; containers store it high byte first. 0 when the payload is
// shorter than a header.
uint16_t AdtsToAudioSpecificConfig(const SGFrameInfo* frame);

}  // namespace StreamPackage
}  // namespace Korvex

#endif
