// PTCP bound to a UDP socket: the process-wide reactor and timer threads, the
// transport of one connection, and the socket-like facade the channel uses.
#ifndef P2P_PTCPCHAN_PTCP_H
#define P2P_PTCPCHAN_PTCP_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "infra/function.h"
#include "infra/signal.h"
#include "infra/thread.h"
#include "memory/packet.h"
#include "p2p_natsock/address.h"
#include "p2p_natsock/socket.h"
#include "p2p_ptcp/phony_tcp.h"
#include "p2p_reactor/reactor.h"

namespace Korvex {
namespace Nyx {

// What a transport tells its channel. Called on the reactor thread (connect,
// readable, an exception after a refused datagram), the timer thread (an
// exception after the clock step closed the connection) or the sender's
// thread.
class IPtcpNotify {
public:
    virtual void onConnect(int result) = 0;
    virtual void onException(int code) = 0;
    virtual void onClose() = 0;
    virtual void onReadable() = 0;
    virtual void onWritable() = 0;
    virtual ~IPtcpNotify() {}
};

// Largest datagram handed to an engine; a longer one is dropped whole.
const int kPtcpMaxDatagram = 2048;

// "Phony Tcp Reactor": waits on the UDP sockets of every connection.
class CPhonyTcpReactor : public Ravud::CThread {
public:
    // Made on first use; null once the process is ending.
    static CPhonyTcpReactor* instance();
    int registFd(int fd, const FdHandler& handler);
    // Returns once no handler of fd runs (unless called from a handler).
    int unregistFd(int fd);
    void stop();
    ~CPhonyTcpReactor() override;

private:
    CPhonyTcpReactor();
    void threadProc() override;
    std::unique_ptr<ReactorSelect> m_reactor;
};

typedef Ravud::TFunction1<void, uint64_t> PtcpTickHandler;

// "Phony Tcp Timer": calls every attached handler every 10 ms with the
// foundation's monotonic milliseconds; with nothing attached it sleeps until
// an attach.
class CPhonyTcpTimer : public Ravud::CThread {
public:
    // Made on first use; null once the process is ending.
    static CPhonyTcpTimer* instance();
    bool attach(const PtcpTickHandler& handler);
    // Returns once the handler runs no more (unless called from it).
    bool detach(const PtcpTickHandler& handler);
    void stop();
    // Ticks done so far (tests watch that an idle timer does not tick).
    uint64_t ticks() const;
    ~CPhonyTcpTimer() override;

private:
    CPhonyTcpTimer();
    void threadProc() override;
    Ravud::TSignal<PtcpTickHandler> m_signal{512};
    // Held across a tick and by attach and detach: no handler is attached
    // or detached in the middle of a tick.
    mutable std::recursive_mutex m_tickLock;
    std::mutex m_idleLock;
    std::condition_variable m_idle;
    bool m_stopping = false;
    uint64_t m_ticks = 0;
};

class CPhonyTcpTransport;

class CRecvTimer {
public:
    CRecvTimer(CPhonyTcpTransport* transport, int value) : m_transport(transport), m_value(value) {}
    void startTimer();
    void stopTimer();
    // The reactor handler: drains the socket into the engine.
    bool recvData(int fd);

private:
    CPhonyTcpTransport* m_transport;
    int m_value;
    bool m_started = false;
};

class CPhonyTcpTransport : public IPhonyTcpNotify {
public:
    CPhonyTcpTransport(IPtcpNotify* channel, int value);
    ~CPhonyTcpTransport() override;

    int bind(int fd);
    int connect(const char* address, int port);
    // Fixes the peer and starts receiving; startEngine sends the connect
    // message, without it the engine waits for the peer's.
    int doConnect(bool startEngine);
    int listen(const char* address, int port);
    void handleTimeout(uint64_t now);
    void close();

    void OnTcpOpen(CPhonyTcp* tcp) override;
    void OnTcpReadable(CPhonyTcp* tcp) override;
    void OnTcpWritable(CPhonyTcp* tcp) override;
    void OnTcpClosed(CPhonyTcp* tcp, int error) override;
    int TcpWritePacket(CPhonyTcp* tcp, const PhonyTcpPart* parts, int count) override;

    CPhonyTcp* engine() { return m_tcp.get(); }
    int fd() const { return m_sock_handle; }
    CRecvTimer& recvTimer() { return m_recvTimer; }
    IPtcpNotify* channel() { return m_channel; }
    // Datagrams dropped for being longer than kPtcpMaxDatagram.
    uint64_t oversizeDropped() const { return m_oversize; }

private:
    friend class CRecvTimer;
    int m_sock_handle = -1;
    IPtcpNotify* m_channel;
    std::unique_ptr<CPhonyTcp> m_tcp;
    std::shared_ptr<Socket> m_socketPtr;
    Address m_peer;
    CRecvTimer m_recvTimer;
    std::atomic<uint64_t> m_oversize{0};
};

// The socket-like facade of one PTCP connection.
class CPtcp {
public:
    CPtcp(IPtcpNotify* channel, int value);
    ~CPtcp();
    CPtcp(const CPtcp&) = delete;
    CPtcp& operator=(const CPtcp&) = delete;

    int bind(int fd);
    int connect(const char* address, int port);
    // As connect, but waits for the peer's connect message.
    int listen(const char* address, int port);
    int send(const Memory::CPacket& packet);
    int recv(Memory::CPacket& packet, bool peek);
    void discardFirst();
    int writev(const Memory::CPacket* packets, int count, int* sent);
    // Options 0-8 (send and receive buffers of the engine and the socket,
    // no-delay, ack delay, free send space, buffered bytes, packet mode).
    int setsockopt(int option, const void* value, int size);
    int getsockopt(int option, void* value, int size);
    void stopRecvTimer();
    // Stops receiving and frees the engine; the descriptor stays open.
    void close();

    CPhonyTcpTransport* transport() { return m_transport.get(); }

private:
    // Null once closed.
    CPhonyTcp* engine();
    std::unique_ptr<CPhonyTcpTransport> m_transport;
};

// false only when fd is no socket (ENOTSOCK); switches it to non-blocking.
bool IsValidSockfd(int fd);

// Standard Base64 (RFC 4648 alphabet, '=' padding) of length bytes into out,
// terminated by a zero byte; out has room for 4 * ceil(length / 3) + 1
// characters. 0, or -1 for a null data or out, or a length of 0 or less.
int NyxBase64Encode(const uint8_t* data, int length, char* out);

}  // namespace Nyx
}  // namespace Korvex

#endif
