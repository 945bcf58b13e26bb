#ifndef INFRA_AES_ECB_H
#define INFRA_AES_ECB_H

#include <cstddef>
#include <cstdint>

namespace Korvex {
namespace Ravud {

// AES over whole 16-byte blocks, each block on its own (ECB) and without
// padding: the frame cipher of the private stream formats and the block
// function under counter mode. The key schedule lives in OpenSSL's context,
// which wipes it when freed. One thread at a time; not copyable.
class CAesEcb {
public:
    enum { kBlock = 16 };

    CAesEcb() = default;
    ~CAesEcb();
    CAesEcb(const CAesEcb&) = delete;
    CAesEcb& operator=(const CAesEcb&) = delete;

    // A key of 16, 24 or 32 bytes for one direction. False for a null key,
    // another length or a failing library; the object then has no key.
    bool setKey(const uint8_t* key, size_t length, bool encrypt);
    bool hasKey() const { return m_ctx != nullptr; }
    void clearKey();

    // length bytes (a multiple of kBlock; 0 does nothing) from in to out,
    // which may be the same buffer. False without a key or for a length
    // that is not whole blocks.
    bool run(const uint8_t* in, size_t length, uint8_t* out);

private:
    void* m_ctx = nullptr;  // EVP_CIPHER_CTX
};

}  // namespace Ravud
}  // namespace Korvex

#endif
