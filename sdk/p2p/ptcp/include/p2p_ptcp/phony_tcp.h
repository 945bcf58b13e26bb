// The PTCP protocol engine of one connection: a TCP-like reliable stream of
// whole packets carried in UDP datagrams. It owns no socket and no thread:
// the transport hands it every received datagram (notifyPacket) and a clock
// tick every 10 ms (notifyClock), and the engine asks the transport to write
// datagrams through IPhonyTcpNotify.
//
// Segment: a 24-byte big-endian header (tag "PTCP", sequence, acknowledgement,
// control, flags, window, timestamp, timestamp echo), an optional extension
// block (length byte, options; option 0 is the little-endian gap list), then
// one whole packet. Sequence numbers count bytes; each packet is one segment.
#ifndef P2P_PTCP_PHONY_TCP_H
#define P2P_PTCP_PHONY_TCP_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "infra/mutex.h"
#include "memory/packet.h"
#include "p2p_ptcp/receiver_buffer.h"
#include "p2p_ptcp/udp_send_buffer.h"

namespace Korvex {
namespace Nyx {

class CPhonyTcp;

// One part of a datagram to write: the datagram is the parts in order.
struct PhonyTcpPart {
    const uint8_t* data;
    uint32_t length;
};

// What the engine tells its transport. Called on the thread that drove the
// engine; the engine lock is released around OnTcpOpen, OnTcpReadable and
// OnTcpWritable, and held around TcpWritePacket.
class IPhonyTcpNotify {
public:
    // The connection is established.
    virtual void OnTcpOpen(CPhonyTcp* tcp) = 0;
    // After every accepted segment, whether or not it brought in-order data.
    virtual void OnTcpReadable(CPhonyTcp* tcp) = 0;
    // Send space came free after a refused send.
    virtual void OnTcpWritable(CPhonyTcp* tcp) = 0;
    // The connection closed: 10053 (aborted) or 10054 (reset by the peer).
    virtual void OnTcpClosed(CPhonyTcp* tcp, int error) = 0;
    // Writes the parts as one datagram; 0 = sent.
    virtual int TcpWritePacket(CPhonyTcp* tcp, const PhonyTcpPart* parts, int count) = 0;
    virtual ~IPhonyTcpNotify() {}
};

class CPhonyTcp {
public:
    enum State {
        tcpListen = 0,
        tcpSynSent = 1,
        tcpSynReceived = 2,
        tcpEstablished = 3,
        tcpClosed = 4,
    };
    enum Option {
        optNoDelay = 0,
        optAckDelay = 1,
        optRecvBuffer = 2,
        optSendBuffer = 3,
        optRecvBuffered = 4,
        optSendSpace = 5,
        optPacketMode = 6,
    };
    enum AckRequest {
        ackNone = 0,
        ackDelayed = 1,
        ackImmediate = 2,
    };
    enum {
        kHeaderSize = 24,
        kConversation = 0x50544350,  // "PTCP"
        kFlagControl = 0x02,
        kFlagReset = 0x04,
        kErrorAborted = 10053,
        kErrorReset = 10054,
        kMaxGaps = 62,
        // Largest receive buffer: sequence comparisons need the window far
        // below half the sequence space.
        kMaxRecvBuffer = 1u << 30,
        kMaxWindowScale = 14,
    };

    // What diagnostics and tests read; nothing in the engine depends on it.
    struct Snapshot {
        int state;
        uint32_t sndUna, sndNxt, sndWnd, rcvNxt, rcvWnd;
        uint32_t cwnd, ssthresh, mss;
        uint32_t srtt, rttvar, rto;
        uint32_t dupAcks;
        uint32_t recvScale, sendScale;
        uint32_t recvBufferSize, sendBufferSize;
        uint32_t unsentRecords, unackedRecords, aheadRecords;
        uint32_t recvHeld, sendHeld;
        uint64_t aheadBytes;
        uint64_t retransmissions;  // segments sent again, for any reason
        uint64_t segmentsSent;
        uint64_t timeouts;         // retransmission timer expiries
        uint64_t probes;           // tail probes
    };

    // initialSequence: where both directions' sequence numbers start (0; the
    // peer must use the same value).
    explicit CPhonyTcp(IPhonyTcpNotify* notify, uint32_t initialSequence = 0);
    ~CPhonyTcp();
    CPhonyTcp(const CPhonyTcp&) = delete;
    CPhonyTcp& operator=(const CPhonyTcp&) = delete;

    // From listen only: sends the connect message; -1 in any other state.
    int connect();
    // Queues one packet as one segment; the queued size, or -1 when not
    // established or when the send buffer lacks room (OnTcpWritable follows).
    int send(const Memory::CPacket& packet);
    // Queues packets in order while each fits; sent = how many. Bytes queued, or -1.
    int writev(const Memory::CPacket* packets, int count, int* sent);
    // The first whole received packet (peek leaves it); its size, or -1.
    int recv(Memory::CPacket& packet, bool peek);
    // Drops the first received packet (after a peek).
    void discardFirst();
    int setOption(int option, int value);
    int getOption(int option, int* value);

    // One received datagram. false when it made the connection fail (or the
    // connection is closed, or the datagram is 65536 bytes or more).
    bool notifyPacket(const uint8_t* data, size_t size);
    // The clock step; now = low 32 bits of the monotonic milliseconds.
    void notifyClock(uint32_t now);

    int state();
    Snapshot snapshot();

private:
    struct Segment {
        uint32_t seq, ack;
        uint8_t control, flags;
        uint16_t window;
        uint32_t tsval, tsecr;
        const uint8_t* payload;
        uint32_t length;
    };
    struct SendRecord {
        uint32_t seq;
        uint32_t length;
        uint32_t gapResendTime;  // 0 = never resent for a gap list
        uint32_t sentAt;         // last transmission, any kind
        uint8_t transmissions;   // 0 = not yet sent
        bool control;
        bool resendRequested;
        bool sacked;             // outside every gap of a gap list: the peer holds it
        bool lost;               // named missing after a later send arrived
        uint64_t enqueued;
    };
    // Sequence numbers and times compare by signed difference (they wrap).
    struct SerialLess {
        bool operator()(uint32_t a, uint32_t b) const { return static_cast<int32_t>(a - b) < 0; }
    };

    bool process(const Segment& segment);
    bool processSender(const Segment& segment, uint32_t now);
    int processReceiver(const Segment& segment, uint32_t now);
    void markGaps(uint32_t base, const uint8_t* gaps, uint32_t count);
    void delivered(const SendRecord& record, uint32_t now);
    bool probeTail(uint32_t now);
    bool parseOptions(const uint8_t* data, uint32_t length);
    void adjustMss();
    bool queueConnect();
    uint32_t queue(const Memory::CPacket& packet, bool control);
    void attemptSend(int request);
    bool transmit(SendRecord& record, uint32_t now);
    int packet(uint32_t seq, uint8_t flags, uint32_t offset, uint32_t length, uint32_t now,
               bool withGaps);
    bool retransAckSegment(uint32_t now);
    void windowUpdate();
    bool resizeReceiveBuffer(uint32_t size);
    bool resizeSendBuffer(uint32_t size);
    void closedown(int error);
    void growCwnd(uint32_t step);

    IPhonyTcpNotify* m_notify;
    Ravud::CMutex m_lock;
    int m_state = tcpListen;
    bool m_writeBlocked = false;

    // Receiving side.
    std::map<uint32_t, uint32_t, SerialLess> m_ahead;  // seq -> length, ahead of m_rcv_nxt
    // Where the next gap list starts (0: at m_rcv_nxt); see packet().
    uint32_t m_gapCursor = 0;
    uint32_t m_rcvBufferSize = 65535;
    uint32_t m_rcv_nxt;
    uint32_t m_rcvWnd = 65535;
    uint32_t m_lastRecv;
    uint32_t m_rcvScale = 0;
    CReceiverBuffer m_rbuf;

    // Sending side.
    std::deque<SendRecord> m_unsent;
    uint32_t m_sndBufferSize = 0x20000;
    uint32_t m_snd_nxt;
    uint32_t m_snd_wnd = 1;
    uint32_t m_lastSend;
    uint32_t m_snd_una;
    uint32_t m_sndScale = 0;
    CUdpSendBuffer m_sbuf;
    std::deque<SendRecord> m_unacked;

    uint32_t m_mss = 244;
    uint32_t m_mtu = 1480;
    uint32_t m_rtoBase = 0;
    uint32_t m_ts_recent = 0;
    uint32_t m_lastAckedAt;
    uint32_t m_rx_rttvar = 0;
    uint32_t m_rx_srtt = 0;
    uint32_t m_rx_rto = 3000;
    uint32_t m_ssthresh = 65535;
    uint32_t m_cwnd = 488;
    uint8_t m_dupAcks = 0;
    uint32_t m_recover = 0;
    uint32_t m_ts_ack = 0;
    // Loss detection by send order: the latest send time of anything the peer
    // is known to hold; a record sent well before it and still missing is lost.
    uint32_t m_rackSentAt = 0;
    bool m_rackValid = false;
    uint32_t m_minRtt = 0;  // 0: no sample yet
    uint32_t m_sackedBytes = 0;  // of the unacknowledged records the peer holds
    // Tail probe: when nothing at all comes back for a while, the first
    // missing record goes again long before the retransmission timeout.
    uint32_t m_probeBase = 0;
    uint32_t m_probeWait = 0;  // 0: not backed off
    bool m_noDelay = false;
    uint32_t m_ackDelay = 80;

    // Segment assembly, made once.
    uint8_t m_header[kHeaderSize];
    uint8_t m_ext[256];
    PhonyTcpPart m_parts[3];

    uint64_t m_retransmissions = 0;
    uint64_t m_segmentsSent = 0;
    uint64_t m_timeouts = 0;
    uint64_t m_probes = 0;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
