// Checksums of the private frame. Pure functions; any thread.
#ifndef STREAMSVR_STREAMPARSER_CHECKSUM_H
#define STREAMSVR_STREAMPARSER_CHECKSUM_H

#include <stdint.h>

namespace Korvex {
namespace StreamSvr {

typedef uint32_t (*checksum_function)(const uint8_t* data, uint32_t length);

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, all-ones start, complemented).
uint32_t checksum_crc32(const uint8_t* data, uint32_t length);
// 8-bit sum of the bytes.
uint32_t checksum_byte_sum(const uint8_t* data, uint32_t length);
// 32-bit sum of little-endian 32-bit words; 1 to 3 trailing bytes count as
// the little-endian value of those bytes alone.
uint32_t checksum_word_sum(const uint8_t* data, uint32_t length);

enum { CHECKSUM_CRC32 = 0, CHECKSUM_BYTE_SUM = 1, CHECKSUM_WORD_SUM = 2, CHECKSUM_COUNT = 3 };

// The three functions above, in that order.
extern const checksum_function checksum_table[CHECKSUM_COUNT];

}  // namespace StreamSvr
}  // namespace Korvex

#endif
