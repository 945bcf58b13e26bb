#include "memory/packet.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "infra/print_log.h"
#include "packet_manager_internal.h"

namespace Korvex {
namespace Memory {

namespace {

// The one body: it lives at the end of its own block (policies 1 and 2) or
// at the end of the extra-area block (policy 3).
class OldPacketInternal final : public PacketInternal {
public:
    OldPacketInternal(uint8_t* data, size_t size, size_t capacity, uint8_t* extra, uint8_t extSize,
                      uint8_t blockClass, void* systemBlock)
        : m_data(data),
          m_size(size),
          m_capacity(capacity),
          m_extra(extra),
          m_extSize(extSize),
          m_blockClass(blockClass),
          m_systemBlock(systemBlock)
    {
    }

    void destroy() override
    {
        if (m_blockClass != kNoBlockClass) {
            // The data area starts the block.
            void* dataBlock = m_data;
            // The block holds the body; nothing else to return.
            const int blockClass = m_blockClass;
            this->~OldPacketInternal();
            PacketManagerInternal::giveBlock(dataBlock, blockClass);
            return;
        }
        destroyUncached();
    }
    void addRef() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    void release() override
    {
        // The only handle needs no atomic decrement: nobody else can take a
        // reference meanwhile.
        if (m_refCount.load(std::memory_order_acquire) == 1 ||
            m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            destroy();
        }
    }
    bool unique() override { return m_refCount.load(std::memory_order_acquire) == 1; }
    size_t putBuffer(const void* data, size_t len) override
    {
        const size_t room = m_capacity - m_size;
        const size_t n = len < room ? len : room;
        if (n != 0) {
            PacketManagerInternal::instance()->copy(m_data + m_size, data, n);
            m_size += n;
        }
        return n;
    }
    uint8_t* getBuffer() override { return m_data; }
    size_t size() override { return m_size; }
    bool resize(size_t n) override
    {
        if (n > m_capacity) {
            return false;
        }
        m_size = n;
        return true;
    }
    size_t capacity() override { return m_capacity; }
    uint8_t* getExtBuffer() override { return m_extSize > 0 ? m_extra : nullptr; }
    uint8_t getExtSize() override { return m_extSize; }

private:
    ~OldPacketInternal() override = default;

    // Out of line, so that the cached release needs no saved registers.
    __attribute__((noinline)) void destroyUncached()
    {
        PacketManagerInternal* manager = PacketManagerInternal::instance();
        void* dataBlock = m_data;
        void* systemBlock = m_systemBlock;
        this->~OldPacketInternal();
        manager->free(dataBlock);
        if (systemBlock != nullptr) {
            manager->systemFree(systemBlock);
        }
    }

    std::atomic<int32_t> m_refCount{1};
    uint8_t* m_data;
    size_t m_size;
    size_t m_capacity;
    uint8_t* m_extra;
    uint8_t m_extSize;
    uint8_t m_blockClass;  // the block cache's class, or kNoBlockClass
    void* m_systemBlock;   // policy 3: extra area and body, returned to the system
};

// a is a power of two (the manager makes it one).
size_t alignUp(size_t n, size_t a)
{
    return (n + a - 1) & ~(a - 1);
}


// Every creation but the per-thread cache's.
PacketInternal* createSlow(PacketManagerInternal* manager, size_t size, size_t extSize)
{
    const size_t a = manager->align();
    if (extSize > PacketInternal::kMaxExtSize) {
        Ravud::logError("PacketInternal::create(): ext size %zu above %d\n", extSize,
                        static_cast<int>(PacketInternal::kMaxExtSize));
        return nullptr;
    }
    const size_t tail = alignUp(extSize + sizeof(OldPacketInternal), a);
    switch (manager->policy()) {
    case CPacketManager::policySystem:
    case CPacketManager::policyPool: {
        size_t real = 0;
        void* block = nullptr;
        // A size this large cannot be had anyway; refuse before the sums wrap.
        if (size <= SIZE_MAX / 2) {
            block = manager->allocate(alignUp(size, a) + tail, real);
        }
        if (block == nullptr) {
            Ravud::logInfo("PacketInternal::create(): NO enough, need size(%zu) ext(%zu)\n", size,
                           extSize);
            return nullptr;
        }
        uint8_t* bytes = static_cast<uint8_t*>(block);
        void* body = bytes + real - sizeof(OldPacketInternal);
        return ::new (body) OldPacketInternal(bytes, size, real - tail, bytes + real - tail,
                                              static_cast<uint8_t>(extSize), kNoBlockClass, nullptr);
    }
    case CPacketManager::policyPoolData: {
        size_t real = 0;
        void* data = nullptr;
        if (size > 0) {
            data = manager->allocate(size, real);
            if (data == nullptr) {
                Ravud::logInfo("PacketInternal::create(): 2 NO enough, need size(%zu) ext(%zu)\n",
                               size, extSize);
                return nullptr;
            }
        }
        void* block = manager->systemAllocate(tail);
        if (block == nullptr) {
            manager->free(data);
            Ravud::logError("[%s:%d] tid:%d, PacketInternal::create(): malloc failured! size(%zu)\n",
                            Ravud::sourceBaseName(__FILE__), __LINE__,
                            Ravud::getCurrentThreadId(), tail);
            return nullptr;
        }
        uint8_t* bytes = static_cast<uint8_t*>(block);
        void* body = bytes + tail - sizeof(OldPacketInternal);
        return ::new (body) OldPacketInternal(static_cast<uint8_t*>(data), size, real, bytes,
                                              static_cast<uint8_t>(extSize), kNoBlockClass, block);
    }
    default:
        Ravud::logDebug("tracepoint: %s, %d.\n", Ravud::sourceBaseName(__FILE__), __LINE__);
        return nullptr;
    }
}

// The creations besides a block from the thread's cache store their body
// themselves, so that they are tail calls of the constructor.
__attribute__((noinline)) void createSlowInto(PacketInternal** out, size_t size, size_t extSize)
{
    *out = createSlow(PacketManagerInternal::instance(), size, extSize);
}

// A cached-class block the thread's cache did not have: from malloc, at
// the class's size so that it can go back to the cache.
__attribute__((noinline)) void createUncachedInto(PacketInternal** out, size_t size, size_t extSize,
                                                  size_t asked, size_t tail, int c)
{
    void* block = ::malloc(blockClassSize(c));
    if (block == nullptr) {
        *out = createSlow(PacketManagerInternal::instance(), size, extSize);
        return;
    }
    uint8_t* bytes = static_cast<uint8_t*>(block);
    void* body = bytes + asked - sizeof(OldPacketInternal);
    *out = ::new (body) OldPacketInternal(bytes, size, asked - tail, bytes + asked - tail,
                                          static_cast<uint8_t>(extSize), static_cast<uint8_t>(c),
                                          nullptr);
}

// Packets are made per network packet: the common case, a block from the
// thread's cache, is kept to a few instructions without a call (and
// without saved registers), and inlined into the constructor.
__attribute__((always_inline)) inline void createBody(PacketInternal** out, size_t size, size_t extSize)
{
    PacketManagerInternal* manager = PacketManagerInternal::createdInstance();
    if (manager == nullptr || !manager->cacheBlocks() || extSize > PacketInternal::kMaxExtSize ||
        size > kMaxCachedBlock) {
        createSlowInto(out, size, extSize);
        return;
    }
    const size_t a = manager->align();
    const size_t tail = alignUp(extSize + sizeof(OldPacketInternal), a);
    const size_t asked = alignUp(size, a) + tail;
    if (asked > kMaxCachedBlock) {
        createSlowInto(out, size, extSize);
        return;
    }
    size_t classSize = 0;
    int c;
    if (asked <= kSmallBlock && asked % 8 == 0) {
        c = kSmallBlockClasses.of[asked / 8];
        classSize = blockClassSize(c);
    } else {
        c = blockClassOf(asked, &classSize);
    }
    BlockCache* tc = t_blockCache;
    void* block = tc != nullptr ? tc->head[c] : nullptr;
    if (block == nullptr) {
        createUncachedInto(out, size, extSize, asked, tail, c);
        return;
    }
    tc->head[c] = *static_cast<void**>(block);
    ++tc->room[c];
    if (c > kLastSmallClass) {
        tc->bytes -= classSize;
    }
    // The capacity is what was asked, whatever the class gave.
    uint8_t* bytes = static_cast<uint8_t*>(block);
    void* body = bytes + asked - sizeof(OldPacketInternal);
    *out = ::new (body) OldPacketInternal(bytes, size, asked - tail, bytes + asked - tail,
                                          static_cast<uint8_t>(extSize), static_cast<uint8_t>(c), nullptr);
}

}  // namespace

PacketInternal* PacketInternal::create(size_t size, size_t extSize)
{
    PacketInternal* body = nullptr;
    createBody(&body, size, extSize);
    return body;
}

CPacket::CPacket(size_t size, size_t extSize)
{
    createBody(&m_internal, size, extSize);
}

bool CPacket::makeWritable()
{
    if (m_internal == nullptr) {
        return false;
    }
    if (m_internal->unique()) {
        return true;
    }
    const size_t size = m_internal->size();
    const uint8_t extSize = m_internal->getExtSize();
    PacketInternal* copy = PacketInternal::create(m_internal->capacity(), extSize);
    if (copy == nullptr) {
        return false;
    }
    copy->resize(size);
    if (size != 0) {
        PacketManagerInternal::instance()->copy(copy->getBuffer(), m_internal->getBuffer(), size);
    }
    if (extSize != 0) {
        std::memcpy(copy->getExtBuffer(), m_internal->getExtBuffer(), extSize);
    }
    m_internal->release();
    m_internal = copy;
    return true;
}

}  // namespace Memory
}  // namespace Korvex
