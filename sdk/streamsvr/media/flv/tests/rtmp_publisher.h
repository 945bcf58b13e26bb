// A small RTMP publisher for tests: the plain handshake, AMF0 connect,
// createStream and publish, then whatever chunk bytes the test sends; the
// server's own messages are read and ignored.
#ifndef STREAMSVR_FLV_TESTS_RTMP_PUBLISHER_H
#define STREAMSVR_FLV_TESTS_RTMP_PUBLISHER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testsupport/wait.h"

namespace rtmptest {

inline void amfString(std::vector<uint8_t>& b, const std::string& s, bool marker = true)
{
    if (marker) b.push_back(0x02);
    b.push_back(static_cast<uint8_t>(s.size() >> 8));
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

inline void amfNumber(std::vector<uint8_t>& b, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    b.push_back(0x00);
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// A TCP port nobody listens on at the moment.
inline int unusedTcpPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

class Publisher {
public:
    ~Publisher()
    {
        if (m_fd >= 0) close(m_fd);
    }

    // Connects (retrying until the server listens), shakes hands and
    // publishes app/stream; false with why.
    bool open(int port, const std::string& app, const std::string& stream, std::string* why)
    {
        const bool connected = testsupport::waitUntil(
            [&] {
                m_fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(static_cast<uint16_t>(port));
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
                    // While nothing listens yet, a connect to a port in the
                    // ephemeral range can land on itself (simultaneous open).
                    sockaddr_in self{};
                    socklen_t length = sizeof(self);
                    if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
                        self.sin_port != a.sin_port) {
                        return true;
                    }
                }
                close(m_fd);
                m_fd = -1;
                return false;
            },
            30000);
        if (!connected) return fail(why, "server never listened");
        std::vector<uint8_t> c0c1(1 + 1536);
        c0c1[0] = 3;
        std::mt19937 rng(7);
        for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = static_cast<uint8_t>(rng());
        if (!send(c0c1, false)) return fail(why, "send C0C1");
        std::vector<uint8_t> s(1 + 1536 + 1536);
        if (!receive(s)) return fail(why, "no S0S1S2");
        if (!send(std::vector<uint8_t>(s.begin() + 1, s.begin() + 1 + 1536), false)) return fail(why, "send C2");

        const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app;
        std::vector<uint8_t> b;
        amfString(b, "connect");
        amfNumber(b, 1);
        b.push_back(0x03);
        amfString(b, "app", false);
        amfString(b, app);
        amfString(b, "type", false);
        amfString(b, "nonprivate");
        amfString(b, "flashVer", false);
        amfString(b, "FMLE/3.0 (compatible; test)");
        amfString(b, "tcUrl", false);
        amfString(b, url);
        b.insert(b.end(), {0, 0, 9});
        if (!command(0, b)) return fail(why, "send connect");
        for (const char* name : {"releaseStream", "FCPublish"}) {
            b.clear();
            amfString(b, name);
            amfNumber(b, 2);
            b.push_back(0x05);
            amfString(b, stream);
            if (!command(0, b)) return fail(why, name);
        }
        b.clear();
        amfString(b, "createStream");
        amfNumber(b, 4);
        b.push_back(0x05);
        if (!command(0, b)) return fail(why, "send createStream");
        b.clear();
        amfString(b, "publish");
        amfNumber(b, 5);
        b.push_back(0x05);
        amfString(b, stream);
        amfString(b, "live");
        if (!command(1, b)) return fail(why, "send publish");
        return true;
    }

    // Sends bytes whole. While publishing, what the server sends (acks,
    // status) is read and dropped so that it never blocks us; the handshake
    // keeps it, as the answer may arrive while we still send.
    bool send(const std::vector<uint8_t>& bytes, bool dropReplies = true)
    {
        if (dropReplies) drain();
        size_t at = 0;
        while (at < bytes.size()) {
            pollfd p{m_fd, POLLOUT, 0};
            if (poll(&p, 1, 30000) <= 0) return false;
            const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
            if (dropReplies) drain();
        }
        return true;
    }

    // Ends the stream and waits until the server closes its side, so that
    // nothing it sent is left unread (which would reset the connection).
    bool finish()
    {
        shutdown(m_fd, SHUT_WR);
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) return false;
            uint8_t buf[4096];
            const ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) return n == 0;
        }
    }

private:
    // An AMF0 command on chunk stream 3, message type 20, chunked at 128.
    bool command(uint32_t streamId, const std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> out = {0x03, 0, 0, 0, static_cast<uint8_t>(body.size() >> 16),
                                    static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size()), 20,
                                    static_cast<uint8_t>(streamId), 0, 0, 0};
        for (size_t at = 0; at < body.size(); at += 128) {
            if (at > 0) out.push_back(0xC3);
            out.insert(out.end(), body.begin() + static_cast<long>(at),
                       body.begin() + static_cast<long>(std::min(body.size(), at + 128)));
        }
        return send(out);
    }

    bool receive(std::vector<uint8_t>& buf)
    {
        size_t at = 0;
        while (at < buf.size()) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) return false;
            const ssize_t n = recv(m_fd, buf.data() + at, buf.size() - at, 0);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }

    void drain()
    {
        uint8_t buf[4096];
        while (recv(m_fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
    }

    static bool fail(std::string* why, const char* text)
    {
        if (why) *why = text;
        return false;
    }

    int m_fd = -1;
};

}  // namespace rtmptest

#endif
