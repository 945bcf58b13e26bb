// The base of the tunnel's packet buffers: byte accounting (capacity and
// bytes held), a lock and a queue of packets. The derived buffers implement
// the operations they support; the others refuse with a log line.
#ifndef P2P_PTCP_FIFO_BUFFER_H
#define P2P_PTCP_FIFO_BUFFER_H

#include <cstdint>
#include <deque>

#include "infra/mutex.h"
#include "memory/packet.h"

namespace Korvex {
namespace Nyx {

// Results of the read and write operations.
enum FifoResult {
    fifoFailed = 0,
    fifoDone = 1,
    fifoNoRoom = 2,     // write: no room; read: nothing to read
};

// One piece of a buffer's data handed out without copying.
struct FifoPart {
    const uint8_t* data;
    uint32_t length;
};

class CFifoBuffer {
public:
    // capacity 0 is taken as 1 (a buffer never has capacity 0).
    explicit CFifoBuffer(uint32_t capacity);
    virtual ~CFifoBuffer();
    CFifoBuffer(const CFifoBuffer&) = delete;
    CFifoBuffer& operator=(const CFifoBuffer&) = delete;

    // The first packet; peek leaves it in the buffer.
    virtual int read(Memory::CPacket& packet, bool peek);
    // Byte-array form.
    virtual int read(uint8_t* buffer, uint32_t length, uint32_t* outLength);
    // Drops the first packet.
    virtual void pop();
    // Appends a packet; written receives the bytes taken.
    virtual int write(const Memory::CPacket& packet, int* written);
    // The data at offset (from the oldest byte held), as parts.
    virtual int readOffset(FifoPart* part, uint32_t* count, uint32_t length, uint32_t offset,
                           uint32_t* outLength);
    // Stores a packet at offset (from the end of the data held), taking the lock.
    virtual int writeOffset(const Memory::CPacket& packet, uint32_t offset, int* written);
    // Releases length bytes from the front.
    virtual bool consumeReadData(uint32_t length);
    // writeOffset with the lock already held (or not needed).
    virtual int writeOffsetLocked(const Memory::CPacket& packet, uint32_t offset, int* written);

    // Refuses 0 and sizes below the bytes held.
    bool setCapacity(uint32_t capacity);
    bool getDataLength(uint32_t* length);
    uint32_t capacity();
    uint32_t dataLength();
    // capacity - bytes held.
    void getWriteRemaining(uint32_t* remaining);
    uint32_t writeRemaining();
    // Counts n more bytes as held; refuses 0 and more than the free room.
    bool consumeWriteBuffer(uint32_t n);

protected:
    uint32_t m_capacity;
    uint32_t m_used;
    Ravud::CMutex m_mutex;
    std::deque<Memory::CPacket> m_packets;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
