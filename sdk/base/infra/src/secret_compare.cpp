/*
 * Compares two byte strings for equality in time that depends on their length, not on where they
 * differ.
 */
#include "infra/secret_compare.h"

#include <openssl/crypto.h>

namespace Korvex {
namespace Utils {

bool secretsEqual(const void* a, size_t aLength, const void* b, size_t bLength)
{
    if (aLength != bLength) {
        return false;
    }
    if (aLength == 0) {
        return true;
    }
    return CRYPTO_memcmp(a, b, aLength) == 0;
}

}  // namespace Utils
}  // namespace Korvex
