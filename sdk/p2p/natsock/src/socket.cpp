/*
 * Wraps one descriptor, puts it into non-blocking mode and builds time limits from poll. bind,
 * connect and sendTo create the descriptor on first use through createSocket, while send, recv,
 * listen and accept fail without one. The results of the send and receive calls pass through
 * checkError, which turns a temporary failure into 0 and a real one into -1. The search for a
 * random port shares its base and counter among all sockets of the process.
 */
#include "p2p_natsock/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {
// Guards the single draw of g_portBase; call_once also makes the value visible to every thread
// that comes through it.
std::once_flag g_portBaseOnce;
uint32_t g_portBase = 0;
std::atomic<uint16_t> g_portCounter{0};

int setNonBlocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    // Starts from the current flags, so the other status flags of the descriptor survive the
    // change.
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags);
}

const char* errorText(int err, char* buffer, size_t size)
{
    // The GNU strerror_r may give its own text instead of filling the buffer.
    const char* text = strerror_r(err, buffer, size);
    std::snprintf(buffer, size, "%s", text);
    return buffer;
}

// Signed, so that an exceeded limit comes out negative instead of wrapping. With a limit of 500
// and 200 ms spent it gives 300, with 650 ms spent it gives -150.
int64_t remainingMillis(uint64_t start, int timeoutMs)
{
    uint64_t spent = Ravud::Clock::monotonicMillis() - start;
    return static_cast<int64_t>(timeoutMs) - static_cast<int64_t>(spent);
}
}  // namespace

Socket::Socket(bool datagram)
    : m_fd(-1), m_family(0), m_type(datagram ? SOCK_DGRAM : SOCK_STREAM), m_protocol(0), m_ownsFd(true),
      m_connected(false)
{
}

// Family and type are read from the descriptor itself. When the type cannot be read m_type stays
// -1, and received results are then judged as for a datagram socket.
Socket::Socket(int fd, bool own) : m_fd(fd), m_family(0), m_type(-1), m_protocol(0), m_ownsFd(own), m_connected(false)
{
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        m_family = local.ss_family;
    }
    int type = getOption(optSocketType);
    if (type < 0) {
        NYX_LOG(nyxError, "getOption[SOCKTYPE] failed\n");
        m_type = -1;
    } else {
        m_type = type;
    }
    setNonBlocking(fd, true);
}

Socket::~Socket()
{
    // Ownership matters only here: a descriptor that is not owned stays open for its holder.
    if (m_ownsFd && m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
}

// Shared by created and accepted descriptors. The results are ignored, so a refused buffer size
// does not fail the socket.
void Socket::prepareNew(int fd)
{
    setNonBlocking(fd, true);
    int send = 65536;
    int recv = 262144;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof(send));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv, sizeof(recv));
}

int Socket::createSocket(const Address& address)
{
    // An existing descriptor is returned as it is, even when its family differs from that of the
    // address.
    if (m_fd >= 0) {
        return m_fd;
    }
    // Any kind other than IPv6 is created as an IPv4 socket.
    int family = address.kind() == Address::kindIpv6 ? AF_INET6 : AF_INET;
    int fd = ::socket(family, m_type | SOCK_CLOEXEC, m_protocol);
    if (fd < 0) {
        int err = errno;
        char text[128];
        NYX_LOG(nyxError, "[Socket::createSocket]create socket error, errno %d, info: %s\n", err,
                errorText(err, text, sizeof(text)));
        return -1;
    }
    // Has to be set before the setOption calls below, which return -1 while there is no
    // descriptor.
    m_fd = fd;
    m_family = family;
    prepareNew(fd);
    setOption(optNoEffect, 0);
    if (m_type == SOCK_STREAM) {
        setOption(optTcpNoDelay, 1);
    }
    return fd;
}

int Socket::bind(const Address& address)
{
    if (createSocket(address) < 0) {
        return -1;
    }
    // The port is read directly for IPv6 because getPort returns 0 for that kind.
    bool hasPort = address.kind() == Address::kindIpv6
                       ? reinterpret_cast<const sockaddr_in6*>(address.sockAddr())->sin6_port != 0
                       : address.getPort() != 0;
    if (hasPort) {
        return ::bind(m_fd, address.sockAddr(), address.length()) == 0 ? 0 : -1;
    }
    std::call_once(g_portBaseOnce, [] { g_portBase = Ravud::Random::uniform(0, 0x7fffffff); });
    // Each search takes its own counter value, so sockets binding at the same time start from
    // different ports.
    uint32_t counter = g_portCounter.fetch_add(1) + 1u;
    const uint32_t span = kRandomPortHigh - kRandomPortLow + 1;
    Address attempt = address;
    for (uint32_t i = 0; i < 30000; ++i) {
        // The range holds 48777 ports. With base 100000, counter 1 and i 0, 100001 % 48777 is
        // 2447, which gives port 19206. The 30000 attempts are fewer than the range, so one search
        // does not try a port twice.
        uint16_t port = static_cast<uint16_t>((counter + i + g_portBase) % span + kRandomPortLow);
        if (attempt.kind() == Address::kindIpv6) {
            reinterpret_cast<sockaddr_in6*>(attempt.sockAddr())->sin6_port = htons(port);
        } else {
            attempt.setPort(port);
        }
        if (::bind(m_fd, attempt.sockAddr(), attempt.length()) == 0) {
            // Moves the counter past the ports that were refused. If the search started at counter
            // 5 and succeeded with i 3, the counter goes up to 8 and the next search starts at 9,
            // unless other threads have advanced it.
            g_portCounter.fetch_add(static_cast<uint16_t>(i));
            return 0;
        }
    }
    return -1;
}

int Socket::listen()
{
    if (m_fd < 0) {
        return -1;
    }
    return ::listen(m_fd, 32);
}

int Socket::accept(Address& peer, int timeoutMs)
{
    if (m_fd < 0) {
        return -1;
    }
    // With a limit of 0 there is no wait: a single attempt is made, and -1 also means that no peer
    // is there yet.
    if (timeoutMs > 0 && waitMillis(1, timeoutMs) <= 0) {
        return -1;
    }
    sockaddr_storage from;
    socklen_t length = sizeof(from);
    int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    peer.assign(reinterpret_cast<sockaddr*>(&from), length);
    // On Linux an accepted descriptor does not inherit the non-blocking mode of the listener, so
    // it is set up like a new one. The caller owns the result; this object keeps no record of it.
    prepareNew(fd);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

// m_connected changes only on success. A caller that passes 0 and waits by itself has to call
// setConnected(true) afterwards, because recv refuses a socket that is not marked connected.
int Socket::connect(const Address& address, int timeoutMs)
{
    if (m_connected) {
        return 0;
    }
    if (createSocket(address) < 0) {
        return -1;
    }
    if (::connect(m_fd, address.sockAddr(), address.length()) == 0) {
        m_connected = true;
        return 0;
    }
    int err = errno;
    char text[128];
    // These codes mean that the connect is under way; anything else is final and gets logged.
    if (err != EINPROGRESS && err != EWOULDBLOCK && err != EAGAIN) {
        NYX_LOG(nyxError, "[Socket::connect] errno = %d, strerror = %s\n", err, errorText(err, text, sizeof(text)));
        return -1;
    }
    if (timeoutMs == 0) {
        return -1;
    }
    int ready = waitMillis(2, timeoutMs);
    if (ready < 0) {
        err = errno;
        NYX_LOG(nyxError, "[Socket::connect] selct return %d, errno = %d, strerror = %s\n", ready, err,
                errorText(err, text, sizeof(text)));
        return -1;
    }
    if (ready == 0) {
        return -1;
    }
    // Writable also means failed: the pending error tells.
    int pending = 0;
    socklen_t length = sizeof(pending);
    // Reading SO_ERROR also clears it, so the reason for a failed connect is not available to a
    // later read.
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
        return -1;
    }
    m_connected = true;
    return 0;
}

// Closes the descriptor whatever m_ownsFd says. The type is kept, so a later bind or connect can
// create a new descriptor.
void Socket::close()
{
    int old = m_fd;
    m_fd = -1;
    m_connected = false;
    if (old >= 0) {
        ::close(old);
    }
}

// Also the way to learn which port a random bind chose, since bind does not report it. On failure
// out is left unchanged.
int Socket::getLocalAddress(Address& out) const
{
    if (m_fd < 0) {
        return -1;
    }
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return -1;
    }
    out.assign(reinterpret_cast<sockaddr*>(&local), length);
    return 0;
}

// Has to run directly after the system call, because it reads errno. A result of 0 means end of
// stream when receive is set, and otherwise just that no bytes were moved.
int Socket::checkError(long result, bool receive) const
{
    if (result > 0) {
        return static_cast<int>(result);
    }
    if (result == 0) {
        return receive ? -1 : 0;
    }
    int err = errno;
    if (err == 0 || err == EINTR || err == EWOULDBLOCK || err == EAGAIN) {
        return 0;
    }
    return -1;
}

// Returns how much went out within the limit, which may be less than length or even 0, so the
// caller has to keep the rest. An error gives -1 even if earlier rounds sent something.
int Socket::send(const void* data, size_t length, int timeoutMs)
{
    if (m_fd < 0 || (data == nullptr && length > 0)) {
        return -1;
    }
    const char* bytes = static_cast<const char*>(data);
    size_t sent = 0;
    uint64_t start = Ravud::Clock::monotonicMillis();
    while (sent < length) {
        // MSG_NOSIGNAL makes a closed peer show up as an error instead of a SIGPIPE, which by
        // default would end the process.
        int n = checkError(::send(m_fd, bytes + sent, length - sent, MSG_NOSIGNAL), false);
        if (n < 0) {
            return -1;
        }
        sent += static_cast<size_t>(n);
        if (sent >= length || timeoutMs == 0) {
            break;
        }
        int64_t left = remainingMillis(start, timeoutMs);
        if (left <= 0) {
            break;
        }
        // Waits for room rather than a fixed pause.
        if (n == 0 && waitMillis(2, static_cast<int>(left)) < 0) {
            return -1;
        }
    }
    return static_cast<int>(sent);
}

int Socket::sendv(iovec* pieces, int count, int timeoutMs)
{
    if (m_fd < 0 || pieces == nullptr || count <= 0) {
        return -1;
    }
    size_t total = 0;
    size_t wanted = 0;
    for (int i = 0; i < count; ++i) {
        wanted += pieces[i].iov_len;
    }
    uint64_t start = Ravud::Clock::monotonicMillis();
    while (total < wanted) {
        int first = 0;
        // Skips pieces that are already sent or were empty from the start. One with data is always
        // found, because total is still below wanted.
        while (first < count && pieces[first].iov_len == 0) {
            ++first;
        }
        msghdr message;
        std::memset(&message, 0, sizeof(message));
        message.msg_iov = pieces + first;
        message.msg_iovlen = static_cast<size_t>(count - first);
        int n = checkError(::sendmsg(m_fd, &message, MSG_NOSIGNAL), false);
        if (n < 0) {
            return -1;
        }
        total += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        // Spreads the sent bytes over the pieces. With lengths 10 and 20 and 15 bytes sent, the
        // first drops to 0 and the second moves on by 5 and keeps 15. The caller can pass the same
        // array again to continue.
        for (int i = first; i < count && left > 0; ++i) {
            size_t take = left < pieces[i].iov_len ? left : pieces[i].iov_len;
            pieces[i].iov_base = static_cast<char*>(pieces[i].iov_base) + take;
            pieces[i].iov_len -= take;
            left -= take;
        }
        if (total >= wanted || timeoutMs == 0) {
            break;
        }
        int64_t remaining = remainingMillis(start, timeoutMs);
        if (remaining <= 0) {
            break;
        }
        if (n == 0 && waitMillis(2, static_cast<int>(remaining)) < 0) {
            return -1;
        }
    }
    return static_cast<int>(total);
}

// Creates the socket for the family of the first destination; later calls reuse that descriptor.
int Socket::sendTo(const void* data, size_t length, const Address& to)
{
    if (createSocket(to) < 0) {
        return -1;
    }
    return checkError(::sendto(m_fd, data, length, MSG_NOSIGNAL, to.sockAddr(), to.length()), false);
}

int Socket::recv(void* buffer, size_t size, int timeoutMs)
{
    if (m_fd < 0 || !m_connected) {
        return -1;
    }
    // With a positive limit a time-out gives -1, while with 0 an empty socket gives 0 through
    // checkError.
    if (timeoutMs > 0 && waitMillis(1, timeoutMs) <= 0) {
        return -1;
    }
    // Zero bytes mean a closed peer only on a stream; on a datagram socket they are an empty
    // datagram and give 0.
    return checkError(::recv(m_fd, buffer, size, 0), m_type == SOCK_STREAM);
}

int Socket::recvFrom(void* buffer, size_t size, Address& from, int timeoutMs)
{
    if (m_fd < 0) {
        return -1;
    }
    if (timeoutMs > 0 && waitMillis(1, timeoutMs) <= 0) {
        return -1;
    }
    sockaddr_storage sender;
    socklen_t length = sizeof(sender);
    long n = ::recvfrom(m_fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    // from is filled only when something was received, so after a failure it keeps its old value.
    if (n >= 0) {
        from.assign(reinterpret_cast<sockaddr*>(&sender), length);
    }
    return checkError(n, m_type == SOCK_STREAM);
}

int Socket::select(int mode, int seconds, int micros)
{
    // 1 second and 500000 micros become 1500 ms. Fractions below a millisecond are dropped, so 999
    // micros alone do not wait at all.
    long ms = static_cast<long>(seconds) * 1000 + micros / 1000;
    return waitMillis(mode, ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms));
}

int Socket::waitMillis(int mode, int timeoutMs)
{
    if (m_fd < 0) {
        return -1;
    }
    // poll, not select(): descriptors above 1023 are common in a process
    // with many tunnels.
    pollfd one;
    one.fd = m_fd;
    one.events = static_cast<short>(((mode & 1) ? POLLIN : 0) | ((mode & 2) ? POLLOUT : 0));
    one.revents = 0;
    for (;;) {
        // A negative limit polls once without waiting instead of blocking forever as poll itself
        // would. With one entry the result is at most 1, even if both conditions hold, and an
        // error or hang-up counts as ready too.
        int n = ::poll(&one, 1, timeoutMs < 0 ? 0 : timeoutMs);
        if (n >= 0) {
            return n;
        }
        if (errno == EINTR || errno == EAGAIN) {
            continue;
        }
        int err = errno;
        char text[128];
        NYX_LOG(nyxError, "[Socket::select] errno = %d, strerror = %s\n", err, errorText(err, text, sizeof(text)));
        return -1;
    }
}

int Socket::setOption(int option, int value)
{
    if (m_fd < 0) {
        return -1;
    }
    switch (option) {
    case optReuseAddr: return setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
    case optReusePort: return setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &value, sizeof(value));
    case optSendBuffer: return setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value));
    case optRecvBuffer: return setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value));
    case optNonBlocking: return setNonBlocking(m_fd, value != 0);
    case optTcpNoDelay: return setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value));
    case optSendTimeout:
    case optRecvTimeout: {
        timeval tv;
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A value of
        // 0 means no time limit to the system.
        tv.tv_sec = value / 1000;
        tv.tv_usec = (value % 1000) * 1000;
        return setsockopt(m_fd, SOL_SOCKET, option == optSendTimeout ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof(tv));
    }
    case optBroadcast: return setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value));
    case optNoEffect: return 0;
    case optTtl: return setsockopt(m_fd, IPPROTO_IP, IP_TTL, &value, sizeof(value));
    default: return -1;
    }
}

// Not every option that can be set can be read: optNonBlocking and optNoEffect give -1 here, while
// optSocketType can only be read.
int Socket::getOption(int option) const
{
    if (m_fd < 0) {
        return -1;
    }
    int value = 0;
    socklen_t length = sizeof(value);
    int level = SOL_SOCKET;
    int name = 0;
    switch (option) {
    case optReuseAddr: name = SO_REUSEADDR; break;
    case optReusePort: name = SO_REUSEPORT; break;
    // Linux reports twice the buffer size that was set, so the value read back differs from the
    // one passed to setOption.
    case optSendBuffer: name = SO_SNDBUF; break;
    case optRecvBuffer: name = SO_RCVBUF; break;
    case optTcpNoDelay: level = IPPROTO_TCP; name = TCP_NODELAY; break;
    case optSendTimeout:
    case optRecvTimeout: {
        timeval tv;
        socklen_t tvLength = sizeof(tv);
        if (getsockopt(m_fd, SOL_SOCKET, option == optSendTimeout ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, &tvLength) != 0) {
            return -1;
        }
        // Turns the pair back into milliseconds, so 1 second and 500000 microseconds give 1500.
        return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    }
    case optBroadcast: name = SO_BROADCAST; break;
    case optSocketType: name = SO_TYPE; break;
    case optTtl: level = IPPROTO_IP; name = IP_TTL; break;
    default: return -1;
    }
    if (getsockopt(m_fd, level, name, &value, &length) != 0) {
        return -1;
    }
    return value;
}

}  // namespace Nyx
}  // namespace Korvex
