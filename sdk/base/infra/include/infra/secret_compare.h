#ifndef INFRA_SECRET_COMPARE_H
#define INFRA_SECRET_COMPARE_H

#include <cstddef>
#include <string>

namespace Korvex {
namespace Utils {

// Compares secrets (passwords, digests, nonces) in time that depends only on
// their lengths, never on where they first differ. Any thread.
bool secretsEqual(const void* a, size_t aLength, const void* b, size_t bLength);
inline bool secretsEqual(const std::string& a, const std::string& b)
{
    return secretsEqual(a.data(), a.size(), b.data(), b.size());
}

}  // namespace Utils
}  // namespace Korvex

#endif
