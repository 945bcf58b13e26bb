// The receive buffer of a PTCP connection: packets in delivery order, and
// packets that arrived ahead of a hole, by position, until the hole fills.
#ifndef P2P_PTCP_RECEIVER_BUFFER_H
#define P2P_PTCP_RECEIVER_BUFFER_H

#include <map>

#include "p2p_ptcp/fifo_buffer.h"

namespace Korvex {
namespace Nyx {

// The data length counts only committed in-order bytes: the engine commits
// them with consumeWriteBuffer after a write at offset 0 and for each stored
// packet that becomes in order.
class CReceiverBuffer : public CFifoBuffer {
public:
    explicit CReceiverBuffer(uint32_t capacity);
    ~CReceiverBuffer() override;

    // The first in-order packet; peek leaves it. fifoNoRoom when nothing is held.
    int read(Memory::CPacket& packet, bool peek) override;
    int read(uint8_t* buffer, uint32_t length, uint32_t* outLength) override;
    void pop() override;
    // Offset 0 appends to the in-order queue (and pulls in the stored packets
    // that follow it without a hole); a larger offset stores the packet ahead,
    // replacing one stored at the same offset.
    int writeOffset(const Memory::CPacket& packet, uint32_t offset, int* written) override;
    int writeOffsetLocked(const Memory::CPacket& packet, uint32_t offset, int* written) override;

    // Packets held ahead of a hole, and their bytes (diagnostics, tests).
    size_t storedAheadCount();
    uint64_t storedAheadBytes();
    // Packets in the in-order queue.
    size_t inOrderCount();

private:
    std::map<uint32_t, Memory::CPacket> m_ahead;
    uint64_t m_aheadBytes = 0;
    uint32_t m_reorderPosition = 0;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
