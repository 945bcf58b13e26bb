/*
 * Checks the AES class in three ways: against published vectors, against OpenSSL on pseudo-random
 * data, and by its own rules for keys and arguments. A key is set first, and after that one object
 * both encrypts and decrypts. The length argument works in both directions: it brings in the room
 * in the output buffer and takes back the number of bytes written, so the tests set it again where
 * the last result would not suit the next call.
 */
#include "streampackage_base/sg_aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

using Korvex::StreamPackage::CAes;

namespace {

// Reads two digits at a time. A single digit left at the end is dropped, and text that does not
// start with a hex digit makes std::stoul throw.
std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Reference result from OpenSSL in ECB mode, where each 16-byte block is handled by itself. Key
// sizes other than 16 and 24 select AES-256, so such a key must have 32 bytes.
std::vector<uint8_t> evpEcb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& input, bool encrypt)
{
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(input.size());
    int written = 0;
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    // With padding off, whole blocks come out of the update call completely and no final call is
    // needed. The input must therefore be a multiple of 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &written, input.data(), static_cast<int>(input.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(written));
    return out;
}

}  // namespace

// FIPS-197 appendix C (and the appendix B example).
TEST(CAes, Fips197Vectors)
{
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.key);
        const std::vector<uint8_t> key = fromHex(v.key), plain = fromHex(v.plain), cipher = fromHex(v.cipher);
        CAes aes;
        EXPECT_FALSE(aes.hasKey());
        ASSERT_TRUE(aes.setKey(key.data(), static_cast<int>(key.size())));
        EXPECT_TRUE(aes.hasKey());
        std::vector<uint8_t> out(16);
        int outLength = 16;
        ASSERT_TRUE(aes.encrypt(plain.data(), 16, out.data(), &outLength));
        EXPECT_EQ(16, outLength);
        EXPECT_EQ(cipher, out);
        // outLength still holds the 16 from encrypting, which is also the room this call needs.
        ASSERT_TRUE(aes.decrypt(cipher.data(), 16, out.data(), &outLength));
        EXPECT_EQ(plain, out);
    }
}

TEST(CAes, EqualsEvpEcbOnRandomData)
{
    // A fixed seed gives the same keys and data on each run, so a failure can be repeated.
    std::mt19937 rng(2016);
    for (int keyLength : {16, 24, 32}) {
        // 40 and 4100 are not multiples of 16: they cover 32 and 4096 bytes and leave 8 and 4
        // over.
        for (int length : {16, 40, 4096, 4100}) {
            SCOPED_TRACE(testing::Message() << keyLength << " " << length);
            std::vector<uint8_t> key(static_cast<size_t>(keyLength)), plain(static_cast<size_t>(length));
            for (uint8_t& b : key) {
                b = static_cast<uint8_t>(rng());
            }
            for (uint8_t& b : plain) {
                b = static_cast<uint8_t>(rng());
            }
            const size_t whole = plain.size() / 16 * 16;
            // OpenSSL gets just the whole blocks, since the class is expected to ignore the rest.
            const std::vector<uint8_t> blocks(plain.begin(), plain.begin() + static_cast<long>(whole));
            CAes aes;
            ASSERT_TRUE(aes.setKey(key.data(), keyLength));
            // The fill value shows whether the bytes after the last whole block were written to.
            std::vector<uint8_t> out(plain.size(), 0xEE);
            int outLength = static_cast<int>(out.size());
            ASSERT_TRUE(aes.encrypt(plain.data(), length, out.data(), &outLength));
            ASSERT_EQ(static_cast<int>(whole), outLength);
            EXPECT_EQ(evpEcb(key, blocks, true), std::vector<uint8_t>(out.begin(), out.begin() + outLength));
            // The trailing bytes are not processed.
            for (size_t i = whole; i < out.size(); ++i) {
                EXPECT_EQ(0xEE, out[i]);
            }
            std::vector<uint8_t> back(whole);
            int backLength = static_cast<int>(back.size());
            ASSERT_TRUE(aes.decrypt(out.data(), outLength, back.data(), &backLength));
            EXPECT_EQ(blocks, back);
        }
    }
}

TEST(CAes, SetKeyRules)
{
    const std::vector<uint8_t> key16(16, 0x11), other16(16, 0x22), key24(24, 0x33), key64(64, 0x44);
    const uint8_t plain[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Encrypting a fixed block stands in for looking at the key: equal output means the same key
    // is in use.
    auto cipherOf = [&](CAes& aes) {
        std::vector<uint8_t> out(16);
        int length = 16;
        EXPECT_TRUE(aes.encrypt(plain, 16, out.data(), &length));
        return out;
    };
    CAes reference;
    ASSERT_TRUE(reference.setKey(key16.data(), 16));
    const std::vector<uint8_t> withKey16 = cipherOf(reference);

    // A refused key has one of two effects. Null, length 0, 64 and the odd lengths 3 and 17 leave
    // the earlier key working, while 1, 2, 20 and 62 also remove it. A caller that gets false
    // therefore cannot tell from the result alone whether the object can still encrypt; hasKey
    // tells.
    const struct {
        const char* name;
        const uint8_t* key;
        int length;
        bool result;
        bool keepsKey;  // the 16-byte key set before stays in use
    } table[] = {
        {"null key", nullptr, 16, false, true},
        {"length 0", key16.data(), 0, false, true},
        {"length 64", key64.data(), 64, false, true},
        {"odd length 3", key64.data(), 3, false, true},
        {"odd length 17", key64.data(), 17, false, true},
        {"same key again", key16.data(), 16, true, true},
        {"20 bytes", key64.data(), 20, false, false},
        {"length 1", key64.data(), 1, false, false},
        {"length 2", key64.data(), 2, false, false},
        {"length 62", key64.data(), 62, false, false},
        {"another 16-byte key", other16.data(), 16, true, false},
        {"24 bytes", key24.data(), 24, true, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // A new object for each row, so that a key dropped in one row does not affect the next.
        CAes aes;
        ASSERT_TRUE(aes.setKey(key16.data(), 16));
        EXPECT_EQ(row.result, aes.setKey(row.key, row.length));
        // A key is present if the new one was accepted or the old one kept. When neither is true
        // the object is without a key, and the output comparison below is skipped.
        EXPECT_EQ(row.result || row.keepsKey, aes.hasKey());
        if (row.keepsKey) {
            EXPECT_EQ(withKey16, cipherOf(aes));
        } else if (row.result) {
            EXPECT_NE(withKey16, cipherOf(aes));
        }
    }

    // A key that was refused is not taken as "the same" afterwards.
    CAes aes;
    EXPECT_FALSE(aes.setKey(key64.data(), 20));
    // The second call with the same bytes must fail as well. Setting an unchanged key succeeds, so
    // a refused key remembered as the current one would wrongly pass here.
    EXPECT_FALSE(aes.setKey(key64.data(), 20));
    EXPECT_FALSE(aes.hasKey());
}

TEST(CAes, EncryptAndDecryptArguments)
{
    const std::vector<uint8_t> key(16, 7);
    std::vector<uint8_t> in(40, 1), out(40);
    int length = 40;
    CAes aes;
    // No key yet.
    EXPECT_FALSE(aes.encrypt(in.data(), 40, out.data(), &length));
    ASSERT_TRUE(aes.setKey(key.data(), 16));
    // 40 bytes give 32 bytes of output.
    length = 40;
    EXPECT_TRUE(aes.encrypt(in.data(), 40, out.data(), &length));
    EXPECT_EQ(32, length);
    // One byte less than the 32 that the two whole blocks need: the call fails and does not write
    // a part.
    length = 31;
    EXPECT_FALSE(aes.encrypt(in.data(), 40, out.data(), &length));
    length = 40;
    // Fewer than 16 bytes is an error when encrypting, unlike decrypting further down.
    EXPECT_FALSE(aes.encrypt(in.data(), 15, out.data(), &length));
    EXPECT_FALSE(aes.encrypt(nullptr, 40, out.data(), &length));
    EXPECT_FALSE(aes.encrypt(in.data(), 40, nullptr, &length));
    // Decrypting fewer than 16 bytes writes nothing and succeeds.
    length = 40;
    EXPECT_TRUE(aes.decrypt(in.data(), 15, out.data(), &length));
    EXPECT_EQ(0, length);
    // In place.
    std::vector<uint8_t> copy = in;
    length = 40;
    // Input and output are the same buffer. Bytes 32 to 39 belong to no whole block and stay as
    // they were, which is why the full 40 bytes can be compared after decrypting 32.
    ASSERT_TRUE(aes.encrypt(copy.data(), 40, copy.data(), &length));
    length = 32;
    ASSERT_TRUE(aes.decrypt(copy.data(), 32, copy.data(), &length));
    EXPECT_EQ(in, copy);
}
