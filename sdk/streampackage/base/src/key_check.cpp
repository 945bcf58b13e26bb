/*
 * Computes a CRC-32 over the key's MD5 in hex, four fixed letters and the two extension bytes.
 */
#include "streampackage_base/key_check.h"

#include <cstring>

#include "infra/md5.h"
#include "streampackage_base/writer_helpers.h"

namespace Korvex {
namespace StreamPackage {

uint32_t keyCheckValue(const uint8_t* key, uint32_t keyLength, const uint8_t extension[2])
{
    // Room for 32 + 4 + 2 bytes; without a key only the last 6 are used.
    uint8_t text[38];
    uint32_t n = 0;
    if (key != nullptr && keyLength > 0) {
        Utils::CMd5 md5;
        md5.update(key, keyLength);
        char hex[32];
        md5.hex(hex);
        for (int i = 0; i < 32; ++i) {
            // Upper case is forced because the checksum depends on letter case.
            text[n++] = static_cast<uint8_t>(hex[i] >= 'a' && hex[i] <= 'f' ? hex[i] - 'a' + 'A' : hex[i]);
        }
    }
    std::memcpy(text + n, "KXAV", 4);
    n += 4;
    text[n++] = extension[0];
    text[n++] = extension[1];
    return crc32(text, n);
}

}  // namespace StreamPackage
}  // namespace Korvex
