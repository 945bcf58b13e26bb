/*
 * Opens TCP sockets on the loopback address and runs a server that sends back whatever it
 * receives. An accept thread takes connections and starts one echo thread for each, adding it to
 * m_threads under m_lock. The destructor shuts the listener down, joins the accept thread, then
 * joins the echo threads. An echo thread runs until recv reports end or error, so destruction
 * waits for clients to close.
 */
#include "testsupport/tcp_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

int listenLoopbackTcp(uint16_t* port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    // The address still holds port 0, so bind lets the kernel pick a free port and getsockname
    // reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int connectLoopbackTcp(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TcpEcho::TcpEcho()
{
    m_listen = listenLoopbackTcp(&m_port);
    m_accept = std::thread([this] {
        for (;;) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            ++m_accepted;
            std::lock_guard<std::mutex> guard(m_lock);
            m_threads.emplace_back([fd] {
                std::vector<char> buffer(65536);
                for (;;) {
                    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                    if (n <= 0) {
                        break;
                    }
                    // send may take part of the data, so the loop goes on from sent until all n
                    // bytes are out.
                    for (ssize_t sent = 0; sent < n;) {
                        const ssize_t m = ::send(fd, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                        if (m <= 0) {
                            break;
                        }
                        sent += m;
                    }
                }
                ::close(fd);
            });
        }
    });
}

TcpEcho::~TcpEcho()
{
    ::shutdown(m_listen, SHUT_RDWR);
    // Once the accept thread has ended nothing adds to m_threads, so the loop below needs no lock.
    m_accept.join();
    for (std::thread& t : m_threads) {
        t.join();
    }
    ::close(m_listen);
}

}  // namespace testsupport
