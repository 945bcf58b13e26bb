/*
 * Encrypts and decrypts with AES in counter mode. process takes as many key stream bytes from
 * keystream as the data has and XORs them in, so one call serves both directions, given the same
 * key and IV. The block counter restarts at zero on each call.
 */
#include "streamsvr_mikey/aescm.h"

#include <openssl/crypto.h>
#include <string.h>

namespace Korvex {
namespace StreamSvr {

CAesCm::CAesCm(const uint8_t* key, int keyLength)
{
    // One block at a time, so ECB on the counter blocks is the AES block
    // function.
    if (keyLength > 0) {
        m_cipher.setKey(key, static_cast<size_t>(keyLength), true);
    }
}

CAesCm::~CAesCm() = default;

int CAesCm::keystream(uint8_t* out, int length, const uint8_t* iv)
{
    if (!m_cipher.hasKey() || length < 0) {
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
    // Only 14 IV bytes are used; the last two hold the big-endian block number. For 20 bytes, two
    // blocks run and the second gives its first 4 bytes.
    memcpy(counter, iv, 14);
    const int blocks = (length + 15) / 16;
    for (int i = 0; i < blocks; ++i) {
        counter[14] = static_cast<uint8_t>(i >> 8);
        counter[15] = static_cast<uint8_t>(i);
        if (!m_cipher.run(counter, sizeof(counter), block)) {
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
    // A separate buffer lets out be the same memory as in.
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
