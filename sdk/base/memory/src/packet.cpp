#include "memory/packet.h"

#include <atomic>
#include <cstdint>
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
                      void* dataBlock, size_t dataBlockSize, void* systemBlock)
        : m_data(data),
          m_size(size),
          m_capacity(capacity),
          m_extra(extra),
          m_extSize(extSize),
          m_dataBlock(dataBlock),
          m_dataBlockSize(dataBlockSize),
          m_systemBlock(systemBlock)
    {
    }

    void destroy() override
    {
        PacketManagerInternal* manager = PacketManagerInternal::instance();
        void* dataBlock = m_dataBlock;
        const size_t dataBlockSize = m_dataBlockSize;
        void* systemBlock = m_systemBlock;
        this->~OldPacketInternal();
        manager->free(dataBlock, dataBlockSize);
        if (systemBlock != nullptr) {
            manager->systemFree(systemBlock);
        }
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

    std::atomic<int32_t> m_refCount{1};
    uint8_t* m_data;
    size_t m_size;
    size_t m_capacity;
    uint8_t* m_extra;
    uint8_t m_extSize;
    void* m_dataBlock;    // returned through the manager
    size_t m_dataBlockSize;  // what it was asked with
    void* m_systemBlock;  // policy 3: extra area and body, returned to the system
};

// a is a power of two (the manager makes it one).
size_t alignUp(size_t n, size_t a)
{
    return (n + a - 1) & ~(a - 1);
}

}  // namespace

PacketInternal* PacketInternal::create(size_t size, size_t extSize)
{
    PacketManagerInternal* manager = PacketManagerInternal::instance();
    const size_t a = manager->align();
    if (extSize > kMaxExtSize) {
        Ravud::logError("PacketInternal::create(): ext size %zu above %d\n", extSize,
                        static_cast<int>(kMaxExtSize));
        return nullptr;
    }
    const size_t tail = alignUp(extSize + sizeof(OldPacketInternal), a);
    switch (manager->policy()) {
    case CPacketManager::policySystem:
    case CPacketManager::policyPool: {
        size_t real = 0;
        void* block = nullptr;
        size_t asked = 0;
        // A size this large cannot be had anyway; refuse before the sums wrap.
        if (size <= SIZE_MAX / 2) {
            asked = alignUp(size, a) + tail;
            block = manager->allocate(asked, real);
        }
        if (block == nullptr) {
            Ravud::logInfo("PacketInternal::create(): NO enough, need size(%zu) ext(%zu)\n", size,
                           extSize);
            return nullptr;
        }
        uint8_t* bytes = static_cast<uint8_t*>(block);
        void* body = bytes + real - sizeof(OldPacketInternal);
        return ::new (body) OldPacketInternal(bytes, size, real - tail, bytes + real - tail,
                                              static_cast<uint8_t>(extSize), block, asked, nullptr);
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
            manager->free(data, size);
            Ravud::logError("[%s:%d] tid:%d, PacketInternal::create(): malloc failured! size(%zu)\n",
                            Ravud::sourceBaseName(__FILE__), __LINE__,
                            Ravud::getCurrentThreadId(), tail);
            return nullptr;
        }
        uint8_t* bytes = static_cast<uint8_t*>(block);
        void* body = bytes + tail - sizeof(OldPacketInternal);
        return ::new (body) OldPacketInternal(static_cast<uint8_t*>(data), size, real, bytes,
                                              static_cast<uint8_t>(extSize), data, size, block);
    }
    default:
        Ravud::logDebug("tracepoint: %s, %d.\n", Ravud::sourceBaseName(__FILE__), __LINE__);
        return nullptr;
    }
}

CPacket::CPacket(size_t size, size_t extSize) : m_internal(PacketInternal::create(size, extSize)) {}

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
