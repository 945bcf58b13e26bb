/*
 * Holds outgoing packets until their bytes are released, keeping the packet boundaries. write
 * appends a packet at a running 64-bit position and counts its bytes in m_used; readOffset finds
 * the packet that starts at a given distance from the oldest held byte, so the same data can be
 * read repeatedly. consumeReadData then drops whole packets from the front.
 */
#include "p2p_ptcp/udp_send_buffer.h"

#include <algorithm>

#include "p2p_ptcp/ptcp_log.h"

namespace Korvex {
namespace Nyx {

CUdpSendBuffer::CUdpSendBuffer(uint32_t capacity) : CFifoBuffer(capacity) {}

CUdpSendBuffer::~CUdpSendBuffer() = default;

int CUdpSendBuffer::write(const Memory::CPacket& packet, int* written)
{
    int length = 0;
    int result = writeOffsetLocked(packet, 0, &length);
    if (result == fifoDone) {
        m_used += static_cast<uint32_t>(length);
    } else {
        length = 0;
    }
    if (written != nullptr) {
        *written = length;
    }
    return result;
}

int CUdpSendBuffer::writeOffsetLocked(const Memory::CPacket& packet, uint32_t offset, int* written)
{
    if (!packet.valid()) {
        PTCP_LOG(ptcpLogError, "%s %d invalid param!\n", PTCP_WHERE);
        return fifoFailed;
    }
    size_t size = packet.size();
    // An empty packet would share its position with the next one, and the lookup by position needs
    // them distinct.
    if (size == 0) {
        PTCP_LOG(ptcpLogError, "%s:%d, invalid param, packet size=0\n", PTCP_WHERE);
        return fifoFailed;
    }
    // A packet is taken whole or not at all: with 928 of 1000 bytes used, 72 more fit and 100 do
    // not. The first test also ensures m_used is below m_capacity, so the subtraction in the
    // second cannot wrap.
    if (static_cast<uint64_t>(offset) + m_used >= m_capacity || m_capacity - m_used < size) {
        return fifoNoRoom;
    }
    m_queue.push_back(Held{m_endPosition, packet});
    m_endPosition += size;
    if (written != nullptr) {
        *written = static_cast<int>(size);
    }
    return fifoDone;
}

int CUdpSendBuffer::readOffset(FifoPart* part, uint32_t* count, uint32_t length, uint32_t offset,
                               uint32_t* outLength)
{
    return readOffsetLocked(part, count, length, offset, outLength);
}

// The requested length is ignored: a successful read returns one whole packet, whatever its size.
int CUdpSendBuffer::readOffsetLocked(FifoPart* part, uint32_t* count, uint32_t, uint32_t offset,
                                     uint32_t* outLength)
{
    if (part == nullptr || count == nullptr || outLength == nullptr) {
        PTCP_LOG(ptcpLogError, "%s %d invalid param!\n", PTCP_WHERE);
        return fifoFailed;
    }
    if (offset >= m_used) {
        PTCP_LOG(ptcpLogError, "%s:%d, offset=%u, data_length=%u\n", PTCP_WHERE, offset, m_used);
        return fifoNoRoom;
    }
    // Positions grow along the queue, so the packet is found by halving.
    uint64_t wanted = m_queue.front().position + offset;
    // Finds the first packet starting after the wanted position; the one before it covers that
    // position. With packets of 100 and 200 bytes, offsets 100 and 150 both lead to the second,
    // but 150 is 50 bytes inside it and is refused below.
    auto it = std::upper_bound(m_queue.begin(), m_queue.end(), wanted,
                               [](uint64_t value, const Held& held) { return value < held.position; });
    if (it == m_queue.begin()) {
        PTCP_LOG(ptcpLogError, "%s %d offset[%d] process crushed!\n", PTCP_WHERE,
                 static_cast<int>(offset));
        return fifoFailed;
    }
    --it;
    if (it->position != wanted) {
        PTCP_LOG(ptcpLogError, "offset[%u] is less than size[%u]!\n",
                 static_cast<uint32_t>(wanted - it->position),
                 static_cast<uint32_t>(it->packet.size()));
        return fifoFailed;
    }
    // This points into the held packet, so rely on it only until consumeReadData releases that
    // packet.
    part->data = it->packet.getBuffer();
    part->length = static_cast<uint32_t>(it->packet.size());
    *count = 1;
    *outLength = part->length;
    return fifoDone;
}

// Releases exactly length bytes or nothing. With two 100-byte packets, 150 covers the first and
// leaves 50, less than the second, so both stay. A length of 0 succeeds and releases nothing.
bool CUdpSendBuffer::consumeReadData(uint32_t length)
{
    if (length > m_used) {
        PTCP_LOG(ptcpLogError, "consume length[%u] is larger than data length[%u]\n", length, m_used);
        return false;
    }
    // Find the packets first, so that a length off a boundary releases nothing.
    uint32_t remaining = length;
    size_t whole = 0;
    while (remaining > 0 && whole < m_queue.size()) {
        uint32_t size = static_cast<uint32_t>(m_queue[whole].packet.size());
        if (remaining < size) {
            PTCP_LOG(ptcpLogError, "len[%u] is less than packet size[%u]\n", remaining, size);
            return false;
        }
        remaining -= size;
        ++whole;
    }
    if (remaining != 0) {
        return false;
    }
    // The remaining packets keep their positions; offset 0 now means the new front, because reads
    // add the offset to its position.
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(whole));
    m_used -= length;
    return true;
}

}  // namespace Nyx
}  // namespace Korvex
