/*
 * Queues media packets as frames and writes them to several senders straight from the packets'
 * memory. Put fills the open frame; a packet with mark 1 completes it and, if senders are
 * attached, starts a pass in which they write what their sockets take. The frame list, the sender
 * positions and the gather vectors are guarded by the buffer's lock, while a sender's own lock
 * covers its side data and stall count. A frame counts the senders standing on it and is not aged
 * out while that count is above zero. Frames are freed once passed, once too old, or when no
 * sender is left.
 */
#include "varedovuradi/media_buffer.h"

#include <climits>
#include <cstring>
#include <new>

#include "net_log.h"
#include "varedovuradi/debug_command.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace VarEdovuradi {

namespace {

// The system refuses a gather write with more elements than this, so writeFrame splits longer
// frames.
const int kMaxGather = IOV_MAX;

int clampLevel(int level) { return level < 1 ? 1 : (level > 10 ? 10 : level); }

}  // namespace

// ---- CFrame

CFrame::CFrame() {
    m_iov.reserve(BUFFER_INCREMENT);
    m_packets.reserve(BUFFER_INCREMENT);
}

CFrame::~CFrame() {
    // The frame took over one reference for each packet given to Put and one for its info, and
    // gives them back here.
    for (CMediaPacket* p : m_packets) p->release();
    if (m_info != nullptr) m_info->release();
}

// m_packets and m_iov run in parallel: element i of the vector points into the data of packet i.
// That data must stay in place until the frame is destroyed, since senders write from it directly.
void CFrame::Put(CMediaPacket* packet, uint32_t length, int mark, int levelWord) {
    if (m_packets.size() == m_packets.capacity()) {
        RAVUD_ASSERT(m_packets.size() % BUFFER_INCREMENT == 0);
        m_packets.reserve(m_packets.size() + BUFFER_INCREMENT);
        m_iov.reserve(m_packets.size() + BUFFER_INCREMENT);
    }
    m_packets.push_back(packet);
    struct iovec v;
    v.iov_base = packet->data();
    v.iov_len = length;
    m_iov.push_back(v);
    // The level word of the last packet put counts for the whole frame.
    m_level = levelWord;
    m_size += length;
    m_mark = mark;
    if (mark == 1) {
        m_valid = 1;
        // With senders attached, ageFrames runs within the same CMediaBuffer::Put that completes
        // the frame, so its first step brings the age to 0.
        m_age = -1;
    }
}

// ---- CMediaStreamSender

CMediaStreamSender* CMediaStreamSender::Create() { return new (std::nothrow) CMediaStreamSender; }

CMediaStreamSender::CMediaStreamSender() = default;

CMediaStreamSender::~CMediaStreamSender() = default;

int CMediaStreamSender::SetStream(CSock* stream) {
    m_stream = stream;
    return 0;
}

// After this the sender must not send until SetStream is called again: Send asserts that there is
// a stream.
CSock* CMediaStreamSender::DetachStream() {
    CSock* s = m_stream;
    m_stream = nullptr;
    return s;
}

bool CMediaStreamSender::AttachSendProc(const SendProc& proc) {
    m_sendProc = proc;
    return !proc.empty();
}

// Takes the block whole or not at all, so that no half reply is queued. The free room is found by
// subtraction because adding length to the used size could overflow an int.
bool CMediaStreamSender::put_other_data(const char* data, int length) {
    if (data == nullptr || length <= 0) return false;
    std::lock_guard<std::mutex> g(m_lock);
    if (length > kSideBufferSize - m_sideLength) {
        // A reply that silently vanished would leave the client waiting.
        VE_LOG_AT(logWarn, this, "side data of %d bytes does not fit (%d of %d in use), dropped", length,
                  m_sideLength, static_cast<int>(kSideBufferSize));
        return false;
    }
    std::memcpy(m_side + m_sideLength, data, static_cast<size_t>(length));
    m_sideLength += length;
    return true;
}

// Returns the bytes still queued after a partial write and a negative value on error. A result of
// 0 means that the queue is empty or that the socket took nothing; in the second case the bytes
// stay queued for a later call.
int CMediaStreamSender::check_other_data() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_sideLength == 0) return 0;
    int n;
    switch (m_stream->GetType()) {
    case SOCK_TYPE_STREAM:
        n = static_cast<CSockStream*>(m_stream)->Send(m_side, m_sideLength);
        break;
    case SOCK_TYPE_DGRAM:
        n = static_cast<CSockDgram*>(m_stream)->Send(m_side, m_sideLength);
        break;
    default:
        RAVUD_ASSERT(0);
        return -1;
    }
    if (n > 0) {
        // With 300 bytes queued and 120 written, the other 180 move to the front and 180 is
        // returned.
        std::memmove(m_side, m_side + n, static_cast<size_t>(m_sideLength - n));
        m_sideLength -= n;
        m_stalls = 0;
        return m_sideLength;
    }
    if (n == 0) {
        ++m_stalls;
        // A blocked socket is reported once per kStallLogEvery stalls, not on each attempt; a
        // successful write sets the count back to 0.
        if (m_stalls % kStallLogEvery == 0) VE_LOG_PLAIN(logWarn, this, "MediaStreamSender net warnning %d!", m_stalls);
        return 0;
    }
    return n;
}

void CMediaStreamSender::countStall() {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_stalls;
    if (m_stalls % kStallLogEvery == 0) VE_LOG_PLAIN(logWarn, this, "MediaStreamSender net warnning %d!", m_stalls);
}

int CMediaStreamSender::GetStallCount() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_stalls;
}

int CMediaStreamSender::GetSideDataLength() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_sideLength;
}

void CMediaStreamSender::resetPosition() {
    // Gives up the sender's count on its frame, so the frame must still exist. Attach and Clear
    // set m_frame to null beforehand to skip this step.
    if (m_frame != nullptr) --m_frame->m_senderCount;
    m_frame = nullptr;
    m_positioned = false;
    m_position = 0;
    m_packetIndex = 0;
    m_packetOffset = 0;
    m_frameLeft = 0;
}

int CMediaStreamSender::writeFrame(int64_t* offered) {
    CFrame* f = m_frame;
    int count = static_cast<int>(f->m_iov.size()) - m_packetIndex;
    if (count > kMaxGather) count = kMaxGather;
    // The gather vector is shared by every sender of the buffer (all under the
    // buffer's lock): the first element is moved by the offset for this call
    // and put back after it.
    struct iovec* v = &f->m_iov[static_cast<size_t>(m_packetIndex)];
    const struct iovec saved = v[0];
    // With an offset of 300 in a 1400-byte packet, the first element offers the 1100 bytes from
    // byte 300 on.
    v[0].iov_base = static_cast<char*>(saved.iov_base) + m_packetOffset;
    v[0].iov_len = saved.iov_len - static_cast<size_t>(m_packetOffset);
    int64_t total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<int64_t>(v[i].iov_len);
    *offered = total;
    int n;
    switch (m_stream->GetType()) {
    case SOCK_TYPE_STREAM:
        n = static_cast<CSockStream*>(m_stream)->WriteV(v, count);
        break;
    case SOCK_TYPE_DGRAM:
        n = static_cast<CSockDgram*>(m_stream)->WriteV(v, count);
        break;
    default:
        v[0] = saved;
        RAVUD_ASSERT(0);
        return -1;
    }
    v[0] = saved;
    return n;
}

// Writes until the socket is full, side data blocks the way or no complete frame is left. Returns
// the position reached, counted in bytes put into the buffer, or -1 on error; sendPass uses the
// position to decide which frames can go. The buffer's lock must be held.
int64_t CMediaStreamSender::Send(CFrame* current) {
    RAVUD_ASSERT(m_stream != nullptr);
    if (traceOn(traceSender))
        tracePrint("sender %p send: position %lld frame %p packet %d offset %d\n", static_cast<void*>(this),
                   static_cast<long long>(m_position), static_cast<void*>(m_frame), m_packetIndex, m_packetOffset);
    // Side data may go out only at the start of a frame; further in, it would split the media
    // bytes.
    if (m_packetIndex == 0 && m_packetOffset == 0) {
        int pending = check_other_data();
        if (pending < 0) return -1;
        // Part of the side data is still waiting, and a frame started now would land in the middle
        // of it.
        if (pending > 0) return m_position;
        // A sender that had run out of frames takes up the one just completed. The count on the
        // frame goes up together with the pointer, so that it cannot be aged out underneath.
        if (m_frame == nullptr && current != nullptr && current->Complete() && current->m_size > 0) {
            m_frame = current;
            ++current->m_senderCount;
            m_position = current->m_offset;
        }
        if (m_frame == nullptr) return m_position;
        m_frameLeft = m_frame->m_size;
    }
    for (;;) {
        int64_t offered = 0;
        int n = writeFrame(&offered);
        if (n == 0) {
            countStall();
            return m_position;
        }
        if (n < 0) return -1;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stalls = 0;
        }
        m_position += n;
        m_frameLeft -= n;
        if (m_frameLeft > 0) {
            int64_t rest = n;
            const std::vector<struct iovec>& iov = m_frame->m_iov;
            // Turns the byte count into a packet index and an offset. With packets of 1000, 1000
            // and 500 bytes and 1500 written, the first packet uses up 1000 and the remaining 500
            // give index 1, offset 500.
            while (rest > 0) {
                const int64_t avail =
                    static_cast<int64_t>(iov[static_cast<size_t>(m_packetIndex)].iov_len) - m_packetOffset;
                if (rest >= avail) {
                    rest -= avail;
                    ++m_packetIndex;
                    m_packetOffset = 0;
                } else {
                    m_packetOffset += static_cast<int>(rest);
                    rest = 0;
                }
            }
            // A write cut at the gather limit goes on at once; a short one
            // means the socket is full.
            if (n < offered) return m_position;
            continue;
        }
        CFrame* done = m_frame;
        // The count is given up here by hand; m_frame is replaced below before any return, so
        // resetPosition cannot count the same frame down twice.
        --done->m_senderCount;
        m_packetIndex = 0;
        m_packetOffset = 0;
        // Runs with the buffer's lock held, because Send is called from within Put. The procedure
        // must not call a method of the buffer that locks it again.
        if (!m_sendProc.empty()) m_sendProc(done->m_info, done->m_infoValue, done->m_size);
        CFrame* next = done->m_next;
        // An empty complete frame holds nothing to send: step over it.
        while (next != nullptr && next->Complete() && next->m_size == 0) next = next->m_next;
        if (next != nullptr && next->Complete() && next->m_size > 0) {
            m_frame = next;
            ++next->m_senderCount;
            m_frameLeft = next->m_size;
            // Frames in between may have aged out, so the position can jump ahead to where the
            // next frame begins.
            m_position = next->m_offset;
        } else {
            m_frame = nullptr;
        }
        // Side data queued while the frame was on its way gets its turn before the next frame
        // starts.
        int pending = check_other_data();
        if (pending < 0) return -1;
        if (pending > 0 || m_frame == nullptr) return m_position;
    }
}

// The sender has to be a heap object and must be detached from its buffer by now: the buffer's
// list holds a plain pointer that is not updated here.
int CMediaStreamSender::handle_close(CNetHandler*) {
    delete this;
    return 0;
}

// ---- CMediaBuffer

CMediaBuffer::CMediaBuffer() {
    // 10 is the highest level clampLevel lets through, so until a completed frame lowers the
    // value, a frame of any level can start a sender on that channel.
    for (int& l : m_lowestLevel) l = 10;
    m_first = m_current = new CFrame;
}

CMediaBuffer::~CMediaBuffer() { Clear(); }

void CMediaBuffer::destroyFrame(CFrame* frame) {
    if (traceOn(traceBuffer))
        tracePrint("buffer %p remove frame %p size %lld\n", static_cast<void*>(this), static_cast<void*>(frame),
                   static_cast<long long>(frame->m_size));
    // m_bytesPut minus this sum is the number of bytes still held, so frames removed in normal
    // running have to go through here.
    m_bytesDiscarded += frame->m_size;
    delete frame;
}

// The sender is linked, not owned. It starts without a position, so its first media bytes wait
// until sendPass finds a suitable frame. A null sender or one already in the list gives -1.
int CMediaBuffer::Attach(CMediaStreamSender* sender) {
    if (sender == nullptr) return -1;
    std::lock_guard<std::mutex> g(m_lock);
    for (CMediaStreamSender* s = m_senders; s != nullptr; s = s->m_nextSender)
        if (s == sender) return -1;
    // An old pointer is dropped without counting down, as that frame may no longer exist.
    sender->m_frame = nullptr;
    sender->resetPosition();
    sender->m_nextSender = m_senders;
    m_senders = sender;
    m_hasSenders = true;
    return 0;
}

int CMediaBuffer::Detach(CMediaStreamSender* sender) {
    std::lock_guard<std::mutex> g(m_lock);
    CMediaStreamSender* prev = nullptr;
    for (CMediaStreamSender* s = m_senders; s != nullptr; prev = s, s = s->m_nextSender) {
        if (s == sender) {
            removeSender(prev, s);
            return 0;
        }
    }
    return -1;
}

// Needs m_lock, and prev must be the element just before sender, or null at the head. The sender
// object itself is not deleted. Its position is reset before the frames are dropped, since that
// step writes to the frame it stood on.
void CMediaBuffer::removeSender(CMediaStreamSender* prev, CMediaStreamSender* sender) {
    if (prev != nullptr)
        prev->m_nextSender = sender->m_nextSender;
    else
        m_senders = sender->m_nextSender;
    sender->m_nextSender = nullptr;
    // The frame it stood on must be able to age out and be freed.
    sender->resetPosition();
    if (m_senders == nullptr) {
        m_hasSenders = false;
        dropCompleteFrames();
    }
}

// Frees from the head up to the first incomplete frame without looking at sender counts, so it may
// run only when no sender is attached. m_current can be null afterwards; Put and SetFrameInfo then
// begin a new frame.
void CMediaBuffer::dropCompleteFrames() {
    while (m_first != nullptr && m_first->Complete()) {
        CFrame* f = m_first;
        m_first = f->m_next;
        destroyFrame(f);
    }
    m_current = m_first;
}

// The open frame takes over the reference to info and releases the one it replaces, unless both
// are the same object. A frame created here gets its offset later, when Put adds the first packet.
int CMediaBuffer::SetFrameInfo(CMediaPacket* info, int value) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_current == nullptr) m_first = m_current = new CFrame;
    if (m_current->m_info != nullptr && m_current->m_info != info) m_current->m_info->release();
    m_current->m_info = info;
    m_current->m_infoValue = value;
    return 0;
}

// When m_current is null there may still be older frames in the list, so the tail is searched from
// the head; linking at m_first would lose them.
CFrame* CMediaBuffer::appendEmptyFrame() {
    CFrame* f = new CFrame;
    f->m_offset = m_bytesPut;
    CFrame* tail = m_current;
    if (tail == nullptr)
        for (tail = m_first; tail != nullptr && tail->m_next != nullptr; tail = tail->m_next) {
        }
    if (tail == nullptr)
        m_first = f;
    else
        tail->m_next = f;
    m_current = f;
    return f;
}

// Adds a packet to the open frame; a null packet instead repeats a pending pass, to push out what
// the sockets refused before. A packet that does not complete its frame clears the pending flag,
// so nothing is sent until the packet with mark 1 arrives. The result is 0 in every case.
int CMediaBuffer::Put(CMediaPacket* packet, uint32_t length, int mark, int levelWord) {
    std::lock_guard<std::mutex> g(m_lock);
    // The channel sits in the top 8 bits and the level in the low 24: 0x02000003 means channel 2,
    // level 3. A level of 0 is raised to 1 and one above 10 is lowered to 10.
    const int channel = (levelWord >> 24) & 0xff;
    const int level = clampLevel(levelWord & 0xffffff);
    if (packet != nullptr) {
        m_sendPending = false;
        if (m_current == nullptr) {
            m_first = m_current = new CFrame;
            m_current->m_offset = m_bytesPut;
        }
        if (m_current->m_packets.empty()) m_current->m_offset = m_bytesPut;
        m_current->Put(packet, length, mark, (channel << 24) | level);
        m_bytesPut += length;
        if (traceOn(traceBuffer))
            tracePrint("buffer %p put %u bytes mark %d level %d channel %d, buffered %lld\n", static_cast<void*>(this),
                       length, mark, level, channel, static_cast<long long>(m_bytesPut - m_bytesDiscarded));
        if (mark == 1) {
            RAVUD_ASSERT(channel <= 7 && channel >= 0);
            // This value only goes down. Once a channel has completed a frame of level 1, new
            // senders wait for a level 1 frame on that channel.
            if (level < m_lowestLevel[channel]) m_lowestLevel[channel] = level;
            if (m_hasSenders)
                m_sendPending = true;
            else
                dropCompleteFrames();
        }
    }
    if (!m_sendPending) return 0;
    if (m_current == nullptr) appendEmptyFrame();
    // The order matters: senders move on first, so that frames they leave can expire in ageFrames.
    // The new open frame is appended before rebuild, so that the completed one is no longer
    // m_current and can be removed.
    sendPass();
    ageFrames();
    // The frame just completed is never filled again.
    if (packet != nullptr || m_current == nullptr) appendEmptyFrame();
    rebuild();
    return 0;
}

void CMediaBuffer::sendPass() {
    // Stays valid through the loop: frames are freed only after it, or when the last sender is
    // removed, and then the pass ends at once.
    CFrame* f = m_current;
    bool any = false;
    int64_t lowest = INT64_MAX;
    CMediaStreamSender* prev = nullptr;
    CMediaStreamSender* s = m_senders;
    while (s != nullptr) {
        CMediaStreamSender* next = s->m_nextSender;
        if (!s->m_positioned) {
            // A new sender starts at a complete frame of the lowest level of
            // its channel.
            if (f == nullptr || !f->Complete() || f->m_size == 0 || f->Level() > m_lowestLevel[f->Channel()]) {
                prev = s;
                s = next;
                continue;
            }
            s->m_positioned = true;
            s->m_position = f->m_offset;
            s->m_frame = f;
            ++f->m_senderCount;
            s->m_packetIndex = 0;
            s->m_packetOffset = 0;
            s->m_frameLeft = f->m_size;
        }
        int64_t position = s->Send(f);
        if (traceOn(traceBuffer))
            tracePrint("buffer %p sender %p sent to %lld\n", static_cast<void*>(this), static_cast<void*>(s),
                       static_cast<long long>(position));
        if (position < 0) {
            removeSender(prev, s);
            if (m_senders == nullptr) return;
            // prev stays as it is, because next now follows it directly.
            s = next;
            continue;
        }
        any = true;
        if (position < lowest) lowest = position;
        prev = s;
        s = next;
    }
    // Without a positioned sender lowest has no meaning; the frames wait for one or age out.
    if (!any) return;
    // Frames every positioned sender has passed are freed.
    while (m_first != nullptr && m_first->Complete() && m_first->m_senderCount == 0 &&
           m_first->m_offset + m_first->m_size <= lowest) {
        // If frames cover bytes 0 to 999 and 1000 to 1499 and the senders stand at 1000 and 1200,
        // lowest is 1000: the first frame goes and the second stays.
        CFrame* head = m_first;
        m_first = head->m_next;
        if (m_current == head) m_current = nullptr;
        destroyFrame(head);
    }
    if (m_first == nullptr) m_current = nullptr;
}

void CMediaBuffer::ageFrames() {
    // Every complete frame ages, also an empty one, so that nothing behind
    // it is kept for ever.
    for (CFrame* f = m_first; f != nullptr; f = f->m_next) {
        if (f->m_valid == 0) continue;
        // Age counts passes, including those repeated for a null packet, not time.
        ++f->m_age;
        // A frame of level L expires at age (11 - L) * 10: level 10 at 10, level 5 at 60, level 1
        // at 100. Lower levels are thus kept longer. A frame a sender stands on is spared until
        // the sender leaves it.
        if (f->Level() > 10 - f->m_age / 10 && f->m_senderCount == 0) {
            f->m_valid = 0;
            f->m_age = -100;
        }
    }
}

void CMediaBuffer::rebuild() {
    CFrame* prev = nullptr;
    CFrame* f = m_first;
    while (f != nullptr) {
        CFrame* next = f->m_next;
        // m_valid turns 1 only with the packet that completes a frame, so the open frame has to be
        // exempted by comparing it with m_current.
        if (f->m_valid == 0 && f != m_current) {
            if (prev != nullptr)
                prev->m_next = next;
            else
                m_first = next;
            destroyFrame(f);
        } else {
            prev = f;
        }
        f = next;
    }
    if (m_first == nullptr) m_first = m_current;
}

// Senders are unlinked but not deleted. No open frame is left afterwards; the next packet or frame
// info creates one.
void CMediaBuffer::Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_senders != nullptr)
        VE_LOG_PLAIN(logError, this, "%s:%d %s m_sender_header:%p not null", Ravud::sourceBaseName(__FILE__), __LINE__,
                     __func__, static_cast<void*>(m_senders));
    while (m_senders != nullptr) {
        CMediaStreamSender* s = m_senders;
        m_senders = s->m_nextSender;
        s->m_nextSender = nullptr;
        s->m_frame = nullptr;  // the frames go below
        s->resetPosition();
    }
    m_hasSenders = false;
    while (m_first != nullptr) {
        CFrame* f = m_first;
        m_first = f->m_next;
        Ravud::logWarn("%s:%d %s CMediaBuffer::Clear,m_frame_header:%p\n", Ravud::sourceBaseName(__FILE__), __LINE__,
                       __func__, static_cast<void*>(f));
        // Deleted directly and not through destroyFrame, because both byte counters are set to 0
        // below.
        delete f;
    }
    m_current = nullptr;
    m_bytesPut = 0;
    m_bytesDiscarded = 0;
}

int CMediaBuffer::FrameCount() {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (CFrame* f = m_first; f != nullptr; f = f->m_next) ++n;
    return n;
}

// Includes the open frame, so the sum can grow before a frame is complete.
int64_t CMediaBuffer::BufferedBytes() {
    std::lock_guard<std::mutex> g(m_lock);
    int64_t n = 0;
    for (CFrame* f = m_first; f != nullptr; f = f->m_next) n += f->m_size;
    return n;
}

int CMediaBuffer::SenderCount() {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (CMediaStreamSender* s = m_senders; s != nullptr; s = s->m_nextSender) ++n;
    return n;
}

int64_t CMediaBuffer::BytesPut() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bytesPut;
}

// Counts frames removed after sending as well as those that expired or were dropped for want of a
// sender.
int64_t CMediaBuffer::BytesDiscarded() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bytesDiscarded;
}

}  // namespace VarEdovuradi
}  // namespace Korvex
