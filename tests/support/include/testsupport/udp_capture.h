// What a sender such as ffmpeg's RTP muxer sends to 127.0.0.1: sockets with
// large receive buffers, drained by a thread while the sender runs.
#ifndef TESTSUPPORT_UDP_CAPTURE_H
#define TESTSUPPORT_UDP_CAPTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/files.h"

namespace testsupport {

// A UDP socket on 127.0.0.1 (port 0) with a large receive buffer, and the
// datagrams it took.
struct UdpSink {
    int fd = -1;
    int port = 0;
    std::vector<std::vector<uint8_t>> datagrams;
    UdpSink()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int size = 16 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~UdpSink() { ::close(fd); }
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;
};

// Runs the command while a thread drains the sinks, until it has ended and
// the sockets are empty; its output. "PORT0", "PORT1" in the command name
// the sinks' ports.
inline std::string runSending(std::string cmd, const std::vector<UdpSink*>& sinks)
{
    for (size_t i = 0; i < sinks.size(); ++i) {
        const std::string key = "PORT" + std::to_string(i);
        for (size_t at = cmd.find(key); at != std::string::npos; at = cmd.find(key)) {
            cmd.replace(at, key.size(), std::to_string(sinks[i]->port));
        }
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        std::vector<pollfd> fds;
        for (UdpSink* s : sinks) fds.push_back(pollfd{s->fd, POLLIN, 0});
        while (true) {
            const bool ended = done.load();
            const int r = ::poll(fds.data(), fds.size(), 20);
            if (r > 0) {
                for (size_t i = 0; i < fds.size(); ++i) {
                    if ((fds[i].revents & POLLIN) == 0) continue;
                    const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
                    if (n > 0) sinks[i]->datagrams.emplace_back(buf.begin(), buf.begin() + n);
                }
            } else if (ended) {
                break;  // the sender has ended and every socket is empty
            }
        }
    });
    const std::string log = capture(cmd + " 2>&1");
    done = true;
    reader.join();
    return log;
}

}  // namespace testsupport

#endif
