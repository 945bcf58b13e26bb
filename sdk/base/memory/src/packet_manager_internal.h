#ifndef MEMORY_PACKET_MANAGER_INTERNAL_H
#define MEMORY_PACKET_MANAGER_INTERNAL_H

#include <cstddef>

#include "buddy_pool.h"
#include "memory/packet_manager.h"

namespace Korvex {
namespace Memory {

// The process-wide packet storage behind CPacketManager. Its policy,
// memory operator and pool parameters are fixed when it is created and read
// without a lock afterwards; the pool guards its own free lists.
class PacketManagerInternal {
public:
    // Creates the storage on first call. Any thread.
    static PacketManagerInternal* instance();
    // true once the storage exists.
    static bool created();
    // Refused (logged) once the storage exists.
    static void config(CPacketManager::Policy policy, CPacketManager::MemoryOperator* memop,
                       CPacketManager::PoolParameter* param);

    int policy() const { return m_policy; }
    // Alignment of the parts of a block.
    size_t align() const { return m_align; }

    // Allocation for packet blocks: the memory operator under policy 1, the
    // pool under 2 and 3. realSize receives what was really given.
    void* allocate(size_t n, size_t& realSize);
    void free(void* p);
    // The system allocator of policy 3's extra-and-body block.
    void* systemAllocate(size_t n) { return m_memop.malloc(n); }
    void systemFree(void* p) { m_memop.free(p); }
    // Copies into packets; pool-to-pool copies go through the memory operator.
    void copy(void* dst, const void* src, size_t len);

    size_t poolSize() const;
    size_t poolFreeSize() const;

private:
    PacketManagerInternal();
    ~PacketManagerInternal() = default;

    int m_policy;
    CPacketManager::MemoryOperator m_memop;
    CPacketManager::PoolParameter m_param;
    size_t m_align;
    void* m_origin = nullptr;  // the pool region as allocated, before aligning
    CBuddyPool m_pool;
};

}  // namespace Memory
}  // namespace Korvex

#endif
