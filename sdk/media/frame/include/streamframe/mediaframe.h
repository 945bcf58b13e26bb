#ifndef STREAMFRAME_MEDIAFRAME_H
#define STREAMFRAME_MEDIAFRAME_H

#include <stddef.h>
#include <stdint.h>

#include "memory/packet.h"

namespace Korvex {
namespace Stream {

// One media frame, or one piece of a frame: a packet whose body holds the
// bytes and whose extra area holds a fixed 128-byte frame header. Copies share
// the body (reference counted), header included. Not locked: one thread at a
// time per body while it is written.
class CMediaFrame : public Memory::CPacket {
public:
    enum { kHeaderSize = 128 };

    // Byte positions in the header.
    enum {
        kKindOffset = 0,
        kBeginOffset = 1,
        kEndOffset = 2,
        kNewFormatOffset = 3,
        kStreamNumberOffset = 4,
        kTimeStamp0Offset = 8,
        kAudioEncodeOffset = 16,  // also the subtype of extra data
        kVideoEncodeOffset = 17,
        kVideoSubtypeOffset = 18,
        kFrameLengthOffset = 24,
        kSecondsOffset = 28,
        kTimeStamp1Offset = 32,
        kSequenceOffset = 72,
        kMillisecondsOffset = 76,
    };

    // Empty frame: no body; getters answer 0, setters do nothing.
    CMediaFrame();
    // Shares the packet's body.
    explicit CMediaFrame(const Memory::CPacket& packet);
    // A body for up to size bytes (no data yet) with a zeroed header whose
    // begin and end flags are 1 and whose frame length is size. Empty when
    // the storage refuses.
    explicit CMediaFrame(size_t size);
    ~CMediaFrame() override;

    CMediaFrame(const CMediaFrame&) = default;
    CMediaFrame& operator=(const CMediaFrame&) = default;
    CMediaFrame(CMediaFrame&&) noexcept = default;
    CMediaFrame& operator=(CMediaFrame&&) noexcept = default;

    // 'A' audio; the video subtype letter; the extra subtype 'D', 'M', 'S';
    // 0 (and a warning) for an unknown kind.
    int getType() const;
    // 'A' audio; 'D', 'M', 'S' extra data; any other value a video subtype.
    void setType(int type);
    // Written by the current kind (set the type first).
    void setEncodeType(int code);
    int getStreamNumber() const;
    void setStreamNumber(int number);
    // Index 0 (presentation time) to 5; 0 / nothing for other indexes.
    uint64_t getTimeStamp(int index) const;
    void setTimeStamp(uint64_t value, int index);
    // Wall-clock seconds with milliseconds.
    double getTime() const;
    void setTime(double seconds);
    int getSequence() const;
    void setSequence(int sequence);
    int8_t getNewFormat() const;
    void setNewFormat(int8_t value);

    // The frame flag is the new-format byte under its older name.
    int getFrameFlag() const { return getNewFormat(); }
    void setFrameFlag(int flag) { setNewFormat(static_cast<int8_t>(flag)); }

    // The raw header, null when there is none.
    uint8_t* header() const;
    bool beginsFrame() const;
    bool endsFrame() const;
    void setFrameFlags(bool begins, bool ends);
    uint32_t getFrameLength() const;
    void setFrameLength(uint32_t length);
    int getKind() const;
};

}  // namespace Stream
}  // namespace Korvex

#endif
