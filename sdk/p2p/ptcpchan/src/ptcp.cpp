/*
 * Carries PTCP connections over UDP sockets. One shared thread drains arriving datagrams into the
 * engines and another steps their clocks, while an engine's output goes straight to its socket.
 * Calls on the facade pass through the transport to the engine, and the engine's events return
 * through the transport to the channel. A connection has to be bound before it connects or
 * listens, and only then do the two threads learn of it. Closing undoes this in reverse: both
 * threads let go first, then the engine is freed. The threads start on first use and end in exit
 * handlers.
 */
#include "p2p_ptcpchan/ptcp.h"

#include "infra/base64.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "infra/clock.h"
#include "infra/thread_id.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

// Limits one wait of the reactor and sets the timer's pause between ticks.
const int kTickMs = 10;

// Allocated and never freed, so the lock still works while the process exits, whatever the order
// in which statics are destroyed. It guards the two instance pointers and their gone flags.
std::mutex& creationLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Null before the first use and again after the exit handler ran; the gone flag tells the two
// apart.
CPhonyTcpReactor* g_reactor = nullptr;
CPhonyTcpTimer* g_timer = nullptr;
// Set at exit: no thread is made again after its end.
bool g_reactorGone = false;
bool g_timerGone = false;

// At exit: the thread ends and is joined; later users get null.
template <class T>
void endAtExit(T*& instance, bool& gone)
{
    T* ending;
    {
        std::lock_guard<std::mutex> guard(creationLock());
        ending = instance;
        instance = nullptr;
        gone = true;
    }
    // Outside the lock on purpose: the delete waits for the thread to end, and a handler still
    // running there may call instance(), which takes the same lock.
    delete ending;
}

// std::atexit takes a function without arguments, so each thread needs its own wrapper.
void stopReactorAtExit()
{
    endAtExit(g_reactor, g_reactorGone);
}

void stopTimerAtExit()
{
    endAtExit(g_timer, g_timerGone);
}

}  // namespace

// ---- reactor thread ----

CPhonyTcpReactor::CPhonyTcpReactor() : Ravud::CThread("Phony Tcp Reactor", 64, 0, 0)
{
    // The thread starts after the reactor exists, so its id is still -1.
    m_reactor.reset(new ReactorSelect(getThreadID()));
}

CPhonyTcpReactor::~CPhonyTcpReactor()
{
    // Has to happen here: the running thread uses m_reactor and this class's threadProc, and both
    // are gone by the time the base destructor runs.
    stop();
}

CPhonyTcpReactor* CPhonyTcpReactor::instance()
{
    std::lock_guard<std::mutex> guard(creationLock());
    if (g_reactor == nullptr && !g_reactorGone) {
        g_reactor = new CPhonyTcpReactor;
        if (!g_reactor->CreateThread()) {
            NYX_LOG(nyxError, "CPhonyTcpReactor create thread failed\n");
        }
        // Reached once per process, as the pointer stays set until the gone flag is. Exit handlers
        // run in reverse order of registration, so when startTimer makes both threads, the timer
        // ends before the reactor.
        if (std::atexit(stopReactorAtExit) != 0) {
            NYX_LOG(nyxError, "CPhonyTcpReactor atexit failed\n");
        }
    }
    return g_reactor;
}

int CPhonyTcpReactor::registFd(int fd, const FdHandler& handler)
{
    return m_reactor->registFd(fd, handler);
}

int CPhonyTcpReactor::unregistFd(int fd)
{
    // The reactor runs handlers under its lock, so this waits for a running one.
    return m_reactor->unregistFd(fd);
}

void CPhonyTcpReactor::stop()
{
    // Lets the destructor call stop() again after an explicit stop.
    if (!isThreadOver()) {
        DestroyThread();
        NYX_LOG(nyxWarn, "Stop CPhonyTcpReactor\n");
    }
}

void CPhonyTcpReactor::threadProc()
{
    while (looping()) {
        // Sleeps instead of spinning while no connection is registered.
        m_reactor->dispatchOrIdle(kTickMs);
    }
}

// ---- timer thread ----

CPhonyTcpTimer::CPhonyTcpTimer() : Ravud::CThread("Phony Tcp Timer", 64, 0, 0) {}

CPhonyTcpTimer::~CPhonyTcpTimer()
{
    stop();
}

// Follows the same scheme as the reactor's instance(), under the same lock.
CPhonyTcpTimer* CPhonyTcpTimer::instance()
{
    std::lock_guard<std::mutex> guard(creationLock());
    if (g_timer == nullptr && !g_timerGone) {
        g_timer = new CPhonyTcpTimer;
        if (!g_timer->CreateThread()) {
            NYX_LOG(nyxError, "CPhonyTcpTimer create thread failed\n");
        }
        if (std::atexit(stopTimerAtExit) != 0) {
            NYX_LOG(nyxError, "CPhonyTcpTimer atexit failed\n");
        }
    }
    return g_timer;
}

// Takes the two locks one after the other, never nested: the handler list changes under the tick
// lock, the wake-up happens under the idle lock.
bool CPhonyTcpTimer::attach(const PtcpTickHandler& handler)
{
    int ret;
    {
        std::lock_guard<std::recursive_mutex> tick(m_tickLock);
        ret = m_signal.attach(handler);
    }
    if (ret < 0) {
        NYX_LOG(nyxError, "TimerCallSignal attach failed, ret: %d\n", ret);
        return false;
    }
    // The thread tests the handler count under this lock. Holding it here means the thread either
    // sees the new handler or is already waiting when the notify comes; without it the wake-up
    // could fall between the two and be lost.
    std::lock_guard<std::mutex> guard(m_idleLock);
    m_idle.notify_all();
    return true;
}

// The caller may free the handler's object after this returns. The lock is recursive so that a
// handler can detach itself in the middle of its own tick; in that case it is still running on
// return.
bool CPhonyTcpTimer::detach(const PtcpTickHandler& handler)
{
    // Under the tick lock no tick runs, so the handler is done on return.
    std::lock_guard<std::recursive_mutex> tick(m_tickLock);
    return m_signal.detach(handler, false) >= 0;
}

uint64_t CPhonyTcpTimer::ticks() const
{
    // The timer thread writes the counter under this lock, so a call during a tick waits for that
    // tick to end.
    std::lock_guard<std::recursive_mutex> tick(m_tickLock);
    return m_ticks;
}

void CPhonyTcpTimer::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_idleLock);
        // Set before DestroyThread: with nothing attached the thread waits without a time limit
        // and would not get back to looping() by itself.
        m_stopping = true;
        m_idle.notify_all();
    }
    if (!isThreadOver()) {
        DestroyThread();
        NYX_LOG(nyxWarn, "Stop CPhonyTcpTimer\n");
    }
}

void CPhonyTcpTimer::threadProc()
{
    while (looping()) {
        {
            // Nothing to tick: sleep until an attach or the stop.
            std::unique_lock<std::mutex> idle(m_idleLock);
            m_idle.wait(idle, [this] { return m_stopping || m_signal.count() > 0; });
            if (m_stopping) {
                break;
            }
        }
        {
            // The idle lock is free again at this point. A handler may call attach, which takes
            // the idle lock on this same thread and would block forever if it were still held.
            std::lock_guard<std::recursive_mutex> tick(m_tickLock);
            m_signal.emit(Ravud::Clock::monotonicMillis());
            ++m_ticks;
        }
        std::unique_lock<std::mutex> idle(m_idleLock);
        // The pause follows the tick, so the period is the pause plus the time the handlers took.
        // An attach notifies this condition too, but does not cut the pause short because the
        // predicate looks only at the stop.
        m_idle.wait_for(idle, std::chrono::milliseconds(Ravud::Clock::realWaitMillis(kTickMs)),
                        [this] { return m_stopping; });
    }
}

// ---- receive timer ----

void CRecvTimer::startTimer()
{
    // The socket exists only between bind and close.
    if (!m_transport->m_socketPtr) {
        NYX_LOG(nyxError, "m_transport->m_socketPtr is NULL!\n");
        return;
    }
    CPhonyTcpReactor* reactor = CPhonyTcpReactor::instance();
    CPhonyTcpTimer* timer = CPhonyTcpTimer::instance();
    if (reactor == nullptr || timer == nullptr) {
        return;  // the process is ending
    }
    // Both handlers hold plain pointers to this object and its transport, so stopTimer must run
    // before either is freed.
    reactor->registFd(m_transport->m_socketPtr->fd(), FdHandler(&CRecvTimer::recvData, this));
    timer->attach(PtcpTickHandler(&CPhonyTcpTransport::handleTimeout, m_transport));
    m_started = true;
}

// May be called repeatedly: stopRecvTimer followed by close finds m_started false the second time.
void CRecvTimer::stopTimer()
{
    if (!m_started) {
        return;
    }
    // Either may be null while the process ends; that thread is gone then and there is nothing to
    // take back from it.
    CPhonyTcpReactor* reactor = CPhonyTcpReactor::instance();
    CPhonyTcpTimer* timer = CPhonyTcpTimer::instance();
    if (!m_transport->m_socketPtr) {
        NYX_LOG(nyxTrace, "m_transport->m_socketPtr is NULL!\n");
    } else if (reactor != nullptr) {
        // Uses the descriptor from m_socketPtr, so the socket must not be released before this
        // call.
        reactor->unregistFd(m_transport->m_socketPtr->fd());
    }
    if (timer != nullptr) {
        timer->detach(PtcpTickHandler(&CPhonyTcpTransport::handleTimeout, m_transport));
    }
    m_started = false;
}

bool CRecvTimer::recvData(int fd)
{
    uint8_t buffer[kPtcpMaxDatagram];
    // Reads until the socket has nothing more, so one wake-up handles all waiting datagrams.
    for (;;) {
        // MSG_TRUNC reports a longer datagram's true size: it is dropped
        // whole, never handed on cut. The socket is connected, so only the
        // link's peer arrives here.
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            // A signal interrupted the call before anything was read; try again.
            if (errno == EINTR) {
                continue;
            }
            // The first two mean the socket is drained. ECONNREFUSED on a connected UDP socket
            // reports that an earlier datagram found no listener at the peer, which is normal
            // while the peer is still starting.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) {
                NYX_LOG(nyxError, "%s:%d, sock recv failed, act_len = %d\n", __FILE__, __LINE__, static_cast<int>(n));
            }
            // Even a logged error ends with true; only a datagram refused by the engine gives
            // false.
            return true;
        }
        if (n == 0) {
            continue;  // an empty datagram carries nothing
        }
        // A datagram of exactly 2048 bytes passes, one of 2049 is dropped.
        if (n > kPtcpMaxDatagram) {
            ++m_transport->m_oversize;
            NYX_LOG(nyxWarn, "%s %d oversize datagram [%d] dropped\n", __FILE__, __LINE__, static_cast<int>(n));
            continue;
        }
        // On a refusal the channel is told and the draining stops; later datagrams stay in the
        // socket.
        if (!m_transport->m_tcp->notifyPacket(buffer, static_cast<size_t>(n))) {
            NYX_LOG(nyxError, "%s %d notify packet failed!\n", __FILE__, __LINE__);
            if (m_transport->m_channel != nullptr) {
                m_transport->m_channel->onException(0);
            }
            return false;
        }
    }
}

// ---- transport ----

CPhonyTcpTransport::CPhonyTcpTransport(IPtcpNotify* channel, int value)
    : m_channel(channel), m_tcp(new CPhonyTcp(this)), m_recvTimer(this, value)
{
}

CPhonyTcpTransport::~CPhonyTcpTransport()
{
    // Does no harm after an explicit close: the timer is marked stopped and the pointers are null.
    close();
}

bool IsValidSockfd(int fd)
{
    int on = 1;
    // Does two jobs: it switches the descriptor to non-blocking and detects one that is no socket.
    // Any other failure is left to the check below.
    if (::ioctl(fd, FIONBIO, &on) != 0 && errno == ENOTSOCK) {
        NYX_LOG(nyxError, "%s:%d, ioctlsocket failed, invalid socket handle\n", __FILE__, __LINE__);
        return false;
    }
    // A descriptor that is no socket at all (a file, a pipe) is refused too.
    int type = 0;
    socklen_t length = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
        if (errno == ENOTSOCK || errno == EBADF) {
            // A closed or negative descriptor gives EBADF; callers see the one code ENOTSOCK for
            // both cases.
            errno = ENOTSOCK;
            NYX_LOG(nyxError, "%s:%d, ioctlsocket failed, invalid socket handle\n", __FILE__, __LINE__);
            return false;
        }
    }
    return true;
}

int CPhonyTcpTransport::bind(int fd)
{
    if (!IsValidSockfd(fd)) {
        NYX_LOG(nyxError, "%s:%d, this fd is not a valid sockfd.\n", __FILE__, __LINE__);
        errno = ENOTSOCK;  // the log may have changed it
        return -1;
    }
    m_sock_handle = fd;
    // The wrapper does not own the descriptor: close() releases the wrapper and the descriptor
    // stays open for its owner.
    m_socketPtr = std::make_shared<Socket>(fd, false);
    if (m_socketPtr->fd() != m_sock_handle) {
        NYX_LOG(nyxError, "%s:%d, m_sock_handle = %d, current socket fd = %d\n", __FILE__, __LINE__, m_sock_handle,
                m_socketPtr->fd());
        return -1;
    }
    return 0;
}

int CPhonyTcpTransport::connect(const char* address, int port)
{
    // The range is checked before the cast to 16 bits, where 65536 would turn into port 0.
    if (address == nullptr || port <= 0 || port > 65535) {
        return -1;
    }
    m_peer = Address(address, static_cast<uint16_t>(port));
    if (doConnect(true) != 0) {
        NYX_LOG(nyxError, "%s %d do connect failed!this:%p\n", __FILE__, __LINE__, static_cast<void*>(this));
        return -1;
    }
    return 0;
}

int CPhonyTcpTransport::listen(const char* address, int port)
{
    if (address == nullptr || port <= 0 || port > 65535) {
        return -1;
    }
    m_peer = Address(address, static_cast<uint16_t>(port));
    return doConnect(false);
}

// Common path of connect and listen; m_peer must be set before. The order is fixed: connect the
// socket, start the engine if asked, then register with the threads.
int CPhonyTcpTransport::doConnect(bool startEngine)
{
    if (!m_socketPtr || !m_tcp) {
        NYX_LOG(nyxError, "%s %d invalid process on user , must be bind before listen or connect!\n", __FILE__,
                __LINE__);
        return -1;
    }
    // The link's peer becomes the only sender the socket takes.
    if (::connect(m_sock_handle, m_peer.sockAddr(), m_peer.length()) != 0) {
        NYX_LOG(nyxError, "%s:%d, connect udp socket to peer failed, errno %d\n", __FILE__, __LINE__, errno);
        return -1;
    }
    m_socketPtr->setConnected(true);
    // The connect message leaves before receiving starts; an early answer waits in the socket's
    // buffer. If the engine fails here, neither thread knows this connection yet.
    if (startEngine && m_tcp->connect() != 0) {
        NYX_LOG(nyxError, "%s:%d, connect ptcp stack failed.\n", __FILE__, __LINE__);
        return -1;
    }
    // From here on, callbacks can reach the channel on the reactor and timer threads, even before
    // this method returns.
    m_recvTimer.startTimer();
    return 0;
}

void CPhonyTcpTransport::handleTimeout(uint64_t now)
{
    // The engine's clock has 32 bits and wraps after about 49.7 days: 4294967301 ms arrives as 5.
    m_tcp->notifyClock(static_cast<uint32_t>(now));
}

void CPhonyTcpTransport::close()
{
    // Must come first: recvData and handleTimeout use m_tcp without a null check, and stopTimer
    // still needs the socket.
    m_recvTimer.stopTimer();
    // reset() clears the pointer before it deletes the engine, so a callback made during the
    // engine's destruction no longer matches m_tcp and does not reach the channel.
    m_tcp.reset();
    m_socketPtr.reset();
    m_peer = Address();
    m_sock_handle = -1;
}

void CPhonyTcpTransport::OnTcpOpen(CPhonyTcp* tcp)
{
    if (tcp == m_tcp.get() && m_channel != nullptr) {
        m_channel->onConnect(0);
    }
}

void CPhonyTcpTransport::OnTcpReadable(CPhonyTcp* tcp)
{
    if (tcp == m_tcp.get() && m_channel != nullptr) {
        m_channel->onReadable();
    }
}

void CPhonyTcpTransport::OnTcpWritable(CPhonyTcp* tcp)
{
    if (tcp == m_tcp.get() && m_channel != nullptr) {
        m_channel->onWritable();
    }
}

// The channel gets code 0 whatever the error was, the same code recvData reports for a refused
// datagram.
void CPhonyTcpTransport::OnTcpClosed(CPhonyTcp* tcp, int error)
{
    (void)error;
    if (tcp == m_tcp.get() && m_channel != nullptr) {
        NYX_LOG(nyxWarn, "CPhonyTcpTransport::OnTcpClosed onException!\n");
        m_channel->onException(0);
    }
}

// Returns 0 in all cases, so the engine does not learn here that a datagram was not sent. The
// limit of three parts is the size of the array below.
int CPhonyTcpTransport::TcpWritePacket(CPhonyTcp* tcp, const PhonyTcpPart* parts, int count)
{
    if (tcp != m_tcp.get() || m_sock_handle < 0 || parts == nullptr || count <= 0 || count > 3) {
        return 0;
    }
    iovec pieces[3];
    for (int i = 0; i < count; ++i) {
        // iovec has no const pointer, but sendmsg only reads the data.
        pieces[i].iov_base = const_cast<uint8_t*>(parts[i].data);
        pieces[i].iov_len = parts[i].length;
    }
    // Zeroed, so it names no destination and the datagram goes to the peer fixed in doConnect. The
    // parts leave as one datagram without being copied together first.
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<size_t>(count);
    // No waiting: a datagram the socket cannot take now is sent again by
    // the engine's retransmission.
    (void)::sendmsg(m_sock_handle, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    return 0;
}

// ---- facade ----

CPtcp::CPtcp(IPtcpNotify* channel, int value) : m_transport(new CPhonyTcpTransport(channel, value)) {}

CPtcp::~CPtcp()
{
    close();
    NYX_LOG(nyxTrace, "~~CPtcp [%p]\r\n", static_cast<void*>(this));
}

// Null after close, and also during it once the transport has freed its engine; the methods below
// then return -1 or do nothing.
CPhonyTcp* CPtcp::engine()
{
    return m_transport ? m_transport->engine() : nullptr;
}

int CPtcp::bind(int fd)
{
    return m_transport ? m_transport->bind(fd) : -1;
}

int CPtcp::connect(const char* address, int port)
{
    return m_transport ? m_transport->connect(address, port) : -1;
}

int CPtcp::listen(const char* address, int port)
{
    return m_transport ? m_transport->listen(address, port) : -1;
}

int CPtcp::send(const Memory::CPacket& packet)
{
    return engine() != nullptr ? engine()->send(packet) : -1;
}

int CPtcp::recv(Memory::CPacket& packet, bool peek)
{
    return engine() != nullptr ? engine()->recv(packet, peek) : -1;
}

void CPtcp::discardFirst()
{
    if (engine() != nullptr) {
        engine()->discardFirst();
    }
}

int CPtcp::writev(const Memory::CPacket* packets, int count, int* sent)
{
    return engine() != nullptr ? engine()->writev(packets, count, sent) : -1;
}

namespace {

// Socket option -> engine option; -1 where the option is not the engine's.
int engineOption(int option)
{
    // Options 1 and 3 are missing here because they set the socket's own buffers, which setsockopt
    // handles itself.
    switch (option) {
    case 0: return CPhonyTcp::optSendBuffer;
    case 2: return CPhonyTcp::optRecvBuffer;
    case 4: return CPhonyTcp::optNoDelay;
    case 5: return CPhonyTcp::optAckDelay;
    case 6: return CPhonyTcp::optSendSpace;
    case 7: return CPhonyTcp::optRecvBuffered;
    case 8: return CPhonyTcp::optPacketMode;
    default: return -1;
    }
}

}  // namespace

int CPtcp::setsockopt(int option, const void* value, int size)
{
    (void)size;
    if (value == nullptr || engine() == nullptr) {
        return -1;
    }
    int v = 0;
    // Copied rather than read through a cast, so value needs no alignment, but it must point to a
    // whole int whatever size says.
    std::memcpy(&v, value, sizeof(v));
    if (option == 1 || option == 3) {
        const int name = option == 1 ? SO_SNDBUF : SO_RCVBUF;
        // Needs a bind first: until then fd() is -1 and the call fails.
        if (::setsockopt(m_transport->fd(), SOL_SOCKET, name, &v, sizeof(v)) != 0) {
            NYX_LOG(nyxError, "%s %d set sock opt failed!\n", __FILE__, __LINE__);
            return -1;
        }
        return 0;
    }
    const int mapped = engineOption(option);
    if (mapped < 0) {
        NYX_LOG(nyxError, "%s %d option[%d] is not support!\n", __FILE__, __LINE__, option);
        return -1;
    }
    return engine()->setOption(mapped, v);
}

int CPtcp::getsockopt(int option, void* value, int size)
{
    (void)size;
    if (value == nullptr || engine() == nullptr) {
        return -1;
    }
    // Option 8 can be set but not read; 1 and 3 cannot be read either, as they have no engine
    // option.
    const int mapped = option == 8 ? -1 : engineOption(option);
    if (mapped < 0) {
        NYX_LOG(nyxError, "%s %d option[%d] is not support!\n", __FILE__, __LINE__, option);
        return -1;
    }
    int v = 0;
    const int ret = engine()->getOption(mapped, &v);
    // On failure the caller's value is left untouched.
    if (ret == 0) {
        std::memcpy(value, &v, sizeof(v));
    }
    return ret;
}

void CPtcp::stopRecvTimer()
{
    if (m_transport) {
        // Ends receiving and clock steps only; the engine lives on, so packets it already holds
        // can still be read.
        m_transport->recvTimer().stopTimer();
    }
}

void CPtcp::close()
{
    if (m_transport) {
        // Both threads let go of the connection first: a handler running
        // now may still call back into this facade.
        m_transport->close();
        // Only after the transport's close has returned: until then a running handler may call
        // engine(), which reads this pointer.
        m_transport.reset();
    }
}

int NyxBase64Encode(const uint8_t* data, int length, char* out)
{
    if (data == nullptr || out == nullptr || length <= 0) {
        return -1;
    }
    // Reduces the helper's result to 0 or -1. For a length of 4, out needs 4 * 2 + 1 = 9
    // characters.
    return Utils::base64Encode(out, reinterpret_cast<const char*>(data), length) < 0 ? -1 : 0;
}

}  // namespace Nyx
}  // namespace Korvex
