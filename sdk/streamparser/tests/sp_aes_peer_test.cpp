// The decryptor against the openssl command on the same random data.
#include "streamparser/sp_aes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testsupport/files.h"

using Korvex::StreamParser::CSPAes;

// Encrypt has to equal the openssl output, and Decrypt has to turn that output, not its own, back
// into the plain text, so an error shared by both directions cannot cancel itself out.
TEST(CSPAesPeer, EqualsOpensslEncForEachKeySize)
{
    // The fixed seed repeats the same keys and data on each run, and 97 blocks go through each
    // key.
    std::mt19937 rng(4242);
    for (int keyLength : {16, 24, 32}) {
        std::vector<uint8_t> key(keyLength), plain(16 * 97);
        for (uint8_t& b : key) {
            b = static_cast<uint8_t>(rng());
        }
        for (uint8_t& b : plain) {
            b = static_cast<uint8_t>(rng());
        }
        const std::string cipherName = "-aes-" + std::to_string(keyLength * 8) + "-ecb";
        const std::vector<uint8_t> expected = testsupport::opensslAesEcb(key, plain);
        ASSERT_FALSE(expected.empty()) << cipherName;

        CSPAes aes;
        ASSERT_TRUE(aes.SetKey(key.data(), keyLength));
        std::vector<uint8_t> cipher(plain.size());
        int capacity = static_cast<int>(cipher.size());
        ASSERT_TRUE(aes.Encrypt(plain.data(), static_cast<int>(plain.size()), cipher.data(), &capacity));
        EXPECT_EQ(expected, cipher) << cipherName;

        // And what openssl encrypted decrypts back.
        std::vector<uint8_t> back(expected.size());
        // capacity is read as room and written back as length, so it is set again before the
        // second call.
        capacity = static_cast<int>(back.size());
        ASSERT_TRUE(aes.Decrypt(expected.data(), static_cast<int>(expected.size()), back.data(), &capacity));
        EXPECT_EQ(plain, back) << cipherName;
    }
}
