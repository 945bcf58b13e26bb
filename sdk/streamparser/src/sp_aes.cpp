/*
 * Runs AES-ECB over whole 16-byte blocks with one key, held as a pair of ciphers, one per
 * direction. SetKey must succeed before Encrypt or Decrypt, which both go through Process and fail
 * without a key. The key context is owned here and freed on replacement or destruction.
 */
#include "streamparser/sp_aes.h"

#include <new>

#include "infra/aes_ecb.h"

namespace Korvex {
namespace StreamParser {

struct CSPAes::KeyContext {
    Ravud::CAesEcb encrypt;
    Ravud::CAesEcb decrypt;
};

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
    // An even length up to 62, or 1, that is no AES key size drops the current key: 20 clears it,
    // while 17 or 64 is refused above and leaves it in place.
    if (length != 16 && length != 24 && length != 32) {
        ReleaseKey();
        return false;
    }
    KeyContext* context = new (std::nothrow) KeyContext;
    if (context == nullptr) {
        return false;
    }
    const size_t size = static_cast<size_t>(length);
    // Both directions are set up before the old key goes, so a failure here keeps it usable.
    if (!context->encrypt.setKey(key, size, true) || !context->decrypt.setKey(key, size, false)) {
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
    // Trailing bytes are ignored: 35 gives 32, and *capacity, the room on entry, becomes 32 on
    // success.
    const int whole = length - length % 16;
    if (*capacity < whole || m_key == nullptr) {
        return false;
    }
    if (whole == 0) {
        *capacity = 0;
        return true;
    }
    Ravud::CAesEcb& cipher = encrypt ? m_key->encrypt : m_key->decrypt;
    if (!cipher.run(source, static_cast<size_t>(whole), destination)) {
        return false;
    }
    *capacity = whole;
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
