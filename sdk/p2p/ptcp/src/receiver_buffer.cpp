/*
 * Puts received packets back in order and hands them out whole. A packet written at offset 0 joins
 * the readable queue; one written further on is parked in m_ahead until the hole before it fills.
 * Storing does not raise m_used: the caller counts the bytes with consumeWriteBuffer, and while
 * the count is 0 read reports nothing to read. read and pop take the bytes off again.
 */
#include "p2p_ptcp/receiver_buffer.h"

#include "p2p_ptcp/ptcp_log.h"

namespace Korvex {
namespace Nyx {

CReceiverBuffer::CReceiverBuffer(uint32_t capacity) : CFifoBuffer(capacity) {}

CReceiverBuffer::~CReceiverBuffer() = default;

int CReceiverBuffer::read(Memory::CPacket& packet, bool peek)
{
    Ravud::CGuard guard(m_mutex);
    if (m_used == 0) {
        return fifoNoRoom;
    }
    if (m_packets.empty()) {
        PTCP_LOG(ptcpLogError, "%s %d process crushed!\n", PTCP_WHERE);
        return fifoFailed;
    }
    packet = m_packets.front();
    if (!peek) {
        uint32_t size = static_cast<uint32_t>(packet.size());
        // Clamped so that the unsigned count stops at 0 instead of wrapping.
        m_used -= size <= m_used ? size : m_used;
        m_packets.pop_front();
    }
    return fifoDone;
}

int CReceiverBuffer::read(uint8_t*, uint32_t, uint32_t*)
{
    PTCP_LOG(ptcpLogError, "%s %d %s is not implement!\n", PTCP_WHERE,
             "Korvex::Nyx::CReceiverBuffer::read");
    return fifoFailed;
}

void CReceiverBuffer::pop()
{
    Ravud::CGuard guard(m_mutex);
    if (m_packets.empty()) {
        return;
    }
    uint32_t size = static_cast<uint32_t>(m_packets.front().size());
    m_used -= size <= m_used ? size : m_used;
    m_packets.pop_front();
}

int CReceiverBuffer::writeOffset(const Memory::CPacket& packet, uint32_t offset, int* written)
{
    Ravud::CGuard guard(m_mutex);
    return writeOffsetLocked(packet, offset, written);
}

// Expects m_mutex to be held, as writeOffset does. offset counts from the end of the in-order
// data.
int CReceiverBuffer::writeOffsetLocked(const Memory::CPacket& packet, uint32_t offset, int* written)
{
    if (!packet.valid()) {
        PTCP_LOG(ptcpLogError, "%s %d invalid param!\n", PTCP_WHERE);
        return fifoFailed;
    }
    // The start must lie below the capacity: with 600 of 1000 bytes used, offset 399 passes and
    // 400 is refused.
    if (static_cast<uint64_t>(m_used) + offset >= m_capacity) {
        return fifoNoRoom;
    }
    uint32_t size = static_cast<uint32_t>(packet.size());
    if (offset == 0) {
        m_packets.push_back(packet);
        // The keys in m_ahead and m_reorderPosition, the in-order end, share one scale. With 200
        // bytes parked at 100 and 100 bytes at 300, a 100-byte packet moves the end to 100, then
        // 300, then 400, and both join.
        if (!m_ahead.empty()) {
            m_reorderPosition += size;
            for (;;) {
                // Packets stored at a position the in-order end has passed can
                // never join; they only cost memory.
                while (!m_ahead.empty() && m_ahead.begin()->first < m_reorderPosition) {
                    m_aheadBytes -= m_ahead.begin()->second.size();
                    m_ahead.erase(m_ahead.begin());
                }
                auto next = m_ahead.find(m_reorderPosition);
                if (next == m_ahead.end()) {
                    break;
                }
                uint32_t nextSize = static_cast<uint32_t>(next->second.size());
                m_packets.push_back(next->second);
                m_reorderPosition += nextSize;
                m_aheadBytes -= nextSize;
                m_ahead.erase(next);
            }
            // With nothing parked, no key depends on the scale any more, so it can restart at 0.
            if (m_ahead.empty()) {
                m_reorderPosition = 0;
            }
        }
    } else {
        // A packet for a position already taken replaces the parked one, so the old size comes off
        // before the new one is added.
        Memory::CPacket& slot = m_ahead[m_reorderPosition + offset];
        m_aheadBytes -= slot.size();
        slot = packet;
        m_aheadBytes += size;
    }
    if (written != nullptr) {
        *written = static_cast<int>(size);
    }
    return fifoDone;
}

size_t CReceiverBuffer::storedAheadCount()
{
    Ravud::CGuard guard(m_mutex);
    return m_ahead.size();
}

uint64_t CReceiverBuffer::storedAheadBytes()
{
    Ravud::CGuard guard(m_mutex);
    return m_aheadBytes;
}

size_t CReceiverBuffer::inOrderCount()
{
    Ravud::CGuard guard(m_mutex);
    return m_packets.size();
}

}  // namespace Nyx
}  // namespace Korvex
