#include "packet_views.h"

#include <string.h>

#include <atomic>
#include <new>
#include <thread>
#include <utility>

#include "streamframe/mediaframe.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// Views per block, and references a maker takes ahead in one step.
const int kSlots = 64;
const int32_t kCreditStep = 64;

// A body whose bytes are a stretch of another packet's, with a frame header
// of its own. Its capacity is the stretch: it never grows into the bytes
// around it.
class PacketView final : public Memory::PacketInternal {
public:
    // In a slot of block, which holds the bytes.
    PacketView(ViewBlock* block, const uint8_t* data, size_t size)
        : m_block(block), m_data(const_cast<uint8_t*>(data)), m_size(size), m_capacity(size)
    {
    }
    // On its own: holds the packet itself (owner, taken over).
    PacketView(Memory::CPacket* owner, const uint8_t* data, size_t size)
        : m_block(nullptr), m_owner(owner), m_data(const_cast<uint8_t*>(data)), m_size(size), m_capacity(size)
    {
    }

    void destroy() override;
    void addRef() override { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release() override
    {
        // The only holder needs no read-modify-write: nobody else can copy it.
        if (m_refs.load(std::memory_order_acquire) == 1 ||
            m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            destroy();
        }
    }
    bool unique() override { return m_refs.load(std::memory_order_acquire) == 1; }
    size_t putBuffer(const void* data, size_t len) override
    {
        const size_t room = m_capacity - m_size;
        const size_t n = len < room ? len : room;
        if (n != 0) {
            memcpy(m_data + m_size, data, n);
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
    uint8_t* getExtBuffer() override
    {
        // Written when first asked for (most items are passed on by their
        // bytes alone), once, even when holders on two threads ask at once.
        if (m_headerState.load(std::memory_order_acquire) != kHeaderReady) {
            uint8_t expected = kHeaderNone;
            if (m_headerState.compare_exchange_strong(expected, kHeaderWriting, std::memory_order_acquire)) {
                initHeader();
                m_headerState.store(kHeaderReady, std::memory_order_release);
            } else {
                while (m_headerState.load(std::memory_order_acquire) != kHeaderReady) {
                    std::this_thread::yield();
                }
            }
        }
        return m_header;
    }
    uint8_t getExtSize() override { return sizeof(m_header); }

private:
    ~PacketView() override = default;

    // The header a new frame of that size has: zero, one whole frame.
    void initHeader()
    {
        typedef Stream::CMediaFrame Frame;
        memset(m_header, 0, sizeof(m_header));
        m_header[Frame::kBeginOffset] = 1;
        m_header[Frame::kEndOffset] = 1;
        const uint32_t length = static_cast<uint32_t>(m_capacity);
        memcpy(m_header + Frame::kFrameLengthOffset, &length, sizeof(length));
    }

    std::atomic<int32_t> m_refs{1};
    ViewBlock* m_block;
    Memory::CPacket* m_owner;  // views on their own only
    uint8_t* m_data;
    size_t m_size;
    const size_t m_capacity;
    enum : uint8_t { kHeaderNone, kHeaderWriting, kHeaderReady };
    std::atomic<uint8_t> m_headerState{kHeaderNone};
    uint8_t m_header[Stream::CMediaFrame::kHeaderSize];
};

}  // namespace

// Slots for views and the packet they cover. Counted: the maker's hold (one,
// plus the references it took ahead) and one per live view; the last one
// frees it, on whichever thread.
struct ViewBlock {
    std::atomic<int32_t> refs{1};
    Memory::CPacket packet;
    const uint8_t* bytes = nullptr;  // packet's, null without one
    int used = 0;
    // The view the maker is dropping as its last holder, by its bytes (no
    // other live view of the block has them), and how many such views ended
    // on the maker's thread: their references go back to the maker's credit
    // without an atomic operation.
    std::atomic<const uint8_t*> dropping{nullptr};
    int32_t dropped = 0;
    alignas(PacketView) unsigned char slots[kSlots][sizeof(PacketView)];

    void release(int32_t n)
    {
        if (refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
            delete this;
        }
    }
};

void PacketView::destroy()
{
    ViewBlock* block = m_block;
    if (block == nullptr) {
        delete m_owner;
        delete this;
        return;
    }
    const bool byMaker = block->dropping.load(std::memory_order_relaxed) == m_data;
    this->~PacketView();
    if (byMaker) {
        ++block->dropped;
        return;
    }
    block->release(1);
}

CPacketViews::CPacketViews() : m_block(nullptr), m_credit(0), m_other(nullptr), m_otherCredit(0) {}

CPacketViews::~CPacketViews()
{
    giveUp();
}

void CPacketViews::giveUp()
{
    if (m_block != nullptr) {
        m_block->release(1 + m_credit);
        m_block = nullptr;
        m_credit = 0;
    }
    if (m_other != nullptr) {
        m_other->release(1 + m_otherCredit);
        m_other = nullptr;
        m_otherCredit = 0;
    }
}

void CPacketViews::dropping(const uint8_t* bytes)
{
    if (m_block != nullptr) {
        m_block->dropping.store(bytes, std::memory_order_relaxed);
    }
}

void CPacketViews::dropped()
{
    if (m_block != nullptr) {
        m_block->dropping.store(nullptr, std::memory_order_relaxed);
        m_credit += m_block->dropped;
        m_block->dropped = 0;
    }
}

void CPacketViews::settle()
{
    if (m_block != nullptr && m_block->packet.valid() &&
        m_block->refs.load(std::memory_order_acquire) == 1 + m_credit) {
        m_block->packet.reset();
        m_block->bytes = nullptr;
        m_block->used = 0;
    }
    if (m_other != nullptr && m_other->packet.valid() &&
        m_other->refs.load(std::memory_order_acquire) == 1 + m_otherCredit) {
        m_other->packet.reset();
        m_other->bytes = nullptr;
        m_other->used = 0;
    }
}

ViewBlock* CPacketViews::blockFor(const Memory::CPacket& packet, const uint8_t* bytes)
{
    ViewBlock* block = m_block;
    if (block != nullptr) {
        if (block->used < kSlots && block->bytes != nullptr && block->bytes == bytes) {
            return block;
        }
        if (block->refs.load(std::memory_order_acquire) == 1 + m_credit) {
            // No view of it is left: its slots serve again.
            block->packet = packet;
            block->bytes = bytes;
            block->used = 0;
            return block;
        }
        // The block before serves again once its views are gone; this one
        // waits for its own in its place.
        ViewBlock* other = m_other;
        const int32_t otherHold = m_otherCredit;
        m_other = block;
        m_otherCredit = m_credit;
        m_block = nullptr;
        m_credit = 0;
        if (other != nullptr) {
            if (other->refs.load(std::memory_order_acquire) == 1 + otherHold) {
                other->packet = packet;
                other->bytes = bytes;
                other->used = 0;
                m_block = other;
                m_credit = otherHold;
                return other;
            }
            other->release(1 + otherHold);
        }
    }
    block = new (std::nothrow) ViewBlock;
    if (block == nullptr) {
        return nullptr;
    }
    block->packet = packet;
    block->bytes = bytes;
    m_block = block;
    return block;
}

Memory::CPacket CPacketViews::make(const Memory::CPacket& packet, const uint8_t* p, int length)
{
    const size_t size = static_cast<size_t>(length);
    ViewBlock* block = blockFor(packet, packet.getBuffer());
    if (block == nullptr) {
        Memory::CPacket* owner = new (std::nothrow) Memory::CPacket(packet);
        PacketView* alone = owner != nullptr ? new (std::nothrow) PacketView(owner, p, size) : nullptr;
        if (alone == nullptr) {
            delete owner;
        }
        return Memory::CPacket(alone);
    }
    if (m_credit == 0) {
        block->refs.fetch_add(kCreditStep, std::memory_order_relaxed);
        m_credit = kCreditStep;
    }
    --m_credit;
    PacketView* view = ::new (block->slots[block->used++]) PacketView(block, p, size);
    return Memory::CPacket(view);
}

void CPacketViews::clearItems(IStreamSeparator::SeparatorStatus& st)
{
    // Every filled entry has a length; the counted ones are cleared whatever
    // they hold.
    for (int i = 0; i < st.itemCapacity; ++i) {
        SeparatorItem& item = st.items[i];
        if (i >= st.itemCount && item.length == 0) {
            continue;
        }
        if (item.frame.isWritable()) {
            dropping(item.frame.getBuffer());
            item.clear();
            dropped();
        } else {
            item.clear();
        }
    }
    st.itemCount = 0;
}

bool CPacketViews::keepHeld(IStreamSeparator::SeparatorStatus& st, int pos, int left, int room)
{
    uint8_t* start = st.recvPacket.getBuffer();
    const int size = static_cast<int>(st.recvPacket.size());
    if (start == nullptr || st.buffer < start || st.buffer > start + size) {
        // Not in the receive packet (cannot happen): the plain move.
        if (left > 0 && pos > 0) {
            memmove(st.buffer, st.buffer + pos, left);
        }
        st.recvLen = left;
        return true;
    }
    settle();
    if (st.recvPacket.isWritable()) {
        if (left > 0 && st.buffer + pos != start) {
            memmove(start, st.buffer + pos, left);
        }
        st.buffer = start;
        st.bufferCapacity = size;
        st.recvLen = left;
        return true;
    }
    st.buffer += pos;
    st.bufferCapacity -= pos;
    st.recvLen = left;
    if (st.bufferCapacity - left >= room) {
        return true;
    }
    Memory::CPacket next;
    if (m_spare.isWritable() && static_cast<int>(m_spare.size()) == size) {
        next = std::move(m_spare);
    } else {
        next = Memory::CPacket(static_cast<size_t>(size), 0);
        if (!next.valid()) {
            SVR_ERR("get packet failed, size:%d\n", size);
            return false;
        }
        next.resize(static_cast<size_t>(size));
    }
    if (left > 0) {
        memcpy(next.getBuffer(), st.buffer, left);
    }
    m_spare = std::move(st.recvPacket);
    st.recvPacket = std::move(next);
    st.buffer = st.recvPacket.getBuffer();
    st.bufferCapacity = size;
    return true;
}

bool CPacketViews::ownReceivePacket(IStreamSeparator::SeparatorStatus& st)
{
    settle();
    if (!st.recvPacket.valid() || st.recvPacket.isWritable()) {
        return true;
    }
    const size_t size = st.recvPacket.size();
    Memory::CPacket next(size, 0);
    if (!next.valid()) {
        SVR_ERR("get packet failed, size:%d\n", static_cast<int>(size));
        return false;
    }
    next.resize(size);
    if (st.recvLen > 0 && st.buffer != nullptr) {
        memcpy(next.getBuffer(), st.buffer, static_cast<size_t>(st.recvLen));
    }
    st.recvPacket = std::move(next);
    st.buffer = st.recvPacket.getBuffer();
    st.bufferCapacity = static_cast<int32_t>(size);
    st.consumed = 0;
    st.heldFrom = 0;
    return true;
}

}  // namespace StreamSvr
}  // namespace Korvex
