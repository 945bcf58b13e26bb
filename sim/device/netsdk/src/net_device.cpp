/*
 * Runs the sockets of the simulated device and answers its datagrams. One thread accepts
 * connections, an optional second one receives datagrams and passes them to onDatagram, and each
 * connection has a thread that feeds received bytes to its own CNetSession. They share the
 * device's state, whose lock guards the connection list, the password and the test records. start
 * opens the sockets before it starts the threads that use them; stop wakes and joins those threads
 * before it closes anything they use.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "device_state.h"

namespace qzsim {

using namespace KxNet;

namespace {

// Asks the system which port the socket really has, so a request for port 0 yields the port that
// was picked. The result is in host byte order, or -1 on failure.
int boundPort(int fd)
{
    sockaddr_storage a;
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        return -1;
    }
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// Returns a bound descriptor that the caller must close, already listening when type is
// SOCK_STREAM, or -1 with nothing left open.
int openSocket(const std::string& ip, int port, int type)
{
    sockaddr_storage a;
    unsigned n = 0;
    if (!resolveNumeric(ip, port, a, n)) {
        return -1;
    }
    const int fd = ::socket(a.ss_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Lets a new device bind a port on which old connections still linger in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// 1 when fd has something to read, 0 to look again, -1 once wake fired or
// polling failed.
int waitReadable(int fd, int wake)
{
    // Waits without a time limit, so only traffic, the wake descriptor or a signal ends the call.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
        return errno == EINTR ? 0 : -1;
    }
    // Tested before fd, so a stop wins over traffic that is still waiting.
    if ((p[1].revents & POLLIN) != 0) {
        return -1;
    }
    return (p[0].revents & POLLIN) != 0 ? 1 : 0;
}

}  // namespace

CSimNetDevice::CSimNetDevice(NetDeviceSpec spec) : m_spec(std::move(spec)), m_state(new State)
{
    // The state's copy is the live password: set-up by datagram changes it, while m_spec keeps the
    // initial one.
    m_state->password = m_spec.password;
}

CSimNetDevice::~CSimNetDevice()
{
    stop();
}

bool CSimNetDevice::start(const std::string& ip, int port, int searchPort)
{
    State& s = *m_state;
    s.ip = ip;
    s.listenFd = openSocket(ip, port, SOCK_STREAM);
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Either descriptor may be missing; stop closes the one that was opened and skips a negative
    // one.
    if (s.listenFd < 0 || s.wakeFd < 0) {
        stop();
        return false;
    }
    // Stored before any thread starts, so the threads can read it without the lock.
    s.port = boundPort(s.listenFd);
    if (searchPort >= 0) {
        s.udpFd = openSocket(ip, searchPort, SOCK_DGRAM);
        if (s.udpFd < 0) {
            stop();
            return false;
        }
        s.searchPort = boundPort(s.udpFd);
        s.udpThread = std::thread([this] {
            State& st = *m_state;
            // 64 KiB is more than the largest UDP payload, so no datagram is cut short.
            std::vector<uint8_t> buffer(64 * 1024);
            for (;;) {
                const int ready = waitReadable(st.udpFd, st.wakeFd);
                if (ready < 0) {
                    return;
                }
                if (ready == 0) {
                    continue;
                }
                sockaddr_storage from;
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(st.udpFd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                // An empty datagram gives 0 and is skipped like a failed receive.
                if (n <= 0) {
                    continue;
                }
                const std::vector<uint8_t> answer = onDatagram(buffer.data(), static_cast<size_t>(n));
                if (!answer.empty()) {
                    ::sendto(st.udpFd, answer.data(), answer.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&from), fromLength);
                }
            }
        });
    }
    s.acceptThread = std::thread([this] {
        State& st = *m_state;
        for (;;) {
            const int ready = waitReadable(st.listenFd, st.wakeFd);
            if (ready < 0) {
                return;
            }
            if (ready == 0) {
                continue;
            }
            const int fd = ::accept4(st.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            auto c = std::make_shared<State::Connection>();
            c->fd = fd;
            // Held until the new thread is stored in its connection, so neither stop nor
            // dropConnections sees a half-made entry. Ended connections are joined before their
            // descriptor is closed; otherwise the number could be reused while a session still
            // sends on it.
            std::lock_guard<std::mutex> g(st.lock);
            // Reap connections that ended.
            for (auto it = st.connections.begin(); it != st.connections.end();) {
                if ((*it)->done) {
                    (*it)->thread.join();
                    ::close((*it)->fd);
                    it = st.connections.erase(it);
                } else {
                    ++it;
                }
            }
            if (st.stopping) {
                ::close(fd);
                return;
            }
            st.connections.push_back(c);
            c->thread = std::thread([this, c] {
                {
                    // Replies and stream messages come from different threads; this lock keeps the
                    // bytes of one message from mixing with another's. The send function shares
                    // ownership, so the lock lives as long as the function does.
                    auto sendLock = std::make_shared<std::mutex>();
                    CNetSession session(*this, [fd = c->fd, sendLock](const std::vector<uint8_t>& bytes) {
                        std::lock_guard<std::mutex> g(*sendLock);
                        return sendWhole(fd, bytes.data(), bytes.size());
                    });
                    std::vector<uint8_t> buffer(64 * 1024);
                    for (;;) {
                        const ssize_t n = ::recv(c->fd, buffer.data(), buffer.size(), 0);
                        if (n < 0 && errno == EINTR) {
                            continue;
                        }
                        // 0 means the client closed its side; a false from onBytes means the
                        // session wants the connection closed.
                        if (n <= 0 || !session.onBytes(buffer.data(), static_cast<size_t>(n))) {
                            break;
                        }
                    }
                    ::shutdown(c->fd, SHUT_RDWR);
                    // The shutdown comes first so that a stream thread blocked sending on this
                    // socket is released; close waits for those threads.
                    session.close();
                }
                // Done only once the session is gone: the accept thread joins
                // done connections holding the state lock, which the
                // session's end takes too.
                std::lock_guard<std::mutex> g(m_state->lock);
                c->done = true;
            });
        }
    });
    return true;
}

int CSimNetDevice::port() const
{
    return m_state->port;
}

int CSimNetDevice::searchPort() const
{
    return m_state->searchPort;
}

// May be called again, or after a start that failed half-way: threads not running and descriptors
// below 0 are skipped.
void CSimNetDevice::stop()
{
    State& s = *m_state;
    if (s.wakeFd >= 0) {
        const uint64_t one = 1;
        // The counter is never read back, so it stays readable and this one write wakes both the
        // accept and the datagram thread.
        ssize_t ignored = ::write(s.wakeFd, &one, sizeof one);
        (void)ignored;
    }
    // Joined before the list is taken, so no connection can be added afterwards, and without the
    // lock, which that thread takes itself.
    if (s.acceptThread.joinable()) {
        s.acceptThread.join();
    }
    if (s.udpThread.joinable()) {
        s.udpThread.join();
    }
    // The list is moved out so that the joins below run without the lock. Each connection's thread
    // needs that lock to mark itself done, and joining while holding it would deadlock.
    std::list<std::shared_ptr<State::Connection>> connections;
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.stopping = true;
        connections.swap(s.connections);
        for (auto& c : connections) {
            ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    for (auto& c : connections) {
        c->thread.join();
        ::close(c->fd);
    }
    for (int* fd : {&s.listenFd, &s.udpFd, &s.wakeFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

// Neither joins nor removes anything: each thread sees its socket shut down and marks itself done,
// and the next accept or stop cleans up. The lock keeps the listed descriptors from being closed
// meanwhile.
void CSimNetDevice::dropConnections()
{
    std::lock_guard<std::mutex> g(m_state->lock);
    for (auto& c : m_state->connections) {
        if (!c->done) {
            // A reset, not an orderly close: the client sees the link die.
            const linger hard{1, 0};
            ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::shutdown(c->fd, SHUT_RDWR);
        }
    }
}

std::vector<uint8_t> CSimNetDevice::onDatagram(const uint8_t* data, size_t size)
{
    Message m;
    // An empty result means no answer is sent, here for bytes that do not decode.
    if (!decodeDatagram(data, size, m)) {
        return {};
    }
    CFieldWriter w;
    if (m.type == kSearch) {
        if (!m_spec.answerSearch) {
            return {};
        }
        bool initialised = false;
        {
            std::lock_guard<std::mutex> g(m_state->lock);
            initialised = !m_state->password.empty();
        }
        // Low two bits: 1 never set up, 2 set up; the bit above them says a
        // password reset is possible.
        w.putInt(kResult, kOk).putText(kSerial, m_spec.serial).putText(kIp, m_spec.searchIp.empty() ? m_state->ip : m_spec.searchIp);
        // A device that was set up reports 2 | 4 = 6, one without a password 1 | 4 = 5. The port
        // is that of the TCP listener, where the client logs in.
        w.putText(kMac, m_spec.mac).putInt(kState, (initialised ? 2 : 1) | 4).putInt(kPort, m_state->port);
        return encodeMessage(kSearch | kReplyBit, m.id, w);
    }
    if (m.type != kInitAccount) {
        return {};
    }
    std::string mac;
    std::string user;
    std::string password;
    if (!m.fields.getText(kMac, mac) || !m.fields.getText(kUser, user) || !m.fields.getText(kPassword, password)) {
        return encodeMessage(kInitAccount | kReplyBit, m.id, w.putInt(kResult, kErrBadRequest));
    }
    // Another device's set-up: stay silent, as a device does.
    if (strcasecmp(mac.c_str(), m_spec.mac.c_str()) != 0 || mac.size() != m_spec.mac.size()) {
        // strcasecmp stops at a null byte; the size comparison also turns away an address with
        // more bytes after one.
        return {};
    }
    int code = kOk;
    // Held from the check to the assignment, so of two set-ups at once only one can find the
    // password empty.
    std::lock_guard<std::mutex> g(m_state->lock);
    if (!m_state->password.empty()) {
        code = kErrNotSupported;
    } else if (user != m_spec.user) {
        code = kErrUser;
    } else if (password.empty() || password.size() > 127 || password.find('\0') != std::string::npos) {
        // 127 bytes are accepted, 128 refused. An embedded null is refused too.
        code = kErrBadRequest;
    } else {
        m_state->password = password;
    }
    return encodeMessage(kInitAccount | kReplyBit, m.id, w.putInt(kResult, code));
}

std::vector<NetPtzCall> CSimNetDevice::ptzCalls() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    // The copy is made before the lock is released, so the caller gets a snapshot that later calls
    // do not change. The other record getters work the same way.
    return m_state->ptz;
}

std::map<int, std::vector<int>> CSimNetDevice::modes() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->modes;
}

std::vector<NetPlaybackRequest> CSimNetDevice::playbacks() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->playbacks;
}

std::vector<NetSubscription> CSimNetDevice::subscriptions() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->subscriptions;
}

std::vector<uint8_t> CSimNetDevice::talkReceived() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->talk;
}

std::string CSimNetDevice::password() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->password;
}

int CSimNetDevice::openConnections() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    // Ended connections stay listed until the next accept or stop, so they are left out of the
    // count here.
    return static_cast<int>(std::count_if(m_state->connections.begin(), m_state->connections.end(),
                                          [](const auto& c) { return !c->done; }));
}

int CSimNetDevice::activeStreams() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->activeStreams;
}

int CSimNetDevice::successfulLogins() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->successfulLogins;
}

int CSimNetDevice::liveRequests() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->liveRequests;
}

int CSimNetDevice::lastPlayType() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->lastPlayType;
}

std::vector<int> CSimNetDevice::recordQueries() const
{
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->recordQueries;
}

void CSimNetDevice::failRecordQueries(int n)
{
    std::lock_guard<std::mutex> g(m_state->lock);
    // Replaces the count instead of adding to it: 3 followed by 1 leaves 1, and 0 cancels what is
    // left.
    m_state->failRecordQueries = n;
}

}  // namespace qzsim
