#include "packet_views.h"

#include <string.h>

#include <new>
#include <utility>

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamSvr {

void PacketView::destroy()
{
    ViewBlock* block = m_block;
    if (block == nullptr) {
        delete m_owner;
        delete this;
        return;
    }
    const bool byMaker = m_makerDrop;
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

void CPacketViews::markDrop(PacketView* view)
{
    view->markMakerDrop();
}

void CPacketViews::collect(ViewBlock* block)
{
    if (block == m_block) {
        m_credit += block->dropped;
    } else {
        m_otherCredit += block->dropped;
    }
    block->dropped = 0;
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
        if (block->used < ViewBlock::kSlots && block->bytes != nullptr && block->bytes == bytes) {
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

Memory::CPacket CPacketViews::make(const Memory::CPacket& packet, const uint8_t* bytes, const uint8_t* p,
                                   int length, ViewBlock** made)
{
    const size_t size = static_cast<size_t>(length);
    ViewBlock* block = m_block;
    if (block == nullptr || block->used >= ViewBlock::kSlots || block->bytes != bytes || bytes == nullptr) {
        block = blockFor(packet, bytes);
    }
    *made = block;
    if (block == nullptr) {
        Memory::CPacket* owner = new (std::nothrow) Memory::CPacket(packet);
        PacketView* alone = owner != nullptr ? new (std::nothrow) PacketView(owner, p, size) : nullptr;
        if (alone == nullptr) {
            delete owner;
        }
        return Memory::CPacket(alone);
    }
    if (m_credit == 0) {
        block->refs.fetch_add(ViewBlock::kCreditStep, std::memory_order_relaxed);
        m_credit = ViewBlock::kCreditStep;
    }
    --m_credit;
    PacketView* view = ::new (block->slots[block->used++]) PacketView(block, p, size);
    return Memory::CPacket(view);
}

PacketView* CPacketViews::ownView(const SeparatorItem& item, int index) const
{
    if (static_cast<size_t>(index) >= m_made.size()) {
        return nullptr;
    }
    const Made& made = m_made[index];
    // Only while its block is one we hold is the slot still a view's: then
    // a body at that address is that view, or a later one in the same slot.
    if (made.view == nullptr || (made.block != m_block && made.block != m_other) ||
        item.frame.packetBody() != made.view || !made.view->alone()) {
        return nullptr;
    }
    return made.view;
}

bool CPacketViews::replaceSlow(SeparatorItem& item, int index, const Memory::CPacket& packet,
                               const uint8_t* bytes, const uint8_t* p, int length)
{
    if (static_cast<size_t>(index) >= m_made.size()) {
        m_made.resize(static_cast<size_t>(index) + 1, Made{nullptr, nullptr});
    }
    // Made first: making may move to another block, so the old view is
    // known against the blocks held afterwards.
    ViewBlock* block = nullptr;
    Memory::CPacket view = make(packet, bytes, p, length, &block);
    PacketView* old = ownView(item, index);
    m_made[index] = Made{block != nullptr ? static_cast<PacketView*>(view.body()) : nullptr, block};
    if (old != nullptr) {
        ViewBlock* oldBlock = old->block();
        markDrop(old);
        item.frame.reinit(std::move(view));
        collect(oldBlock);
    } else {
        item.frame.reinit(std::move(view));
    }
    return item.frame.valid();
}

void CPacketViews::clearStale(IStreamSeparator::SeparatorStatus& st)
{
    // Every filled entry has a length; the counted ones are kept.
    for (int i = st.itemCount; i < st.itemCapacity; ++i) {
        SeparatorItem& item = st.items[i];
        if (item.length == 0) {
            continue;
        }
        PacketView* old = ownView(item, i);
        if (old != nullptr) {
            ViewBlock* oldBlock = old->block();
            markDrop(old);
            item.clear();
            collect(oldBlock);
        } else {
            item.clear();
        }
    }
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
