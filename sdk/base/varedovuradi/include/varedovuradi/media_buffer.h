// Fan-out of one stream of media frames to several network streams.
//
// The producer puts the packets of each frame into a CMediaBuffer; every
// attached CMediaStreamSender (one per client connection) sends the complete
// frames from where it stands with gathered, non-blocking writes, so that a
// slow client never blocks the producer or the other clients. Packets are
// shared by reference, never copied.
//
// Frames carry a level (1 most important .. 10 least) and a channel (0..7).
// A new sender starts at a frame of the lowest level seen on its channel (a
// key frame). A complete frame that no sender is in the middle of ages by one
// per send pass and is dropped once level > 10 - age / 10: level 10 after 11
// passes, level 1 after 101. So a client that cannot keep up loses whole
// frames instead of holding the producer, and memory stays bounded.
//
// Sending is driven only by the producer's calls to Put; a call with no
// packet right after a complete frame repeats the send pass.
//
// Lock order: buffer lock, then a sender's lock.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "infra/function.h"
#include "varedovuradi/media_packet.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace VarEdovuradi {

class CSock;
class CMediaBuffer;
class CMediaStreamSender;

// Level word of CMediaBuffer::Put: channel in the top byte, level in the low
// 24 bits.
inline int MakeLevelWord(int channel, int level) { return (channel << 24) | (level & 0xffffff); }

// One media frame in a buffer: its packets and the gather vector over them.
class CFrame {
public:
    enum { BUFFER_INCREMENT = 32 };

    CFrame();
    virtual ~CFrame();
    CFrame(const CFrame&) = delete;
    CFrame& operator=(const CFrame&) = delete;

    // Appends a packet (the frame takes over one reference); mark 1 completes
    // the frame.
    void Put(CMediaPacket* packet, uint32_t length, int mark, int levelWord);

    int Channel() const { return (m_level >> 24) & 0xff; }
    int Level() const { return m_level & 0xffffff; }
    bool Complete() const { return m_mark == 1; }

private:
    friend class CMediaBuffer;
    friend class CMediaStreamSender;

    std::vector<struct iovec> m_iov;
    std::vector<CMediaPacket*> m_packets;
    int64_t m_size = 0;
    // Offset of the frame's first byte in everything put into the buffer.
    int64_t m_offset = 0;
    int m_mark = 0;
    int m_level = 0;
    int m_valid = 0;
    int m_age = 0;
    CFrame* m_next = nullptr;
    CMediaPacket* m_info = nullptr;
    int m_infoValue = 0;
    int m_senderCount = 0;
};

// One client connection's sender. Created, bound to a socket (stream or
// datagram, not owned), attached to a buffer. The owner detaches it from the
// buffer before it detaches or closes the socket, then closes the sender;
// the reactor's handle_close deletes it.
class CMediaStreamSender : public CNetHandler {
public:
    enum { kSideBufferSize = 4096, kStallLogEvery = 100 };
    // Called after each whole frame with the frame's information packet (or
    // null), its information value and the frame's size.
    typedef Ravud::TFunction3<void, CMediaPacket*, int, int64_t> SendProc;

    // Null when it cannot be allocated. The reactor pool must be built.
    [[nodiscard]] static CMediaStreamSender* Create();
    CMediaStreamSender();
    ~CMediaStreamSender() override;

    int SetStream(CSock* stream);
    CSock* DetachStream();
    // Replaces a previous procedure; true when a procedure was stored.
    bool AttachSendProc(const SendProc& proc);

    // Queues control data that goes out between frames. false (and a log
    // line) when it does not fit into the free part of the 4096-byte side
    // buffer: nothing of it is queued then, so the caller can end the
    // session or send otherwise. Any thread.
    bool put_other_data(const char* data, int length);
    // Sends queued side data: the bytes still pending, 0, or -1 on failure.
    int check_other_data();

    // Sends from the sender's position; the buffer's current frame is the
    // frame to start with when the sender stands on none. The position, or
    // -1 on failure. The buffer calls it under its lock.
    int64_t Send(CFrame* current);

    int handle_close(CNetHandler* handler) override;

    // For the owner's statistics and tests.
    int GetStallCount();
    int GetSideDataLength();
    bool IsPositioned() const { return m_positioned; }

private:
    friend class CMediaBuffer;

    // Forgets the frame position (the frame's sender count is lowered).
    void resetPosition();
    // Writes from the current packet on (at most the gather limit of
    // elements, their bytes into *offered); bytes written, 0, or -1.
    int writeFrame(int64_t* offered);
    void countStall();

    // Guarded by the buffer's lock.
    bool m_positioned = false;
    int64_t m_position = 0;
    CMediaStreamSender* m_nextSender = nullptr;
    CFrame* m_frame = nullptr;
    int m_packetIndex = 0;
    int m_packetOffset = 0;
    int64_t m_frameLeft = 0;

    CSock* m_stream = nullptr;
    SendProc m_sendProc;

    std::mutex m_lock;  // side buffer and stall count
    char m_side[kSideBufferSize];
    int m_sideLength = 0;
    int m_stalls = 0;
};

class CMediaBuffer {
public:
    CMediaBuffer();
    virtual ~CMediaBuffer();
    CMediaBuffer(const CMediaBuffer&) = delete;
    CMediaBuffer& operator=(const CMediaBuffer&) = delete;

    int Attach(CMediaStreamSender* sender);
    // 0, or -1 when the sender is not attached.
    int Detach(CMediaStreamSender* sender);
    // Describes the frame being filled; a packet attached before is released.
    int SetFrameInfo(CMediaPacket* info, int value);
    // Puts one packet of the current frame (the buffer takes over one
    // reference), or null to retry a send pass. mark 1 completes the frame.
    // A level below 1 counts as 1, one above 10 as 10; the channel must be
    // 0..7. Returns 0.
    int Put(CMediaPacket* packet, uint32_t length, int mark, int levelWord);
    // Forgets all senders and destroys all frames.
    void Clear();

    // For statistics and tests.
    int FrameCount();
    int64_t BufferedBytes();
    int SenderCount();
    int64_t BytesPut();
    int64_t BytesDiscarded();

private:
    void sendPass();
    void ageFrames();
    void rebuild();
    // Unlinks sender (prev its predecessor or null) and handles the last one.
    void removeSender(CMediaStreamSender* prev, CMediaStreamSender* sender);
    void dropCompleteFrames();
    void destroyFrame(CFrame* frame);
    CFrame* appendEmptyFrame();

    std::mutex m_lock;
    CFrame* m_first = nullptr;
    CFrame* m_current = nullptr;
    CMediaStreamSender* m_senders = nullptr;
    int64_t m_bytesPut = 0;
    int64_t m_bytesDiscarded = 0;
    bool m_sendPending = true;
    bool m_hasSenders = false;
    int m_lowestLevel[8];
};

}  // namespace VarEdovuradi
}  // namespace Korvex
