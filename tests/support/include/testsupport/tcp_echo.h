// TCP on 127.0.0.1 for the tunnel and relay suites: listening and connected
// sockets, and an echo target.
#ifndef TESTSUPPORT_TCP_ECHO_H
#define TESTSUPPORT_TCP_ECHO_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

// A TCP socket listening on 127.0.0.1 at a port the system picks (in *port);
// the descriptor, or -1.
int listenLoopbackTcp(uint16_t* port, int backlog = 16);
// A TCP socket connected to 127.0.0.1:port; -1 when the connection fails.
int connectLoopbackTcp(uint16_t port);

// Sends back what every connection sends, a thread each. Destroying it stops
// accepting and waits until every connection has been closed by its peer.
class TcpEcho {
public:
    TcpEcho();
    ~TcpEcho();
    TcpEcho(const TcpEcho&) = delete;
    TcpEcho& operator=(const TcpEcho&) = delete;

    uint16_t port() const { return m_port; }
    // Connections accepted so far.
    int accepted() const { return m_accepted.load(); }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<int> m_accepted{0};
    std::thread m_accept;
    std::mutex m_lock;
    std::vector<std::thread> m_threads;
};

}  // namespace testsupport

#endif
