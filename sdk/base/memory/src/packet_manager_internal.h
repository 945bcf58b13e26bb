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

// The size of class c, as blockClassOf gives it.
constexpr size_t blockClassSize(int c)
{
    return c == 0 ? kMinBlockClass : static_cast<size_t>(9 + (c - 1) % 8) << (6 + (c - 1) / 8 - 3);
}

// blockClassOf for blocks of up to kSmallBlock bytes that are multiples of
// 8 (as packet blocks are), by table: packets are mostly this small.
const size_t kSmallBlock = 4096;
struct SmallBlockClasses {
    uint8_t of[kSmallBlock / 8 + 1];
    constexpr SmallBlockClasses() : of()
    {
        int c = 0;
        for (size_t k = 0; k <= kSmallBlock / 8; ++k) {
            while (blockClassSize(c) < k * 8) {
                ++c;
            }
            of[k] = static_cast<uint8_t>(c);
        }
    }
};
constexpr SmallBlockClasses kSmallBlockClasses;
// Classes up to kSmallBlock: kBlockCacheSlots blocks of each come to about
// 200 KiB, so only the larger ones count against kBlockCacheBytes.
const int kLastSmallClass = kSmallBlockClasses.of[kSmallBlock / 8];

// A block that did not come from the cache.
const uint8_t kNoBlockClass = 0xff;

// One thread's cache, made when the thread first gives a block back.
struct BlockCache {
    void* head[kBlockClasses];    // freed blocks of a class, linked through their first word
    uint8_t room[kBlockClasses];  // blocks the class may still take
    size_t bytes;  // held in classes above kLastSmallClass
};
// The initial-exec model keeps the access to one instruction without a
// call, also in the shared library; the variable is a pointer so that the
// static space it takes from a process that loads the library late stays
// small. Null before the thread's first block back and after its end.
extern thread_local BlockCache* t_blockCache __attribute__((tls_model("initial-exec")));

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
    // The storage, or null before its creation.
    static PacketManagerInternal* createdInstance() { return s_instance.load(std::memory_order_acquire); }
    // Refused (logged) once the storage exists.
    static void config(CPacketManager::Policy policy, CPacketManager::MemoryOperator* memop,
                       CPacketManager::PoolParameter* param);

    int policy() const { return m_policy; }
    // Alignment of the parts of a block.
    size_t align() const { return m_align; }

    // Whether packet blocks of up to kMaxCachedBlock bytes come from the
    // per-thread cache (blocks of blockClassSize, the first word links the
    // free ones) and go back through giveBlock, rather than allocate and free.
    bool cacheBlocks() const { return m_cacheBlocks; }
    // Returns a cache class's block to the calling thread's cache, or to
    // the system when the cache is full.
    static void giveBlock(void* p, int c)
    {
        BlockCache* tc = t_blockCache;
        const size_t classSize = blockClassSize(c);
        if (tc != nullptr && tc->room[c] != 0 &&
            (c <= kLastSmallClass || tc->bytes + classSize <= kBlockCacheBytes)) {
            *static_cast<void**>(p) = tc->head[c];
            tc->head[c] = p;
            --tc->room[c];
            if (c > kLastSmallClass) {
                tc->bytes += classSize;
            }
            return;
        }
        giveBlockSlow(p, c);
    }

    // Allocation for packet blocks outside the cache: the memory operator
    // under policy 1, the pool under 2 and 3. realSize receives what was
    // really given.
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
    static PacketManagerInternal* createInstance();
    static void giveBlockSlow(void* p, int c);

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
