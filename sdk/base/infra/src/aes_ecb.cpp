/*
 * Encrypts or decrypts whole blocks with AES in ECB mode through a single OpenSSL cipher context
 * that the object owns. setKey picks the cipher from the key length and fixes the direction, run
 * pushes data through the context, and clearKey frees it. A key must have been set before run can
 * succeed.
 */
#include "infra/aes_ecb.h"

#include <climits>

#include <openssl/evp.h>

namespace Korvex {
namespace Ravud {

namespace {

EVP_CIPHER_CTX* ctxOf(void* p)
{
    return static_cast<EVP_CIPHER_CTX*>(p);
}

const EVP_CIPHER* cipherFor(size_t length)
{
    switch (length) {
    case 16:
        return EVP_aes_128_ecb();
    case 24:
        return EVP_aes_192_ecb();
    case 32:
        return EVP_aes_256_ecb();
    default:
        return nullptr;
    }
}

}  // namespace

CAesEcb::~CAesEcb()
{
    clearKey();
}

void CAesEcb::clearKey()
{
    EVP_CIPHER_CTX_free(ctxOf(m_ctx));
    m_ctx = nullptr;
}

// The previous key is dropped before the arguments are checked, so a failed call leaves the object
// without a key.
bool CAesEcb::setKey(const uint8_t* key, size_t length, bool encrypt)
{
    clearKey();
    const EVP_CIPHER* cipher = cipherFor(length);
    if (key == nullptr || cipher == nullptr) {
        return false;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return false;
    }
    // With padding off, output is exactly as long as input, which the length check in run depends
    // on.
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    m_ctx = ctx;
    return true;
}

bool CAesEcb::run(const uint8_t* in, size_t length, uint8_t* out)
{
    // Length 0 with a key set succeeds without looking at the pointers, since the loop never
    // starts.
    if (m_ctx == nullptr || length % kBlock != 0) {
        return false;
    }
    // OpenSSL takes int lengths: large inputs go in slices.
    const size_t kSlice = static_cast<size_t>(INT_MAX) / kBlock * kBlock;
    for (size_t done = 0; done < length;) {
        const size_t n = length - done < kSlice ? length - done : kSlice;
        int written = 0;
        if (in == nullptr || out == nullptr ||
            EVP_CipherUpdate(ctxOf(m_ctx), out + done, &written, in + done, static_cast<int>(n)) != 1 ||
            written != static_cast<int>(n)) {
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace Ravud
}  // namespace Korvex
