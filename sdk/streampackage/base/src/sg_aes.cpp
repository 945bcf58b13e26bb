#include "streampackage_base/sg_aes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace Korvex {
namespace StreamPackage {

CAes::~CAes()
{
    forgetKey();
}

void CAes::forgetKey()
{
    OPENSSL_cleanse(m_key, sizeof(m_key));
    m_keyLength = 0;
}

bool CAes::hasKey()
{
    return m_cipher.HasKey();
}

bool CAes::setKey(const uint8_t* key, int length)
{
    if (key == nullptr || length <= 0 || length > 63 || (length >= 3 && length % 2 == 1)) {
        return false;
    }
    if (m_keyLength == length && m_cipher.HasKey() && std::memcmp(m_key, key, static_cast<size_t>(length)) == 0) {
        return true;
    }
    forgetKey();
    // The shared cipher drops its key for a length it cannot use.
    if (!m_cipher.SetKey(key, length)) {
        if (m_cipher.HasKey()) {
            // Out of memory while making the new schedule: no stale key may
            // stay in use.
            uint8_t none = 0;
            m_cipher.SetKey(&none, 1);
        }
        return false;
    }
    std::memcpy(m_key, key, static_cast<size_t>(length));
    m_keyLength = length;
    return true;
}

bool CAes::encrypt(const uint8_t* input, int length, uint8_t* output, int* outputLength)
{
    return m_cipher.Encrypt(input, length, output, outputLength);
}

bool CAes::decrypt(const uint8_t* input, int length, uint8_t* output, int* outputLength)
{
    return m_cipher.Decrypt(input, length, output, outputLength);
}

}  // namespace StreamPackage
}  // namespace Korvex
