/*
 * Cuts a receive packet into items that share its bytes, and decides where the bytes not cut yet
 * go. make() builds a view in a slab slot and counts it on a hold of the packet. replaceSlow()
 * puts it into an entry and records it in m_made, by which ownView() knows it again. References
 * are taken in bulk as credit, and collect() brings back those of marked views. After a cut,
 * clearStale() must run before keepHeld(), since stale views would still count as holders of the
 * receive packet and keep it from being written.
 */
#include "packet_views.h"

#include <string.h>

#include <new>
#include <utility>

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamSvr {

void PacketView::destroy()
{
    ViewSlab* slab = m_slab;
    if (slab == nullptr) {
        delete m_owner;
        delete this;
        return;
    }
    // Copied out first: the destructor ends the view, and releasing the slab may free the very
    // memory it lay in.
    BytesHold* hold = m_hold;
    const bool byMaker = m_makerDrop;
    this->~PacketView();
    // A parked view keeps no hold.
    if (byMaker) {
        // Plain counters, so this path belongs to the maker's thread alone. refs stays as it is;
        // the references are only back once collect() has added them to the credit.
        ++slab->dropped;
        if (hold != nullptr) {
            ++hold->dropped;
        }
        return;
    }
    if (hold != nullptr) {
        hold->release(1);
    }
    slab->release(1);
}

CPacketViews::CPacketViews() {}

CPacketViews::~CPacketViews()
{
    giveUp();
}

template <typename T>
void CPacketViews::release(Held<T>& held)
{
    if (held.at != nullptr) {
        // Returns the maker's own reference and the unused credit at once. After one take() refs
        // is 65 and credit 63, so 64 go back and the last one stays with the view, which may
        // outlive the maker.
        held.at->release(1 + held.credit);
        held.at = nullptr;
        held.credit = 0;
    }
}

void CPacketViews::giveUp()
{
    release(m_slab);
    release(m_otherSlab);
    release(m_hold);
    release(m_otherHold);
}

void CPacketViews::markDrop(PacketView* view)
{
    view->markMakerDrop();
}

void CPacketViews::collect()
{
    for (Held<ViewSlab>* held : {&m_slab, &m_otherSlab}) {
        if (held->at != nullptr) {
            // refs still includes these references, so moving them to the credit keeps unused()
            // exact: refs equals 1 + credit once no view is left.
            held->credit += held->at->dropped;
            held->at->dropped = 0;
        }
    }
    for (Held<BytesHold>* held : {&m_hold, &m_otherHold}) {
        if (held->at != nullptr) {
            held->credit += held->at->dropped;
            held->at->dropped = 0;
        }
    }
}

BytesHold* CPacketViews::switchHold(const Memory::CPacket& packet, const uint8_t* bytes)
{
    // Only a hold no view points into is bound to another packet.
    if (m_hold.at != nullptr && m_hold.unused()) {
        m_hold.at->packet = packet;
        m_hold.at->bytes = bytes;
        return m_hold.at;
    }
    // The hold before serves again once its views are gone; the current one
    // waits for its own in its place.
    Held<BytesHold> other = m_otherHold;
    m_otherHold = m_hold;
    m_hold = Held<BytesHold>();
    if (other.at != nullptr) {
        if (other.unused()) {
            m_hold = other;
        } else {
            // Views still point into it, so only our share goes. The last of them frees it, and
            // giveBack() then releases such a reference atomically.
            release(other);
        }
    }
    if (m_hold.at == nullptr) {
        m_hold.at = new (std::nothrow) BytesHold;
        if (m_hold.at == nullptr) {
            return nullptr;
        }
    }
    m_hold.at->packet = packet;
    m_hold.at->bytes = bytes;
    return m_hold.at;
}

ViewSlab* CPacketViews::slabWithRoom()
{
    if (m_slab.at != nullptr) {
        // used counts slots handed out, not views alive: a freed slot is not taken again by
        // itself, the whole slab starts over at 0 once all its views are gone.
        if (m_slab.at->used < ViewSlab::kSlots) {
            return m_slab.at;
        }
        if (m_slab.unused()) {
            m_slab.at->used = 0;
            return m_slab.at;
        }
    }
    Held<ViewSlab> other = m_otherSlab;
    m_otherSlab = m_slab;
    m_slab = Held<ViewSlab>();
    if (other.at != nullptr) {
        if (other.unused()) {
            other.at->used = 0;
            m_slab = other;
            return m_slab.at;
        }
        release(other);
    }
    m_slab.at = new (std::nothrow) ViewSlab;
    return m_slab.at;
}

Memory::CPacket CPacketViews::make(const Memory::CPacket& packet, const uint8_t* bytes, const uint8_t* p,
                                   int length, ViewSlab** made)
{
    const size_t size = static_cast<size_t>(length);
    BytesHold* hold = holdFor(packet, bytes);
    ViewSlab* slab = hold != nullptr ? slabWithRoom() : nullptr;
    *made = slab;
    // Without a hold or a slab the view is allocated alone with its own copy of the packet. The
    // null slab in *made keeps ownView() from taking it for a slot's view.
    if (slab == nullptr) {
        Memory::CPacket* owner = new (std::nothrow) Memory::CPacket(packet);
        PacketView* alone = owner != nullptr ? new (std::nothrow) PacketView(owner, p, size) : nullptr;
        if (alone == nullptr) {
            delete owner;
        }
        return Memory::CPacket(alone);
    }
    take(m_slab);
    take(m_hold);
    PacketView* view = ::new (slab->slots[slab->used++]) PacketView(slab, hold, p, size);
    return Memory::CPacket(view);
}

PacketView* CPacketViews::ownView(const SeparatorItem& item, int index) const
{
    if (static_cast<size_t>(index) >= m_made.size()) {
        return nullptr;
    }
    const Made& made = m_made[index];
    // Only while its slab is one we hold is the slot still a view's: then a
    // body at that address is that view, or a later one in the same slot.
    if (made.slab == nullptr || (made.slab != m_slab.at && made.slab != m_otherSlab.at) ||
        item.frame.packetBody() != made.view || !made.view->alone()) {
        return nullptr;
    }
    // A hold we have let go of is not visited by collect(), so a reference counted in its dropped
    // would be lost and the packet never freed. Such a view is dropped the ordinary way.
    BytesHold* hold = made.view->hold();
    return hold == nullptr || hold == m_hold.at || hold == m_otherHold.at ? made.view : nullptr;
}

bool CPacketViews::replaceSlow(SeparatorItem& item, int index, const Memory::CPacket& packet,
                               const uint8_t* bytes, const uint8_t* p, int length)
{
    if (static_cast<size_t>(index) >= m_made.size()) {
        m_made.resize(static_cast<size_t>(index) + 1, Made{nullptr, nullptr});
    }
    // Made first: making may move to another slab or hold, so the old view
    // is known against the ones held afterwards.
    ViewSlab* slab = nullptr;
    Memory::CPacket view = make(packet, bytes, p, length, &slab);
    PacketView* old = ownView(item, index);
    // Overwritten only now, because ownView() above needs the record of the old view.
    m_made[index] = Made{slab != nullptr ? static_cast<PacketView*>(view.body()) : nullptr, slab};
    if (old != nullptr) {
        // The mark must be set before reinit drops the old body, as destroy() reads it there;
        // collect() then picks up what destroy() counted.
        markDrop(old);
        item.frame.reinit(std::move(view));
        collect();
    } else {
        item.frame.reinit(std::move(view));
    }
    return item.frame.valid();
}

void CPacketViews::clearStale(IStreamSeparator::SeparatorStatus& st)
{
    // Every filled entry has a length; the counted ones are kept.
    const int end = st.filled < st.itemCapacity ? st.filled : st.itemCapacity;
    st.filled = st.itemCount;
    for (int i = st.itemCount; i < end; ++i) {
        SeparatorItem& item = st.items[i];
        if (item.length == 0) {
            continue;
        }
        PacketView* old = ownView(item, i);
        if (old != nullptr) {
            if (old->hold() != nullptr) {
                // Given back before park() forgets the hold. The view's slab reference stays, so a
                // slab with a parked view does not count as unused.
                giveBack(old->hold());
            }
            old->park();
            item.channel = -1;
            item.length = 0;
            continue;
        }
        item.clear();
    }
}

int CPacketViews::lineShift(const uint8_t* start, int left, int size, int room)
{
    // The distance from the end of the held bytes to the next line. With start on a line and left
    // 100, shift is 28 and the receive position is at 128.
    const int shift = static_cast<int>((0 - (reinterpret_cast<uintptr_t>(start) + static_cast<uintptr_t>(left))) &
                                       (kLineSize - 1));
    return size - shift - left >= room ? shift : 0;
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
    // Comes before isWritable(): a hold without views still has its copy of the packet, which
    // would make it look shared.
    settle();
    if (st.recvPacket.isWritable()) {
        const int shift = lineShift(start, left, size, room);
        if (left > 0 && st.buffer + pos != start + shift) {
            // The old and new places may overlap, hence memmove.
            memmove(start + shift, st.buffer + pos, left);
        }
        st.buffer = start + shift;
        st.bufferCapacity = size - shift;
        st.recvLen = left;
        return true;
    }
    st.buffer += pos;
    st.bufferCapacity -= pos;
    st.recvLen = left;
    // With capacity 10000, pos 1500, left 500 and room 8192, 8000 bytes remain behind the held
    // ones, so they move to another packet.
    if (st.bufferCapacity - left >= room) {
        return true;
    }
    Memory::CPacket next;
    // The spare serves only when its items are gone and its size matches, so two packets can take
    // turns as long as consumers keep up.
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
    const int shift = lineShift(next.getBuffer(), left, size, room);
    if (left > 0) {
        memcpy(next.getBuffer() + shift, st.buffer, left);
    }
    // The old packet becomes the spare. A spare still in use is let go here, and its views keep
    // its bytes through their hold.
    m_spare = std::move(st.recvPacket);
    st.recvPacket = std::move(next);
    st.buffer = st.recvPacket.getBuffer() + shift;
    st.bufferCapacity = size - shift;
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
    // Both offsets count from st.buffer, which now is the start of the new packet.
    st.consumed = 0;
    st.heldFrom = 0;
    return true;
}

}  // namespace StreamSvr
}  // namespace Korvex
