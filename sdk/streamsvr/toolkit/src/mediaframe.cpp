/*
 * Puts one frame interface over two kinds of memory: a packet frame holds a Stream::CMediaFrame, a
 * raw frame borrows outside bytes by pointer. The stored kind steers most methods. Stream number,
 * type, times, sequence and frame flag live in the packet, so on a raw frame their setters do
 * nothing and their getters give fixed answers. Media index, packet type, extra packet and user
 * word sit beside the packet and work for both kinds. reinit, clear, setRaw and assignment can
 * change the kind, but they refuse a frame whose kind is neither of the two.
 */
#include "streamsvr/mediaframe.h"

#include <utility>

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamSvr {

struct MediaFrameInternal {
    int kind = MEDIA_MEMORY_PACKET;
    int mediaIndex = 0;
    int packetType = 4;
    Stream::CMediaFrame packet;
    Memory::CPacket extra;
    unsigned char* raw = nullptr;
    int32_t rawSize = 0;
    // Kept apart from the pointer so that a raw frame without bytes still counts as valid, with
    // size 0.
    bool rawValid = false;
    MediaInterleaveInfo interleave = {nullptr, nullptr, 0};
    int userWord = 0;

    bool isPacket() const { return kind == MEDIA_MEMORY_PACKET; }
    bool isRaw() const { return kind == MEDIA_MEMORY_RAW; }

    // Every field but the packet back to its start value, for kind.
    void resetFields(int newKind)
    {
        kind = newKind;
        mediaIndex = 0;
        packetType = 4;
        if (extra.valid()) {
            extra.reset();
        }
        raw = nullptr;
        rawSize = 0;
        rawValid = newKind == MEDIA_MEMORY_RAW;
        interleave = MediaInterleaveInfo{nullptr, nullptr, 0};
        userWord = 0;
    }
};

CMediaFrame::CMediaFrame() : m_internal(new MediaFrameInternal) {}

// A raw frame ignores size and starts valid but empty, until putBuffer or setRaw lends it bytes. A
// negative size for a packet frame counts as 0. An unknown kind is logged and kept, which leaves
// the frame invalid for good.
CMediaFrame::CMediaFrame(int size, int kind) : m_internal(new MediaFrameInternal)
{
    m_internal->kind = kind;
    if (kind == MEDIA_MEMORY_PACKET) {
        m_internal->packet = Stream::CMediaFrame(size > 0 ? static_cast<size_t>(size) : 0);
    } else if (kind == MEDIA_MEMORY_RAW) {
        m_internal->rawValid = true;
    } else {
        SVR_ERR("Unknown memory manager type!type:%d \n", kind);
    }
}

CMediaFrame::CMediaFrame(const Memory::CPacket& packet) : m_internal(new MediaFrameInternal)
{
    m_internal->packet = Stream::CMediaFrame(packet);
}

// The copy of a raw frame borrows the same bytes and points to the same interleave counters as the
// source; none of them are duplicated.
CMediaFrame::CMediaFrame(const CMediaFrame& other)
    : VarEdovuradi::CMediaPacket(), m_internal(new MediaFrameInternal(*other.m_internal)),
      m_fieldsSet(other.m_fieldsSet)
{
}

CMediaFrame& CMediaFrame::operator=(const CMediaFrame& other)
{
    if (this == &other) {
        return *this;
    }
    if (!m_internal->isPacket() && !m_internal->isRaw()) {
        SVR_ERR("Unknown memory manager type!type:%d \n", m_internal->kind);
        return *this;
    }
    *m_internal = *other.m_internal;
    m_fieldsSet = other.m_fieldsSet;
    return *this;
}

// Starts the frame over in the given kind, whatever it held before. The size matters for a packet
// frame alone.
void CMediaFrame::reinit(int size, int kind)
{
    if (!m_internal->isPacket() && !m_internal->isRaw()) {
        SVR_ERR("Unknown memory manager type!type:%d \n", m_internal->kind);
        return;
    }
    MediaFrameInternal& in = *m_internal;
    in.resetFields(kind);
    m_fieldsSet = false;
    if (kind == MEDIA_MEMORY_PACKET) {
        in.packet = Stream::CMediaFrame(size > 0 ? static_cast<size_t>(size) : 0);
        return;
    }
    // Lets go of the old packet, so a raw frame does not hold on to its memory and setRaw can take
    // its short path.
    in.packet.reset();
    if (kind != MEDIA_MEMORY_RAW) {
        SVR_ERR("Unknown memory manager type!type:%d \n", kind);
    }
}

void CMediaFrame::reinit(Memory::CPacket&& packet)
{
    if (!m_internal->isPacket() && !m_internal->isRaw()) {
        SVR_ERR("Unknown memory manager type!type:%d \n", m_internal->kind);
        return;
    }
    m_internal->resetFields(MEDIA_MEMORY_PACKET);
    m_fieldsSet = false;
    // Assigning through the base class moves the caller's packet in without building a temporary
    // Stream::CMediaFrame.
    static_cast<Memory::CPacket&>(m_internal->packet) = std::move(packet);
}

void CMediaFrame::clear()
{
    if (!m_internal->isPacket() && !m_internal->isRaw()) {
        SVR_ERR("Unknown memory manager type!type:%d \n", m_internal->kind);
        return;
    }
    // A raw frame turns back into a packet frame here, without touching the bytes it borrowed.
    m_internal->resetFields(MEDIA_MEMORY_PACKET);
    m_fieldsSet = false;
    m_internal->packet.reset();
}

void CMediaFrame::restartFields()
{
    // The raw kind's fields mean nothing to a packet frame and are set anew
    // when it turns raw: only what a packet frame shows is reset.
    MediaFrameInternal& in = *m_internal;
    if (in.isPacket()) {
        in.mediaIndex = 0;
        in.packetType = 4;
        if (in.extra.valid()) {
            in.extra.reset();
        }
        in.userWord = 0;
        m_fieldsSet = false;
    }
}

CMediaFrame::~CMediaFrame()
{
    delete m_internal;
}

// The frame deletes itself, so it must have been created with new and must not be used afterwards.
void CMediaFrame::release()
{
    delete this;
}

bool CMediaFrame::isWritable() const
{
    return m_internal->isPacket() && m_internal->packet.isWritable();
}

bool CMediaFrame::makeWritable()
{
    return m_internal->isPacket() && m_internal->packet.makeWritable();
}

// Null for a raw frame, unlike getBuffer, which hands out the borrowed pointer too.
unsigned char* CMediaFrame::data()
{
    return m_internal->isPacket() ? m_internal->packet.getBuffer() : nullptr;
}

bool CMediaFrame::valid() const
{
    if (m_internal->isPacket()) {
        return m_internal->packet.valid();
    }
    return m_internal->isRaw() && m_internal->rawValid;
}

Stream::CMediaFrame CMediaFrame::getPacket() const
{
    return m_internal->isPacket() ? m_internal->packet : Stream::CMediaFrame();
}

Memory::PacketInternal* CMediaFrame::packetBody() const
{
    return m_internal->isPacket() ? m_internal->packet.body() : nullptr;
}

// Returns the bytes taken. A packet frame passes them on to its packet. A raw frame stores just
// the pointer, so the bytes must outlive its use, and a second call replaces the first: 100 bytes
// and then 40 leave a size of 40.
int CMediaFrame::putBuffer(const void* bytes, int length)
{
    MediaFrameInternal& in = *m_internal;
    if (bytes == nullptr || (!in.isPacket() && !in.isRaw())) {
        SVR_ERR("unknow type, type:%d, buffer(%p)\n", in.kind, bytes);
        return 0;
    }
    if (length <= 0) {
        return 0;
    }
    if (in.isPacket()) {
        return static_cast<int>(in.packet.putBuffer(bytes, static_cast<size_t>(length)));
    }
    in.raw = static_cast<unsigned char*>(const_cast<void*>(bytes));
    in.rawSize = length;
    return length;
}

unsigned char* CMediaFrame::getBuffer() const
{
    if (m_internal->isPacket()) {
        return m_internal->packet.getBuffer();
    }
    return m_internal->isRaw() ? m_internal->raw : nullptr;
}

bool CMediaFrame::resize(int length)
{
    MediaFrameInternal& in = *m_internal;
    if (length < 0) {
        return false;
    }
    if (in.isPacket()) {
        return in.packet.resize(static_cast<size_t>(length));
    }
    if (in.isRaw()) {
        // Just the number changes for borrowed memory; the caller must keep length within the
        // bytes that were lent.
        in.rawSize = length;
        return true;
    }
    return false;
}

uint32_t CMediaFrame::size() const
{
    const MediaFrameInternal& in = *m_internal;
    if (in.isPacket()) {
        return static_cast<uint32_t>(in.packet.size());
    }
    return in.isRaw() && in.rawValid ? static_cast<uint32_t>(in.rawSize) : 0;
}

int CMediaFrame::getStreamNumber() const
{
    return m_internal->isPacket() ? m_internal->packet.getStreamNumber() : -1;
}

void CMediaFrame::setStreamNumber(int number)
{
    if (m_internal->isPacket()) {
        m_internal->packet.setStreamNumber(number);
    }
}

int CMediaFrame::getType() const
{
    return m_internal->isPacket() ? m_internal->packet.getType() : 0;
}

void CMediaFrame::setType(int type)
{
    if (m_internal->isPacket()) {
        m_internal->packet.setType(type);
    }
}

uint64_t CMediaFrame::getTimeStamp(int stage) const
{
    return m_internal->isPacket() ? m_internal->packet.getTimeStamp(stage) : 0;
}

void CMediaFrame::setTimeStamp(uint64_t value, int stage)
{
    if (m_internal->isPacket()) {
        m_internal->packet.setTimeStamp(value, stage);
    }
}

double CMediaFrame::getTime() const
{
    return m_internal->isPacket() ? m_internal->packet.getTime() : -1.0;
}

void CMediaFrame::setTime(double seconds)
{
    if (m_internal->isPacket()) {
        m_internal->packet.setTime(seconds);
    }
}

int CMediaFrame::getSequence() const
{
    return m_internal->isPacket() ? m_internal->packet.getSequence() : -1;
}

void CMediaFrame::setSequence(int sequence)
{
    if (m_internal->isPacket()) {
        m_internal->packet.setSequence(sequence);
    }
}

int CMediaFrame::getFrameFlag() const
{
    return m_internal->isPacket() ? m_internal->packet.getFrameFlag() : -1;
}

void CMediaFrame::setFrameFlag(int flag)
{
    if (m_internal->isPacket()) {
        m_internal->packet.setFrameFlag(flag);
    }
}

int CMediaFrame::getPacketType() const
{
    return m_internal->packetType;
}

void CMediaFrame::setPacketType(int type)
{
    m_internal->packetType = type;
    // Marks a field as moved from its start value, which makes setRaw take the full reset instead
    // of its short path. Each setter of a field kept beside the packet has to do this, or a reused
    // raw frame would carry the old value into its next item.
    m_fieldsSet = true;
}

int CMediaFrame::getMediaIndex() const
{
    return m_internal->mediaIndex;
}

void CMediaFrame::setMediaIndex(int index)
{
    m_internal->mediaIndex = index;
    m_fieldsSet = true;
}

Stream::CMediaFrame CMediaFrame::getExtraPacket() const
{
    return Stream::CMediaFrame(m_internal->extra);
}

void CMediaFrame::setExtraPacket(const Memory::CPacket& packet)
{
    m_internal->extra = packet;
    m_fieldsSet = true;
}

int CMediaFrame::getMemoryKind() const
{
    return m_internal->kind;
}

// The two pointers are stored as given, so the counters behind them must live as long as the
// frame's record is used. Ignored on a packet frame.
void CMediaFrame::setInterleaveInfo(int32_t* heldFrom, int32_t* reason, int32_t endOffset)
{
    if (m_internal->isRaw()) {
        m_internal->interleave = {heldFrom, reason, endOffset};
    }
}

// Makes the frame a raw view of bytes, cheaply when it already is a plain raw one. The short path
// may skip the reset because an unset m_fieldsSet means media index, packet type, extra packet and
// user word still have their start values.
void CMediaFrame::setRaw(unsigned char* bytes, int length, int32_t* heldFrom, int32_t* reason, int32_t endOffset)
{
    MediaFrameInternal& in = *m_internal;
    if (in.isRaw() && !m_fieldsSet && !in.packet.valid()) {
        // A raw frame with nothing else set, as the zero-copy separator
        // leaves its items: only the borrowed bytes and the record change.
        const bool some = bytes != nullptr && length > 0;
        // Pointer and size are cleared together: a non-null pointer with length 0 gives null and
        // 0, yet the frame stays valid.
        in.raw = some ? bytes : nullptr;
        in.rawSize = some ? length : 0;
        in.rawValid = true;
        in.interleave = {heldFrom, reason, endOffset};
        return;
    }
    setRawAnew(bytes, length, heldFrom, reason, endOffset);
}

// The full path of setRaw, for a frame that was a packet or has fields set. It ends in the same
// state as the short path.
void CMediaFrame::setRawAnew(unsigned char* bytes, int length, int32_t* heldFrom, int32_t* reason,
                             int32_t endOffset)
{
    MediaFrameInternal& in = *m_internal;
    if (!in.isPacket() && !in.isRaw()) {
        SVR_ERR("Unknown memory manager type!type:%d \n", in.kind);
        return;
    }
    // Has to come before the bytes are stored, since it clears raw and rawSize; it also sets
    // rawValid, so a call without bytes still leaves a valid, empty frame.
    in.resetFields(MEDIA_MEMORY_RAW);
    m_fieldsSet = false;
    in.packet.reset();
    if (bytes != nullptr && length > 0) {
        in.raw = bytes;
        in.rawSize = length;
    }
    in.interleave = {heldFrom, reason, endOffset};
}

// Points into the frame itself, so the record changes with the next setRaw or reinit and ends with
// the frame. Null for a packet frame.
const MediaInterleaveInfo* CMediaFrame::getInterleaveInfo() const
{
    return m_internal->isRaw() ? &m_internal->interleave : nullptr;
}

int CMediaFrame::getUserWord() const
{
    return m_internal->userWord;
}

void CMediaFrame::setUserWord(int word)
{
    m_internal->userWord = word;
    m_fieldsSet = true;
}

}  // namespace StreamSvr
}  // namespace Korvex
