/*
 * Checks CAesEcb against fixed vectors for three key lengths, for block independence, and for the
 * keys and buffers it must refuse. A key has to be set before run, and the last argument of setKey
 * fixes the direction, so encrypting and decrypting use separate objects. The hex helper turns the
 * written vectors into bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "infra/aes_ecb.h"

using Korvex::Ravud::CAesEcb;

namespace {

std::vector<uint8_t> hex(const std::string& text)
{
    std::vector<uint8_t> out;
    // Takes two digits at a time, so "69c4" gives 0x69 and 0xc4. The bound i + 1 leaves out an odd
    // last digit and gives no bytes for empty text.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace

// The published AES example vectors for each key size, both directions.
TEST(AesEcb, KnownAnswersForEachKeySize)
{
    const struct {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const std::vector<uint8_t> plain = hex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::vector<uint8_t> key = hex(c.key);
        CAesEcb enc;
        ASSERT_TRUE(enc.setKey(key.data(), key.size(), true));
        std::vector<uint8_t> out(16);
        ASSERT_TRUE(enc.run(plain.data(), plain.size(), out.data()));
        EXPECT_EQ(hex(c.cipher), out);

        CAesEcb dec;
        ASSERT_TRUE(dec.setKey(key.data(), key.size(), false));
        // Feeds back the ciphertext just made, with source and destination the same buffer, so run
        // may not overwrite input it still needs.
        ASSERT_TRUE(dec.run(out.data(), out.size(), out.data())) << "in place";
        EXPECT_EQ(plain, out);
    }
}

// Each block on its own: equal blocks give equal output, and several blocks
// in one call equal one call per block.
TEST(AesEcb, BlocksAreIndependent)
{
    const std::vector<uint8_t> key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    std::vector<uint8_t> plain(64, 0x5A);
    // Byte 40 lies in the third block (bytes 32 to 47), so that block alone differs and the first
    // two stay equal.
    plain[40] = 1;
    CAesEcb whole, single;
    ASSERT_TRUE(whole.setKey(key.data(), key.size(), true));
    ASSERT_TRUE(single.setKey(key.data(), key.size(), true));
    std::vector<uint8_t> a(64), b(64);
    ASSERT_TRUE(whole.run(plain.data(), plain.size(), a.data()));
    for (size_t at = 0; at < plain.size(); at += 16) {
        ASSERT_TRUE(single.run(plain.data() + at, 16, b.data() + at));
    }
    EXPECT_EQ(a, b);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 16, a.begin() + 16));
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 16, a.begin() + 32));
}

TEST(AesEcb, RefusesWhatItCannotDo)
{
    const std::vector<uint8_t> key = hex("000102030405060708090a0b0c0d0e0f1011121314151617");
    uint8_t buf[32] = {};
    CAesEcb cipher;
    EXPECT_FALSE(cipher.hasKey());
    EXPECT_FALSE(cipher.run(buf, 16, buf)) << "no key yet";
    // As long as the longest length tried below, so a refusal depends on the length and not on
    // reading past the array.
    const uint8_t wide[64] = {};
    for (size_t length : {0u, 1u, 8u, 15u, 17u, 20u, 31u, 33u, 64u}) {
        EXPECT_FALSE(cipher.setKey(wide, length, true)) << length;
        EXPECT_FALSE(cipher.hasKey());
    }
    EXPECT_FALSE(cipher.setKey(nullptr, 16, true));
    ASSERT_TRUE(cipher.setKey(key.data(), 16, true));
    EXPECT_TRUE(cipher.run(buf, 0, buf)) << "nothing to do";
    EXPECT_FALSE(cipher.run(buf, 17, buf)) << "not whole blocks";
    EXPECT_FALSE(cipher.run(nullptr, 16, buf));
    EXPECT_FALSE(cipher.setKey(key.data(), 12, true)) << "a bad key drops the old one";
    EXPECT_FALSE(cipher.run(buf, 16, buf));
    // Sets a fresh key first, so that the missing key below is the work of clearKey and not of the
    // earlier refusal.
    ASSERT_TRUE(cipher.setKey(key.data(), 24, true));
    cipher.clearKey();
    EXPECT_FALSE(cipher.hasKey());
}
