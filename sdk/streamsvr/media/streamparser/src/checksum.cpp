/*
 * Computes three checksums over a byte range, each callable directly or by index through
 * checksum_table; kxframe.cpp uses the byte sum for frame headers and the word sum or CRC-32 for
 * bodies.
 */
#include "streamsvr_streamparser/checksum.h"

#include <array>

namespace Korvex {
namespace StreamSvr {

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

// Reflected CRC-32 that starts from all ones and inverts the result: the ASCII digits 1 to 9 give
// 0xCBF43926, and null or empty input gives 0.
uint32_t checksum_crc32(const uint8_t* data, uint32_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; data != nullptr && i < length; ++i) {
        crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

uint32_t checksum_byte_sum(const uint8_t* data, uint32_t length)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; data != nullptr && i < length; ++i) {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    return sum;
}

// Adds little-endian 32-bit words modulo 2^32; the last one to three bytes count as a word padded
// with zeros, so 01 00 00 00 02 gives 1 + 2 = 3.
uint32_t checksum_word_sum(const uint8_t* data, uint32_t length)
{
    if (data == nullptr) {
        return 0;
    }
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4) {
        sum += static_cast<uint32_t>(data[i]) | (static_cast<uint32_t>(data[i + 1]) << 8) |
               (static_cast<uint32_t>(data[i + 2]) << 16) | (static_cast<uint32_t>(data[i + 3]) << 24);
    }
    uint32_t rest = 0;
    for (uint32_t shift = 0; i < length; ++i, shift += 8) {
        rest |= static_cast<uint32_t>(data[i]) << shift;
    }
    return sum + rest;
}

const checksum_function checksum_table[CHECKSUM_COUNT] = {checksum_crc32, checksum_byte_sum,
                                                          checksum_word_sum};

}  // namespace StreamSvr
}  // namespace Korvex
