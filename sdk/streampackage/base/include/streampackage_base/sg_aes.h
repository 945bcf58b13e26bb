// AES (FIPS-197) in ECB mode for the KAV writer: every whole 16-byte block
// is encrypted on its own, as the maker's frame format requires; equal
// blocks give equal ciphertext and nothing authenticates a frame. One thread
// at a time per object.
#ifndef STREAMPACKAGE_BASE_SG_AES_H
#define STREAMPACKAGE_BASE_SG_AES_H

#include <cstdint>

#include "streamparser/sp_aes.h"

namespace Korvex {
namespace StreamPackage {

class IEncrypt {
public:
    virtual ~IEncrypt() = default;
    virtual bool hasKey() = 0;
    virtual bool setKey(const uint8_t* key, int length) = 0;
    virtual bool encrypt(const uint8_t* input, int length, uint8_t* output, int* outputLength) = 0;
    virtual bool decrypt(const uint8_t* input, int length, uint8_t* output, int* outputLength) = 0;
};

class CAes : public IEncrypt {
public:
    CAes() = default;
    ~CAes() override;

    bool hasKey() override;
    // False, the current key kept: a null key, length 0 or above 63, or an
    // odd length of 3 or more. True, nothing changed: the key equals the
    // current one. Otherwise the current key is dropped and a key of 16, 24
    // or 32 bytes becomes the new one (true); any other length leaves no key
    // (false).
    bool setKey(const uint8_t* key, int length) override;
    // Every whole 16-byte block of input into the same place of output;
    // *outputLength (the capacity on entry) becomes the bytes written. False
    // for a null pointer, an input shorter than 16 bytes, a capacity below
    // the whole blocks, or no key.
    bool encrypt(const uint8_t* input, int length, uint8_t* output, int* outputLength) override;
    // The inverse; an input shorter than 16 bytes gives 0 bytes and true.
    bool decrypt(const uint8_t* input, int length, uint8_t* output, int* outputLength) override;

private:
    void forgetKey();

    StreamParser::CSPAes m_cipher;
    uint8_t m_key[64] = {};
    int m_keyLength = 0;  // 0 while there is no key
};

}  // namespace StreamPackage
}  // namespace Korvex

#endif
