/*
 * Provides the process-wide memory source behind packets: the system allocator, user-supplied
 * functions or a buddy pool, chosen by policy. Settings collect in a pending record through
 * config, and creating the storage on first use copies them and ends configuration, so config has
 * to come first. allocate, free and copy then dispatch on the policy. Beside this, a thread can
 * keep a cache of freed blocks, opened by the first block it gives back and emptied when the
 * thread ends.
 */
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "infra/mutex.h"
#include "infra/print_log.h"
#include "packet_manager_internal.h"

namespace Korvex {
namespace Memory {

namespace {

void* systemMalloc(size_t n) { return ::malloc(n); }
void systemFree(void* p) { ::free(p); }
void* systemMemcpy(void* dst, const void* src, size_t len) { return ::memcpy(dst, src, len); }

// Settings taken by the storage when it is created; config() changes them
// before that, under the creation lock.
struct PendingConfig {
    int policy = CPacketManager::policySystem;
    // Set once the caller supplies its own functions; it turns the block cache off, because cached
    // blocks come from malloc directly and would bypass those functions.
    bool userOperator = false;
    CPacketManager::MemoryOperator memop;
    CPacketManager::PoolParameter param;
    PendingConfig()
    {
        memop.malloc = &systemMalloc;
        memop.free = &systemFree;
        memop.memcpy = &systemMemcpy;
    }
};

Ravud::CMutex& creationLock()
{
    // Built on first use, so it works during static initialisation of other files, and not
    // destroyed, so it still works while the process exits.
    static Ravud::CMutex* lock = new Ravud::CMutex;
    return *lock;
}

PendingConfig& pendingConfig()
{
    static PendingConfig* config = new PendingConfig;
    return *config;
}

size_t largestPowerOfTwoNotAbove(size_t n)
{
    size_t a = 1;
    // Comparing with n / 2 keeps the shift from overflowing. For 100 the loop stops at 64; for 0
    // it gives 1.
    while (a <= n / 2) {
        a <<= 1;
    }
    return a;
}

}  // namespace

std::atomic<PacketManagerInternal*> PacketManagerInternal::s_instance{nullptr};

// Null until the thread gives back its first block. The initial-exec model lets packet creation
// read it without a call into the TLS runtime.
thread_local BlockCache* t_blockCache __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// Set once the thread's reaper ran: blocks given back later go to the
// system at once.
thread_local bool t_blockCacheClosed = false;

// Frees the thread's cache and what it holds when the thread ends.
struct CacheReaper {
    ~CacheReaper()
    {
        BlockCache* tc = t_blockCache;
        // Both marks are set before anything is freed: a packet released by a later thread-local
        // destructor then finds no cache and does not open a new one that nobody would free.
        t_blockCache = nullptr;
        t_blockCacheClosed = true;
        if (tc == nullptr) {
            return;
        }
        for (int c = 0; c < kBlockClasses; ++c) {
            while (tc->head[c] != nullptr) {
                void* p = tc->head[c];
                // A cached block stores the link to the next one in its own first bytes, so the
                // link has to be read before the block is freed.
                tc->head[c] = *static_cast<void**>(p);
                ::free(p);
            }
        }
        ::free(tc);
    }
};
thread_local CacheReaper t_reaper;

}  // namespace

void PacketManagerInternal::giveBlockSlow(void* p, int c)
{
    // A block that arrives when the cache is already open, or closed for good, skips this branch
    // and goes to the system. If calloc fails the block is freed too, and the next one given back
    // tries again.
    if (t_blockCache == nullptr && !t_blockCacheClosed) {
        // The thread's first block back: its cache opens, and the reaper's
        // first use registers it for the thread's end.
        auto* tc = static_cast<BlockCache*>(::calloc(1, sizeof(BlockCache)));
        if (tc != nullptr) {
            (void)&t_reaper;
            for (int k = 0; k < kBlockClasses; ++k) {
                // room counts the blocks a class can still take in; packet creation raises it
                // again when it takes one out. The zeroed memory already means empty lists.
                tc->room[k] = kBlockCacheSlots;
            }
            t_blockCache = tc;
            giveBlock(p, c);
            return;
        }
    }
    ::free(p);
}

// The storage stays alive until the process ends: packets kept in objects
// destroyed at exit still return their blocks to it.
PacketManagerInternal* PacketManagerInternal::createInstance()
{
    PacketManagerInternal* internal;
    Ravud::CGuard guard(creationLock());
    // Looked up again under the lock, since another thread may have created the storage while this
    // one waited.
    internal = s_instance.load(std::memory_order_acquire);
    if (internal == nullptr) {
        internal = new PacketManagerInternal;
        // The release store pairs with the acquire load in created(), so a thread that sees the
        // pointer also sees the finished object.
        s_instance.store(internal, std::memory_order_release);
    }
    return internal;
}

bool PacketManagerInternal::created()
{
    return s_instance.load(std::memory_order_acquire) != nullptr;
}

void PacketManagerInternal::config(CPacketManager::Policy policy,
                                   CPacketManager::MemoryOperator* memop,
                                   CPacketManager::PoolParameter* param)
{
    // The same lock covers creation, so the settings cannot change while the constructor copies
    // them.
    Ravud::CGuard guard(creationLock());
    if (created()) {
        Ravud::logWarn("[%s:%d] tid:%d, PacketManagerInternal::config() failured: Packet Manager "
                       "has been configured!\n",
                       Ravud::sourceBaseName(__FILE__), __LINE__, Ravud::getCurrentThreadId());
        return;
    }
    PendingConfig& pending = pendingConfig();
    // policyKeep and null arguments leave the earlier settings in place, so several calls can each
    // set a part.
    if (policy != CPacketManager::policyKeep) {
        pending.policy = policy;
    }
    if (param != nullptr) {
        RAVUD_ASSERT(param->chunkSize >= 1024 && param->chunkSize > 0 &&
                     param->totalSize % param->chunkSize == 0);
        RAVUD_ASSERT(param->alignSize >= 4);
        pending.param = *param;
    }
    if (memop != nullptr) {
        RAVUD_ASSERT(!memop->malloc.empty() && !memop->free.empty() && !memop->memcpy.empty());
        pending.memop = *memop;
        pending.userOperator = true;
    }
}

PacketManagerInternal::PacketManagerInternal()
{
    // Read without locking here, because createInstance already holds the creation lock.
    const PendingConfig& pending = pendingConfig();
    m_policy = pending.policy;
    m_cacheBlocks = kCacheBlocksBuilt && m_policy == CPacketManager::policySystem && !pending.userOperator;
    m_memop = pending.memop;
    m_param = pending.param;
    // Body records hold pointers: never place them below their natural alignment.
    m_align = largestPowerOfTwoNotAbove(m_param.alignSize);
    if (m_align < alignof(void*)) {
        m_align = alignof(void*);
    }
    switch (m_policy) {
    // Policies without a pool return before any region is allocated.
    case CPacketManager::policySystem:
        Ravud::logInfo("CPacketManager: System Policy\n");
        return;
    case CPacketManager::policyNone:
        return;
    default:
        break;
    }
    const size_t pages = m_param.totalSize / m_param.chunkSize;
    // The spare chunk leaves room to round the start up to a chunk boundary. With chunks of 1024
    // and a raw address of 5000 the pool starts at 5120, 120 bytes in.
    m_origin = m_memop.malloc((pages + 1) * m_param.chunkSize);
    RAVUD_ASSERT(NULL != m_origin);
    const uintptr_t raw = reinterpret_cast<uintptr_t>(m_origin);
    const uintptr_t start = (raw + m_param.chunkSize - 1) / m_param.chunkSize * m_param.chunkSize;
    uint8_t* base = static_cast<uint8_t*>(m_origin) + (start - raw);
    m_pool.init(base, pages, m_param.chunkSize);
    Ravud::logInfo("CPacketManager: malloc total(%zu) pagesize(%zu)blockCount (%d) "
                   "ManagermentSize(%zu)\n",
                   m_param.totalSize, m_param.chunkSize, static_cast<int>(pages),
                   m_pool.managementSize());
    Ravud::logInfo("                AddrRange(%p-%p)\n", static_cast<void*>(base),
                   static_cast<void*>(base + m_param.totalSize));
}

void* PacketManagerInternal::allocate(size_t n, size_t& realSize)
{
    if (m_policy == CPacketManager::policySystem) {
        void* p = m_memop.malloc(n);
        // The system gives no larger real size, so the request itself is reported; a pool block
        // reports its whole rounded size.
        realSize = p != nullptr ? n : 0;
        return p;
    }
    if (m_policy == CPacketManager::policyPool || m_policy == CPacketManager::policyPoolData) {
        return m_pool.allocate(n, realSize);
    }
    realSize = 0;
    return nullptr;
}

void PacketManagerInternal::free(void* p)
{
    if (m_policy == CPacketManager::policySystem) {
        m_memop.free(p);
    } else if (m_policy == CPacketManager::policyPool ||
               m_policy == CPacketManager::policyPoolData) {
        m_pool.free(p);
    }
}

void PacketManagerInternal::copy(void* dst, const void* src, size_t len)
{
    // With a pool, the configured memcpy is used only if both ranges lie wholly inside it; data
    // from a caller's own memory takes the plain memcpy.
    if (m_policy == CPacketManager::policySystem ||
        (m_pool.contains(dst, len) && m_pool.contains(src, len))) {
        m_memop.memcpy(dst, src, len);
    } else {
        ::memcpy(dst, src, len);
    }
}

size_t PacketManagerInternal::poolSize() const
{
    const bool pool = m_policy == CPacketManager::policyPool ||
                      m_policy == CPacketManager::policyPoolData;
    return pool ? m_param.totalSize : 0;
}

size_t PacketManagerInternal::poolFreeSize() const
{
    const bool pool = m_policy == CPacketManager::policyPool ||
                      m_policy == CPacketManager::policyPoolData;
    // Without a pool both size queries report 0.
    return pool ? m_pool.freeSize() : 0;
}

CPacketManager* CPacketManager::instance()
{
    // The facade has no state: creating it means creating the storage.
    static CPacketManager facade;
    // From here on config is refused with a warning.
    PacketManagerInternal::instance();
    return &facade;
}

void CPacketManager::config(Policy policy, MemoryOperator* memop, PoolParameter* param)
{
    PacketManagerInternal::config(policy, memop, param);
}

size_t CPacketManager::getPoolSize()
{
    // Even this query creates the storage if there is none yet, which fixes the settings.
    return PacketManagerInternal::instance()->poolSize();
}

size_t CPacketManager::getPoolFreeSize()
{
    return PacketManagerInternal::instance()->poolFreeSize();
}

}  // namespace Memory
}  // namespace Korvex
