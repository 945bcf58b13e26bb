// The identity of one adaptively sent stream and the optional algorithms
// switched on for it, with their parameters. One per policy; its queue,
// encoder adjuster and adjustment algorithms read it whenever they decide.
#ifndef NETAUTOADAPTOR_SHARED_OPTIONS_H
#define NETAUTOADAPTOR_SHARED_OPTIONS_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "netautoadaptor/naa_types.h"

namespace Korvex {
namespace NetAutoAdaptor {

// Algorithm numbers with a name.
enum {
    ALG_ESTBW_TCP = 3,
    ALG_PATH_MEMORY = 5,
    ALG_MIN_BITRATE_RATIO = 7,
    ALG_FINE_DROP = 8,
    ALG_LINEADJUST = 16,
    ALG_LGOP_REFI = 32,
};

// Changed only by setAlgorithm, under the owning policy's lock; the readers
// take single words without that lock (each word is atomic), so they may see
// a change just before or after it happens.
class CSharedOptions {
public:
    explicit CSharedOptions(const UserInfo& identity);
    CSharedOptions(const CSharedOptions&) = delete;
    CSharedOptions& operator=(const CSharedOptions&) = delete;

    // Switches algorithm alg on (state > 0) or off; state 1 also takes the
    // parameter (4 bytes at param) for the numbers that have one. false with
    // a warning line, nothing changed, for an unknown number or a bad
    // parameter.
    bool setAlgorithm(int alg, int state, const unsigned* param, int paramSize);
    // One information line with the set and the parameters, whatever the mask.
    void dump() const;

    const UserInfo& userInfo() const { return m_identity; }
    bool enabled(int alg) const;
    uint64_t algorithms() const { return m_algorithms.load(std::memory_order_relaxed); }
    // 64 characters, '1' where the bit of that number is set.
    std::string algorithmText() const;

    uint32_t estimatorId() const { return m_estimatorId.load(std::memory_order_relaxed); }
    uint32_t lineAdjustDivisor() const { return m_lineAdjust.load(std::memory_order_relaxed); }
    uint32_t pathMemoryDepth() const { return m_pathMemory.load(std::memory_order_relaxed); }
    uint32_t lgopRefLevel() const { return m_lgopRef.load(std::memory_order_relaxed); }
    uint32_t alg8Level() const { return m_alg8Level.load(std::memory_order_relaxed); }
    uint32_t minBitrateRatio() const { return m_minRatio.load(std::memory_order_relaxed); }

    // Level 1, or the long-GOP reference level while ALG_LGOP_REFI is on.
    bool isKeyLevel(int level) const;

private:
    const UserInfo m_identity;
    std::atomic<uint64_t> m_algorithms{0};
    std::atomic<uint32_t> m_estimatorId{0};
    std::atomic<uint32_t> m_lineAdjust{2};
    std::atomic<uint32_t> m_pathMemory{10};
    std::atomic<uint32_t> m_lgopRef{2};
    std::atomic<uint32_t> m_alg8Level{3};
    std::atomic<uint32_t> m_minRatio{50};
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
