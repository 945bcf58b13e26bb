// A userspace lossy UDP relay on 127.0.0.1 for real-socket transports (the
// CI kernel has no netem): what reaches its front goes to the server address
// through one seeded LossyLink, what the server answers goes back to the last
// client address through another. Real time; one thread.
#ifndef TESTSUPPORT_UDP_RELAY_H
#define TESTSUPPORT_UDP_RELAY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "testsupport/lossy_link.h"

namespace testsupport {

// Carries datagrams between two sockets: one read from the front enters link 0 and leaves through
// the back, and one read from the back enters link 1 and leaves through the front. The links
// decide when take() hands a datagram out, so the loop polls no longer than the earlier due time,
// reads both sockets, then drains both links. The constructor starts the thread and the destructor
// joins it; in between, only that thread touches the links and the client address. Times come from
// a steady clock, so a change of wall time cannot shift a due time.
inline uint64_t relayNowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A non-blocking UDP socket on 127.0.0.1, random port, with large buffers so
// that losses are the path's, not the kernel's.
inline int loopbackUdpSocket()
{
    // Non-blocking is what ends the relay's read loops: a drained socket returns -1 instead of
    // waiting.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port; socketAddress() reads it back.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

inline sockaddr_in socketAddress(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

inline sockaddr_in loopbackAddress(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

class LossyRelay {
public:
    // Each direction gets a seed of its own, and neighbouring relay seeds do not overlap: 3 gives
    // 7 and 8, 4 gives 9 and 10.
    LossyRelay(uint64_t seed, const LossyLinkConfig& config, sockaddr_in server)
        : m_links{LossyLink(seed * 2 + 1, config), LossyLink(seed * 2 + 2, config)}, m_server(server)
    {
        m_front = loopbackUdpSocket();
        m_back = loopbackUdpSocket();
        m_thread = std::thread([this] { loop(); });
    }
    ~LossyRelay()
    {
        // The join comes before the closes, so the thread never works on a closed descriptor.
        m_stop = true;
        m_thread.join();
        close(m_front);
        close(m_back);
    }
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;
    sockaddr_in front() const { return socketAddress(m_front); }
    sockaddr_in back() const { return socketAddress(m_back); }

private:
    void loop()
    {
        std::vector<uint8_t> buffer(65536);
        std::vector<uint8_t> datagram;
        while (!m_stop) {
            uint64_t now = relayNowMs();
            uint64_t due = std::min(m_links[0].nextDue(), m_links[1].nextDue());
            // A datagram due in 3 ms gives a wait of 3, one due in 40 ms a wait of 5, an overdue
            // one 0. The cap of 5 also bounds how long m_stop goes unseen, and the due > now test
            // keeps the unsigned subtraction from wrapping.
            int timeout = due == UINT64_MAX ? 5 : static_cast<int>(std::min<uint64_t>(due > now ? due - now : 0, 5));
            pollfd fds[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
            poll(fds, 2, timeout);
            // The limit of 256 gives the other direction and the due datagrams their turn under a
            // steady flood.
            for (int i = 0; i < 256; ++i) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                // With MSG_TRUNC the result is the datagram's real length even if the buffer is
                // smaller, so the size check below can drop a cut one.
                ssize_t n = recvfrom(m_front, buffer.data(), buffer.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) {
                    break;
                }
                m_client = from;
                if (static_cast<size_t>(n) <= buffer.size()) {
                    m_links[0].put(buffer.data(), static_cast<size_t>(n), relayNowMs());
                }
            }
            for (int i = 0; i < 256; ++i) {
                ssize_t n = recv(m_back, buffer.data(), buffer.size(), MSG_TRUNC);
                if (n < 0) {
                    break;
                }
                if (static_cast<size_t>(n) <= buffer.size()) {
                    m_links[1].put(buffer.data(), static_cast<size_t>(n), relayNowMs());
                }
            }
            now = relayNowMs();
            while (m_links[0].take(now, datagram)) {
                sendto(m_back, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&m_server),
                       sizeof(m_server));
            }
            while (m_links[1].take(now, datagram)) {
                sendto(m_front, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&m_client),
                       sizeof(m_client));
            }
        }
    }

    LossyLink m_links[2];
    sockaddr_in m_server;
    sockaddr_in m_client{};
    int m_front = -1;
    int m_back = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace testsupport

#endif
