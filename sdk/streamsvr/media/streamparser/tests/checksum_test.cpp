/*
 * Tests the checksum functions against zlib, against fixed values and through the function table.
 * The random test uses a fixed seed, so a failure can be repeated with the same buffers.
 */
#include "streamsvr_streamparser/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

using namespace Korvex::StreamSvr;

namespace {

TEST(Checksum, Crc32MatchesZlibOnRandomBuffers)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 4999, so empty buffers and those that are not a multiple of 4 can
        // both come up.
        const size_t length = rng() % 5000;
        std::vector<uint8_t> data(length);
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        const uLong expected = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(length));
        ASSERT_EQ(static_cast<uint32_t>(expected), checksum_crc32(data.data(), static_cast<uint32_t>(length)))
            << "length " << length;
    }
}

TEST(Checksum, KnownValues)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(0xCBF43926u, checksum_crc32(digits, 9));
    EXPECT_EQ(0u, checksum_crc32(digits, 0));

    const uint8_t two[] = {200, 100};
    // 200 + 100 = 300, and the sum keeps the low 8 bits: 300 - 256 = 44.
    EXPECT_EQ(44u, checksum_byte_sum(two, 2));
    EXPECT_EQ(0u, checksum_byte_sum(two, 0));

    // Words are read low byte first, and a tail of one to three bytes is added as a shorter word:
    // 05 06 adds 0x0605.
    const struct {
        std::vector<uint8_t> data;
        uint32_t sum;
    } words[] = {
        {{}, 0},
        {{0x01, 0x00, 0x00, 0x00, 0x02}, 3},
        {{0x01, 0x02, 0x03, 0x04}, 0x04030201u},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0x04030201u + 0x0605u},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, 0x04030201u + 0x070605u},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00}, 1},  // wraps at 32 bits
        {{0x80}, 0x80},
    };
    for (const auto& w : words) {
        EXPECT_EQ(w.sum, checksum_word_sum(w.data.data(), static_cast<uint32_t>(w.data.size())))
            << w.data.size() << " bytes";
    }
}

TEST(Checksum, TableOrder)
{
    const uint8_t data[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(checksum_crc32(data, 9), checksum_table[CHECKSUM_CRC32](data, 9));
    EXPECT_EQ(checksum_byte_sum(data, 9), checksum_table[CHECKSUM_BYTE_SUM](data, 9));
    EXPECT_EQ(checksum_word_sum(data, 9), checksum_table[CHECKSUM_WORD_SUM](data, 9));
    // Plain indices are used here, so slots 0 and 2 must hold functions that differ on this input.
    EXPECT_NE(checksum_table[0](data, 9), checksum_table[2](data, 9));
}

}  // namespace
