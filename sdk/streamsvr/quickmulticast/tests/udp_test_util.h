// Sockets on 127.0.0.1 for the sender's tests.
#ifndef QZ_UDPSENDER_TEST_UTIL_H
#define QZ_UDPSENDER_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "testsupport/net.h"

namespace udptest {

// Bound to address (host order); port 0 picks one.
inline int bindUdp(uint32_t address, int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Asks for 4 MiB (4 << 20 = 4194304 bytes) so that datagrams can queue in the kernel while the
    // test is still sending.
    const int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // If no socket could be made, fd is -1 and bind fails too, so callers need only check for a
    // negative result.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Tells the port the kernel picked when bindUdp was given port 0.
inline int portOf(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// The next datagram within timeoutMs; empty when none came.
inline std::vector<uint8_t> receive(int fd, int timeoutMs)
{
    if (!testsupport::waitReadable(fd, timeoutMs)) return {};
    // Larger than any UDP payload over IPv4, so recv never cuts a datagram short.
    std::vector<uint8_t> d(65536);
    const ssize_t n = recv(fd, d.data(), d.size(), 0);
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return d;
}

}  // namespace udptest

#endif
