#ifndef MEMORY_PACKET_MANAGER_H
#define MEMORY_PACKET_MANAGER_H

#include <cstddef>

#include "infra/function.h"

namespace Korvex {
namespace Memory {

// Facade of the process-wide packet storage. The storage is fixed when it is
// first used (first packet or first instance()); config() only works before.
class CPacketManager {
public:
    enum Policy {
        policyKeep = 0,    // config(): keep the current policy
        policySystem = 1,  // the memory operator's malloc/free (default)
        policyPool = 2,    // one buddy pool for whole packets
        policyPoolData = 3,  // pool for data areas; extra area and body from the system
        policyNone = 4,    // every creation fails
    };

    struct MemoryOperator {
        Ravud::TFunction1<void*, size_t> malloc;
        Ravud::TFunction1<void, void*> free;
        Ravud::TFunction3<void*, void*, const void*, size_t> memcpy;
    };

    struct PoolParameter {
        size_t totalSize = 2 * 1024 * 1024;  // bytes of the pool, a multiple of chunkSize
        size_t chunkSize = 1024;             // bytes of one page, at least 1024
        size_t alignSize = 4;                // alignment of the parts of a block, at least 4
    };

    // Creates the storage on first call, which fixes its configuration. Any thread.
    static CPacketManager* instance();

    // Before first use only: a policy other than 0 replaces the current one,
    // a given memop or param replaces the current one (broken parameters end
    // the process). Afterwards it logs a warning and changes nothing.
    static void config(Policy policy, MemoryOperator* memop, PoolParameter* param);

    // Pool bytes under the pool policies, else 0. Create the storage first.
    size_t getPoolSize();
    // Free pool bytes under the pool policies, else 0.
    size_t getPoolFreeSize();

private:
    CPacketManager() = default;
    ~CPacketManager() = default;
    CPacketManager(const CPacketManager&) = delete;
    CPacketManager& operator=(const CPacketManager&) = delete;
};

}  // namespace Memory
}  // namespace Korvex

#endif
