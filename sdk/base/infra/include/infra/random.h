#ifndef INFRA_RANDOM_H
#define INFRA_RANDOM_H

#include <cstddef>
#include <cstdint>

namespace Korvex {
namespace Ravud {

// The kit's random sources.
namespace Random {

// A value in [0, 0x7fff], like rand(), from one process-wide generator that
// is seeded once from the system and guarded by a lock. Not for secrets.
int rand15();
// A value in [low, high] (both included; high below low gives low), from the
// same generator. Not for secrets.
uint32_t uniform(uint32_t low, uint32_t high);

// Fills out with bytes from the system's cryptographic generator (OpenSSL
// RAND_bytes): keys, nonces and ids that must not be guessed. false when the
// generator failed; out is then zeroed and the caller must fail as well,
// never go on with a predictable value.
[[nodiscard]] bool bytes(void* out, size_t length);

}  // namespace Random

// While an instance lives, Random::bytes fails, as it does when the system
// cannot seed its generator. For tests of the callers' failure paths.
class CRandomBytesFailure {
public:
    CRandomBytesFailure();
    ~CRandomBytesFailure();
    CRandomBytesFailure(const CRandomBytesFailure&) = delete;
    CRandomBytesFailure& operator=(const CRandomBytesFailure&) = delete;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
