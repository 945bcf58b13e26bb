// Round trips of QZ_BENCH_MB megabytes (default 32) to an echo target on
// 127.0.0.1, split evenly over 1, 4 and 16 TCP connections at once, three
// times each, the best kept:
//   ours:  the mapped port of a proxy channel; sessions at both ends of a PTCP
//          channel on a direct link (P2P server simulator, device end);
//   socat: `socat TCP-LISTEN -> TCP` forwarding to the same echo target.
// Prints both rates and ours / socat for each number of connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devicesim_tunnel/tunnel_device.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/link_through.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_ptcpchan/ptcp_channel.h"
#include "p2psim/p2p_server_sim.h"

// posix_spawnp takes the environment for the new process as an argument, and POSIX leaves the
// declaration of environ to the program.
extern char** environ;

using namespace Korvex::Nyx;

namespace {

// Echoes every connection it accepts, each on a thread of its own.
class Echo {
public:
    Echo()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(m_listen, 8);
        socklen_t length = sizeof(addr);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        // The thread starts last, when the socket already listens and m_port is set. port() is
        // therefore valid once the object exists, and a connection made before the first accept4
        // waits in the backlog.
        m_thread = std::thread([this] { run(); });
    }
    ~Echo()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        // The shutdown above makes accept4 fail and ends run(). It has to be joined first, since
        // it is the thread that appends to m_echoes; only then can the list be walked. The echo
        // threads end when their peers close, so a connection still open would hold the destructor
        // here.
        m_thread.join();
        for (std::thread& t : m_echoes) {
            t.join();
        }
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }

private:
    void run()
    {
        for (;;) {
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            m_echoes.emplace_back([fd] { echo(fd); });
        }
    }
    static void echo(int fd)
    {
        std::vector<char> buffer(262144);
        {
            for (;;) {
                ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    break;
                }
                // send may take only part of the data. If 262144 bytes came in and 100000 were
                // accepted, the next turn sends the other 162144 from offset 100000, so the echo
                // stays whole and in order.
                size_t sent = 0;
                while (sent < static_cast<size_t>(n)) {
                    ssize_t w = ::send(fd, buffer.data() + sent, static_cast<size_t>(n) - sent, MSG_NOSIGNAL);
                    if (w <= 0) {
                        break;
                    }
                    sent += static_cast<size_t>(w);
                }
            }
            ::close(fd);
        }
    }
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_echoes;
};

// Returns a connected socket that the caller must close, or -1 with nothing left open.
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

// Seconds for payload to go there and back whole; negative when it did not.
double roundTrip(uint16_t port, const std::string& payload)
{
    int fd = connectTo(port);
    if (fd < 0) {
        return -1;
    }
    auto start = std::chrono::steady_clock::now();
    // Sending needs its own thread. If one thread sent the whole payload before reading, the
    // socket buffers in both directions could fill, the echo would block in its own send and stop
    // reading, and neither side would move again.
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < payload.size()) {
            ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<size_t>(n);
        }
    });
    std::string back;
    // Reserved up front so that the growing string is not reallocated and copied while the clock
    // runs.
    back.reserve(payload.size());
    std::vector<char> buffer(262144);
    while (back.size() < payload.size()) {
        pollfd p = {fd, POLLIN, 0};
        // A minute without data gives up; the incomplete copy then fails the comparison at the
        // end.
        if (::poll(&p, 1, 60000) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        back.append(buffer.data(), static_cast<size_t>(n));
    }
    // Read before the shutdown, the join and the comparison, so none of them is part of this
    // figure.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::shutdown(fd, SHUT_RDWR);
    // After a failure the writer may still be blocked in send; the shutdown above releases it. The
    // close comes after the join so that the writer never uses a descriptor number given to
    // something else.
    writer.join();
    ::close(fd);
    return back == payload ? seconds : -1;
}

// Seconds for payload, cut into count equal parts, to make the round trip
// on count connections at once; negative when one did not.
double together(uint16_t port, const std::string& payload, int count)
{
    // Integer division would drop a remainder, but whole MiB split evenly by 1, 4 and 16:
    // 33,554,432 bytes over 16 connections make 2,097,152 each.
    const size_t part = payload.size() / static_cast<size_t>(count);
    // Each thread writes only its own element and the vector keeps its size, so no lock is needed.
    std::vector<double> seconds(static_cast<size_t>(count), -1);
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            seconds[static_cast<size_t>(i)] = roundTrip(port, payload.substr(static_cast<size_t>(i) * part, part));
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // The single times serve only as a sign of success. A sum or mean of them would not show how
    // long the connections took side by side.
    for (double s : seconds) {
        if (s < 0) {
            return -1;
        }
    }
    // Wall time from before the first thread to after the last join. It therefore includes
    // connecting, cutting out the parts and comparing them, for the tunnel and for socat alike.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The smallest of three times is the run least disturbed by the rest of the machine: 0.9, 0.7 and
// 0.8 s give 0.7. One failed run fails the whole figure instead of being skipped.
double best(uint16_t port, const std::string& payload, int count)
{
    double kept = -1;
    for (int i = 0; i < 3; ++i) {
        double s = together(port, payload, count);
        if (s < 0) {
            return -1;
        }
        kept = kept < 0 || s < kept ? s : kept;
    }
    return kept;
}

// Receives the outcome of the link attempt. A kind of 0 means no result yet, and main polls for a
// change. The link's callback holds a pointer to this object, so it must outlive the link.
struct Recorder {
    std::mutex lock;
    int kind = 0;
    LinkResult result;
    void onResult(int k, const LinkResult& r, int)
    {
        std::lock_guard<std::mutex> guard(lock);
        kind = k;
        result = r;
    }
};

// Binding to port 0 makes the kernel choose a number. The socket never listens or connects, so
// after the close the number can be bound by socat.
uint16_t freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t length = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

int main()
{
    setNyxLogLevel(1);
    const char* mbText = std::getenv("QZ_BENCH_MB");
    // An unset variable, text that is not a number, zero and negative values all fall back to 32.
    const size_t megabytes = mbText != nullptr && std::atoi(mbText) > 0 ? static_cast<size_t>(std::atoi(mbText)) : 32;
    std::string payload(megabytes << 20, '\0');
    // The fixed seed gives the same bytes on each run, so runs are comparable. Varied content also
    // lets the final comparison notice pieces that were lost or swapped, which a payload of zeros
    // would hide.
    std::mt19937 gen(7);
    for (char& c : payload) {
        c = static_cast<char>(gen());
    }
    Echo echo;

    // The tunnel: server, device end, direct link, PTCP channel, proxy channel.
    qzsim::P2PServerSim::Options serverOptions;
    serverOptions.user = "P2PClient";
    serverOptions.password = "key";
    serverOptions.realm = getP2PDigestRealm();
    qzsim::P2PServerSim sim(serverOptions);
    if (!sim.start()) {
        std::fprintf(stderr, "P2P server simulator did not start\n");
        return 1;
    }
    qzsim::TunnelDeviceSim::Options deviceOptions;
    deviceOptions.serverPort = sim.udpPort();
    deviceOptions.carrySessions = true;
    // Above the 16 connections of the largest round.
    deviceOptions.maxSessions = 32;
    // The same address and port are given to listenLocal further down; the two must name the same
    // target.
    deviceOptions.targets = {{"127.0.0.1", echo.port()}};
    qzsim::TunnelDeviceSim device(deviceOptions);
    device.start();
    sim.registerDevice(deviceOptions.deviceId, "127.0.0.1", device.controlPort());
    std::shared_ptr<CProxyP2PClient> owner = std::make_shared<CProxyP2PClient>(1);
    P2PServerInfo info;
    info.address = "127.0.0.1";
    info.port = sim.udpPort();
    info.user = "P2PClient";
    info.password = "key";
    owner->start(info);
    Recorder recorder;
    {
        CP2PLinkThroughClient link(owner, deviceOptions.deviceId, LinkResultCallback(&Recorder::onResult, &recorder),
                                   PeerVersionCallback(), 0, 0, 1, 1);
        StunClientConfig stun = {};
        link.setLocalNatInfo(stun);
        // The link attempt is driven by these heartbeats, at most 2000 of them 10 ms apart, so
        // about 20 s. Any result ends the loop, success or not; the check after the block tells
        // them apart.
        for (int i = 0; i < 2000 && recorder.kind == 0; ++i) {
            link.heartbeat();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (recorder.kind != linkResultSuccess) {
        std::fprintf(stderr, "no direct link\n");
        return 1;
    }
    // The proxy channel and the PTCP channel refer to each other. The proxy comes first because
    // the PTCP callback needs its pointer, and setChannel closes the circle afterwards.
    std::unique_ptr<CProxyChannel> proxy(new CProxyChannel(nullptr, CProxyChannel::roleClient, 0));
    // The socket and addresses come from the recorder's copy of the result, as the link object
    // itself is gone by now.
    std::shared_ptr<CPtcpChannel> ptcp = CPtcpChannelMng::instance().create(
        4, 131072, 65535, PtcpChannelCallback(&CProxyChannel::onPtcpReadable, proxy.get()), recorder.result.connInfo,
        recorder.result.socket, "DEV-1", 1);
    if (!ptcp || !ptcp->connect()) {
        std::fprintf(stderr, "no PTCP channel\n");
        return 1;
    }
    proxy->setChannel(ptcp);
    // Waits up to about 10 s for the handshake that connect() began.
    for (int i = 0; i < 1000 && ptcp->state() != ptcpChannelConnSuccess; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    proxy->listenLocal(0, ProxyTarget{"127.0.0.1", echo.port()});
    proxy->start();
    const int counts[] = {1, 4, 16};
    double ours[3];
    // The -1 values stay if socat cannot be started; its column then prints "failed".
    double peer[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        ours[i] = best(proxy->localPort(), payload, counts[i]);
    }

    // socat forwarding the same connection to the same target.
    const uint16_t socatPort = freePort();
    // With fork, socat serves each connection in a child process and keeps listening. Without it,
    // it would end after one connection, and the 4 and 16 at once could not run.
    std::string listen = "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork";
    std::string target = "TCP:127.0.0.1:" + std::to_string(echo.port());
    char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(listen.c_str()), const_cast<char*>(target.c_str()),
                    nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) == 0) {
        // socat needs a moment before it listens. A successful connect, tried for up to about 5 s,
        // shows that it does, and that connection is closed again unused.
        for (int i = 0; i < 500; ++i) {
            int fd = connectTo(socatPort);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (int i = 0; i < 3; ++i) {
            peer[i] = best(socatPort, payload, counts[i]);
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    // The proxy is stopped and the PTCP connection closed before the proxy is freed, because the
    // channel's callback points at it. The local shared pointer keeps the channel alive, so its id
    // can still be read for destroy.
    proxy->stop();
    ptcp->ptcp()->close();
    proxy.reset();
    CPtcpChannelMng::instance().destroy(ptcp->getId());
    const double mb = static_cast<double>(megabytes);
    std::printf("%zu MiB each way in all, best of 3\n", megabytes);
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
        std::printf("%2d connections: tunnel (PTCP, proxy sessions) %s, socat (kernel TCP forward) %s", counts[i],
                    ours[i] > 0 ? (std::to_string(mb / ours[i]) + " MiB/s").c_str() : "failed",
                    peer[i] > 0 ? (std::to_string(mb / peer[i]) + " MiB/s").c_str() : "failed");
        if (ours[i] > 0 && peer[i] > 0) {
            // Rates are the size over the time, so the size cancels and the times swap places: 0.8
            // s for ours and 0.4 s for socat give 0.5, half of socat's rate.
            std::printf(", ratio ours / socat: %.3f", peer[i] / ours[i]);
        }
        std::printf("\n");
        // Only the tunnel's runs decide the exit code; a missing socat does not fail the bench.
        ok = ok && ours[i] > 0;
    }
    return ok ? 0 : 1;
}
