/*
 * Reads and writes the 128-byte frame header kept in a packet's extra area. Each accessor asks
 * header() for it first and falls back to 0 or to doing nothing when it is absent. The kind byte
 * steers the type handling: setType writes it, setEncodeType uses it to choose the byte for the
 * code, and getType uses it to choose the byte to answer from. Multi-byte fields are stored in the
 * machine's own byte order.
 */
#include "streamframe/mediaframe.h"

#include <string.h>

#include "infra/print_log.h"

namespace Korvex {
namespace Stream {

namespace {

// Copies the bytes instead of casting the pointer, so the field needs no alignment and no aliasing
// rule is broken. T fixes how many bytes are read, so it must match the type used by the writer.
template <class T>
T readField(const uint8_t* header, int offset)
{
    T value;
    memcpy(&value, header + offset, sizeof(value));
    return value;
}

template <class T>
void writeField(uint8_t* header, int offset, T value)
{
    memcpy(header + offset, &value, sizeof(value));
}

// Index 0 stands apart at byte 8; the others follow each other from byte 32, so index 1 gives 32
// and index 5 gives 32 + 4 * 8 = 64. That one ends at byte 71, just before the sequence at 72.
// Callers check the range first.
int timeStampOffset(int index)
{
    return index == 0 ? CMediaFrame::kTimeStamp0Offset
                      : CMediaFrame::kTimeStamp1Offset + (index - 1) * 8;
}

}  // namespace

CMediaFrame::CMediaFrame() {}

CMediaFrame::CMediaFrame(const Memory::CPacket& packet) : Memory::CPacket(packet) {}

CMediaFrame::CMediaFrame(size_t size) : Memory::CPacket(size, kHeaderSize)
{
    uint8_t* h = header();
    if (h == nullptr) {
        // Without a header the frame could not be described, so it becomes an empty one; callers
        // detect this with valid().
        reset();
        return;
    }
    // The body starts with no data, so that later putBuffer calls fill it from the beginning.
    resize(0);
    memset(h, 0, kHeaderSize);
    h[kBeginOffset] = 1;
    h[kEndOffset] = 1;
    // Records the requested size, not the bytes present: after CMediaFrame(1000) the frame length
    // is 1000 while size() is 0.
    writeField<uint32_t>(h, kFrameLengthOffset, static_cast<uint32_t>(size));
}

CMediaFrame::~CMediaFrame() {}

uint8_t* CMediaFrame::header() const
{
    // A packet with a smaller extra area has no frame header.
    return getExtSize() >= kHeaderSize ? getExtBuffer() : nullptr;
}

int CMediaFrame::getKind() const
{
    const uint8_t* h = header();
    return h ? h[kKindOffset] : 0;
}

int CMediaFrame::getType() const
{
    const uint8_t* h = header();
    if (h == nullptr) {
        return 0;
    }
    switch (h[kKindOffset]) {
    case 'A':
        return 'A';
    case 'V':
        // The kind only says video; the letter given to setType, such as 'I' or 'P', is in the
        // subtype byte.
        return h[kVideoSubtypeOffset];
    case 'X':
        return h[kAudioEncodeOffset];
    default:
        // A new frame gets here too, because its kind byte is 0 until setType is called.
        Ravud::logWarn("CMediaFrame::getType unknown frame type:%c \n", h[kKindOffset]);
        return 0;
    }
}

void CMediaFrame::setType(int type)
{
    uint8_t* h = header();
    if (h == nullptr) {
        return;
    }
    if (type == 'A') {
        h[kKindOffset] = 'A';
    } else if (type == 'D' || type == 'M' || type == 'S') {
        h[kKindOffset] = 'X';
        // Extra data keeps its letter in the byte that holds the encode code for audio, which is
        // why setEncodeType uses the other byte for this kind.
        h[kAudioEncodeOffset] = static_cast<uint8_t>(type);
    } else {
        h[kKindOffset] = 'V';
        h[kVideoSubtypeOffset] = static_cast<uint8_t>(type);
    }
}

void CMediaFrame::setEncodeType(int code)
{
    uint8_t* h = header();
    if (h == nullptr) {
        return;
    }
    if (h[kKindOffset] == 'A') {
        h[kAudioEncodeOffset] = static_cast<uint8_t>(code);
    } else if (h[kKindOffset] == 'V' || h[kKindOffset] == 'X') {
        // A kind that is still 0 matches neither branch, so a code set before the type is dropped.
        h[kVideoEncodeOffset] = static_cast<uint8_t>(code);
    }
}

int CMediaFrame::getStreamNumber() const
{
    const uint8_t* h = header();
    return h ? readField<int32_t>(h, kStreamNumberOffset) : 0;
}

void CMediaFrame::setStreamNumber(int number)
{
    if (uint8_t* h = header()) {
        writeField<int32_t>(h, kStreamNumberOffset, number);
    }
}

uint64_t CMediaFrame::getTimeStamp(int index) const
{
    const uint8_t* h = header();
    if (h == nullptr || index < 0 || index > 5) {
        return 0;
    }
    return readField<uint64_t>(h, timeStampOffset(index));
}

void CMediaFrame::setTimeStamp(uint64_t value, int index)
{
    uint8_t* h = header();
    if (h == nullptr || index < 0 || index > 5) {
        return;
    }
    writeField<uint64_t>(h, timeStampOffset(index), value);
}

double CMediaFrame::getTime() const
{
    const uint8_t* h = header();
    if (h == nullptr) {
        return 0.0;
    }
    // Seconds and milliseconds are separate fields: 12 and 345 give 12 + 345 * 0.001 = 12.345.
    return readField<uint32_t>(h, kSecondsOffset) + readField<uint16_t>(h, kMillisecondsOffset) * 0.001;
}

void CMediaFrame::setTime(double seconds)
{
    uint8_t* h = header();
    if (h == nullptr) {
        return;
    }
    // Outside the 64-bit range (or NaN) the conversion would be undefined.
    if (!(seconds > -9.0e18 && seconds < 9.0e18)) {
        // The condition is negated so that NaN, for which both comparisons are false, also ends up
        // here and is stored as time 0.
        seconds = 0.0;
    }
    const int64_t whole = static_cast<int64_t>(seconds);
    // The fraction is cut, not rounded: 12.3456 gives whole 12 and 345.6, stored as 345.
    const int64_t millis = static_cast<int64_t>((seconds - static_cast<double>(whole)) * 1000.0);
    writeField<uint32_t>(h, kSecondsOffset, static_cast<uint32_t>(whole));
    writeField<uint16_t>(h, kMillisecondsOffset, static_cast<uint16_t>(millis));
}

int CMediaFrame::getSequence() const
{
    const uint8_t* h = header();
    return h ? readField<int32_t>(h, kSequenceOffset) : 0;
}

void CMediaFrame::setSequence(int sequence)
{
    if (uint8_t* h = header()) {
        writeField<int32_t>(h, kSequenceOffset, sequence);
    }
}

int8_t CMediaFrame::getNewFormat() const
{
    const uint8_t* h = header();
    return h ? static_cast<int8_t>(h[kNewFormatOffset]) : 0;
}

void CMediaFrame::setNewFormat(int8_t value)
{
    if (uint8_t* h = header()) {
        h[kNewFormatOffset] = static_cast<uint8_t>(value);
    }
}

bool CMediaFrame::beginsFrame() const
{
    const uint8_t* h = header();
    // Only the exact value 1 counts as set; another nonzero byte reads as false.
    return h && h[kBeginOffset] == 1;
}

bool CMediaFrame::endsFrame() const
{
    const uint8_t* h = header();
    return h && h[kEndOffset] == 1;
}

void CMediaFrame::setFrameFlags(bool begins, bool ends)
{
    if (uint8_t* h = header()) {
        h[kBeginOffset] = begins ? 1 : 0;
        h[kEndOffset] = ends ? 1 : 0;
    }
}

uint32_t CMediaFrame::getFrameLength() const
{
    const uint8_t* h = header();
    return h ? readField<uint32_t>(h, kFrameLengthOffset) : 0;
}

void CMediaFrame::setFrameLength(uint32_t length)
{
    if (uint8_t* h = header()) {
        writeField<uint32_t>(h, kFrameLengthOffset, length);
    }
}

}  // namespace Stream
}  // namespace Korvex
