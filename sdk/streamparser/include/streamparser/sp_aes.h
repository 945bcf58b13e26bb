// AES (FIPS-197) in ECB mode, every 16-byte block on its own, as the maker's
// formats encrypt protected frame bodies: equal blocks give equal
// ciphertext and nothing authenticates a frame. One thread at a time per
// object.
#ifndef STREAMPARSER_SP_AES_H
#define STREAMPARSER_SP_AES_H

#include <cstdint>

namespace Korvex {
namespace StreamParser {

class IEncrypt {
public:
    virtual ~IEncrypt() = default;
    virtual bool HasKey() = 0;
    virtual bool SetKey(const uint8_t* key, int length) = 0;
    virtual bool Encrypt(const uint8_t* source, int length, uint8_t* destination, int* capacity) = 0;
    virtual bool Decrypt(const uint8_t* source, int length, uint8_t* destination, int* capacity) = 0;
};

class CSPAes : public IEncrypt {
public:
    CSPAes();
    ~CSPAes() override;
    CSPAes(const CSPAes&) = delete;
    CSPAes& operator=(const CSPAes&) = delete;

    bool HasKey() override;
    // A key of 16, 24 or 32 bytes replaces the current one: true. A null
    // key, length 0, an odd length other than 1, or a length above 63:
    // false, the current key stays. Any other length: false and the current
    // key is dropped.
    bool SetKey(const uint8_t* key, int length) override;
    // Encrypts every whole 16-byte block of source into the same place of
    // destination; the last length % 16 bytes are not written. *capacity
    // becomes the bytes written. False for a null pointer, a source shorter
    // than 16 bytes, a capacity below the whole blocks, or no key. Source
    // and destination may be the same buffer, but must not otherwise
    // overlap.
    bool Encrypt(const uint8_t* source, int length, uint8_t* destination, int* capacity) override;
    // The inverse; a source shorter than 16 bytes gives 0 bytes and true.
    bool Decrypt(const uint8_t* source, int length, uint8_t* destination, int* capacity) override;

private:
    struct KeyContext;
    bool Process(bool encrypt, const uint8_t* source, int length, uint8_t* destination, int* capacity);
    void ReleaseKey();

    KeyContext* m_key = nullptr;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
