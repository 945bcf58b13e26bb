/*
 * Checks the AES block cipher in ECB mode against published vectors and against its own rules for
 * keys, partial blocks and output room. A key is set first; Encrypt and Decrypt refuse to work
 * without one. Both take the room in the output buffer through a pointer and write the produced
 * length back into it, which is why capacity is set again before calls that depend on it.
 */
#include "streamparser/sp_aes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Korvex::StreamParser::CSPAes;

namespace {

// Reads two digits per byte; an odd last digit is dropped.
std::vector<uint8_t> hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The values 00, 01, 02 and so on are the keys that the standard's examples use; past 255 they
// wrap round.
std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}

}  // namespace

// The example vectors of FIPS-197, appendix C.
TEST(CSPAes, StandardVectorsForEachKeySize)
{
    const std::vector<uint8_t> plain = hex("00112233445566778899aabbccddeeff");
    const struct {
        size_t keyLength;
        const char* cipher;
    } vectors[] = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& v : vectors) {
        CSPAes aes;
        const std::vector<uint8_t> key = counting(v.keyLength);
        ASSERT_TRUE(aes.SetKey(key.data(), static_cast<int>(key.size())));
        EXPECT_TRUE(aes.HasKey());
        // Two equal blocks: ECB gives two equal cipher blocks.
        std::vector<uint8_t> twice = plain;
        twice.insert(twice.end(), plain.begin(), plain.end());
        std::vector<uint8_t> out(32);
        int capacity = 32;
        ASSERT_TRUE(aes.Encrypt(twice.data(), 32, out.data(), &capacity));
        EXPECT_EQ(32, capacity);
        std::vector<uint8_t> expected = hex(v.cipher);
        expected.insert(expected.end(), expected.begin(), expected.end());
        EXPECT_EQ(expected, out) << v.keyLength;
        // In place, block for block.
        capacity = 32;
        ASSERT_TRUE(aes.Decrypt(out.data(), 32, out.data(), &capacity));
        EXPECT_EQ(twice, out) << v.keyLength;
    }
}

TEST(CSPAes, KeyLengthRules)
{
    const std::vector<uint8_t> key = counting(64);
    CSPAes aes;
    EXPECT_FALSE(aes.HasKey());
    ASSERT_TRUE(aes.SetKey(key.data(), 16));
    // Lengths that leave the key in place.
    for (int length : {17, 15, 3, 63, 0, 64, 100, -2}) {
        // A refusal here must not disturb the 16-byte key set above. Length 100 exceeds the
        // 64-byte source, so the length has to be judged before the key is read.
        EXPECT_FALSE(aes.SetKey(key.data(), length)) << length;
        EXPECT_TRUE(aes.HasKey()) << length;
    }
    EXPECT_FALSE(aes.SetKey(nullptr, 16));
    EXPECT_TRUE(aes.HasKey());
    // The key still works after the refusals.
    std::vector<uint8_t> plain = counting(16), out(16);
    int capacity = 16;
    EXPECT_TRUE(aes.Encrypt(plain.data(), 16, out.data(), &capacity));
    // Lengths that drop it.
    for (int length : {20, 1, 2, 62}) {
        // Each round sets a good key again, because the refusal before it dropped the key and
        // HasKey() would be false anyway.
        ASSERT_TRUE(aes.SetKey(key.data(), 32));
        EXPECT_FALSE(aes.SetKey(key.data(), length)) << length;
        EXPECT_FALSE(aes.HasKey()) << length;
    }
    capacity = 16;
    EXPECT_FALSE(aes.Decrypt(plain.data(), 16, out.data(), &capacity));
    EXPECT_FALSE(aes.Encrypt(plain.data(), 16, out.data(), &capacity));
}

TEST(CSPAes, PartialBlocksAndCapacities)
{
    const std::vector<uint8_t> key = counting(24);
    CSPAes aes;
    ASSERT_TRUE(aes.SetKey(key.data(), 24));
    std::vector<uint8_t> source = counting(40);
    std::vector<uint8_t> out(40, 0xAA);
    int capacity = 40;
    // 40 bytes hold two whole blocks: 32 are written and reported, and the 8 bytes of 0xAA behind
    // them stay.
    ASSERT_TRUE(aes.Decrypt(source.data(), 40, out.data(), &capacity));
    EXPECT_EQ(32, capacity);
    EXPECT_EQ(std::vector<uint8_t>(8, 0xAA), std::vector<uint8_t>(out.begin() + 32, out.end()));

    capacity = 31;
    EXPECT_FALSE(aes.Decrypt(source.data(), 40, out.data(), &capacity));
    capacity = 32;
    EXPECT_TRUE(aes.Encrypt(source.data(), 40, out.data(), &capacity));
    EXPECT_EQ(32, capacity);

    capacity = 16;
    // With less than one block the two directions differ: Encrypt refuses 15 bytes, Decrypt
    // accepts them and reports 0.
    EXPECT_FALSE(aes.Encrypt(source.data(), 15, out.data(), &capacity));
    capacity = 16;
    EXPECT_TRUE(aes.Decrypt(source.data(), 15, out.data(), &capacity));
    EXPECT_EQ(0, capacity);

    capacity = 16;
    EXPECT_FALSE(aes.Encrypt(nullptr, 16, out.data(), &capacity));
    EXPECT_FALSE(aes.Encrypt(source.data(), 16, nullptr, &capacity));
    EXPECT_FALSE(aes.Decrypt(source.data(), 16, out.data(), nullptr));
    EXPECT_FALSE(aes.Decrypt(source.data(), -16, out.data(), &capacity));
}

TEST(CSPAes, KeyReplacementTakesEffect)
{
    const std::vector<uint8_t> key = counting(32);
    const std::vector<uint8_t> plain = hex("00112233445566778899aabbccddeeff");
    CSPAes aes;
    ASSERT_TRUE(aes.SetKey(key.data(), 32));
    ASSERT_TRUE(aes.SetKey(key.data(), 16));
    std::vector<uint8_t> out(16);
    int capacity = 16;
    ASSERT_TRUE(aes.Encrypt(plain.data(), 16, out.data(), &capacity));
    // The AES-128 answer for this key; round keys left over from the 32-byte key would give other
    // bytes.
    EXPECT_EQ(hex("69c4e0d86a7b0430d8cdb78070b4c55a"), out);
}
