// For tests of the picture decryption's callers: a picture sealed in a
// private frame as a device writes it ("KXAV" header, an AES encryption
// record, a key check, the body in independent AES-128 blocks, "kxav"
// trailer), made with OpenSSL from the user's key by the device's key rule.
// Header only; link OpenSSL::Crypto and ZLIB::ZLIB.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

inline std::string md5HexOf(const std::string& text, bool upper = false)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

// The 16-byte AES key a device derives from the user's key.
inline std::string devicePictureKey(const std::string& userKey)
{
    const std::string d = md5HexOf("qz:" + md5HexOf(userKey.substr(0, 127)));
    unsigned char b[64] = {};
    EVP_EncodeBlock(b, reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
    return std::string(reinterpret_cast<char*>(b), 16);
}

// picture sealed with userKey: every whole 16-byte block encrypted, a short
// tail in the clear.
inline std::vector<uint8_t> sealPictureFrame(const std::vector<uint8_t>& picture, const std::string& userKey)
{
    const std::string key = devicePictureKey(userKey);
    const uint32_t encrypted = static_cast<uint32_t>(picture.size() / 16 * 16);
    std::vector<uint8_t> body(picture.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    if (encrypted > 0) {
        EVP_EncryptUpdate(ctx, body.data(), &n, picture.data(), static_cast<int>(encrypted));
    }
    EVP_CIPHER_CTX_free(ctx);
    std::memcpy(body.data() + encrypted, picture.data() + encrypted, picture.size() - encrypted);

    const std::vector<uint8_t> encryption = {0x95, 0, 0, 0, uint8_t(encrypted), uint8_t(encrypted >> 8),
                                             uint8_t(encrypted >> 16), uint8_t(encrypted >> 24)};
    const uint8_t a = 0x5A, b = 0xA5;
    std::string check = md5HexOf(key, true) + "KXAV";
    check.push_back(static_cast<char>(a));
    check.push_back(static_cast<char>(b));
    const uint32_t c = static_cast<uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(check.data()), static_cast<uInt>(check.size())));
    const std::vector<uint8_t> keyCheck = {0xB3, 0, uint8_t(c), uint8_t(c >> 8), a, b, uint8_t(c >> 16),
                                           uint8_t(c >> 24)};

    std::vector<uint8_t> f(24, 0);
    std::memcpy(f.data(), "KXAV", 4);
    f[4] = 0xFB;
    f[22] = static_cast<uint8_t>(encryption.size() + keyCheck.size());
    f.insert(f.end(), encryption.begin(), encryption.end());
    f.insert(f.end(), keyCheck.begin(), keyCheck.end());
    f.insert(f.end(), body.begin(), body.end());
    const char trailer[8] = {'k', 'x', 'a', 'v', 0, 0, 0, 0};
    f.insert(f.end(), trailer, trailer + 8);
    const uint32_t total = static_cast<uint32_t>(f.size());
    for (int i = 0; i < 4; ++i) {
        f[12 + i] = static_cast<uint8_t>(total >> (8 * i));
    }
    return f;
}

}  // namespace testsupport
