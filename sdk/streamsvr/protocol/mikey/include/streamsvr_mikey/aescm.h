#ifndef STREAMSVR_MIKEY_AESCM_H
#define STREAMSVR_MIKEY_AESCM_H

#include <stdint.h>

#include "infra/aes_ecb.h"

namespace Korvex {
namespace StreamSvr {

// AES in counter mode as MIKEY uses it for the KEMAC: the counter block is IV
// bytes 0-13 followed by a 16-bit big-endian block counter. Encryption and
// decryption are the same operation. One thread at a time.
class CAesCm {
public:
    // Key of 16, 24 or 32 bytes; any other length leaves the object unusable.
    CAesCm(const uint8_t* key, int keyLength);
    ~CAesCm();
    CAesCm(const CAesCm&) = delete;
    CAesCm& operator=(const CAesCm&) = delete;

    bool valid() const { return m_cipher.hasKey(); }
    // length bytes of key stream for the 16-byte IV; 0, or -1 on failure.
    int keystream(uint8_t* out, int length, const uint8_t* iv);
    // out = in XOR key stream; in and out may be the same buffer. 0 or -1.
    int process(const uint8_t* in, int length, uint8_t* out, const uint8_t* iv);

private:
    Korvex::Ravud::CAesEcb m_cipher;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
