// The send buffer of a PTCP connection: every packet queued by the
// application, in sequence order, until the peer acknowledges it. Packets are
// shared, never copied; a segment's payload points into the packet held here.
#ifndef P2P_PTCP_UDP_SEND_BUFFER_H
#define P2P_PTCP_UDP_SEND_BUFFER_H

#include <deque>

#include "p2p_ptcp/fifo_buffer.h"

namespace Korvex {
namespace Nyx {

// No lock of its own: the engine calls it under the engine lock.
class CUdpSendBuffer : public CFifoBuffer {
public:
    explicit CUdpSendBuffer(uint32_t capacity);
    ~CUdpSendBuffer() override;

    // Appends a packet; fifoNoRoom when it does not fit whole.
    int write(const Memory::CPacket& packet, int* written) override;
    int readOffset(FifoPart* part, uint32_t* count, uint32_t length, uint32_t offset,
                   uint32_t* outLength) override;
    // Releases whole packets from the front; false (nothing released) when
    // length is not a sum of whole front packets.
    bool consumeReadData(uint32_t length) override;
    // Appends (offset 0 only).
    int writeOffsetLocked(const Memory::CPacket& packet, uint32_t offset, int* written) override;

    // The packet that begins exactly at offset from the oldest byte held,
    // whole (length is not used).
    int readOffsetLocked(FifoPart* part, uint32_t* count, uint32_t length, uint32_t offset,
                         uint32_t* outLength);

    size_t packetCount() const { return m_queue.size(); }

private:
    struct Held {
        uint64_t position;  // of its first byte, counted since the buffer was made
        Memory::CPacket packet;
    };
    std::deque<Held> m_queue;
    uint64_t m_endPosition = 0;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
