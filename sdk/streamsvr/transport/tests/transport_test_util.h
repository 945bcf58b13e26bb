// Helpers of the transport tests: loopback socket pairs, waits on observable
// state, interleaved packets, and a quiet toolkit log.
#ifndef STREAMSVR_TRANSPORT_TESTS_UTIL_H
#define STREAMSVR_TRANSPORT_TESTS_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "streamsvr/mediaframe.h"
#include "streamsvr/svrlog.h"
#include "testsupport/wait.h"

namespace trtest {

using Bytes = std::vector<uint8_t>;

inline void quietLog()
{
    auto* log = Korvex::StreamSvr::CSvrLog::instance();
    log->setConsoleOutput(false);
    log->setDebuggerOutput(false);
}

// Polls pred every millisecond for at most ms (a generous bound for a loaded
// machine); true once it held.
template <class P>
bool waitFor(P pred, int ms = 20000)
{
    return testsupport::waitUntil(pred, ms);
}

inline uint16_t localPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A connected TCP pair on 127.0.0.1: ours (for the transport) and the peer's.
// Buffer sizes, when given, are set before the connection so that the window
// starts small.
struct TcpPair {
    int ours = -1;
    int peer = -1;
    TcpPair(int oursSndBuf = 0, int peerRcvBuf = 0)
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listener, 1);
        a = loopback(localPort(listener));
        peer = socket(AF_INET, SOCK_STREAM, 0);
        if (peerRcvBuf > 0) {
            setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &peerRcvBuf, sizeof(peerRcvBuf));
        }
        connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ours = accept(listener, nullptr, nullptr);
        if (oursSndBuf > 0) {
            setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &oursSndBuf, sizeof(oursSndBuf));
        }
        close(listener);
    }
    ~TcpPair()
    {
        if (peer >= 0) {
            close(peer);
        }
    }
    void closePeer()
    {
        close(peer);
        peer = -1;
    }
};

inline void writeAll(int fd, const void* data, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

inline void writeAll(int fd, const std::vector<uint8_t>& b)
{
    writeAll(fd, b.data(), b.size());
}

inline void writeAll(int fd, const std::string& s)
{
    writeAll(fd, s.data(), s.size());
}

// Reads exactly n bytes (blocking with a poll bound); fewer when the
// connection ends or nothing comes for timeoutMs.
inline Bytes readExactly(int fd, size_t n, int timeoutMs = 20000)
{
    Bytes out;
    out.reserve(n);
    uint8_t buf[65536];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            break;
        }
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (r <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// '$', channel, 16-bit length, payload.
inline Bytes interleaved(int channel, const Bytes& payload)
{
    Bytes out{'$', static_cast<uint8_t>(channel), static_cast<uint8_t>(payload.size() >> 8),
              static_cast<uint8_t>(payload.size() & 0xff)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A minimal RTP packet: version 2, the given SSRC and sequence, payload
// bytes of a pattern.
inline Bytes rtpPacket(size_t payload, uint32_t ssrc, uint16_t seq)
{
    Bytes p(12 + payload);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[8] = static_cast<uint8_t>(ssrc >> 24);
    p[9] = static_cast<uint8_t>(ssrc >> 16);
    p[10] = static_cast<uint8_t>(ssrc >> 8);
    p[11] = static_cast<uint8_t>(ssrc);
    for (size_t i = 0; i < payload; ++i) {
        p[12 + i] = static_cast<uint8_t>(i * 7 + seq);
    }
    return p;
}

// A media frame that holds a copy of b.
inline Korvex::StreamSvr::CMediaFrame frameOf(const Bytes& b)
{
    Korvex::StreamSvr::CMediaFrame f(static_cast<int>(b.size()), Korvex::StreamSvr::MEDIA_MEMORY_PACKET);
    f.putBuffer(b.data(), static_cast<int>(b.size()));
    return f;
}

inline Korvex::StreamSvr::CMediaFrame frameOf(const std::string& s)
{
    return frameOf(Bytes(s.begin(), s.end()));
}

inline void append(Bytes& to, const Bytes& b)
{
    to.insert(to.end(), b.begin(), b.end());
}

inline void append(Bytes& to, const std::string& s)
{
    to.insert(to.end(), s.begin(), s.end());
}

// A bound UDP socket on 127.0.0.1 (port 0 picks one).
inline int udpSocket(uint16_t port = 0)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

inline void sendTo(int fd, uint16_t port, const Bytes& b)
{
    sockaddr_in a = loopback(port);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

// Receives one datagram (at most timeoutMs); empty when none came.
inline Bytes recvDatagram(int fd, int timeoutMs = 20000)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return Bytes();
    }
    Bytes b(70000);
    ssize_t r = recv(fd, b.data(), b.size(), 0);
    b.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return b;
}

}  // namespace trtest

#endif
