/*
 * Presents a media frame as one run of bytes, the extra packet first and the frame's buffer after
 * it, read through a single offset. A reader takes current() and remaining(), uses up to that many
 * bytes, then calls advance() with the number used, until the offset reaches length().
 */
#include "streamsvr_transport/naa_media_frame.h"

#include "infra/error.h"

namespace Korvex {
namespace StreamSvr {

CNAAMediaFrameImpl::CNAAMediaFrameImpl(const CMediaFrame& frame) : m_frame(frame) {}

CNAAMediaFrameImpl::~CNAAMediaFrameImpl() {}

int CNAAMediaFrameImpl::extraSize() const
{
    return static_cast<int>(m_frame.getExtraPacket().size());
}

// With 4 extra bytes, offset 6 is byte 2 of the buffer. Check remaining() first, as at the end
// there is no byte to read.
const uint8_t* CNAAMediaFrameImpl::current()
{
    const int e = extraSize();
    if (e > 0 && m_offset < e) {
        return m_frame.getExtraPacket().getBuffer() + m_offset;
    }
    uint8_t* data = m_frame.getBuffer();
    return data == nullptr ? nullptr : data + (m_offset - e);
}

int CNAAMediaFrameImpl::length()
{
    return extraSize() + static_cast<int>(m_frame.size());
}

void CNAAMediaFrameImpl::setLevel(int level)
{
    m_frame.setUserWord(level);
}

void CNAAMediaFrameImpl::setSequence(int sequence)
{
    m_frame.setSequence(sequence);
}

void CNAAMediaFrameImpl::setStreamNumber(int number)
{
    m_frame.setStreamNumber(number);
}

void CNAAMediaFrameImpl::setSpare(int spare)
{
    m_spare = spare;
}

void CNAAMediaFrameImpl::setTime(uint64_t time)
{
    m_frame.setTime(static_cast<double>(time));
}

void CNAAMediaFrameImpl::setTimeStamp(int64_t ms)
{
    m_time_stamp = ms;
}

int CNAAMediaFrameImpl::getLevel()
{
    return m_frame.getUserWord();
}

int CNAAMediaFrameImpl::getSequence()
{
    return m_frame.getSequence();
}

int CNAAMediaFrameImpl::getStreamNumber()
{
    return m_frame.getStreamNumber();
}

int CNAAMediaFrameImpl::getSpare()
{
    return m_spare;
}

int64_t CNAAMediaFrameImpl::getTime()
{
    // Other memory kinds give -1, even after setTime.
    if (m_frame.getMemoryKind() != MEDIA_MEMORY_PACKET) {
        return -1;
    }
    return static_cast<int64_t>(m_frame.getTime());
}

int64_t CNAAMediaFrameImpl::getTimeStamp()
{
    return m_time_stamp;
}

// The offset stays between 0 and length(): at 10 of 12, a step of 5 stops at 12.
int CNAAMediaFrameImpl::advance(int n)
{
    const int total = length();
    // 64-bit so that a large step cannot wrap past the end.
    const int64_t next = static_cast<int64_t>(m_offset) + n;
    if (next < total) {
        m_offset = next < 0 ? 0 : static_cast<int32_t>(next);
    } else {
        m_offset = total;
    }
    return m_offset;
}

bool CNAAMediaFrameImpl::valid()
{
    return m_frame.valid();
}

void CNAAMediaFrameImpl::setType(int type)
{
    m_frame.setType(type);
}

CMediaFrame* CNAAMediaFrameImpl::getMediaFrame()
{
    return &m_frame;
}

// Counts only to the end of the current part, as the two parts are separate buffers: with 4 extra
// and 100 buffer bytes, offset 1 gives 3 and offset 4 gives 100.
int CNAAMediaFrameImpl::remaining()
{
    const int e = extraSize();
    if (e > 0 && m_offset < e) {
        return e - m_offset;
    }
    return length() - m_offset;
}

}  // namespace StreamSvr
}  // namespace Korvex
