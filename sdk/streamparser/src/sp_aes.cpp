#include "streamparser/sp_aes.h"

#include <new>

#include <openssl/evp.h>

namespace Korvex {
namespace StreamParser {

// The expanded key lives inside OpenSSL's cipher contexts, which wipe it
// when they are freed.
struct CSPAes::KeyContext {
    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
    ~KeyContext()
    {
        EVP_CIPHER_CTX_free(encrypt);
        EVP_CIPHER_CTX_free(decrypt);
    }
};

namespace {

const EVP_CIPHER* cipherFor(int length)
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

EVP_CIPHER_CTX* makeContext(const EVP_CIPHER* cipher, const uint8_t* key, bool encrypt)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return nullptr;
    }
    if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

CSPAes::CSPAes() = default;

CSPAes::~CSPAes()
{
    ReleaseKey();
}

void CSPAes::ReleaseKey()
{
    delete m_key;
    m_key = nullptr;
}

bool CSPAes::HasKey()
{
    return m_key != nullptr;
}

bool CSPAes::SetKey(const uint8_t* key, int length)
{
    if (key == nullptr || length <= 0 || length > 63 || (length % 2 == 1 && length != 1)) {
        return false;
    }
    const EVP_CIPHER* cipher = cipherFor(length);
    if (cipher == nullptr) {
        ReleaseKey();
        return false;
    }
    KeyContext* context = new (std::nothrow) KeyContext;
    if (context == nullptr) {
        return false;
    }
    context->encrypt = makeContext(cipher, key, true);
    context->decrypt = makeContext(cipher, key, false);
    if (context->encrypt == nullptr || context->decrypt == nullptr) {
        delete context;
        return false;
    }
    ReleaseKey();
    m_key = context;
    return true;
}

bool CSPAes::Process(bool encrypt, const uint8_t* source, int length, uint8_t* destination, int* capacity)
{
    if (source == nullptr || destination == nullptr || capacity == nullptr || length < 0) {
        return false;
    }
    if (encrypt && length < 16) {
        return false;
    }
    const int whole = length - length % 16;
    if (*capacity < whole || m_key == nullptr) {
        return false;
    }
    if (whole == 0) {
        *capacity = 0;
        return true;
    }
    EVP_CIPHER_CTX* ctx = encrypt ? m_key->encrypt : m_key->decrypt;
    int written = 0;
    if (EVP_CipherUpdate(ctx, destination, &written, source, whole) != 1 || written != whole) {
        return false;
    }
    *capacity = written;
    return true;
}

bool CSPAes::Encrypt(const uint8_t* source, int length, uint8_t* destination, int* capacity)
{
    return Process(true, source, length, destination, capacity);
}

bool CSPAes::Decrypt(const uint8_t* source, int length, uint8_t* destination, int* capacity)
{
    return Process(false, source, length, destination, capacity);
}

}  // namespace StreamParser
}  // namespace Korvex
