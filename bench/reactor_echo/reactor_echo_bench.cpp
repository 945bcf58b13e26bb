// Loopback echo through the reactor (also with an idle timeout per
// connection) against two plain epoll echo servers
// written here (one thread; one epoll set per thread, as many threads as the
// reactor has shared loops: one per processor the process may run on), at
// 1, 100, 2000 and 5000 connections. Clients keep one 64-byte message in
// flight per connection and time each round trip.
//
//   reactor_echo_bench [seconds per run, default 2] [rounds, default 3]
//                      [connection counts, default 1 100 2000 5000]
//
// Prints messages per second, the p50/p99 round trip, the server's processor
// time per message (µs) and the reactor's ratio to each baseline (rate: ours /
// theirs; latencies and processor time: theirs / ours, so above 1 is better
// for us in all four); asserts nothing. The servers run in turns, round
// after round, and the ratios printed are the medians over the rounds: the
// machine is shared, and one round is easily disturbed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/cpu_set.h"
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
    // idleTimeout (µs, 0 = none): each connection is watched with a read
    // timeout, as servers watch for idle clients; every message restarts it.
    explicit EchoServer(int32_t idleTimeout = 0) : m_idleTimeout(idleTimeout) {}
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
            if (c->RegisterSock(*s, NET_MASK_READ, m_idleTimeout) != 0) c->Close();
        }
        return 0;
    }
    int handle_close(CNetHandler*) override {
        m_closed = true;
        return 0;
    }
    std::atomic<bool> m_closed{false};

private:
    const int32_t m_idleTimeout;
    CSockAcceptor m_acceptor;
};

// ---- the baselines: plain epoll echo servers, level-triggered, no
// framework. "single" is one thread with one epoll set; "per-thread" has one
// epoll set per thread and hands new connections to the threads in turn.

class EpollServer {
public:
    explicit EpollServer(int threads) : m_threads(threads) {}

    uint16_t open() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(m_listen, 4096) != 0) return 0;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        for (int t = 0; t < m_threads; ++t) {
            m_sets.push_back(::epoll_create1(EPOLL_CLOEXEC));
            m_wakes.push_back(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = m_wakes.back();
            ::epoll_ctl(m_sets.back(), EPOLL_CTL_ADD, m_wakes.back(), &ev);
        }
        // The first set also watches the listening socket.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_listen;
        ::epoll_ctl(m_sets[0], EPOLL_CTL_ADD, m_listen, &ev);
        for (int t = 0; t < m_threads; ++t) m_workers.emplace_back([this, t] { loop(t); });
        return ntohs(a.sin_port);
    }
    void stop() {
        m_stop = true;
        for (int w : m_wakes) {
            uint64_t one = 1;
            (void)!::write(w, &one, sizeof(one));
        }
        for (auto& t : m_workers) t.join();
        for (int fd : m_conns) ::close(fd);
        for (int fd : m_sets) ::close(fd);
        for (int fd : m_wakes) ::close(fd);
        ::close(m_listen);
    }

private:
    void loop(int t) {
        epoll_event events[256];
        char buf[4096];
        while (!m_stop) {
            int n = ::epoll_wait(m_sets[static_cast<size_t>(t)], events, 256, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_wakes[static_cast<size_t>(t)]) continue;
                if (fd == m_listen) {
                    for (;;) {
                        int c = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (c < 0) break;
                        int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                        {
                            std::lock_guard<std::mutex> g(m_lock);
                            m_conns.push_back(c);
                        }
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.fd = c;
                        ::epoll_ctl(m_sets[m_next++ % m_sets.size()], EPOLL_CTL_ADD, c, &ev);
                    }
                    continue;
                }
                ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
                if (r > 0) {
                    (void)!::send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
                } else if (r == 0) {
                    ::epoll_ctl(m_sets[static_cast<size_t>(t)], EPOLL_CTL_DEL, fd, nullptr);
                }
            }
        }
    }

    const int m_threads;
    int m_listen = -1;
    size_t m_next = 0;  // accepting thread only
    std::vector<int> m_sets, m_wakes;
    std::vector<std::thread> m_workers;
    std::mutex m_lock;
    std::vector<int> m_conns;
    std::atomic<bool> m_stop{false};
};

// ---- the client driver, the same for both servers

struct Result {
    double perSecond = 0;
    double p50 = 0, p99 = 0;  // µs
    double serverCpu = 0;        // µs of processor time per message outside the client threads
    bool ok = false;
};

// Processor time (user and system) of the whole process, and of the calling
// thread, in µs. The server's share of a run is the process's less its
// client threads': the loopback's receive work lands on whichever side runs
// it, so it is a measure of the server's cost per message, not an exact one.
double processCpuMicros() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double threadCpuMicros() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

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
    std::vector<double> clientCpu(static_cast<size_t>(threads));
    const double processBefore = processCpuMicros();
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([&, t] {
            // Each client thread waits on an epoll set of its own: with
            // thousands of connections a poll() scan per wake-up would cost
            // the clients more than the servers being measured.
            std::vector<int> mineFds;
            std::vector<Clock::time_point> sentAt;
            char msg[kMessage];
            std::memset(msg, 'e', sizeof(msg));
            const int ep = ::epoll_create1(EPOLL_CLOEXEC);
            if (ep < 0) failed = true;
            for (size_t i = static_cast<size_t>(t); ep >= 0 && i < fds.size(); i += static_cast<size_t>(threads)) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = mineFds.size();
                if (::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev) != 0) failed = true;
                mineFds.push_back(fds[i]);
                sentAt.push_back(Clock::now());
                if (::send(fds[i], msg, kMessage, MSG_NOSIGNAL) != kMessage) failed = true;
            }
            auto& mine = lat[static_cast<size_t>(t)];
            epoll_event events[256];
            while (!failed && Clock::now() < end) {
                int r = ::epoll_wait(ep, events, 256, 100);
                if (r < 0 && errno != EINTR) break;
                for (int k = 0; k < r; ++k) {
                    const size_t i = static_cast<size_t>(events[k].data.u64);
                    char buf[kMessage];
                    if (!readFull(mineFds[i], buf, kMessage)) {
                        failed = true;
                        break;
                    }
                    const auto now = Clock::now();
                    mine.push_back(std::chrono::duration<double, std::micro>(now - sentAt[i]).count());
                    sentAt[i] = Clock::now();
                    if (::send(mineFds[i], msg, kMessage, MSG_NOSIGNAL) != kMessage) failed = true;
                }
            }
            if (ep >= 0) ::close(ep);
            clientCpu[static_cast<size_t>(t)] = threadCpuMicros();
        });
    }
    for (auto& t : ts) t.join();
    double serverCpu = processCpuMicros() - processBefore;
    for (double c : clientCpu) serverCpu -= c;
    for (int f : fds) ::close(f);
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    Result r;
    if (failed || all.empty()) return r;
    std::sort(all.begin(), all.end());
    r.perSecond = static_cast<double>(all.size()) / seconds;
    r.p50 = all[all.size() / 2];
    r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.serverCpu = serverCpu / static_cast<double>(all.size());
    r.ok = true;
    return r;
}

void print(const char* server, int connections, const Result& r) {
    if (!r.ok)
        std::printf("%-10s %6d  failed\n", server, connections);
    else
        std::printf("%-10s %6d  %12.0f  %10.1f  %10.1f  %10.2f\n", server, connections, r.perSecond, r.p50, r.p99,
                    r.serverCpu);
    std::fflush(stdout);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Ratios {
    std::vector<double> rate, p50, p99, cpu;
    void add(const Result& ours, const Result& theirs) {
        if (!ours.ok || !theirs.ok || theirs.perSecond <= 0 || ours.p50 <= 0 || ours.p99 <= 0 || ours.serverCpu <= 0)
            return;
        rate.push_back(ours.perSecond / theirs.perSecond);
        p50.push_back(theirs.p50 / ours.p50);
        p99.push_back(theirs.p99 / ours.p99);
        cpu.push_back(theirs.serverCpu / ours.serverCpu);
    }
    void print(const char* baseline, int connections) const {
        if (rate.empty()) return;
        std::printf("  ratio vs %-10s at %4d: rate %.2f  p50 %.2f  p99 %.2f  server cpu %.2f  (median of %zu rounds; "
                    "rates",
                    baseline, connections, median(rate), median(p50), median(p99), median(cpu), rate.size());
        for (double r : rate) std::printf(" %.2f", r);
        std::printf(")\n");
    }
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<int> counts;
    for (int i = 3; i < argc; ++i)
        if (std::atoi(argv[i]) > 0) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1, 100, 2000, 5000};
    // Both ends of every connection live in this process.
    const rlim_t wanted = static_cast<rlim_t>(2 * *std::max_element(counts.begin(), counts.end()) + 256);
    struct rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < wanted) {
        lim.rlim_cur = std::min(wanted, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < wanted)
        std::fprintf(stderr, "open files limited to %llu: the largest counts will fail\n",
                     static_cast<unsigned long long>(lim.rlim_cur));
    if (CNetThread::CreateThreadPool(4, false) != 0) {
        std::fprintf(stderr, "reactor pool not built\n");
        return 1;
    }
    // As many threads as the reactor's shared loops: the processors this
    // process may run on (a taskset slice, not the machine), 2 to 16.
    const int perThread = std::max(2, std::min(Korvex::Ravud::allowedProcessorCount(), 16));
    std::printf("reactor pool: %u threads; per-thread baseline: %d threads; %d-byte messages, one in flight per "
                "connection, %.1f s per run\n",
                CNetThread::GetThreadCount(), perThread, kMessage, seconds);
    std::printf("%-10s %6s  %12s  %10s  %10s  %10s\n", "server", "conns", "msgs/s", "p50 us", "p99 us", "server cpu");
    auto* reactor = new EchoServer;
    const uint16_t reactorPort = reactor->open();
    // The same with a 60 s idle timeout per connection (the baselines keep
    // none: this row shows what the timeouts cost).
    auto* timed = new EchoServer(60000000);
    const uint16_t timedPort = timed->open();
    for (int connections : counts) {
        Ratios vsSingle, vsPer, timedVsPer;
        for (int round = 0; round < rounds; ++round) {
            const Result ours = drive(reactorPort, connections, seconds);
            print("reactor", connections, ours);
            const Result oursTimed = drive(timedPort, connections, seconds);
            print("reactor+to", connections, oursTimed);
            EpollServer single(1);
            const uint16_t singlePort = single.open();
            const Result one = drive(singlePort, connections, seconds);
            single.stop();
            print("single", connections, one);
            EpollServer per(perThread);
            const uint16_t perPort = per.open();
            const Result many = drive(perPort, connections, seconds);
            per.stop();
            print("per-thread", connections, many);
            vsSingle.add(ours, one);
            vsPer.add(ours, many);
            timedVsPer.add(oursTimed, many);
        }
        vsSingle.print("single", connections);
        vsPer.print("per-thread", connections);
        std::printf("  with idle timeouts:");
        timedVsPer.print("per-thread", connections);
    }
    for (EchoServer* server : {reactor, timed}) {
        server->Close();
        while (!server->m_closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        delete server;
    }
    return 0;
}
