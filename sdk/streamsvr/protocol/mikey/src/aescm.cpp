#include "streamsvr_mikey/aescm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>

namespace Korvex {
namespace StreamSvr {

namespace {

EVP_CIPHER_CTX* ctxOf(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

}  // namespace

CAesCm::CAesCm(const uint8_t* key, int keyLength) : m_ctx(nullptr)
{
    const EVP_CIPHER* cipher = nullptr;
    switch (keyLength) {
    case 16: cipher = EVP_aes_128_ecb(); break;
    case 24: cipher = EVP_aes_192_ecb(); break;
    case 32: cipher = EVP_aes_256_ecb(); break;
    default: return;
    }
    if (key == nullptr) {
        return;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return;
    }
    // One block at a time, so ECB on the counter blocks is the AES block
    // function; no padding.
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    m_ctx = ctx;
}

CAesCm::~CAesCm()
{
    if (m_ctx != nullptr) {
        EVP_CIPHER_CTX_free(ctxOf(m_ctx));  // also cleanses the key schedule
    }
}

int CAesCm::keystream(uint8_t* out, int length, const uint8_t* iv)
{
    if (m_ctx == nullptr || length < 0) {
        return -1;
    }
    if (length == 0) {
        return 0;
    }
    if (out == nullptr || iv == nullptr) {
        return -1;
    }
    uint8_t counter[16];
    uint8_t block[16];
    memcpy(counter, iv, 14);
    const int blocks = (length + 15) / 16;
    for (int i = 0; i < blocks; ++i) {
        counter[14] = static_cast<uint8_t>(i >> 8);
        counter[15] = static_cast<uint8_t>(i);
        int outLength = 0;
        if (EVP_EncryptUpdate(ctxOf(m_ctx), block, &outLength, counter, 16) != 1 ||
            outLength != 16) {
            OPENSSL_cleanse(block, sizeof(block));
            return -1;
        }
        const int take = length - 16 * i < 16 ? length - 16 * i : 16;
        memcpy(out + 16 * i, block, take);
    }
    OPENSSL_cleanse(block, sizeof(block));
    return 0;
}

int CAesCm::process(const uint8_t* in, int length, uint8_t* out, const uint8_t* iv)
{
    if (length < 0 || (length > 0 && (in == nullptr || out == nullptr))) {
        return -1;
    }
    uint8_t* stream = new uint8_t[length > 0 ? length : 1];
    const int rc = keystream(stream, length, iv);
    if (rc == 0) {
        for (int i = 0; i < length; ++i) {
            out[i] = in[i] ^ stream[i];
        }
    }
    OPENSSL_cleanse(stream, length > 0 ? length : 1);
    delete[] stream;
    return rc;
}

}  // namespace StreamSvr
}  // namespace Korvex
