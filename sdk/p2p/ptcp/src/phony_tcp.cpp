// The engine's connection side: construction, the application's calls, the
// datagram input and the receiving side.
#include "p2p_ptcp/phony_tcp.h"

#include <algorithm>
#include <cstring>

#include "p2p_ptcp/ptcp_log.h"
#include "phony_tcp_wire.h"

namespace Korvex {
namespace Nyx {

// Runs the application's side and the receiving side of a TCP-like connection carried in
// datagrams, where each packet passed to send stays one whole record. notifyPacket decodes a
// datagram into a Segment, and process takes it through the handshake, processSender for the
// acknowledgement, processReceiver for the payload and attemptSend for whatever may now leave.
// State is shared under m_lock, which process and closedown release before they raise the open,
// writable, readable and closed notifications. Both directions start counting at initialSequence
// and the connect message does not carry it, so the two ends must be built with the same value.
CPhonyTcp::CPhonyTcp(IPhonyTcpNotify* notify, uint32_t initialSequence)
    : m_notify(notify),
      m_rcv_nxt(initialSequence),
      m_lastRecv(wire::now()),
      m_rbuf(65535),
      m_snd_nxt(initialSequence),
      m_lastSend(m_lastRecv),
      m_snd_una(initialSequence),
      m_sbuf(0x20000),
      m_lastAckedAt(initialSequence)
{
    std::memset(m_header, 0, sizeof(m_header));
    std::memset(m_ext, 0, sizeof(m_ext));
}

CPhonyTcp::~CPhonyTcp() = default;

int CPhonyTcp::state()
{
    Ravud::CGuard guard(m_lock);
    return m_state;
}

// Copies everything under one hold of the lock, so the figures belong to the same moment and can
// be compared, for example sndNxt - sndUna as the bytes in flight.
CPhonyTcp::Snapshot CPhonyTcp::snapshot()
{
    Ravud::CGuard guard(m_lock);
    Snapshot s;
    s.state = m_state;
    s.sndUna = m_snd_una;
    s.sndNxt = m_snd_nxt;
    s.sndWnd = m_snd_wnd;
    s.rcvNxt = m_rcv_nxt;
    s.rcvWnd = m_rcvWnd;
    s.cwnd = m_cwnd;
    s.ssthresh = m_ssthresh;
    s.mss = m_mss;
    s.srtt = m_rx_srtt;
    s.rttvar = m_rx_rttvar;
    s.rto = m_rx_rto;
    s.dupAcks = m_dupAcks;
    s.recvScale = m_rcvScale;
    s.sendScale = m_sndScale;
    s.recvBufferSize = m_rcvBufferSize;
    s.sendBufferSize = m_sndBufferSize;
    s.unsentRecords = static_cast<uint32_t>(m_unsent.size());
    s.unackedRecords = static_cast<uint32_t>(m_unacked.size());
    s.aheadRecords = static_cast<uint32_t>(m_ahead.size());
    s.recvHeld = m_rbuf.dataLength();
    s.sendHeld = m_sbuf.dataLength();
    s.aheadBytes = m_rbuf.storedAheadBytes();
    s.retransmissions = m_retransmissions;
    s.segmentsSent = m_segmentsSent;
    s.timeouts = m_timeouts;
    s.probes = m_probes;
    return s;
}

// Works from tcpListen alone, so a second call returns -1. The result 0 means that the attempt has
// started; OnTcpOpen reports the connection once the peer's own connect message arrives.
int CPhonyTcp::connect()
{
    Ravud::CGuard guard(m_lock);
    if (m_state != tcpListen) {
        return -1;
    }
    m_state = tcpSynSent;
    PTCP_LOG(ptcpLogTrace, "%s %d Ptcp current state--tcpStateSynSent\n", PTCP_WHERE);
    queueConnect();
    attemptSend(ackNone);
    return 0;
}

// The message is queued as a control record in the send buffer, so it uses four sequence numbers
// and is acknowledged and resent like data. It announces m_rcvScale as it stands now, which is why
// the receive buffer has to have its final size before this runs.
bool CPhonyTcp::queueConnect()
{
    Memory::CPacket message(4, 0);
    if (!message.valid()) {
        return false;
    }
    uint8_t* p = message.getBuffer();
    p[0] = 0x00;  // connect
    p[1] = 0x03;  // window scale
    p[2] = 0x01;
    p[3] = static_cast<uint8_t>(m_rcvScale);
    // Lets the message out before the peer has announced a window.
    m_snd_wnd = 4;
    return queue(message, true) == 4;
}

// A packet is queued whole or not at all. The result is its size, or -1 when the connection is not
// established, the packet is empty or the free space is too small.
int CPhonyTcp::send(const Memory::CPacket& packet)
{
    Ravud::CGuard guard(m_lock);
    if (m_state != tcpEstablished) {
        return -1;
    }
    uint32_t size = static_cast<uint32_t>(packet.size());
    uint32_t space = m_sbuf.writeRemaining();
    if (size != 0 && space != 0 && space >= size && queue(packet, false) == size) {
        attemptSend(ackNone);
        return static_cast<int>(size);
    }
    // Arms OnTcpWritable: process raises it once acknowledgements have drained the send buffer far
    // enough.
    m_writeBlocked = true;
    return -1;
}

// Queues packets in order and stops at the first that does not fit, so a later, smaller one cannot
// overtake it. With 3000 bytes free and three packets of 1400, two are taken: the result is 2800
// and sent becomes 2. If none fits the result is 0, while -1 means that the connection is not
// established.
int CPhonyTcp::writev(const Memory::CPacket* packets, int count, int* sent)
{
    Ravud::CGuard guard(m_lock);
    if (m_state != tcpEstablished) {
        return -1;
    }
    int queued = 0;
    int bytes = 0;
    for (int i = 0; i < count && packets != nullptr; ++i) {
        uint32_t size = static_cast<uint32_t>(packets[i].size());
        uint32_t space = m_sbuf.writeRemaining();
        if (size == 0 || space == 0 || space < size || queue(packets[i], false) != size) {
            m_writeBlocked = true;
            break;
        }
        ++queued;
        bytes += static_cast<int>(size);
    }
    attemptSend(ackNone);
    if (sent != nullptr) {
        *sent = queued;
    }
    return bytes;
}

int CPhonyTcp::recv(Memory::CPacket& packet, bool peek)
{
    Ravud::CGuard guard(m_lock);
    if (m_state != tcpEstablished) {
        return -1;
    }
    int result = m_rbuf.read(packet, peek);
    // This outcome stays out of the log, unlike the other read failures; the caller gets -1 for
    // both.
    if (result == fifoNoRoom) {
        return -1;
    }
    if (result != fifoDone) {
        PTCP_LOG(ptcpLogError, "%s %d recv failed!\n", PTCP_WHERE);
        return -1;
    }
    windowUpdate();
    return static_cast<int>(packet.size());
}

void CPhonyTcp::discardFirst()
{
    Ravud::CGuard guard(m_lock);
    m_rbuf.pop();
}

// Raises the announced window after the application has read. The caller holds m_lock.
void CPhonyTcp::windowUpdate()
{
    uint32_t space = m_rbuf.writeRemaining();
    // Small gains are held back so that the peer is not invited to send tiny pieces. With a
    // 65535-byte buffer and m_mss 1400 the step is 1400: a window of 10000 stays when 11000 bytes
    // are free and moves to 11400 when 11400 are.
    if (space >= m_rcvWnd && space - m_rcvWnd >= std::min(m_rcvBufferSize / 2, m_mss)) {
        bool wasClosed = m_rcvWnd == 0;
        m_rcvWnd = space;
        if (wasClosed) {
            attemptSend(ackImmediate);
        }
    }
}

int CPhonyTcp::setOption(int option, int value)
{
    Ravud::CGuard guard(m_lock);
    switch (option) {
    case optNoDelay:
        m_noDelay = value != 0;
        return 0;
    case optAckDelay:
        // Zero or a negative value turns the delay off, and processReceiver then acknowledges data
        // in order at once.
        m_ackDelay = value > 0 ? static_cast<uint32_t>(value) : 0;
        return 0;
    case optRecvBuffer:
        if (value <= 0 || !resizeReceiveBuffer(static_cast<uint32_t>(value))) {
            PTCP_LOG(ptcpLogError, "%s %d resize recv buffer[%d] failed!\n", PTCP_WHERE, value);
            return -1;
        }
        return 0;
    case optSendBuffer:
        resizeSendBuffer(value > 0 ? static_cast<uint32_t>(value) : 0);
        return 0;
    case optPacketMode:
        PTCP_LOG(ptcpLogTrace, "%s %d phony tcp only support packet mode!\n", PTCP_WHERE);
        return 0;
    default:
        PTCP_LOG(ptcpLogError, "%s %d ptcp is not support opt[%d]\n", PTCP_WHERE, option);
        return -1;
    }
}

int CPhonyTcp::getOption(int option, int* value)
{
    Ravud::CGuard guard(m_lock);
    int v = 0;
    switch (option) {
    case optNoDelay: v = m_noDelay ? 1 : 0; break;
    case optAckDelay: v = static_cast<int>(m_ackDelay); break;
    case optRecvBuffer: v = static_cast<int>(m_rcvBufferSize); break;
    case optSendBuffer: v = static_cast<int>(m_sndBufferSize); break;
    case optRecvBuffered: v = static_cast<int>(m_rbuf.dataLength()); break;
    case optSendSpace: v = static_cast<int>(m_sbuf.writeRemaining()); break;
    default:
        PTCP_LOG(ptcpLogError, "%s %d ptcp is not support opt[%d]\n", PTCP_WHERE, option);
        return -1;
    }
    if (value != nullptr) {
        *value = v;
    }
    return 0;
}

// The window field has 16 bits, so the size is halved until it fits and the number of halvings
// becomes the shift. The peer learns the shift from the connect message alone, so a size that
// changes it has to be set before the handshake.
bool CPhonyTcp::resizeReceiveBuffer(uint32_t size)
{
    uint32_t scale = 0;
    uint32_t reduced = size;
    while (reduced > 65535) {
        reduced /= 2;
        ++scale;
    }
    // Beyond the largest shift a peer accepts the announced window would lie.
    if (scale > kMaxWindowScale) {
        return false;
    }
    // Shifting back drops the bits that the halvings lost, which leaves a size the scaled field
    // can express: 200001 becomes 100000, then 50000 with scale 2, and ends as 200000.
    reduced <<= scale;
    if (!m_rbuf.setCapacity(reduced)) {
        PTCP_LOG(ptcpLogError, "%s %d set capacity failed!\n", PTCP_WHERE);
        return false;
    }
    m_rcvBufferSize = reduced;
    m_rcvScale = scale;
    m_ssthresh = reduced;
    // Taken from the free space and not from the new size, because bytes already held count
    // against the window.
    m_rcvWnd = m_rbuf.writeRemaining();
    return true;
}

bool CPhonyTcp::resizeSendBuffer(uint32_t size)
{
    if (!m_sbuf.setCapacity(size)) {
        PTCP_LOG(ptcpLogError, "%s %d set capacity failed!\n", PTCP_WHERE);
        return false;
    }
    m_sndBufferSize = size;
    return true;
}

void CPhonyTcp::closedown(int error)
{
    // Re-entrant lock: a caller that holds it keeps it across the notification.
    m_lock.enter();
    // Test and change happen under the same hold of the lock, so of several failures only the
    // first reaches OnTcpClosed.
    if (m_state == tcpClosed) {
        m_lock.leave();
        return;
    }
    PTCP_LOG(ptcpLogTrace, "%s %d State: TCP_CLOSED\n", PTCP_WHERE);
    m_state = tcpClosed;
    m_lock.leave();
    m_notify->OnTcpClosed(this, error);
}

// Runs as the connection becomes established. It only ever raises the two congestion values, to at
// least four segments: an m_mtu of 1400 gives m_mss 1348 and a floor of 5392.
void CPhonyTcp::adjustMss()
{
    m_mss = m_mtu - 52;
    m_ssthresh = std::max(m_ssthresh, 4 * m_mss);
    m_cwnd = std::max(m_cwnd, 4 * m_mss);
}

// Walks a list of kind, length and value, where the length byte counts the value alone and kinds 0
// and 1 have none. The bytes 03 01 02 set m_sndScale to 2. A malformed entry ends the walk but
// does not refuse the connection.
bool CPhonyTcp::parseOptions(const uint8_t* data, uint32_t length)
{
    bool sawScale = false;
    uint32_t pos = 0;
    while (pos < length) {
        uint8_t kind = data[pos++];
        if (kind == 0) {
            break;
        }
        if (kind == 1) {
            continue;
        }
        // The first test protects both the read of the length byte and the subtraction, which
        // would otherwise wrap. With length 3 and pos 1 one value byte is left, so a size of 1
        // passes and 2 stops the walk.
        if (pos >= length || data[pos] > length - pos - 1) {
            PTCP_LOG(ptcpLogError, "%s %d Invalid option length received\n", PTCP_WHERE);
            break;
        }
        uint8_t size = data[pos++];
        if (kind == 2) {
            PTCP_LOG(ptcpLogWarn, "%s %d Peer specified MSS option which is not supported\n",
                     PTCP_WHERE);
        } else if (kind == 3) {
            sawScale = true;
            if (size == 1) {
                // A shift beyond the largest valid one would make no sense of
                // the window field.
                m_sndScale = std::min<uint32_t>(data[pos], kMaxWindowScale);
            } else {
                PTCP_LOG(ptcpLogWarn, "%s %d Invalid window scale option received\n", PTCP_WHERE);
            }
        }
        pos += size;
    }
    if (!sawScale) {
        PTCP_LOG(ptcpLogWarn, "%s %d Peer doesn't support window scaling\n", PTCP_WHERE);
        // A peer that does not scale reads our window field unshifted. Falling back to 65535 bytes
        // brings our shift to 0, so both sides read the field alike.
        if (m_rcvScale > 0) {
            resizeReceiveBuffer(65535);
            m_sndScale = 0;
        }
    }
    return true;
}

// Datagrams that are too short, malformed or of another conversation are dropped with true. False
// means an oversized datagram or a segment that process refused.
bool CPhonyTcp::notifyPacket(const uint8_t* data, size_t size)
{
    if (size >= 65536) {
        PTCP_LOG(ptcpLogWarn, "%s %d packet too large!\n", PTCP_WHERE);
        return false;
    }
    if (data == nullptr || size < kHeaderSize) {
        PTCP_LOG(ptcpLogWarn, "%s %d invalid buffer size:%d, we ignore this error!\n", PTCP_WHERE,
                 static_cast<int>(size));
        return true;
    }
    if (wire::readBe32(data) != kConversation) {
        return true;
    }
    // The offsets must match those that packet() writes. Header fields are big-endian, whereas the
    // gap list further down is little-endian.
    Segment segment;
    segment.seq = wire::readBe32(data + 4);
    segment.ack = wire::readBe32(data + 8);
    segment.control = data[12];
    segment.flags = data[13];
    segment.window = wire::readBe16(data + 14);
    segment.tsval = wire::readBe32(data + 16);
    segment.tsecr = wire::readBe32(data + 20);
    size_t payloadStart = kHeaderSize;
    if (segment.control != 0) {
        // The byte after the header gives the length of the extension block, not counting itself.
        // It is read only if the datagram goes beyond the header.
        uint32_t extLength = size > kHeaderSize ? data[kHeaderSize] : 0;
        if (size <= kHeaderSize || kHeaderSize + 1 + extLength > size) {
            PTCP_LOG(ptcpLogWarn, "invalid TotalExtLength:%d, we ignore this error!\n",
                     static_cast<int>(extLength));
            return true;
        }
        const uint8_t* ext = data + kHeaderSize + 1;
        // The guard ends with this block. Held into process, the re-entrant lock would stay taken
        // during the notifications.
        Ravud::CGuard guard(m_lock);
        uint32_t offset = 0;
        while (offset + 2 <= extLength) {
            uint8_t kind = ext[offset];
            uint8_t length = ext[offset + 1];
            if (kind == 0) {
                // The gap list must lie inside the extension block.
                if (offset + 2 + length > extLength) {
                    PTCP_LOG(ptcpLogWarn, "invalid data len :%d, we ignore this error!\n", length);
                    return true;
                }
                // The first four bytes are the base and each gap takes four more, so a length of 8
                // holds one gap and a length of 4 none.
                if (length > 4) {
                    markGaps(wire::readLe32(ext + offset + 2), ext + offset + 6, (length - 4u) / 4u);
                }
            }
            offset += 2u + length;
        }
        payloadStart = kHeaderSize + 1 + extLength;
    }
    segment.payload = data + payloadStart;
    segment.length = static_cast<uint32_t>(size - payloadStart);
    return process(segment);
}

// Enters and leaves the lock by hand because the notifications in between must run without it.
// Every path out has to leave it exactly once.
bool CPhonyTcp::process(const Segment& segment)
{
    m_lock.enter();
    uint32_t now = wire::now();
    // Set before any check, so even a segment refused below counts as a sign of life for the
    // zero-window timeout in notifyClock.
    m_lastRecv = now;
    if (m_state == tcpClosed) {
        PTCP_LOG(ptcpLogError, "%s %d ptcp is close!\n", PTCP_WHERE);
        m_lock.leave();
        return false;
    }
    if ((segment.flags & kFlagReset) != 0) {
        PTCP_LOG(ptcpLogError, "%s %d recv rst segment!\n", PTCP_WHERE);
        m_lock.leave();
        closedown(kErrorReset);
        return false;
    }
    bool control = (segment.flags & kFlagControl) != 0;
    if (control) {
        if (segment.length < 2) {
            PTCP_LOG(ptcpLogError, "%s %d Missing control code\n", PTCP_WHERE);
            m_lock.leave();
            return false;
        }
        if (segment.payload[0] != 0) {
            PTCP_LOG(ptcpLogWarn, "%s %d Unknown control code:%d\n", PTCP_WHERE, segment.payload[0]);
            m_lock.leave();
            return false;
        }
        // Options count only while connecting: a repeated connect message
        // later must not change the window arithmetic of a running connection.
        if (m_state == tcpListen || m_state == tcpSynSent) {
            parseOptions(segment.payload + 1, segment.length - 1);
        }
        // The listening side answers with its own connect message and waits; the connecting side
        // takes the peer's message as that answer and is open. With an initial sequence of 100
        // each message covers 100 to 103, and data starts at 104.
        if (m_state == tcpListen) {
            m_state = tcpSynReceived;
            PTCP_LOG(ptcpLogTrace, "%s %d State:TCP_SYN_RECEIVED, this:%p\n", PTCP_WHERE,
                     static_cast<void*>(this));
            // Only queued here. The attemptSend at the end sends it, after processReceiver has
            // moved m_rcv_nxt past the peer's message, so it acknowledges that message as well.
            queueConnect();
        } else if (m_state == tcpSynSent) {
            m_state = tcpEstablished;
            PTCP_LOG(ptcpLogTrace, "%s %d State: TCP_ESTABLISHED, this:%p\n", PTCP_WHERE,
                     static_cast<void*>(this));
            // Comes before OnTcpOpen so that an application sending from the callback already
            // works with the final segment size.
            adjustMss();
            m_lock.leave();
            m_notify->OnTcpOpen(this);
            m_lock.enter();
        }
    }
    if (!processSender(segment, now)) {
        PTCP_LOG(ptcpLogError, "%s %d process sender failed!\n", PTCP_WHERE);
        m_lock.leave();
        closedown(kErrorAborted);
        return false;
    }
    // The listening side opens on the first segment without the control flag; a repeated connect
    // message leaves it waiting.
    if (m_state == tcpSynReceived && !control) {
        m_state = tcpEstablished;
        PTCP_LOG(ptcpLogTrace, "%s %d State: TCP_ESTABLISHED\n", PTCP_WHERE);
        adjustMss();
        m_lock.leave();
        m_notify->OnTcpOpen(this);
        m_lock.enter();
    }
    // Checked after processSender, which frees the acknowledged bytes. With buffers of 131072 and
    // 65535 the held data must be below 98303; the 64-bit sum cannot wrap.
    if (m_writeBlocked &&
        m_sbuf.dataLength() < (static_cast<uint64_t>(m_sndBufferSize) + m_rcvBufferSize) / 2) {
        // Cleared before the callback, since a send refused inside it sets the flag again and that
        // must survive.
        m_writeBlocked = false;
        m_lock.leave();
        m_notify->OnTcpWritable(this);
        m_lock.enter();
    }
    int request = processReceiver(segment, now);
    // An immediate acknowledgement has already left inside processReceiver. A delayed one starts
    // its timer here, or goes out now if one was already waiting, unless data sent by this call
    // carries it.
    attemptSend(request);
    m_lock.leave();
    // Raised for bare acknowledgements too, so the application must expect a recv that returns -1.
    m_notify->OnTcpReadable(this);
    return true;
}

// Stores the payload, advances m_rcv_nxt over whatever has become contiguous and returns the kind
// of acknowledgement due. Payload to be dropped is marked by setting length to 0, which leaves the
// acknowledgement already chosen in force. The caller holds m_lock.
int CPhonyTcp::processReceiver(const Segment& segment, uint32_t now)
{
    uint32_t length = segment.length;
    bool control = (segment.flags & kFlagControl) != 0;
    int request = ackNone;
    if (segment.seq != m_rcv_nxt) {
        // A bare acknowledgement ahead of m_rcv_nxt only says that its
        // sender has data in flight; answering it at once would make two
        // sides that both send answer each other's acknowledgements without
        // end. Data out of order, control, old segments and window probes
        // (one below the peer's next byte) are still answered at once.
        if (length > 0 || control || wire::before(segment.seq, m_rcv_nxt)) {
            request = ackImmediate;
        }
    } else if (length > 0) {
        request = m_ackDelay != 0 ? ackDelayed : ackImmediate;
    }
    bool withGaps = true;
    // Distance from the next expected byte: 1400 for seq 2400 when m_rcv_nxt is 1000. For an older
    // segment it wraps to a huge number, so that case has to be sorted out first.
    uint32_t offset = segment.seq - m_rcv_nxt;
    if (wire::before(segment.seq, m_rcv_nxt)) {
        // An old duplicate: its data was delivered already.
        length = 0;
        withGaps = false;
    } else if (length > 0 && static_cast<uint64_t>(offset) + length > m_rbuf.writeRemaining()) {
        PTCP_LOG(ptcpLogWarn, "%s %d exceed receiver capacity! discard this packet,seq:%u\n",
                 PTCP_WHERE, segment.seq);
        length = 0;
    } else if (length > 0 && !control) {
        // Segments are whole packets at fixed places: one that overlaps a
        // stored packet without being the same one cannot come from a sound
        // peer, and storing it would let the two orders of delivery disagree.
        auto next = m_ahead.lower_bound(segment.seq);
        // With 2400 to 3799 stored, the same packet again is no clash, but 700 bytes at 2400 are,
        // as are 1000 at 1800, which run into it, and 500 at 3000, which start inside it.
        bool clash = false;
        if (next != m_ahead.end()) {
            clash = next->first == segment.seq ? next->second != length
                                               : wire::before(next->first, segment.seq + length);
        }
        if (!clash && next != m_ahead.begin()) {
            auto previous = std::prev(next);
            clash = wire::before(segment.seq, previous->first + previous->second);
        }
        if (clash) {
            PTCP_LOG(ptcpLogWarn, "%s %d overlapping segment dropped, seq:%u len:%u\n", PTCP_WHERE,
                     segment.seq, length);
            length = 0;
        }
    }
    if (length > 0) {
        if (control) {
            // Control bytes advance the sequence but never enter m_rbuf. A control message that
            // arrives out of order is not kept and has to be sent again.
            if (segment.seq == m_rcv_nxt) {
                m_rcv_nxt += length;
            }
        } else {
            Memory::CPacket packet(length, 0);
            int written = 0;
            // The comma expression copies the payload only after the packet proved valid, then
            // stores it at its distance from the next expected byte.
            if (!packet.valid() || (std::memcpy(packet.getBuffer(), segment.payload, length),
                                    m_rbuf.writeOffset(packet, offset, &written)) != fifoDone) {
                PTCP_LOG(ptcpLogError, "%s %d process write offset falied!\n", PTCP_WHERE);
                return ackNone;
            }
            if (offset == 0) {
                m_rbuf.consumeWriteBuffer(length);
                m_rcv_nxt += length;
                // Shrinks by what m_rcv_nxt gained, so the right edge already announced to the
                // peer stays where it was.
                m_rcvWnd = m_rcvWnd > length ? m_rcvWnd - length : 0;
                // Takes in stored packets that the new data has reached. If m_rcv_nxt is now 2400
                // and packets of 1400 wait at 2400 and 5200, the first moves it to 3800 and the
                // second stays behind its hole.
                while (!m_ahead.empty() && wire::notAfter(m_ahead.begin()->first, m_rcv_nxt)) {
                    uint32_t end = m_ahead.begin()->first + m_ahead.begin()->second;
                    if (wire::before(m_rcv_nxt, end)) {
                        request = ackImmediate;
                        uint32_t more = end - m_rcv_nxt;
                        m_rbuf.consumeWriteBuffer(more);
                        m_rcv_nxt += more;
                        m_rcvWnd = m_rcvWnd > more ? m_rcvWnd - more : 0;
                    }
                    m_ahead.erase(m_ahead.begin());
                }
            } else {
                // Neither m_rcv_nxt nor the window moves for data behind a hole. The entry feeds
                // the gap list in packet(), and a repeat of a stored packet leaves the existing
                // one as it is.
                m_ahead.emplace(segment.seq, length);
            }
        }
    }
    // Sent only after m_rcv_nxt and m_ahead are up to date, so the acknowledgement and its gap
    // list already count this segment.
    if (request == ackImmediate) {
        packet(m_snd_nxt, 0, 0, 0, now, withGaps);
    }
    return request;
}

}  // namespace Nyx
}  // namespace Korvex
