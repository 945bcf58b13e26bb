// The key-check value that encrypted private streams carry (extension 0xB3):
// CRC-32 over the upper-case hex MD5 of the key, the tag "KXAV" and the two
// bytes the extension stores beside the value. The conversion manager checks
// stream keys with it and the picture utilities their derived keys, so both
// agree with what the devices write. Reentrant.
#ifndef STREAMPACKAGE_BASE_KEY_CHECK_H
#define STREAMPACKAGE_BASE_KEY_CHECK_H

#include <cstdint>

namespace Korvex {
namespace StreamPackage {

// The value for key (keyLength bytes; no key at all hashes nothing, so the
// text is only the tag and the two bytes).
uint32_t keyCheckValue(const uint8_t* key, uint32_t keyLength, const uint8_t extension[2]);

// The value stored in an extension: its bytes 6-7 as the high half and 2-3 as
// the low half, each 16-bit field little-endian like every field of the
// private frame (the stream parser reads it so).
inline uint32_t keyCheckStored(const uint8_t extension[8])
{
    return (uint32_t(extension[7]) << 24) | (uint32_t(extension[6]) << 16) | (uint32_t(extension[3]) << 8) |
           extension[2];
}

}  // namespace StreamPackage
}  // namespace Korvex

#endif
