// Packets that are stretches of a receive packet: how the separators hand out
// an item in a packet of its own with one copy per byte (the receive).
#ifndef STREAMSVR_SRC_PACKET_VIEWS_H
#define STREAMSVR_SRC_PACKET_VIEWS_H

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "memory/packet.h"
#include "streamframe/mediaframe.h"
#include "streamsvr/streamseparator.h"

namespace Korvex {
namespace StreamSvr {

struct ViewSlab;
struct BytesHold;

// A body whose bytes are a stretch of another packet's, with a frame header
// of its own. Its capacity is the stretch: it never grows into the bytes
// around it.
class PacketView final : public Memory::PacketInternal {
public:
    // In a slot of slab; hold keeps the bytes.
    PacketView(ViewSlab* slab, BytesHold* hold, const uint8_t* data, size_t size)
        : m_slab(slab), m_hold(hold), m_owner(nullptr), m_data(const_cast<uint8_t*>(data)), m_size(size),
          m_capacity(size)
    {
    }
    // On its own: holds the packet itself (owner, taken over).
    PacketView(Memory::CPacket* owner, const uint8_t* data, size_t size)
        : m_slab(nullptr), m_hold(nullptr), m_owner(owner), m_data(const_cast<uint8_t*>(data)), m_size(size),
          m_capacity(size)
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
    bool unique() override { return alone(); }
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

    // The maker's calls, for a view that only it holds (alone): another
    // stretch, as if new, whose bytes hold keeps (the caller moves the
    // reference); and the mark that lets its drop return its references
    // without an atomic operation.
    void repoint(BytesHold* hold, const uint8_t* data, size_t size)
    {
        m_hold = hold;
        m_data = const_cast<uint8_t*>(data);
        m_size = size;
        m_capacity = size;
        m_headerState.store(kHeaderNone, std::memory_order_relaxed);
    }
    void markMakerDrop() { m_makerDrop = true; }
    // Points at no bytes and keeps no hold (the caller took over its
    // reference): an entry the last call left empty keeps it for the next
    // item in its place.
    void park()
    {
        m_hold = nullptr;
        m_data = nullptr;
        m_size = 0;
        m_capacity = 0;
        m_headerState.store(kHeaderNone, std::memory_order_relaxed);
    }
    bool alone() const { return m_refs.load(std::memory_order_acquire) == 1; }
    BytesHold* hold() const { return m_hold; }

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
    ViewSlab* m_slab;
    BytesHold* m_hold;
    Memory::CPacket* m_owner;  // views on their own only
    uint8_t* m_data;
    size_t m_size;
    size_t m_capacity;
    bool m_makerDrop = false;
    enum : uint8_t { kHeaderNone, kHeaderWriting, kHeaderReady };
    std::atomic<uint8_t> m_headerState{kHeaderNone};
    uint8_t m_header[Stream::CMediaFrame::kHeaderSize];
};

// Counted by the maker's hold (one, plus the references it took ahead) and
// one per view; the last one frees it, on whichever thread. Views that ended
// on the maker's thread, marked by it, are counted in dropped instead: their
// references go back to the maker's credit without an atomic operation.
struct ViewCounted {
    std::atomic<int32_t> refs{1};
    int32_t dropped = 0;
};

// Slots for views: a view lives in one as long as anybody holds it.
struct ViewSlab : ViewCounted {
    // Views per slab.
    enum { kSlots = 64 };

    int used = 0;
    alignas(PacketView) unsigned char slots[kSlots][sizeof(PacketView)];

    void release(int32_t n)
    {
        if (refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
            delete this;
        }
    }
};

// The packet that views' bytes lie in, kept while any view points into it.
struct BytesHold : ViewCounted {
    Memory::CPacket packet;
    const uint8_t* bytes = nullptr;  // packet's, null without one

    void release(int32_t n)
    {
        if (refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
            delete this;
        }
    }
};

// Makes views: packets whose bytes are a stretch of another packet, each with
// a frame header of its own (as a new frame of its size has it). A view keeps
// the bytes alive and is independent of the other views and of whoever
// writes the packet around it, as long as nobody writes the stretch itself:
// the caller never writes below what it cut while the packet is shared
// (Memory::CPacket::isWritable). Views may be copied and dropped on any
// thread; the maker is used by one thread.
//
// Views live in slabs of slots and count on a hold of the packet their bytes
// lie in, so that a view costs neither an allocation nor an atomic operation
// to make and one to drop; a hold lets go of its packet once no view points
// into it. An item entry whose view nobody else took is refilled in place:
// the view is pointed at the new bytes, in whichever packet they are.
class CPacketViews {
public:
    CPacketViews();
    ~CPacketViews();

    // Puts into item (entry index of the items) a view of the length bytes
    // at p, which lie inside packet's bytes (starting at bytes, packet's
    // getBuffer), in place of what it held. false when memory ran out (the
    // frame is then empty).
    bool replace(SeparatorItem& item, int index, const Memory::CPacket& packet, const uint8_t* bytes,
                 const uint8_t* p, int length)
    {
        return replace(item, index, holdFor(packet, bytes), packet, bytes, p, length);
    }
    // The same with hold, what holdFor answered for packet and bytes: a run
    // of items from one packet asks once.
    bool replace(SeparatorItem& item, int index, BytesHold* hold, const Memory::CPacket& packet,
                 const uint8_t* bytes, const uint8_t* p, int length)
    {
        if (hold != nullptr && static_cast<size_t>(index) < m_made.size()) {
            const Made& made = m_made[index];
            if (made.slab != nullptr && (made.slab == m_slab.at || made.slab == m_otherSlab.at) &&
                item.frame.packetBody() == made.view && made.view->alone()) {
                BytesHold* had = made.view->hold();
                if (had != hold) {
                    if (had != nullptr) {
                        giveBack(had);
                    }
                    take(m_hold);
                }
                made.view->repoint(hold, p, static_cast<size_t>(length));
                item.frame.restart();
                return true;
            }
        }
        return replaceSlow(item, index, packet, bytes, p, length);
    }
    // The hold of the packet whose bytes start at bytes, made current; null
    // when memory ran out.
    BytesHold* holdFor(const Memory::CPacket& packet, const uint8_t* bytes)
    {
        if (m_hold.at != nullptr && m_hold.at->bytes == bytes && bytes != nullptr) {
            return m_hold.at;
        }
        return switchHold(packet, bytes);
    }
    // Lets go of the packets no view points into any more, so that a packet
    // held by nobody else is writable again. Inline: it runs before every
    // receive, mostly to find nothing to do.
    void settle()
    {
        settleHold(m_hold);
        settleHold(m_otherHold);
    }

    CPacketViews(const CPacketViews&) = delete;
    CPacketViews& operator=(const CPacketViews&) = delete;

    // Empties the entries from st.itemCount up to st.filled: a cut refills
    // the items in place (replace) and leaves none of the last call's bytes
    // behind. A view of ours that nobody else holds stays in its entry,
    // parked (no bytes, no hold, item length 0), for the next item there.
    // The counted entries are the filled ones afterwards.
    void clearStale(IStreamSeparator::SeparatorStatus& st);
    // After a separate call cut pos bytes of the held ones, left bytes from
    // there on stay held, at the buffer's start. When no item holds the
    // receive packet they move to its start, as in a buffer of one's own, or
    // up to a cache line further, so that the receive position behind them
    // is aligned, when room bytes still fit behind them there. (A held item
    // that grows past that gets the whole packet at the next call.)
    // Otherwise the buffer's start moves past the cut bytes, so items' bytes
    // are never written, and once fewer than room bytes would be left behind
    // the held ones, these move to another packet: the one before when its
    // items are all gone, else a new one. false when memory ran out.
    bool keepHeld(IStreamSeparator::SeparatorStatus& st, int pos, int left, int room);
    // Gives the status a receive packet of its own (held bytes copied) when
    // items still hold its current one: for a mode that writes the packet
    // from its start. false when memory ran out.
    bool ownReceivePacket(IStreamSeparator::SeparatorStatus& st);

private:
    // A slab or hold the maker holds, with the references it took ahead and
    // has not given to a view yet.
    template <typename T>
    struct Held {
        T* at = nullptr;
        int32_t credit = 0;

        bool unused() const { return at->refs.load(std::memory_order_acquire) == 1 + credit; }
    };
    // What replace put into an entry, to know it again by its body.
    struct Made {
        PacketView* view;
        ViewSlab* slab;
    };
    enum { kCreditStep = 64 };
    // The receive position is put on a cache line when held bytes move: a
    // block copy into it runs at full speed on some processors only when
    // its destination is aligned so.
    enum { kLineSize = 64 };

    // Where held bytes of length left go in a packet of size bytes starting
    // at start, so that the receive position behind them is on a line: the
    // offset, or 0 when room bytes would then not fit behind them.
    static int lineShift(const uint8_t* start, int left, int size, int room);
    bool replaceSlow(SeparatorItem& item, int index, const Memory::CPacket& packet, const uint8_t* bytes,
                     const uint8_t* p, int length);
    Memory::CPacket make(const Memory::CPacket& packet, const uint8_t* bytes, const uint8_t* p, int length,
                         ViewSlab** slab);
    template <typename T>
    static void settleHold(T& held)
    {
        if (held.at != nullptr && held.at->packet.valid() && held.unused()) {
            held.at->packet.reset();
            held.at->bytes = nullptr;
        }
    }
    BytesHold* switchHold(const Memory::CPacket& packet, const uint8_t* bytes);
    ViewSlab* slabWithRoom();
    // One reference of the current slab or hold, from the credit.
    template <typename T>
    static void take(Held<T>& held)
    {
        if (held.credit == 0) {
            held.at->refs.fetch_add(kCreditStep, std::memory_order_relaxed);
            held.credit = kCreditStep;
        }
        --held.credit;
    }
    // A view's reference of hold, given back by the maker.
    void giveBack(BytesHold* hold)
    {
        if (hold == m_hold.at) {
            ++m_hold.credit;
        } else if (hold == m_otherHold.at) {
            ++m_otherHold.credit;
        } else {
            hold->release(1);
        }
    }
    // The view that entry index alone holds, as replace put it there, when
    // its slab and hold are ones we hold; else null.
    PacketView* ownView(const SeparatorItem& item, int index) const;
    // Marks such a view, so that dropping it returns its references to our
    // credit without an atomic operation; collect() after the drop.
    static void markDrop(PacketView* view);
    void collect();
    template <typename T>
    static void release(Held<T>& held);
    void giveUp();

    Held<ViewSlab> m_slab;
    // The slab before, whose slots serve again once its views are gone.
    Held<ViewSlab> m_otherSlab;
    Held<BytesHold> m_hold;
    // The hold before: the packet the receive moved on from.
    Held<BytesHold> m_otherHold;
    // The receive packet before the current one.
    Memory::CPacket m_spare;
    std::vector<Made> m_made;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
