// coturn's turnserver as a STUN peer on 127.0.0.1: its own configuration in
// a temporary folder, a free port, no daemon; stopped by the test through
// its process id (ChildProcess).
#ifndef TESTSUPPORT_COTURN_H
#define TESTSUPPORT_COTURN_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testsupport/files.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace testsupport {

class CoturnServer {
public:
    ~CoturnServer() { stop(); }

    // xorOnly: answers carry XOR-MAPPED-ADDRESS alone (else MAPPED-ADDRESS
    // as well). false when turnserver is missing or never answers.
    bool start(bool xorOnly)
    {
        if (!haveProgram("turnserver") || !m_dir.make("qz_coturn")) {
            return false;
        }
        m_port = freePort();
        const std::string conf = (m_dir.path() / "turnserver.conf").string();
        std::ofstream out(conf);
        out << "listening-ip=127.0.0.1\n"
            << "relay-ip=127.0.0.1\n"
            << "listening-port=" << m_port << "\n"
            << "stun-only\nno-cli\nno-tls\nno-dtls\nno-tcp\nno-rfc5780\n"
            << "relay-threads=1\n"
            << "log-file=stdout\nsimple-log\n"
            << "pidfile=" << (m_dir.path() / "turnserver.pid").string() << "\n"
            << "userdb=" << (m_dir.path() / "turndb").string() << "\n";
        if (xorOnly) {
            out << "no-stun-backward-compatibility\n";
        }
        out.close();
        if (!m_process.start({"turnserver", "-c", conf}, ChildProcess::kStdout)) {
            return false;
        }
        // Up once it answers a Binding Request.
        return waitUntil([&] { return answers(); });
    }
    int port() const { return m_port; }
    void stop() { m_process.stop(); }

private:
    static int freePort()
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

    bool answers() const
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // A bare Binding Request: type 1, length 0, the cookie, an id.
        const unsigned char request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        ::sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{fd, POLLIN, 0};
        const bool ok = ::poll(&p, 1, 50) == 1;
        ::close(fd);
        return ok;
    }

    TempDir m_dir;
    ChildProcess m_process;
    int m_port = 0;
};

}  // namespace testsupport

#endif
