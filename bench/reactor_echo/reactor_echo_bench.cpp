// Loopback echo through the reactor against a plain blocking echo (one thread
// per connection), at 1, 100 and 2000 connections. Clients keep one 64-byte
// message in flight per connection and time each round trip.
//
//   reactor_echo_bench [seconds per run, default 2]
//
// Prints messages per second and the p50/p99 round trip; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"
#include "varedovuradi/sock_addr.h"

using namespace Korvex::VarEdovuradi;

namespace {

const int kMessage = 64;
using Clock = std::chrono::steady_clock;

// ---- the reactor server

class EchoConn : public CNetHandler {
public:
    explicit EchoConn(CSockStream* s) : m_sock(s) {}
    ~EchoConn() override { delete m_sock; }
    int handle_input(int) override {
        char buf[4096];
        int n = m_sock->Recv(buf, sizeof(buf));
        if (n < 0) {
            Close();
            return -1;
        }
        // Small messages on loopback: the send buffer always has room.
        if (n > 0 && m_sock->Send(buf, n) != n) Close();
        return 0;
    }
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }

private:
    CSockStream* m_sock;
};

class EchoServer : public CNetHandler {
public:
    uint16_t open() {
        CSockAddrIPv4 local(INADDR_LOOPBACK, 0);
        CSockAddrStorage bound;
        if (m_acceptor.Open(local) != 0 || m_acceptor.GetLocalAddr(bound) != 0) return 0;
        if (RegisterSock(m_acceptor, NET_MASK_READ, 0) != 0) return 0;
        return bound.GetPort();
    }
    int handle_input(int) override {
        while (CSockStream* s = m_acceptor.Accept(nullptr)) {
            int one = 1;
            ::setsockopt(s->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            auto* c = new EchoConn(s);
            c->RegisterSock(*s, NET_MASK_READ, 0);
        }
        return 0;
    }
    int handle_close(CNetHandler*) override {
        m_closed = true;
        return 0;
    }
    std::atomic<bool> m_closed{false};

private:
    CSockAcceptor m_acceptor;
};

// ---- the plain server: blocking sockets, one thread per connection

class PlainServer {
public:
    uint16_t open() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(m_listen, 1024) != 0) return 0;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_acceptor = std::thread([this] { acceptLoop(); });
        return ntohs(a.sin_port);
    }
    void stop() {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_acceptor.join();
        for (auto& t : m_workers) t.join();
    }

private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            m_workers.emplace_back([fd] {
                char buf[4096];
                for (;;) {
                    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                    if (n <= 0) break;
                    if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                }
                ::close(fd);
            });
        }
    }

    int m_listen = -1;
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
};

// ---- the client driver, the same for both servers

struct Result {
    double perSecond = 0;
    double p50 = 0, p99 = 0;  // µs
    bool ok = false;
};

bool readFull(int fd, char* buf, int n) {
    int got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, static_cast<size_t>(n - got), 0);
        if (r <= 0) return false;
        got += static_cast<int>(r);
    }
    return true;
}

Result drive(uint16_t port, int connections, double seconds) {
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            std::fprintf(stderr, "connect %d failed: %s\n", i, std::strerror(errno));
            if (fd >= 0) ::close(fd);
            for (int f : fds) ::close(f);
            return Result{};
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fds.push_back(fd);
    }
    const int threads = std::min(connections, 4);
    std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            std::vector<pollfd> pfd;
            std::vector<Clock::time_point> sentAt;
            char msg[kMessage];
            std::memset(msg, 'e', sizeof(msg));
            for (size_t i = static_cast<size_t>(t); i < fds.size(); i += static_cast<size_t>(threads)) {
                pfd.push_back(pollfd{fds[i], POLLIN, 0});
                sentAt.push_back(Clock::now());
                if (::send(fds[i], msg, kMessage, MSG_NOSIGNAL) != kMessage) failed = true;
            }
            auto& mine = lat[static_cast<size_t>(t)];
            while (!failed && Clock::now() < end) {
                int r = ::poll(pfd.data(), pfd.size(), 100);
                if (r < 0) break;
                for (size_t i = 0; i < pfd.size() && r > 0; ++i) {
                    if (!pfd[i].revents) continue;
                    --r;
                    char buf[kMessage];
                    if (!readFull(pfd[i].fd, buf, kMessage)) {
                        failed = true;
                        break;
                    }
                    const auto now = Clock::now();
                    mine.push_back(std::chrono::duration<double, std::micro>(now - sentAt[i]).count());
                    sentAt[i] = Clock::now();
                    if (::send(pfd[i].fd, msg, kMessage, MSG_NOSIGNAL) != kMessage) failed = true;
                }
            }
        });
    }
    for (auto& t : ts) t.join();
    for (int f : fds) ::close(f);
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    Result r;
    if (failed || all.empty()) return r;
    std::sort(all.begin(), all.end());
    r.perSecond = static_cast<double>(all.size()) / seconds;
    r.p50 = all[all.size() / 2];
    r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.ok = true;
    return r;
}

void print(const char* server, int connections, const Result& r) {
    if (!r.ok)
        std::printf("%-8s %6d  failed\n", server, connections);
    else
        std::printf("%-8s %6d  %12.0f  %10.1f  %10.1f\n", server, connections, r.perSecond, r.p50, r.p99);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    struct rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 8192 && lim.rlim_max >= 8192) {
        lim.rlim_cur = 8192;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (CNetThread::CreateThreadPool(4, false) != 0) {
        std::fprintf(stderr, "reactor pool not built\n");
        return 1;
    }
    std::printf("reactor pool: %u threads; %d-byte messages, one in flight per connection, %.1f s per run\n",
                CNetThread::GetThreadCount(), kMessage, seconds);
    std::printf("%-8s %6s  %12s  %10s  %10s\n", "server", "conns", "msgs/s", "p50 us", "p99 us");
    auto* reactor = new EchoServer;
    const uint16_t reactorPort = reactor->open();
    for (int connections : {1, 100, 2000}) {
        print("reactor", connections, drive(reactorPort, connections, seconds));
        PlainServer plain;
        const uint16_t plainPort = plain.open();
        print("blocking", connections, drive(plainPort, connections, seconds));
        plain.stop();
    }
    reactor->Close();
    while (!reactor->m_closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete reactor;
    return 0;
}
