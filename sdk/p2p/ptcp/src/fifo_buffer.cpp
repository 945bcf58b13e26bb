/*
 * Keeps the byte accounting shared by the packet buffers and supplies refusing defaults for the
 * operations a derived buffer does not override. The accounting rests on one rule, that m_used
 * never exceeds m_capacity; setCapacity and consumeWriteBuffer check it before changing either
 * value, so the unsigned subtraction for free room cannot wrap. These methods do not take m_mutex,
 * so callers sharing a buffer between threads must provide the locking.
 */
#include "p2p_ptcp/fifo_buffer.h"

#include "p2p_ptcp/ptcp_log.h"

namespace Korvex {
namespace Nyx {

CFifoBuffer::CFifoBuffer(uint32_t capacity) : m_capacity(capacity != 0 ? capacity : 1), m_used(0) {}

CFifoBuffer::~CFifoBuffer() = default;

// The read and write defaults refuse with -1, whereas the offset operations refuse with
// fifoFailed, which is 0.
int CFifoBuffer::read(Memory::CPacket&, bool)
{
    PTCP_LOG(ptcpLogError, "%s %s is not support!\n", Ravud::sourceBaseName(__FILE__),
             "Korvex::Nyx::CFifoBuffer::read");
    return -1;
}

int CFifoBuffer::read(uint8_t*, uint32_t, uint32_t*)
{
    PTCP_LOG(ptcpLogError, "%s %s is not support!\n", Ravud::sourceBaseName(__FILE__),
             "Korvex::Nyx::CFifoBuffer::read");
    return -1;
}

void CFifoBuffer::pop()
{
    PTCP_LOG(ptcpLogError, "%s %s is not support!\n", Ravud::sourceBaseName(__FILE__),
             "Korvex::Nyx::CFifoBuffer::pop");
}

int CFifoBuffer::write(const Memory::CPacket&, int*)
{
    PTCP_LOG(ptcpLogError, "%s %s is not support!\n", Ravud::sourceBaseName(__FILE__),
             "Korvex::Nyx::CFifoBuffer::write");
    return -1;
}

int CFifoBuffer::readOffset(FifoPart*, uint32_t*, uint32_t, uint32_t, uint32_t*)
{
    PTCP_LOG(ptcpLogError, "%s %s is not support!\n", Ravud::sourceBaseName(__FILE__),
             "Korvex::Nyx::CFifoBuffer::readOffset");
    return fifoFailed;
}

int CFifoBuffer::writeOffset(const Memory::CPacket&, uint32_t, int*)
{
    PTCP_LOG(ptcpLogError, "%s %s is not support!\n", Ravud::sourceBaseName(__FILE__),
             "Korvex::Nyx::CFifoBuffer::writeOffset");
    return fifoFailed;
}

bool CFifoBuffer::consumeReadData(uint32_t)
{
    PTCP_LOG(ptcpLogError, "%s %s is not support!\n", Ravud::sourceBaseName(__FILE__),
             "Korvex::Nyx::CFifoBuffer::consumeReadData");
    return false;
}

// Refuses without a log line, unlike the other defaults.
int CFifoBuffer::writeOffsetLocked(const Memory::CPacket&, uint32_t, int*)
{
    return fifoFailed;
}

bool CFifoBuffer::setCapacity(uint32_t capacity)
{
    if (capacity == 0) {
        PTCP_LOG(ptcpLogWarn,
                 "%s %d buffer do not support set zero size!please check user logic whether or  not "
                 "crushed\n",
                 PTCP_WHERE);
        return false;
    }
    // Shrinking down to exactly the bytes held is allowed: with 100 held, 100 is accepted and
    // leaves no room, while 99 is refused.
    if (capacity < m_used) {
        PTCP_LOG(ptcpLogError, "%s %d new size[%u] is lower data length[%u]\n", PTCP_WHERE, capacity,
                 m_used);
        return false;
    }
    m_capacity = capacity;
    return true;
}

bool CFifoBuffer::getDataLength(uint32_t* length)
{
    if (length == nullptr) {
        return false;
    }
    *length = m_used;
    return true;
}

uint32_t CFifoBuffer::capacity()
{
    return m_capacity;
}

uint32_t CFifoBuffer::dataLength()
{
    return m_used;
}

void CFifoBuffer::getWriteRemaining(uint32_t* remaining)
{
    if (remaining == nullptr) {
        PTCP_LOG(ptcpLogError, "%s %d remaining invalid param\n", PTCP_WHERE);
        return;
    }
    *remaining = m_capacity - m_used;
}

uint32_t CFifoBuffer::writeRemaining()
{
    return m_capacity - m_used;
}

// Only counts bytes and stores nothing; the packet itself is placed by a separate write.
bool CFifoBuffer::consumeWriteBuffer(uint32_t n)
{
    if (n == 0) {
        PTCP_LOG(ptcpLogError, "%s %d invalied param!\n", PTCP_WHERE);
        return false;
    }
    // Compares with the free room because m_used + n could overflow. With capacity 100 and 70
    // held, 30 is accepted and 31 refused, leaving m_used unchanged.
    if (n > m_capacity - m_used) {
        PTCP_LOG(ptcpLogError, "%s %d used[%u] is larger than left length[%u]\n", PTCP_WHERE, n,
                 m_capacity - m_used);
        return false;
    }
    m_used += n;
    return true;
}

}  // namespace Nyx
}  // namespace Korvex
