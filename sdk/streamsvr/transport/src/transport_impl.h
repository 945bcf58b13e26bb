// The two transport kinds and the reactor binding they share.
#ifndef STREAMSVR_TRANSPORT_TRANSPORT_IMPL_H
#define STREAMSVR_TRANSPORT_TRANSPORT_IMPL_H

#include <atomic>
#include <memory>
#include <string>

#include "infra/mutex.h"
#include "component/com_ptr.h"
#include "streamsvr_transport/rtp_resort.h"
#include "streamsvr_transport/transport.h"
#include "varedovuradi/media_receiver.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamSvr {

// Binds a transport to the reactor's receive handlers: while it receives,
// its handler calls handle_stream_input every 20 ms (one pass at a time, on
// the handler's pool thread), which reads what the socket holds. With a
// receive interval above that, reads happen at most once per interval. After
// a failure the transport stops receiving, so a broken socket is not read
// again; the transport has reported it by then.
class CStreamReceiver : public VarEdovuradi::CMediaStreamReceiver {
protected:
    // 0, or -1 once closed. intervalMs > 0 reads at most once per interval.
    int startReceive(VarEdovuradi::CSock& sock, int intervalMs);
    void stopReceive(VarEdovuradi::CSock& sock);
    bool receiving() const { return GetState() == stateReceiving; }
    // On the handler's thread: false while the receive interval runs.
    bool dueForRead();
    // On the handler's thread, after a pass that moved `bytes`: a stream
    // that brings more than a slot's worth is read as its bytes come (a TCP
    // sender would wait on a full socket buffer, UDP datagrams would be
    // dropped); after kBusyHoldMs of lighter passes it goes back to slots.
    void noteReceived(int64_t bytes, int fd, uint64_t* lastBusyPass);
    enum { kBusyPassBytes = 65536, kBusyHoldMs = 200 };

private:
    std::atomic<int> m_intervalMs{0};
    uint64_t m_lastRead = 0;  // only the handler's thread
};

class CTransportTcp : public CTransport, public CStreamReceiver {
public:
    enum { kCmdBufCap = 65536, kStallFailMs = 30000, kStallWarnMs = 10000 };
    enum { msgSendFailed = 1 };
    enum : int64_t { kFlushIntervalUs = 10000 };
    // Reads per receive callback: a peer that never lets the socket run dry
    // must not keep the lock (and stopRecv) waiting for ever.
    enum { kReadsPerTick = 64 };

    CTransportTcp(const std::shared_ptr<VarEdovuradi::CSockStream>& sock, bool ownSock, bool attached);
    ~CTransportTcp() override;

    void close() override;
    int setOption(int option, const void* value, int length) override;
    void startRecv() override;
    void stopRecv() override;
    int setStreamSeparator(IStreamSeparator* separator, bool ownSeparator) override;
    int sendRaw(const char* data, int length) override;
    int send(const char* data, int length, int type) override;
    // A packet in two parts (an interleave header and its body), as send
    // of first as leading then, when whole, of second as last; one
    // gathered write when nothing waits before it. Bytes taken or -1.
    int sendPair(const char* first, int firstLength, const char* second, int secondLength);

    int handle_stream_input() override;
    int handle_close(VarEdovuradi::CNetHandler* handler) override;
    int handle_message(int fromId, int msg, int attach) override;
    int64_t handle_timeout(int timerId) override;

    // Waits at most ms for the socket to take bytes again (true when it
    // may). Any thread.
    bool waitWritable(int ms);

private:
    // Under the send lock. Bytes written, 0 would block, -1 failed.
    int write(const char* data, int length);
    // Under the send lock: queues command text; false when the cap is passed.
    bool queueCommand(const char* data, int length);
    // Under the send lock: the outcome of the deciding write.
    int settle(int decided, int result, int length);
    // Under the send lock: makes sure queued commands go out even when no
    // further send comes (a reactor timer retries every kFlushIntervalUs).
    void armFlush();
    // Marks the sending side failed and lets the receive side report it.
    void failSending();
    // Under m_lock: reports a failure once to the data procedure.
    void reportFailure(int code);

    std::shared_ptr<VarEdovuradi::CSockStream> m_sock;
    int m_stream_type;
    bool m_attached;
    bool m_exception = false;  // guarded by m_lock
    Ravud::CMutex m_send_lock;
    bool m_packet_open = false;  // guarded by m_send_lock
    std::string m_cmd_buf;       // guarded by m_send_lock
    std::atomic<int> m_send_exception{0};
    bool m_stalling = false;      // guarded by m_send_lock
    uint64_t m_stall_start = 0;   // guarded by m_send_lock
    uint64_t m_stall_warned = 0;  // guarded by m_send_lock
    int m_flush_timer = 0;        // guarded by m_send_lock
    std::atomic<int> m_low_speed_recv{-1};
    std::atomic<bool> m_stopping{false};
    bool m_copy_optimizing = false;
    uint64_t m_lastBusyPass = 0;  // only the handler's thread
};

class CTransportUdp : public CTransport, public CStreamReceiver {
public:
    // Datagrams read per 20 ms pass: enough for some 500 Mbit/s of 1400-byte
    // datagrams, while a flood still lets the handler's other receivers in.
    enum { kRecvBufStep = 4096, kRecvBufMax = 65536, kReadsPerTick = 1024 };

    CTransportUdp(int descriptor, bool ownSock);
    ~CTransportUdp() override;

    void close() override;
    int setOption(int option, const void* value, int length) override;
    void startRecv() override;
    void stopRecv() override;
    int setChannelId(int channel) override;
    int send(const char* data, int length, int type) override;
    // A packet in two parts (an interleave header and its body), as send
    // of first as leading then, when whole, of second as last; one
    // gathered write when nothing waits before it. Bytes taken or -1.
    int sendPair(const char* first, int firstLength, const char* second, int secondLength);

    int handle_stream_input() override;
    int handle_close(VarEdovuradi::CNetHandler* handler) override;

    // The size each datagram is read into (grows by 4096 after a full one).
    int recvBufSize() const { return m_recv_buf_size.load(); }

private:
    void deliver(CMediaFrame& frame);
    // Offers the datagram to the reordering component (under m_lock) and
    // delivers what it hands back; false when there is none.
    bool resort(CMediaFrame& frame);

    VarEdovuradi::CSockDgram m_udp_sock;
    Component::TComPtr<IRtpResort> m_resort;  // guarded by m_lock
    std::atomic<uint32_t> m_ssrc{0};
    std::atomic<int> m_recv_buf_size{kRecvBufStep};
    uint64_t m_lastBusyPass = 0;  // only the handler's thread
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
