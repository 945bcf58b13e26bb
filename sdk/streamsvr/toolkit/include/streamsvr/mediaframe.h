#ifndef STREAMSVR_MEDIAFRAME_H
#define STREAMSVR_MEDIAFRAME_H

#include <stdint.h>

#include "memory/packet.h"
#include "streamframe/mediaframe.h"
#include "varedovuradi/media_packet.h"

namespace Korvex {
namespace StreamSvr {

// Memory kinds of a media frame.
enum MediaMemoryKind {
    MEDIA_MEMORY_PACKET = 0,  // a reference-counted packet with a frame header
    MEDIA_MEMORY_RAW = 1,     // a borrowed buffer the frame does not own
};

// Release record that the zero-copy separator attaches to a raw frame: where
// its held-from offset and its reason word live, and where the frame ends in
// its buffer.
struct MediaInterleaveInfo {
    int32_t* heldFrom;
    int32_t* reason;
    int32_t endOffset;
};

struct MediaFrameInternal;

// The unit of media passed between the toolkit, the sessions, the RTSP client
// and server: a small handle over a packet (shared, never copied byte by byte)
// or over a borrowed buffer, which must outlive the frame. A kind other than
// packet or raw makes the frame unusable: every accessor answers its default.
// One thread at a time per frame; frames sharing a packet may live on
// different threads.
class CMediaFrame : public VarEdovuradi::CMediaPacket {
public:
    // Packet kind with no packet (not valid).
    CMediaFrame();
    // Kind 0: a packet of that capacity with a zeroed header; kind 1: a raw
    // frame with no buffer yet; other kinds are kept (and logged).
    CMediaFrame(int size, int kind);
    // Packet kind sharing the packet.
    explicit CMediaFrame(const Memory::CPacket& packet);
    CMediaFrame(const CMediaFrame& other);
    CMediaFrame& operator=(const CMediaFrame& other);
    ~CMediaFrame() override;

    // Same as assigning CMediaFrame(size, kind) or CMediaFrame(), without the
    // temporary's allocation: the separators refill their items per packet.
    void reinit(int size, int kind);
    // Packet kind over packet (taken over), as assigning CMediaFrame(packet)
    // without the temporary.
    void reinit(Memory::CPacket&& packet);
    void clear();
    // Packet kind: every field back to its start value with the packet
    // kept, as reinit with the same packet would leave it: for the maker of
    // the packet's body, which refilled it in place. No effect on other kinds.
    // Inline and nearly free when no such field was set: it runs for every
    // item a separator refills.
    void restart()
    {
        if (m_fieldsSet) {
            restartFields();
        }
    }

    // Deletes the frame (for holders through the base).
    void release() override;
    // Packet bytes; null for other kinds.
    unsigned char* data() override;

    bool valid() const;
    // Packet kind: whether this frame is its packet's only holder, so that
    // its bytes and header may be changed in place. false for other kinds.
    bool isWritable() const;
    // Packet kind: gives the frame a packet of its own when the packet is
    // shared (copy on write), before an in-place change. false when that
    // fails and for other kinds.
    bool makeWritable();
    Stream::CMediaFrame getPacket() const;
    // Packet kind: its packet's body (null for other kinds), for the maker
    // of bodies of its own kind to recognise one of them.
    Memory::PacketInternal* packetBody() const;
    // Packet: appends up to the capacity, answers the count copied. Raw:
    // borrows the buffer, answers its length. 0 for a null buffer.
    int putBuffer(const void* bytes, int length);
    unsigned char* getBuffer() const;
    bool resize(int length);
    uint32_t size() const;

    int getStreamNumber() const;
    void setStreamNumber(int number);
    int getType() const;
    void setType(int type);
    uint64_t getTimeStamp(int stage) const;
    void setTimeStamp(uint64_t value, int stage);
    double getTime() const;
    void setTime(double seconds);
    int getSequence() const;
    void setSequence(int sequence);
    int getFrameFlag() const;
    void setFrameFlag(int flag);

    int getPacketType() const;
    void setPacketType(int type);
    int getMediaIndex() const;
    void setMediaIndex(int index);
    Stream::CMediaFrame getExtraPacket() const;
    void setExtraPacket(const Memory::CPacket& packet);
    int getMemoryKind() const;
    // Raw kind only; null / no effect otherwise.
    void setInterleaveInfo(int32_t* heldFrom, int32_t* reason, int32_t endOffset);
    // Raw kind over the length bytes at bytes (borrowed) with that release
    // record and every other field at its start value: reinit(0,
    // MEDIA_MEMORY_RAW), putBuffer and setInterleaveInfo in one call, once
    // per packet in the zero-copy separator.
    void setRaw(unsigned char* bytes, int length, int32_t* heldFrom, int32_t* reason, int32_t endOffset);
    const MediaInterleaveInfo* getInterleaveInfo() const;
    int getUserWord() const;
    void setUserWord(int word);

private:
    void restartFields();
    // setRaw for a frame that held more than a raw stretch.
    void setRawAnew(unsigned char* bytes, int length, int32_t* heldFrom, int32_t* reason, int32_t endOffset);

    MediaFrameInternal* m_internal;
    // Whether a field restart resets (media index, packet type, extra
    // packet, user word) may differ from its start value.
    bool m_fieldsSet = false;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
