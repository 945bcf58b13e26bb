// Non-blocking TCP or UDP socket: created lazily, random-port bind,
// time-limited connect, send and receive, and an option table.
#ifndef P2P_NATSOCK_SOCKET_H
#define P2P_NATSOCK_SOCKET_H

#include <sys/uio.h>

#include <cstddef>

#include "p2p_natsock/address.h"

namespace Korvex {
namespace Nyx {

// Option numbers of Socket::setOption and Socket::getOption.
enum SocketOption {
    optReuseAddr = 0,
    optReusePort = 1,
    optSendBuffer = 2,
    optRecvBuffer = 3,
    optNonBlocking = 4,
    optTcpNoDelay = 5,
    optSendTimeout = 6,
    optRecvTimeout = 7,
    optBroadcast = 8,
    optNoEffect = 11,
    optSocketType = 12,
    optTtl = 13,
};

// Lowest and highest port of the random bind.
const int kRandomPortLow = 16759;
const int kRandomPortHigh = 65535;

class Socket {
public:
    explicit Socket(bool datagram);
    // Wraps an existing descriptor (switched to non-blocking); closes it on
    // destruction only when own is set.
    Socket(int fd, bool own);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // The descriptor, created for the address's family when none exists; -1
    // when creating fails.
    int createSocket(const Address& address);
    // Binds; port 0 searches a random free port in 16759-65535. 0 or -1.
    int bind(const Address& address);
    int listen();
    // A new non-blocking descriptor or -1; with timeoutMs waits for a peer.
    int accept(Address& peer, int timeoutMs);
    // 0 when connected; -1 on error, on time-out, or while in progress when
    // timeoutMs is 0 (the caller then waits itself).
    int connect(const Address& address, int timeoutMs);
    bool isConnected() const { return m_connected; }
    // Marks the socket connected without a connect call (a datagram socket
    // that sends with sendTo).
    void setConnected(bool connected) { m_connected = connected; }
    void close();
    void setOwnsFd(bool own) { m_ownsFd = own; }
    int getLocalAddress(Address& out) const;
    int fd() const { return m_fd; }
    int type() const { return m_type; }

    // Bytes sent or -1; timeoutMs 0 makes one attempt.
    int send(const void* data, size_t length, int timeoutMs);
    // Gathered send; the pieces are updated as they are sent (sent pieces
    // get length 0, a partly sent one keeps its tail). Total bytes or -1.
    int sendv(iovec* pieces, int count, int timeoutMs);
    // Bytes, 0 (try again) or -1.
    int sendTo(const void* data, size_t length, const Address& to);
    // Only on a connected socket. Bytes, 0 (nothing yet) or -1 (error,
    // time-out or the peer closed).
    int recv(void* buffer, size_t size, int timeoutMs);
    int recvFrom(void* buffer, size_t size, Address& from, int timeoutMs);
    // Mode bit 0 waits for readability, bit 1 for writability. The count of
    // ready conditions, 0 on time-out, -1 on error. Any descriptor value.
    int select(int mode, int seconds, int micros);
    int waitMillis(int mode, int timeoutMs);

    int setOption(int option, int value);
    int getOption(int option) const;

private:
    void prepareNew(int fd);
    int checkError(long result, bool receive) const;

    int m_fd;
    int m_family;
    int m_type;
    int m_protocol;
    bool m_ownsFd;
    bool m_connected;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
