#ifndef MEMORY_PACKET_MANAGER_INTERNAL_H
#define MEMORY_PACKET_MANAGER_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "buddy_pool.h"
#include "memory/packet_manager.h"

#if defined(__SANITIZE_ADDRESS__)
#define MEMORY_CACHE_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMORY_CACHE_BLOCKS 0
#endif
#endif
#ifndef MEMORY_CACHE_BLOCKS
// AddressSanitizer builds free every block at once, so a use after the
// last release is still caught.
#define MEMORY_CACHE_BLOCKS 1
#endif

namespace Korvex {
namespace Memory {

const bool kCacheBlocksBuilt = MEMORY_CACHE_BLOCKS != 0;

// The per-thread block cache of the system policy. Packets are made and
// dropped per network packet, mostly on the thread that made them; a block
// costs a pointer swap instead of a malloc and a free. Sizes are rounded up
// to one of eight classes per doubling (at most an eighth wasted); a thread
// keeps at most kBlockCacheSlots blocks a class and kBlockCacheBytes in all.
const size_t kMinBlockClass = 64;                      // 2^6
const size_t kMaxCachedBlock = size_t(2) << 20;         // 2^21
const int kBlockClasses = 1 + (21 - 6) * 8;
const int kBlockCacheSlots = 4;
const size_t kBlockCacheBytes = size_t(2) << 20;

// The class of a block of n bytes (n <= kMaxCachedBlock) and its size: n in
// (2^p, 2^(p+1)] rounds up to a multiple of 2^(p-3), 9..16 of them.
inline int blockClassOf(size_t n, size_t* classSize)
{
    if (n <= kMinBlockClass) {
        *classSize = kMinBlockClass;
        return 0;
    }
    const int p = 63 - __builtin_clzll(static_cast<unsigned long long>(n - 1));
    const int shift = p - 3;
    const size_t steps = (n + (size_t(1) << shift) - 1) >> shift;
    *classSize = steps << shift;
    return 1 + (p - 6) * 8 + static_cast<int>(steps - 9);
}

// Trivially destructible, so a packet released late in a thread's end (by
// another thread-local's destructor) still finds it.
struct BlockCache {
    void* slots[kBlockClasses][kBlockCacheSlots];
    uint8_t count[kBlockClasses];
    size_t bytes;
    bool reaperArmed;
    bool closed;  // the thread is ending: blocks go back at once
};
extern thread_local BlockCache t_blockCache;

// The process-wide packet storage behind CPacketManager. Its policy,
// memory operator and pool parameters are fixed when it is created and read
// without a lock afterwards; the pool guards its own free lists.
class PacketManagerInternal {
public:
    // Creates the storage on first call. Any thread.
    static PacketManagerInternal* instance()
    {
        PacketManagerInternal* internal = s_instance.load(std::memory_order_acquire);
        return internal != nullptr ? internal : createInstance();
    }
    // true once the storage exists.
    static bool created();
    // Refused (logged) once the storage exists.
    static void config(CPacketManager::Policy policy, CPacketManager::MemoryOperator* memop,
                       CPacketManager::PoolParameter* param);

    int policy() const { return m_policy; }
    // Alignment of the parts of a block.
    size_t align() const { return m_align; }

    // Allocation for packet blocks: the memory operator under policy 1, the
    // pool under 2 and 3. realSize receives what was really given. free
    // takes the n the block was asked with.
    void* allocate(size_t n, size_t& realSize)
    {
        if (m_cacheBlocks && n <= kMaxCachedBlock) {
            size_t classSize = 0;
            const int c = blockClassOf(n, &classSize);
            BlockCache& tc = t_blockCache;
            void* p;
            if (tc.count[c] > 0) {
                p = tc.slots[c][--tc.count[c]];
                tc.bytes -= classSize;
            } else {
                p = ::malloc(classSize);
            }
            realSize = p != nullptr ? n : 0;
            return p;
        }
        return allocateSlow(n, realSize);
    }
    void free(void* p, size_t n)
    {
        if (m_cacheBlocks && n <= kMaxCachedBlock && p != nullptr) {
            size_t classSize = 0;
            const int c = blockClassOf(n, &classSize);
            BlockCache& tc = t_blockCache;
            if (!tc.closed && tc.count[c] < kBlockCacheSlots && tc.bytes + classSize <= kBlockCacheBytes) {
                if (!tc.reaperArmed) {
                    armCacheReaper();
                }
                tc.slots[c][tc.count[c]++] = p;
                tc.bytes += classSize;
                return;
            }
        }
        freeSlow(p, n);
    }
    // The system allocator of policy 3's extra-and-body block.
    void* systemAllocate(size_t n) { return m_memop.malloc(n); }
    void systemFree(void* p) { m_memop.free(p); }
    // Copies into packets; pool-to-pool copies go through the memory operator.
    void copy(void* dst, const void* src, size_t len);

    size_t poolSize() const;
    size_t poolFreeSize() const;

private:
    static PacketManagerInternal* createInstance();
    static void armCacheReaper();
    void* allocateSlow(size_t n, size_t& realSize);
    void freeSlow(void* p, size_t n);

    static std::atomic<PacketManagerInternal*> s_instance;

    PacketManagerInternal();
    ~PacketManagerInternal() = default;

    int m_policy;
    // Policy 1 with the system's allocator: freed blocks wait in a small
    // per-thread cache for the next packet of their size class. A memory
    // operator of the user's sees every call instead.
    bool m_cacheBlocks = false;
    CPacketManager::MemoryOperator m_memop;
    CPacketManager::PoolParameter m_param;
    size_t m_align;
    void* m_origin = nullptr;  // the pool region as allocated, before aligning
    CBuddyPool m_pool;
};

}  // namespace Memory
}  // namespace Korvex

#endif
