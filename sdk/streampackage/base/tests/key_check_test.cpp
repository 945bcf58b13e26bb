// The key-check value against MD5 of OpenSSL and CRC-32 of zlib.
#include "streampackage_base/key_check.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <string>

using namespace Korvex::StreamPackage;

namespace {

// Recomputes the value with library code: MD5 of the key as 32 upper-case hex digits, the tag, the
// two bytes, then CRC-32 over the 38 bytes.
uint32_t reference(const std::string& key, const uint8_t two[2])
{
    std::string text;
    // An empty key adds no digest at all, not the MD5 of empty data, leaving 6 bytes to sum.
    if (!key.empty()) {
        unsigned char digest[16];
        EVP_Digest(key.data(), key.size(), digest, nullptr, EVP_md5(), nullptr);
        char hex[33];
        for (int i = 0; i < 16; ++i) {
            // Size 3 covers two digits and a terminator, which the next round overwrites; the last
            // one lands in hex[32].
            std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
        }
        text = hex;
    }
    text += "KXAV";
    // The explicit count matters, as either byte may be zero.
    text.append(reinterpret_cast<const char*>(two), 2);
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

}  // namespace

TEST(KeyCheck, MatchesMd5HexTagAndExtensionBytes)
{
    const uint8_t two[2] = {0x12, 0xAB};
    const uint8_t zero[2] = {0, 0};
    for (const std::string& key : {std::string("0123456789abcdef"), std::string("k"), std::string(32, '\xFF'), std::string()}) {
        SCOPED_TRACE(key.size());
        EXPECT_EQ(reference(key, two), keyCheckValue(reinterpret_cast<const uint8_t*>(key.data()),
                                                     static_cast<uint32_t>(key.size()), two));
        EXPECT_NE(keyCheckValue(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()), two),
                  keyCheckValue(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()), zero));
    }
    // A different key gives a different value.
    EXPECT_NE(keyCheckValue(reinterpret_cast<const uint8_t*>("a"), 1, two), keyCheckValue(reinterpret_cast<const uint8_t*>("b"), 1, two));
    const uint8_t extension[8] = {0xB3, 8, 0x34, 0x56, 1, 2, 0xAB, 0xCD};
    // Little-endian from two separate pairs: bytes 2 and 3 give 0x5634 as the low half, bytes 6
    // and 7 give 0xCDAB as the high half.
    EXPECT_EQ(0xCDAB5634u, keyCheckStored(extension));
}
