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

struct ViewBlock;

// A body whose bytes are a stretch of another packet's, with a frame header
// of its own. Its capacity is the stretch: it never grows into the bytes
// around it.
class PacketView final : public Memory::PacketInternal {
public:
    // In a slot of block, which holds the bytes.
    PacketView(ViewBlock* block, const uint8_t* data, size_t size)
        : m_block(block), m_owner(nullptr), m_data(const_cast<uint8_t*>(data)), m_size(size), m_capacity(size)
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

    // The maker's calls, for a view that only it holds (unique): another
    // stretch of the same packet, as if new; and the mark that lets its
    // drop return the block reference without an atomic operation.
    void repoint(const uint8_t* data, size_t size)
    {
        m_data = const_cast<uint8_t*>(data);
        m_size = size;
        m_capacity = size;
        m_headerState.store(kHeaderNone, std::memory_order_relaxed);
    }
    void markMakerDrop() { m_makerDrop = true; }
    bool alone() const { return m_refs.load(std::memory_order_acquire) == 1; }
    ViewBlock* block() const { return m_block; }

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
    size_t m_capacity;
    bool m_makerDrop = false;
    enum : uint8_t { kHeaderNone, kHeaderWriting, kHeaderReady };
    std::atomic<uint8_t> m_headerState{kHeaderNone};
    uint8_t m_header[Stream::CMediaFrame::kHeaderSize];
};

// Slots for views and the packet they cover. Counted: the maker's hold (one,
// plus the references it took ahead) and one per live view; the last one
// frees it, on whichever thread.
struct ViewBlock {
    std::atomic<int32_t> refs{1};
    Memory::CPacket packet;
    const uint8_t* bytes = nullptr;  // packet's, null without one
    int used = 0;
    // Views that ended on the maker's thread, marked by it: their references
    // go back to the maker's credit without an atomic operation.
    int32_t dropped = 0;
    // Views per block, and references a maker takes ahead in one step.
    enum { kSlots = 64, kCreditStep = 64 };

    alignas(PacketView) unsigned char slots[kSlots][sizeof(PacketView)];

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
// Views come from blocks of slots, so that a view costs neither an
// allocation nor an atomic operation to make and one to drop. A block holds
// the packet its views cover until its last view is gone. An item entry whose
// view nobody else took is refilled in place: the view is pointed at the new
// bytes when they lie in the same packet.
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
        if (static_cast<size_t>(index) < m_made.size()) {
            const Made& made = m_made[index];
            // Nobody else holds the entry's view and the bytes are in the
            // packet its block covers: the same view serves.
            if (made.block != nullptr && made.block == m_block && bytes != nullptr && made.block->bytes == bytes &&
                item.frame.packetBody() == made.view && made.view->alone()) {
                made.view->repoint(p, static_cast<size_t>(length));
                item.frame.restart();
                return true;
            }
        }
        return replaceSlow(item, index, packet, bytes, p, length);
    }
    // Lets go of the packets of blocks none of whose views is left, so that
    // a packet held by nobody else is writable again.
    void settle();

    CPacketViews(const CPacketViews&) = delete;
    CPacketViews& operator=(const CPacketViews&) = delete;

    // Empties the entries from st.itemCount on, dropping the views that
    // nobody else holds without an atomic operation: a cut refills the
    // items in place (replace) and leaves none of the last call's behind.
    void clearStale(IStreamSeparator::SeparatorStatus& st);
    // After a separate call cut pos bytes of the held ones, left bytes from
    // there on stay held, at the buffer's start. When no item holds the
    // receive packet they move to its start, as in a buffer of one's own.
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
    // What replace put into an entry, to know it again by its body.
    struct Made {
        PacketView* view;
        ViewBlock* block;
    };

    bool replaceSlow(SeparatorItem& item, int index, const Memory::CPacket& packet, const uint8_t* bytes,
                     const uint8_t* p, int length);
    Memory::CPacket make(const Memory::CPacket& packet, const uint8_t* bytes, const uint8_t* p, int length,
                         ViewBlock** block);
    // The view that entry index alone holds, as replace put it there, when
    // its block is still one of ours; else null.
    PacketView* ownView(const SeparatorItem& item, int index) const;
    // Marks such a view, so that dropping it returns its block reference to
    // our credit without an atomic operation; collect(block) after the drop.
    void markDrop(PacketView* view);
    void collect(ViewBlock* block);
    ViewBlock* blockFor(const Memory::CPacket& packet, const uint8_t* bytes);
    void giveUp();

    ViewBlock* m_block;
    // References to m_block taken ahead and not yet given to a view.
    int32_t m_credit;
    // The block before, whose slots serve again once its views are gone.
    ViewBlock* m_other;
    int32_t m_otherCredit;
    // The receive packet before the current one.
    Memory::CPacket m_spare;
    std::vector<Made> m_made;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
