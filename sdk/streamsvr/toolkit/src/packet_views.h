// Packets that are stretches of a receive packet: how the separators hand out
// an item in a packet of its own with one copy per byte (the receive).
#ifndef STREAMSVR_SRC_PACKET_VIEWS_H
#define STREAMSVR_SRC_PACKET_VIEWS_H

#include <stdint.h>

#include "memory/packet.h"
#include "streamsvr/streamseparator.h"

namespace Korvex {
namespace StreamSvr {

struct ViewBlock;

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
// the packet its views cover until its last view is gone.
class CPacketViews {
public:
    CPacketViews();
    ~CPacketViews();

    // A view of the length bytes at p, which lie inside packet's bytes.
    // Empty when memory ran out.
    Memory::CPacket make(const Memory::CPacket& packet, const uint8_t* p, int length);
    // Lets go of the packets of blocks none of whose views is left, so that
    // a packet held by nobody else is writable again.
    void settle();

    CPacketViews(const CPacketViews&) = delete;
    CPacketViews& operator=(const CPacketViews&) = delete;

    // Empties the items of the last separate call (count 0), dropping the
    // views that nobody else holds without an atomic operation.
    void clearItems(IStreamSeparator::SeparatorStatus& st);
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
    // Around dropping the one handle of a packet (isWritable) that may be
    // a view of ours, on the maker's thread: dropping(its bytes), drop it,
    // then dropped(). Saves the view's end an atomic operation.
    void dropping(const uint8_t* bytes);
    void dropped();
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
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
