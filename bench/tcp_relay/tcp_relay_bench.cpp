// Round trips of QZ_BENCH_MB megabytes (default 32) to an echo target on
// 127.0.0.1, split evenly over 1, 4 and 16 TCP connections at once, three
// times each, the best kept:
//   ours:  a local port whose connections become sessions of a client TCP
//          relay channel, through the TCP relay agent of sim/p2p (a plain
//          byte pump) to a device TCP relay channel that connects to the target;
//   socat: three `socat TCP-LISTEN -> TCP` forwarders in a row (the same
//          three hops: client end, agent, device end) to the same target.
// Prints the rates, the CPU seconds of the whole process (and of socat's
// processes) per MiB, and ours / socat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p_client/p2p_message.h"
#include "p2p_link/tcp_relay_channel.h"
#include "p2p_natsock/nyx_log.h"
#include "p2psim/tcp_relay_agent_sim.h"

// Sends the same random payload through two relay chains that end at one echo server inside this
// process, and compares speed and CPU time. roundTrip measures and checks one connection, together
// runs several at once, and best repeats that three times for either chain. main first runs the
// channel pair joined by the agent and takes it down completely, then starts three socat processes
// and repeats the measurement on their first port. Since the users and the echo server are threads
// here, their CPU time is part of both sides' figures.
extern char** environ;

using namespace Korvex::Nyx;

namespace {

// Binds to port 0, so the kernel picks a free port, which getsockname then reads back into *port.
// The caller owns the descriptor.
int listenOn(uint16_t* port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd, 64);
    socklen_t length = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    *port = ntohs(addr.sin_port);
    return fd;
}

// Blocks until connected; returns -1 on failure, otherwise a descriptor that the caller must
// close.
int connectTo(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Echoes every connection it accepts, each on a thread of its own.
class Echo {
public:
    Echo()
    {
        // The listener exists before the thread starts, so port() is valid and connections can
        // queue as soon as the constructor returns.
        m_listen = listenOn(&m_port);
        m_thread = std::thread([this] {
            for (;;) {
                int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                // fd is captured by value, since the loop variable is gone once the next
                // connection is accepted.
                m_echoes.emplace_back([fd] {
                    std::vector<char> buffer(262144);
                    for (;;) {
                        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                        if (n <= 0) break;
                        for (ssize_t s = 0; s < n;) {
                            // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL
                            // turns a closed peer into an error return instead of a SIGPIPE that
                            // would end the process.
                            ssize_t w = ::send(fd, buffer.data() + s, static_cast<size_t>(n - s), MSG_NOSIGNAL);
                            if (w <= 0) break;
                            s += w;
                        }
                    }
                    ::close(fd);
                });
            }
        });
    }
    ~Echo()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        // The shutdown above makes accept4 fail, which ends this thread. It must be joined before
        // m_echoes is walked, because it is the one that adds to that vector.
        m_thread.join();
        // An echo thread ends when its connection closes, so the users and relays must have let go
        // of theirs by now or this join blocks.
        for (std::thread& t : m_echoes) t.join();
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_echoes;
};

// Seconds for payload to go there and back whole; negative when it did not.
double roundTrip(uint16_t port, const char* data, size_t size)
{
    int fd = connectTo(port);
    if (fd < 0) return -1;
    auto start = std::chrono::steady_clock::now();
    // Sending needs its own thread: the echo comes back while data is still going out, and if
    // nobody read it, the socket buffers would fill in both directions and stall a large payload.
    std::thread writer([&] {
        for (size_t sent = 0; sent < size;) {
            ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    });
    size_t got = 0;
    bool same = true;
    std::vector<char> buffer(262144);
    while (got < size) {
        pollfd p = {fd, POLLIN, 0};
        // Gives up after 60 s without data, so a stalled relay ends as a failed round rather than
        // a hang.
        if (::poll(&p, 1, 60000) <= 0) break;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        // The length is tested first, so memcmp cannot read past the payload. After a mismatch
        // same stays false, but reading goes on to the full size.
        same = same && got + static_cast<size_t>(n) <= size &&
               std::memcmp(buffer.data(), data + got, static_cast<size_t>(n)) == 0;
        got += static_cast<size_t>(n);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown above also releases a writer still blocked in send after the read loop gave up,
    // so this join returns.
    writer.join();
    ::close(fd);
    return got == size && same ? seconds : -1;
}

double together(uint16_t port, const std::string& payload, int count)
{
    // 32 MiB over 16 connections gives 2 MiB each. Any whole number of MiB divides evenly by 1, 4
    // and 16, so no bytes are left out.
    const size_t part = payload.size() / static_cast<size_t>(count);
    // Sized in advance, so each thread writes its own element without a lock and the vector does
    // not move.
    std::vector<double> seconds(static_cast<size_t>(count), -1);
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            seconds[static_cast<size_t>(i)] = roundTrip(port, payload.data() + static_cast<size_t>(i) * part, part);
        });
    }
    for (std::thread& t : threads) t.join();
    for (double s : seconds) {
        // One failed or altered connection fails the whole set, as the rate would otherwise count
        // bytes that did not arrive.
        if (s < 0) return -1;
    }
    // Wall time from before the first thread starts until the last one is joined, so the rate is
    // that of all connections together.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User plus system time. RUSAGE_CHILDREN includes a child only after it has been waited for.
double cpuSeconds(int who)
{
    rusage u = {};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double seconds = -1;  // best of 3
    double cpu = 0;       // all three rounds
};

Result best(uint16_t port, const std::string& payload, int count, bool children)
{
    Result r;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    for (int i = 0; i < 3; ++i) {
        double s = together(port, payload, count);
        // One failed round discards the others: the result has seconds at -1 and cpu at 0.
        if (s < 0) return Result();
        // The first round replaces the initial -1, later ones only if faster: 0.5, 0.4 and 0.6
        // give 0.4.
        r.seconds = r.seconds < 0 || s < r.seconds ? s : r.seconds;
    }
    r.cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    (void)children;
    return r;
}

// socat takes its port on the command line, so a free number is found by binding and closing a
// listener. It was not connected to, so it can be bound again at once.
uint16_t freePort()
{
    uint16_t port = 0;
    int fd = listenOn(&port);
    ::close(fd);
    return port;
}

// Tries up to 500 times with 10 ms pauses, about 5 s in all. A successful probe is a real
// connection that the listener accepts, and it is closed at once.
bool waitConnectable(uint16_t port)
{
    for (int i = 0; i < 500; ++i) {
        int fd = connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A bound pair of agent connections: the client's and the device's.
bool bindPair(qzsim::TcpRelayAgentSim& agent, int& clientFd, int& deviceFd)
{
    // Both requests carry this one token. The client's request must be answered before the
    // device's connection is even opened.
    const std::string token = agent.issue("DEV-1");
    P2PServerInfo info;
    info.address = "127.0.0.1";
    info.user = "P2PClient";
    info.password = "key";
    int fds[2] = {-1, -1};
    const char* paths[2] = {"/tcprelay/client-bind", "/tcprelay/device-bind"};
    for (int i = 0; i < 2; ++i) {
        fds[i] = connectTo(agent.port());
        int cseq = 0;
        std::string text;
        if (fds[i] < 0 || !writeServerRequest(info, cseq, std::string(), paths[i], {{"Token", token}}, P2P_POST, true,
                                              0, text) ||
            ::send(fds[i], text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
            return false;
        }
        char reply[1024];
        size_t got = 0;
        // The reply ends with its header block (no body).
        while (got < sizeof(reply) - 1) {
            // Reads single bytes so as to stop exactly at the blank line; anything taken beyond it
            // would be lost to the relay channel that uses this descriptor next.
            ssize_t n = ::recv(fds[i], reply + got, 1, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
            // Keeps the buffer a valid string for strstr; the loop bound leaves room for this
            // terminator.
            reply[got] = '\0';
            if (std::strstr(reply, "\r\n\r\n") != nullptr) break;
        }
        // Looks for the status code between spaces, as in a status line ending in "200 OK".
        if (std::strstr(reply, " 200 ") == nullptr) return false;
    }
    // The outputs are set after both ends are bound; on failure the caller's values stay as they
    // were.
    clientFd = fds[0];
    deviceFd = fds[1];
    return true;
}

}  // namespace

int main()
{
    setNyxLogLevel(1);
    const char* mbText = std::getenv("QZ_BENCH_MB");
    // Unset, non-numeric, zero or negative values fall back to 32, as atoi gives 0 for text that
    // is not a number.
    const size_t megabytes = mbText != nullptr && std::atoi(mbText) > 0 ? static_cast<size_t>(std::atoi(mbText)) : 32;
    std::string payload(megabytes << 20, '\0');
    // The fixed seed makes the payload the same on every run, and its varied bytes let the
    // comparison in roundTrip notice shifted or mixed-up data.
    std::mt19937 gen(7);
    for (char& c : payload) c = static_cast<char>(gen());
    // Declared before the agent and the channels, so it is destroyed after them, when their
    // connections to it are gone.
    Echo echo;

    qzsim::TcpRelayAgentSim agent{qzsim::TcpRelayAgentSim::Options()};
    int clientFd = -1;
    int deviceFd = -1;
    if (!agent.start() || !bindPair(agent, clientFd, deviceFd)) {
        std::fprintf(stderr, "no TCP relay through the agent\n");
        return 1;
    }
    CProxyClientConfig clientConfig;
    CProxyServerConfig serverConfig;
    std::unique_ptr<CTcpRelayChannel> client(new CTcpRelayChannel(
        clientFd, CTcpRelayChannel::roleClient, TcpRelayChannelOptions::fromConfig(clientConfig), "DEV-1", "127.0.0.1",
        agent.port()));
    std::unique_ptr<CTcpRelayChannel> device(new CTcpRelayChannel(
        deviceFd, CTcpRelayChannel::roleDevice, TcpRelayChannelOptions::fromConfig(serverConfig), "DEV-1", "127.0.0.1",
        agent.port()));
    // The device gets the echo target before it starts; the acceptor below names the same target
    // for each connection it hands over.
    device->setTargets({ProxyTarget{"127.0.0.1", echo.port()}}, 64);
    client->start();
    device->start();
    uint16_t localPort = 0;
    int local = listenOn(&localPort);
    std::thread acceptor([&] {
        for (;;) {
            // The accepted socket is made non-blocking and handed to the client channel; this
            // thread does no reading or writing on it.
            int fd = ::accept4(local, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            client->adoptLocal(fd, ProxyTarget{"127.0.0.1", echo.port()});
        }
    });

    const int counts[] = {1, 4, 16};
    Result ours[3];
    Result peer[3];
    for (int i = 0; i < 3; ++i) {
        ours[i] = best(localPort, payload, counts[i], false);
    }
    ::shutdown(local, SHUT_RDWR);
    // The acceptor uses client, so it must have ended before the channel is stopped and freed.
    acceptor.join();
    ::close(local);
    client->stop();
    device->stop();
    client.reset();
    device.reset();
    // Our chain is fully stopped before socat is measured, so its threads add nothing to this
    // process's CPU time in those rounds.
    agent.stop();

    // Three socat forwarders in a row to the same target.
    uint16_t ports[3] = {freePort(), freePort(), freePort()};
    std::vector<pid_t> pids;
    bool started = true;
    // Starts from the last hop: hop 2 forwards to the echo server, hop 1 to hop 2, hop 0 to hop 1.
    // Each target is therefore already listening when the probe of waitConnectable passes through.
    for (int hop = 2; hop >= 0; --hop) {
        // fork lets one socat serve many connections, each in a child of its own; without it the
        // listener would end after the first.
        const std::string listen = "TCP-LISTEN:" + std::to_string(ports[hop]) + ",bind=127.0.0.1,reuseaddr,fork";
        const std::string target = "TCP:127.0.0.1:" + std::to_string(hop == 2 ? echo.port() : ports[hop + 1]);
        char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(listen.c_str()),
                        const_cast<char*>(target.c_str()), nullptr};
        pid_t pid = 0;
        // If socat is not installed, the spawn fails, the peer results stay at -1 and the table
        // prints "failed" for them.
        if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) != 0 || !waitConnectable(ports[hop])) {
            started = false;
            break;
        }
        pids.push_back(pid);
    }
    const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
    if (started) {
        for (int i = 0; i < 3; ++i) {
            peer[i] = best(ports[0], payload, counts[i], true);
        }
    }
    for (pid_t pid : pids) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    // socat forks a child per connection; their CPU counts once all are reaped.
    const double socatCpu = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    // The users and the echo server also work during socat's rounds, inside this process; this is
    // their share of its CPU cost.
    double peerCpuSelf = 0;
    for (const Result& r : peer) peerCpuSelf += r.cpu;

    const double mb = static_cast<double>(megabytes);
    std::printf("%zu MiB each way per round, best of 3 rounds\n", megabytes);
    bool ok = true;
    double oursCpu = 0;
    for (int i = 0; i < 3; ++i) {
        oursCpu += ours[i].cpu;
        std::printf("%2d connections: TCP relay (channels + agent) %s, socat x3 %s", counts[i],
                    ours[i].seconds > 0 ? (std::to_string(mb / ours[i].seconds) + " MiB/s").c_str() : "failed",
                    peer[i].seconds > 0 ? (std::to_string(mb / peer[i].seconds) + " MiB/s").c_str() : "failed");
        if (ours[i].seconds > 0 && peer[i].seconds > 0) {
            // Times are inverted to compare rates: 0.05 s for ours against 0.04 s for socat gives
            // 0.8.
            std::printf(", throughput ratio ours / socat: %.3f", peer[i].seconds / ours[i].seconds);
        }
        std::printf("\n");
        // The exit code depends on our chain alone; a missing or failing socat does not fail the
        // run.
        ok = ok && ours[i].seconds > 0;
    }
    // CPU over all nine rounds: ours is this process (echo and users
    // included); socat's is this process's part plus the socat processes.
    const double moved = mb * 9;
    // Three connection counts with three rounds each move the payload nine times, so 32 MiB makes
    // 288 MiB to divide by.
    std::printf("CPU per MiB: ours %.4f s, socat %.4f s (socat processes %.4f s)", oursCpu / moved,
                (peerCpuSelf + socatCpu) / moved, socatCpu / moved);
    if (started && peerCpuSelf + socatCpu > 0) {
        std::printf(", CPU ratio ours / socat: %.3f", oursCpu / (peerCpuSelf + socatCpu));
    }
    std::printf("\n");
    return ok ? 0 : 1;
}
