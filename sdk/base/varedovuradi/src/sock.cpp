/*
 * Wraps Linux sockets in owning objects for TCP streams, listeners and UDP. Each open path checks
 * the address family, has openHandle replace the old descriptor, applies the blocking mode and
 * then binds, listens or connects. Sockets are non-blocking unless SetBlockOpt says otherwise, so
 * a send or receive that returns 0 usually means "not now", and a connect that returns 0 may still
 * be in progress. Failures of system calls go through noteError, which takes the library code
 * together with the system's errno. CSockAddr objects are turned into sockaddr_storage records by
 * recordOf and filled back from them by fillAddr.
 */
#include "varedovuradi/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "net_error_note.h"
#include "net_log.h"

namespace Korvex {
namespace VarEdovuradi {

namespace {

// The foundation's last error gets the library's code; errno keeps the
// system's reason.
int noteError(NetError code, int err) { return noteNetError(code, err); }

// Conditions under which the same call may simply be tried again later. Linux gives EAGAIN and
// EWOULDBLOCK the same value, while POSIX lets them differ.
bool isTransient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Any type other than IPv6 maps to AF_INET, so callers have to reject unknown families before they
// get here.
int familyOf(int familyType) { return familyType == SOCKADDR_TYPE_IPV6 ? AF_INET6 : AF_INET; }

// Fills addr from a system record: IPv4 objects take IPv4, IPv6 objects IPv6,
// storage objects either. False for any other combination.
bool fillAddr(CSockAddr& addr, const struct sockaddr_storage& ss) {
    // GetType tells which class the object is, and the static_cast relies on it. A storage object
    // skips both typed branches and is handled by the last one, whatever the family of the record.
    if (ss.ss_family == AF_INET && addr.GetType() == SOCKADDR_TYPE_IPV4) {
        static_cast<CSockAddrIPv4&>(addr).SetAddr(*reinterpret_cast<const struct sockaddr_in*>(&ss));
        return true;
    }
    if (ss.ss_family == AF_INET6 && addr.GetType() == SOCKADDR_TYPE_IPV6)
        return static_cast<CSockAddrIPv6&>(addr).SetAddr(*reinterpret_cast<const struct sockaddr_in6*>(&ss)) == 0;
    if (addr.GetType() == SOCKADDR_TYPE_STORAGE)
        return static_cast<CSockAddrStorage&>(addr).SetAddr(reinterpret_cast<const struct sockaddr*>(&ss)) == 0;
    return false;
}

bool isValidAddrType(const CSockAddr* addr) {
    int t = addr->GetType();
    return t == SOCKADDR_TYPE_IPV4 || t == SOCKADDR_TYPE_IPV6 || t == SOCKADDR_TYPE_STORAGE;
}

bool isMulticast(const struct sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET)
        return IN_MULTICAST(ntohl(reinterpret_cast<const struct sockaddr_in*>(&ss)->sin_addr.s_addr));
    if (ss.ss_family == AF_INET6)
        return reinterpret_cast<const struct sockaddr_in6*>(&ss)->sin6_addr.s6_addr[0] == 0xff;
    return false;
}

// Reads any record that is not AF_INET as IPv6, so the family must have been checked before.
uint16_t portOf(const struct sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&ss)->sin6_port);
}

// The record of addr and its length, or 0 when it has none.
socklen_t recordOf(const CSockAddr& addr, struct sockaddr_storage* ss) {
    // Cleared first so that padding and fields the address does not write reach the kernel as
    // zeros.
    std::memset(ss, 0, sizeof(*ss));
    if (addr.GetAddr(reinterpret_cast<struct sockaddr*>(ss)) == nullptr) return 0;
    return static_cast<socklen_t>(addr.GetAddrLen());
}

}  // namespace

// ---- CSock

CSock::CSock() : m_handle(-1), m_type(SOCK_TYPE_PLAIN), m_block(false) {}

// Takes ownership of the handle as it is; unlike Attach, it does not touch the descriptor's
// O_NONBLOCK flag.
CSock::CSock(int handle, int type) : m_handle(handle), m_type(type), m_block(false) {}

CSock::~CSock() {
    if (m_handle >= 0) ::close(m_handle);
}

int CSock::Close() {
    if (m_handle == -1) return -1;
    int rc = ::close(m_handle);
    // Forgotten even when close reports an error: Linux has released the descriptor by then, and a
    // second close could hit an unrelated file that was given the same number.
    m_handle = -1;
    return rc == 0 ? 0 : noteError(errNetClose, errno);
}

namespace {
// getsockname or getpeername into addr.
int nameInto(int fd, int (*query)(int, struct sockaddr*, socklen_t*), CSockAddr& addr) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    std::memset(&ss, 0, sizeof(ss));
    // The kernel reports the socket's own family, so addr has to be of that family or a storage
    // object. A mismatch gives a plain -1 with no error noted, while a failed query, such as
    // getpeername on an unconnected socket, is noted.
    if (query(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return noteError(errNetAddressQuery, errno);
    return fillAddr(addr, ss) ? 0 : -1;
}
}  // namespace

int CSock::GetLocalAddr(CSockAddr& addr) const { return nameInto(m_handle, ::getsockname, addr); }

int CSock::GetRemoteAddr(CSockAddr& addr) const { return nameInto(m_handle, ::getpeername, addr); }

// Ownership passes to the caller; the destructor finds -1 and closes nothing.
int CSock::Detach() {
    int handle = m_handle;
    m_handle = -1;
    return handle;
}

int CSock::set_block_opt() {
    // Without a handle there is nothing to set yet. m_block keeps the choice, and Attach or the
    // open paths apply it to the next descriptor.
    if (m_handle == -1) return 0;
    int flags = ::fcntl(m_handle, F_GETFL, 0);
    // Reads the flags first and changes only O_NONBLOCK, so the other status flags survive. A
    // failure of either fcntl call leaves flags negative and ends in the single check below.
    if (flags >= 0) flags = ::fcntl(m_handle, F_SETFL, m_block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
    if (flags < 0) {
        VE_ERROR_ERRNO("set socket block failed! %s");
        return noteError(errNetSocketOption, errno);
    }
    return 0;
}

int CSock::SetBlockOpt(bool block) {
    if (block == m_block) return 0;
    m_block = block;
    return set_block_opt();
}

int CSock::Attach(int handle) {
    // Refuses to replace a handle that is already owned, which would leak it. In that case the
    // caller still owns the one passed in.
    if (m_handle != -1) return -1;
    m_handle = handle;
    // Descriptors 0 to 2 are ordinary sockets here when standard streams were closed.
    if (handle >= 0 && set_block_opt() != 0) return -1;
    return 0;
}

int CSock::openHandle(int familyType, int sockType, const char* what) {
    if (m_handle != -1) Close();
    // SOCK_CLOEXEC is set as the socket is created, so a fork and exec on another thread cannot
    // inherit the descriptor in between. The blocking mode is left to the callers, which run
    // set_block_opt next.
    int fd = ::socket(familyOf(familyType), sockType | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        VE_ERROR_ERRNO("%s %s", what);
        return noteError(errNetSocketCreate, errno);
    }
    m_handle = fd;
    if (familyType == SOCKADDR_TYPE_IPV6) {
        // Separate IPv4 and IPv6 stacks: an IPv6 socket never takes IPv4 traffic.
        int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
    return 0;
}

// Turns the result of a send call into the return value. It reads errno, so it must directly
// follow the system call, as it does when that call is its argument. 0 means nothing was taken and
// the caller should try again; a positive count on a stream may be less than was offered, and the
// caller has to send the rest. EPIPE and ECONNRESET are reported as errNetClosed so that a
// vanished peer can be told from other failures.
int CSock::sendOutcome(ssize_t sent, const char* failure) {
    if (sent >= 0) return static_cast<int>(sent);
    const int err = errno;
    if (isTransient(err)) return 0;
    VE_ERROR_ERRNO("%s %s", failure);
    return noteError(err == EPIPE || err == ECONNRESET ? errNetClosed : errNetSend, err);
}

int CSock::gatheredSend(const struct iovec* vector, int count) {
    struct msghdr msg;
    // msg_name stays null, so the data goes to the peer the socket is connected to. The const_cast
    // is needed only because msghdr has a non-const field; sendmsg does not write to the vector.
    std::memset(&msg, 0, sizeof(msg));
    msg.msg_iov = const_cast<struct iovec*>(vector);
    msg.msg_iovlen = static_cast<size_t>(count);
    // sendmsg rather than writev: only sendmsg takes MSG_NOSIGNAL.
    return sendOutcome(::sendmsg(m_handle, &msg, MSG_NOSIGNAL), "send failed!");
}

// ---- CSockStream

CSockStream::CSockStream() : CSock(-1, SOCK_TYPE_STREAM) {}

CSockTlsStream::CSockTlsStream(int handle, std::unique_ptr<ITlsSession> session) : m_session(std::move(session)) {
    m_type = SOCK_TYPE_TLS_STREAM;
    if (handle >= 0) (void)Attach(handle);
}

CSockTlsStream::~CSockTlsStream() {
    // The session may still speak on the handle as it ends.
    m_session.reset();
}

int CSockStream::Connect(const CSockAddr& remote, const CSockAddr* local) {
    int family = remote.GetFamilyType();
    // Both ends must share one family, since the socket is created for the family of the remote
    // address alone.
    if ((family != SOCKADDR_TYPE_IPV4 && family != SOCKADDR_TYPE_IPV6) ||
        (local != nullptr && local->GetFamilyType() != family)) {
        VE_ERROR("SockAddr type error");
        return noteError(errNetAddressFamily, EAFNOSUPPORT);
    }
    if (openHandle(family, SOCK_STREAM, "create socket failed!") != 0) return -1;
    if (set_block_opt() != 0) return -1;

    struct sockaddr_storage ss;
    // Binding before connect fixes the source address; without a local address the kernel picks
    // one along with a free port.
    if (local != nullptr) {
        socklen_t len = recordOf(*local, &ss);
        if (::bind(m_handle, reinterpret_cast<struct sockaddr*>(&ss), len) != 0) {
            VE_ERROR_ERRNO("bind failed! %s");
            return noteError(errNetBind, errno);
        }
    }
    socklen_t len = recordOf(remote, &ss);
    if (::connect(m_handle, reinterpret_cast<struct sockaddr*>(&ss), len) == 0) return 0;
    int err = errno;
    // A non-blocking connect normally ends here with EINPROGRESS, and an interrupted one also goes
    // on in the background. Returning 0 therefore does not mean connected; once the socket is
    // reported writable, GetConnectStatus tells the outcome.
    if (err == EINPROGRESS || isTransient(err)) return 0;
    char text[128];
    VE_ERROR("connect faield! %s, errno=%d, KORVEX_EWOULDBLOCK=%d", errorText(err, text, sizeof(text)), err,
             EWOULDBLOCK);
    Close();
    return noteError(errNetConnect, err);
}

// Meaningful only after the socket has become writable: while the connect is still under way
// SO_ERROR is 0 as well. Reading SO_ERROR clears it, so the reason for a failure is delivered to
// the first call only.
int CSockStream::GetConnectStatus() const {
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(m_handle, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        VE_ERROR_ERRNO("getsockopt error, %s");
        noteError(errNetSocketOption, errno);
        return -2;
    }
    if (err != 0) {
        VE_ERROR("error: %d", err);
        noteError(errNetConnect, err);
        return -2;
    }
    return 0;
}

int CSockStream::setBufOption(int option, int bytes) {
    if (::setsockopt(m_handle, SOL_SOCKET, option, &bytes, sizeof(bytes)) == 0) return 0;
    VE_ERROR_ERRNO("setsockopt failed! %s");
    return noteError(errNetSocketOption, errno);
}

// Linux doubles the size it is given to leave room for its bookkeeping and reports the doubled
// value. After setting 65536 this returns 131072, provided the system limit allows that much.
int CSockStream::getBufOption(int option) const {
    int bytes = 0;
    socklen_t len = sizeof(bytes);
    if (::getsockopt(m_handle, SOL_SOCKET, option, &bytes, &len) == 0) return bytes;
    VE_ERROR_ERRNO("getsockopt failed! %s");
    return noteError(errNetSocketOption, errno);
}

int CSockStream::SetSockRecvBuf(int bytes) { return setBufOption(SO_RCVBUF, bytes); }

int CSockStream::SetSockSendBuf(int bytes) { return setBufOption(SO_SNDBUF, bytes); }

int CSockStream::GetSockRecvBuf() const { return getBufOption(SO_RCVBUF); }

int CSockStream::GetSockSendBuf() const { return getBufOption(SO_SNDBUF); }

int CSockStream::Send(const char* data, int length) {
    if (data == nullptr || length < 0) return noteError(errNetInvalidArgument, EINVAL);
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
    // end the process by default.
    return sendOutcome(::send(m_handle, data, static_cast<size_t>(length), MSG_NOSIGNAL), "send failed!");
}

int CSockStream::WriteV(const struct iovec* vector, int count) {
    if (vector == nullptr || count < 0) return noteError(errNetInvalidArgument, EINVAL);
    return gatheredSend(vector, count);
}

// 0 means no data at the moment, never the end of the stream. The peer's orderly close, for which
// recv returns 0, becomes errNetClosed, the same code as a reset connection.
int CSockStream::Recv(char* buffer, int size) {
    if (buffer == nullptr || size < 0) return noteError(errNetInvalidArgument, EINVAL);
    // A zero-byte read would look like the peer's close.
    if (size == 0) return 0;
    ssize_t n = ::recv(m_handle, buffer, static_cast<size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return noteError(errNetClosed, ECONNRESET);
    int err = errno;
    if (isTransient(err)) return 0;
    if (err == ECONNRESET) return noteError(errNetClosed, err);
    VE_ERROR_ERRNO("recv failed, %s");
    return noteError(errNetReceive, err);
}

// ---- CSockAcceptor

CSockAcceptor::CSockAcceptor() : CSock(-1, SOCK_TYPE_ACCEPTOR) {}

int CSockAcceptor::Open(const CSockAddr& local) {
    int family = local.GetFamilyType();
    if (family != SOCKADDR_TYPE_IPV4 && family != SOCKADDR_TYPE_IPV6) {
        VE_ERROR("invalid local addresst type!");
        return noteError(errNetAddressFamily, EAFNOSUPPORT);
    }
    if (openHandle(family, SOCK_STREAM, "socket failed,") != 0) return -1;
    int on = 1;
    // Must come before bind. It lets a restarted listener take its port again while connections of
    // the previous one are still in TIME_WAIT.
    if (::setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        VE_ERROR_ERRNO("set reuseaddr failed! %s");
        return noteError(errNetSocketOption, errno);
    }
    struct sockaddr_storage ss;
    socklen_t len = recordOf(local, &ss);
    if (::bind(m_handle, reinterpret_cast<struct sockaddr*>(&ss), len) != 0) {
        VE_ERROR_ERRNO("bind failed! %s");
        return noteError(errNetBind, errno);
    }
    // The backlog is an upper wish; the kernel cuts it to its own somaxconn limit.
    if (::listen(m_handle, 1024) != 0) {
        VE_ERROR_ERRNO("listen failed! %s");
        return noteError(errNetListen, errno);
    }
    return set_block_opt();
}

int CSockAcceptor::Accept(CSock& out, CSockAddr* peer) {
    if (peer != nullptr && !isValidAddrType(peer)) {
        VE_ERROR("invalid local addresst type!");
        return noteError(errNetInvalidArgument, EINVAL);
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    std::memset(&ss, 0, sizeof(ss));
    // Linux does not pass the listener's O_NONBLOCK on to the accepted socket, so out.Attach below
    // applies the blocking mode of out. An empty queue on a non-blocking listener is reported as
    // errNetAccept with EAGAIN, not as 0 the way Recv does it.
    int fd = ::accept4(m_handle, reinterpret_cast<struct sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) return noteError(errNetAccept, errno);
    // An address object of the wrong family costs only a warning; the connection itself is still
    // handed out.
    if (peer != nullptr && !fillAddr(*peer, ss)) {
        if (ss.ss_family == AF_INET6)
            VE_LOG_PLAIN(logWarn, this, "a ipv6 address can't be put into CSockAddrIPv4!");
        else
            VE_LOG_PLAIN(logWarn, this, "a ipv4 address can't be put into CSockAddrIPv6!");
    }
    // Attach can also fail after out has taken fd over, when setting the blocking mode fails.
    // Closing fd here would then close it twice, hence the comparison with the handle of out.
    if (out.Attach(fd) != 0) {
        // out already held a handle: do not leak the new connection.
        if (out.GetHandle() != fd) ::close(fd);
        return noteError(errNetHandleBusy, EBUSY);
    }
    return 0;
}

// The caller owns the returned stream; on failure the unique_ptr frees it.
CSockStream* CSockAcceptor::Accept(CSockAddr* peer) {
    std::unique_ptr<CSockStream> stream(new CSockStream());
    if (Accept(*stream, peer) != 0) return nullptr;
    return stream.release();
}

// ---- CSockDgram

CSockDgram::CSockDgram() : CSock(-1, SOCK_TYPE_DGRAM), m_ipv4(true) {}

CSockDgram::~CSockDgram() = default;

int CSockDgram::Open(const CSockAddr* local, bool reuseAddr) {
    // Sharing makes sense only for a port that is named, so a request for it without a local
    // address is refused.
    if (reuseAddr && local == nullptr) {
        VE_ERROR("open failed!Invalid parameter: reuseaddr:%d, addr:%p", reuseAddr ? 1 : 0,
                 static_cast<const void*>(local));
        return noteError(errNetInvalidArgument, EINVAL);
    }
    int family = SOCKADDR_TYPE_IPV4;
    if (local != nullptr) {
        family = local->GetFamilyType();
        if (family != SOCKADDR_TYPE_IPV4 && family != SOCKADDR_TYPE_IPV6) {
            VE_ERROR("invalid local addresst type!");
            return noteError(errNetAddressFamily, EAFNOSUPPORT);
        }
    }
    // The remote address and the group belong to the previous descriptor, which openHandle is
    // about to close.
    m_remote.reset();
    m_group.reset();
    if (openHandle(family, SOCK_DGRAM, "create socket failed,") != 0) return -1;
    m_ipv4 = family == SOCKADDR_TYPE_IPV4;
    if (set_block_opt() != 0) return -1;
    // The socket stays IPv4 and unbound; the kernel assigns a port when it first connects or
    // sends.
    if (local == nullptr) return 0;

    struct sockaddr_storage ss;
    socklen_t len = recordOf(*local, &ss);
    const bool multicast = isMulticast(ss);
    const uint16_t port = portOf(ss);
    if (multicast) {
        // Receive the group's traffic: bind the any-address with the group's port.
        if (m_ipv4) {
            auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
            in->sin_addr.s_addr = htonl(INADDR_ANY);
        } else {
            auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
            in6->sin6_addr = in6addr_any;
            in6->sin6_scope_id = 0;
        }
    }
    // With port 0 the kernel chooses a free port, so there is none to share.
    if (reuseAddr && port != 0) {
        int on = 1;
        if (::setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
            VE_ERROR_ERRNO("set reuseaddr failed!, %s");
            return noteError(errNetSocketOption, errno);
        }
    }
    if (::bind(m_handle, reinterpret_cast<struct sockaddr*>(&ss), len) != 0) {
        VE_ERROR_ERRNO("bind failed, %s");
        return noteError(errNetBind, errno);
    }
    if (multicast) {
        if (joinGroup(*local) != 0) return -1;
        // Kept because SetMulticastIF later has to leave this group and join it again; a socket
        // without a group is refused there.
        m_group.reset(local->Clone());
    }
    return 0;
}

int CSockDgram::joinGroup(const CSockAddr& group) {
    struct sockaddr_storage ss;
    recordOf(group, &ss);
    if (m_ipv4) {
        struct ip_mreq req;
        req.imr_multiaddr = reinterpret_cast<struct sockaddr_in*>(&ss)->sin_addr;
        // The any-address lets the system's routing choose the interface; interface index 0 does
        // the same for IPv6 below.
        req.imr_interface.s_addr = htonl(INADDR_ANY);
        if (::setsockopt(m_handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) != 0) {
            VE_ERROR_ERRNO("IP_ADD_MEMBERSHIP failed, %s");
            return noteError(errNetMulticast, errno);
        }
        return 0;
    }
    struct ipv6_mreq req;
    req.ipv6mr_multiaddr = reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_addr;
    req.ipv6mr_interface = 0;
    if (::setsockopt(m_handle, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof(req)) != 0) {
        VE_ERROR_ERRNO("IPV6_JOIN_GROUP failed, %s");
        return noteError(errNetMulticast, errno);
    }
    return 0;
}

int CSockDgram::SetRemote(const CSockAddr* remote) {
    // Null gives family 0, which must stay different from both type constants, since remote is
    // dereferenced right after this check.
    int family = remote != nullptr ? remote->GetFamilyType() : 0;
    if (family != (m_ipv4 ? SOCKADDR_TYPE_IPV4 : SOCKADDR_TYPE_IPV6)) {
        VE_ERROR("invalid remote addresst type!");
        return noteError(errNetAddressFamily, EAFNOSUPPORT);
    }
    std::unique_ptr<CSockAddr> copy(remote->Clone());
    if (!copy) {
        VE_ERROR("CSockDgram::SetRemote error!");
        return noteError(errNetNoMemory, ENOMEM);
    }
    m_remote = std::move(copy);

    struct sockaddr_storage ss;
    socklen_t len = recordOf(*m_remote, &ss);
    bool broadcast = false;
    if (m_ipv4) {
        // Any address ending in four one bits counts as a subnet broadcast.
        uint32_t ip = ntohl(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_addr.s_addr);
        if ((ip & 0xF) == 0xF) {
            broadcast = true;
            int on = 1;
            if (::setsockopt(m_handle, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
                int err = errno;
                char text[128];
                VE_ERROR("set SO_BROADCAST failed,errno:%d, errmsg %s", err, errorText(err, text, sizeof(text)));
                return noteError(errNetSocketOption, err);
            }
        }
    }
    // A connected UDP socket accepts datagrams only from its peer's address. Answers to a
    // broadcast or a group come from the single hosts' own addresses and would be dropped, so
    // these sockets stay unconnected.
    if (broadcast || isMulticast(ss)) return 0;
    // For UDP this sends nothing; it only records the peer, and calling it again replaces the
    // peer.
    if (::connect(m_handle, reinterpret_cast<struct sockaddr*>(&ss), len) == 0) return 0;
    int err = errno;
    if (err == EINPROGRESS || isTransient(err)) return 0;
    char text[128];
    VE_ERROR("connect faield! %s", errorText(err, text, sizeof(text)));
    Close();
    return noteError(errNetConnect, err);
}

// An explicit target wins over the one from SetRemote for this datagram alone and does not change
// m_remote. Unlike on a stream, a length of 0 is an error. A return of 0 means the datagram was
// not sent.
int CSockDgram::Send(const char* data, int length, const CSockAddr* to) {
    if (data == nullptr || length <= 0) {
        VE_ERROR("send to failed! Invalid parameter: buf:%p, len:%u", static_cast<const void*>(data),
                 static_cast<unsigned>(length));
        return noteError(errNetInvalidArgument, EINVAL);
    }
    if (to == nullptr) {
        to = m_remote.get();
        if (to == nullptr) {
            VE_ERROR("send to failed! remote is null");
            return noteError(errNetNoRemote, EDESTADDRREQ);
        }
    }
    if (!to->IsValid()) {
        VE_ERROR("send to failed! remote is invalid");
        return noteError(errNetInvalidArgument, EINVAL);
    }
    struct sockaddr_storage ss;
    socklen_t len = recordOf(*to, &ss);
    return sendOutcome(::sendto(m_handle, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                                reinterpret_cast<struct sockaddr*>(&ss), len),
                       "send to failed!");
}

int CSockDgram::WriteV(const struct iovec* vector, int count) {
    if (vector == nullptr || count < 0 || !m_remote) {
        VE_ERROR("WriteV failed! Invalid parameter: vector:%p, m_remote_addr:%p", static_cast<const void*>(vector),
                 static_cast<const void*>(m_remote.get()));
        // Bad arguments take precedence over a missing remote, so errNetNoRemote means that vector
        // and count were acceptable.
        return vector == nullptr || count < 0 ? noteError(errNetInvalidArgument, EINVAL)
                                              : noteError(errNetNoRemote, EDESTADDRREQ);
    }
    return gatheredSend(vector, count);
}

int CSockDgram::Recv(char* buffer, int size, CSockAddr* from) {
    if (buffer == nullptr || size <= 0) {
        VE_ERROR("recv failed! invalid parameter: buf:%p, len:%u", static_cast<const void*>(buffer),
                 static_cast<unsigned>(size));
        return noteError(errNetInvalidArgument, EINVAL);
    }
    if (from != nullptr && !isValidAddrType(from)) {
        VE_ERROR("recv failed! invalid parameter,remote type:%u", static_cast<unsigned>(from->GetType()));
        return noteError(errNetInvalidArgument, EINVAL);
    }
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    std::memset(&ss, 0, sizeof(ss));
    // Reads one datagram per call; whatever does not fit into size is cut off and lost without an
    // error.
    ssize_t n = ::recvfrom(m_handle, buffer, static_cast<size_t>(size), 0, reinterpret_cast<struct sockaddr*>(&ss),
                           &len);
    if (n < 0) {
        if (isTransient(errno)) return 0;
        VE_ERROR_ERRNO("recv from failed! %s");
        return noteError(errNetReceive, errno);
    }
    // An empty datagram also returns 0, just like an empty queue, and leaves from unfilled. If the
    // sender's family does not fit the object, the data is still returned and only a warning is
    // logged.
    if (n > 0 && from != nullptr && !fillAddr(*from, ss)) {
        if (ss.ss_family == AF_INET6)
            VE_LOG_AT(logWarn, this, "a ipv6 address can not put into CSockAddrIPv4!");
        else
            VE_LOG_AT(logWarn, this, "a ipv4 address can not put into CSockAddrIPv6!");
    }
    return static_cast<int>(n);
}

int CSockDgram::SetMulticastIF(uint32_t ip) {
    if (!m_group || !m_ipv4) return noteError(errNetInvalidArgument, EINVAL);
    struct sockaddr_storage ss;
    recordOf(*m_group, &ss);
    struct ip_mreq req;
    req.imr_multiaddr = reinterpret_cast<struct sockaddr_in*>(&ss)->sin_addr;
    // Names the same any-interface that joinGroup used. The membership is given up before the new
    // one is made, so the socket is in no group between the two calls and stays out if the second
    // one fails.
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(m_handle, IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof(req)) != 0) {
        int err = errno;
        char text[128];
        VE_ERROR("IP_DROP_MEMBERSHIP failed,errno:%d, errmsg %s", err, errorText(err, text, sizeof(text)));
        return noteError(errNetMulticast, err);
    }
    req.imr_interface.s_addr = htonl(ip);
    if (::setsockopt(m_handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) != 0) {
        VE_ERROR_ERRNO("IP_ADD_MEMBERSHIP failed, %s");
        return noteError(errNetMulticast, errno);
    }
    // The membership above decides only where the group is received; this option selects the
    // interface for outgoing multicast.
    if (::setsockopt(m_handle, IPPROTO_IP, IP_MULTICAST_IF, &req.imr_interface, sizeof(req.imr_interface)) != 0) {
        VE_ERROR_ERRNO("IP_MULTICAST_IF failed, %s");
        return noteError(errNetMulticast, errno);
    }
    return 0;
}

int CSockDgram::SetMulticastIF(const char* ip) {
    if (!m_group) return noteError(errNetInvalidArgument, EINVAL);
    if (m_ipv4) {
        struct in_addr addr;
        if (ip == nullptr || ::inet_pton(AF_INET, ip, &addr) != 1) {
            VE_ERROR("inet_pton failed,, %s", "not an IPv4 address");
            return noteError(errNetInvalidArgument, EINVAL);
        }
        // inet_pton writes network byte order, while the overload expects host order and converts
        // back itself.
        return SetMulticastIF(ntohl(addr.s_addr));
    }
    // IPv6 groups always send through the system's default interface.
    unsigned index = 0;
    if (::setsockopt(m_handle, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0) {
        VE_ERROR_ERRNO("IPV6_MULTICAST_IF faied, %s");
        return noteError(errNetMulticast, errno);
    }
    return 0;
}

int CSockDgram::SetMulticastTTL(int ttl) {
    if (m_ipv4) {
        // IPv4 keeps only the low byte, so 300 becomes 44 and -1 becomes 255.
        unsigned char value = static_cast<unsigned char>(ttl);
        if (::setsockopt(m_handle, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof(value)) != 0) {
            VE_ERROR_ERRNO("IP_MULTICAST_TTL failed, %s");
            return noteError(errNetMulticast, errno);
        }
        return 0;
    }
    // Masked to match the IPv4 branch. Unmasked, -1 would select the kernel's default instead of
    // 255, and values above 255 would be rejected.
    int hops = ttl & 0xFF;
    if (::setsockopt(m_handle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) != 0) {
        VE_ERROR_ERRNO("IP_MULTICAST_HOPS failed, %s");
        return noteError(errNetMulticast, errno);
    }
    return 0;
}

}  // namespace VarEdovuradi
}  // namespace Korvex
