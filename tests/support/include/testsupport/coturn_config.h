// What a coturn STUN peer on 127.0.0.1 needs, without the test support
// library (the benchmarks use it too): its configuration, a free port, and
// whether it answers.
#ifndef TESTSUPPORT_COTURN_CONFIG_H
#define TESTSUPPORT_COTURN_CONFIG_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace testsupport {

// A UDP port on 127.0.0.1 that was free a moment ago.
inline int freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// turnserver.conf for a STUN-only server on 127.0.0.1:port with its files
// in dir and its log on standard output. xorOnly: answers carry
// XOR-MAPPED-ADDRESS alone (else MAPPED-ADDRESS as well).
inline std::string coturnConfig(const std::string& dir, int port, bool xorOnly)
{
    std::ostringstream out;
    out << "listening-ip=127.0.0.1\n"
        << "relay-ip=127.0.0.1\n"
        << "listening-port=" << port << "\n"
        << "stun-only\nno-cli\nno-tls\nno-dtls\nno-tcp\nno-rfc5780\n"
        << "relay-threads=1\n"
        << "log-file=stdout\nsimple-log\n"
        << "pidfile=" << dir << "/turnserver.pid\n"
        << "userdb=" << dir << "/turndb\n";
    if (xorOnly) {
        out << "no-stun-backward-compatibility\n";
    }
    return out.str();
}

// Whether a STUN server on 127.0.0.1:port answers a bare Binding Request
// within waitMs.
inline bool stunServerAnswers(int port, int waitMs)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const unsigned char request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    pollfd p{fd, POLLIN, 0};
    const bool ok = ::poll(&p, 1, waitMs) == 1;
    ::close(fd);
    return ok;
}

}  // namespace testsupport

#endif
