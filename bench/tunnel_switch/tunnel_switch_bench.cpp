// A program sends 64 bytes through a mapped port to an echo target and waits
// for them, over and over, while the client's proxy channel moves its
// sessions from one PTCP channel to another (both on 127.0.0.1, proxy
// channels at both ends, as between the kit and a device). Measured, five
// moves, medians:
//   pause: the longest wait for an echo from the start of the move to its end;
//   round trip: one echo while nothing moves;
//   new connection: connect to the mapped port and get the first echo (what a
//   program would pay if its connection were dropped and made again instead);
//   socat: the same new connection through `socat TCP-LISTEN -> TCP` to the
//   same echo target (kernel TCP, no tunnel), the peer's cost of a reconnect.
// Prints them and pause / new connection, pause / socat, pause / round trip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p_link/proxy_channel.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_ptcpchan/ptcp_channel.h"

// Passed to posix_spawnp so that socat gets this program's environment; POSIX has the program
// declare it.
extern char** environ;

using namespace Korvex::Nyx;
using Clock = std::chrono::steady_clock;

namespace {

// Polls until pred holds (30 s at most).
template <class Pred>
bool waitUntil(Pred pred)
{
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    // The condition is tested before the clock, so one that already holds returns without a sleep.
    // The 1 ms pause bounds how finely a change is noticed.
    while (!pred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One UDP endpoint on loopback at a port the kernel picks. The port is read back because the other
// end needs it as its remote address.
struct Link {
    Link()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t length = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
        // Shared because the PTCP channel is handed the same socket that this object holds.
        socket = std::make_shared<Socket>(fd, true);
    }
    std::shared_ptr<Socket> socket;
    int port = 0;
};

// Addresses as seen from one end. Pair calls it twice with the ports swapped: for sockets at 40000
// and 40001 the client end gets (40000, 40001) and the device end (40001, 40000). Clearing with
// memset requires ConnInfo to stay a plain struct.
ConnInfo infoFor(int localPort, int remotePort)
{
    ConnInfo info;
    std::memset(&info, 0, sizeof(info));
    std::strcpy(info.local.ip, "127.0.0.1");
    info.local.port = localPort;
    std::strcpy(info.remote.ip, "127.0.0.1");
    info.remote.port = remotePort;
    return info;
}

// A connected PTCP channel with both ends in this process. Received data goes to the proxy
// channels given to the constructor, which still have to be told about their end with setChannel.
struct Pair {
    Pair(CPtcpChannelMng& registry, CProxyChannel* client, CProxyChannel* device) : registry(registry)
    {
        clientEnd = registry.create(4, 131072, 65535, PtcpChannelCallback(&CProxyChannel::onPtcpReadable, client),
                                    infoFor(a.port, b.port), a.socket, "DEV-1", 1);
        deviceEnd = registry.create(4, 131072, 65535, PtcpChannelCallback(&CProxyChannel::onPtcpReadable, device),
                                    infoFor(b.port, a.port), b.socket, "DEV-1", 1);
        // The device end accepts before the client end connects, so it is ready for the first
        // packet.
        deviceEnd->accept();
        clientEnd->connect();
        // Both ends must report success, as one can get there before the other.
        waitUntil([&] {
            return clientEnd->state() == ptcpChannelConnSuccess && deviceEnd->state() == ptcpChannelConnSuccess;
        });
    }
    ~Pair()
    {
        clientEnd->ptcp()->close();
        deviceEnd->ptcp()->close();
        registry.destroy(clientEnd->getId());
        registry.destroy(deviceEnd->getId());
    }
    // Held by reference and used again in the destructor, so the registry has to outlive each
    // Pair; main declares it before the list of pairs.
    CPtcpChannelMng& registry;
    Link a, b;
    std::shared_ptr<CPtcpChannel> clientEnd, deviceEnd;
};

// Echoes every connection, a thread each.
struct Echo {
    Echo()
    {
        listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listenFd, 64);
        socklen_t length = sizeof(addr);
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
        // Started once the port is known and the socket listens, so a client can connect as soon
        // as the constructor returns.
        acceptor = std::thread([this] {
            for (;;) {
                int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    return;
                }
                workers.emplace_back([fd] {
                    char buffer[4096];
                    for (;;) {
                        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                        if (n <= 0 || ::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                            break;
                        }
                    }
                    ::close(fd);
                });
            }
        });
    }
    ~Echo()
    {
        ::shutdown(listenFd, SHUT_RDWR);
        // The acceptor is joined first because it is the thread that appends to workers. Each
        // worker then ends when its connection closes, so an open connection keeps the destructor
        // waiting.
        acceptor.join();
        for (std::thread& t : workers) {
            t.join();
        }
        ::close(listenFd);
    }
    int listenFd = -1;
    uint16_t port = 0;
    std::thread acceptor;
    std::vector<std::thread> workers;
};

int connectTo(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One 64-byte echo; false when it did not come back.
bool echoOnce(int fd)
{
    char out[64] = {1};
    char in[64];
    if (::send(fd, out, sizeof(out), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(out))) {
        return false;
    }
    size_t got = 0;
    // Reads until all 64 bytes are back, however TCP splits them. Nothing is left in the socket
    // after a success, so the next call on the same connection starts with its own echo.
    while (got < sizeof(in)) {
        pollfd p{fd, POLLIN, 0};
        // Ten seconds without data count as a lost echo, which bounds the wait if a move breaks
        // the session.
        if (::poll(&p, 1, 10000) != 1) {
            return false;
        }
        ssize_t n = ::recv(fd, in + got, sizeof(in) - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// The kernel chooses the number, and closing the socket, which never listened, leaves it for socat
// to bind.
uint16_t freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t length = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting does not disturb the caller's list. Five values give the third
// smallest, twenty the eleventh. An empty list gives 0, which the printing code takes as "no socat
// figure".
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main()
{
    setNyxLogLevel(1);
    Echo echo;
    CPtcpChannelMng registry;
    CProxyChannel client(nullptr, CProxyChannel::roleClient, 0);
    CProxyChannel device(nullptr, CProxyChannel::roleDevice, 0);
    const ProxyTarget target{"127.0.0.1", echo.port};
    device.setTargets({target}, 64);
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<CProxyChannel>> fresh;
    // The pair needs pointers to both proxy channels for its callbacks, so they exist first and
    // are given their ends afterwards.
    pairs.emplace_back(new Pair(registry, &client, &device));
    client.setChannel(pairs.back()->clientEnd);
    device.setChannel(pairs.back()->deviceEnd);
    client.listenLocal(0, target);
    device.start();
    client.start();
    waitUntil([&] { return client.getState() == proxyChannelConnSuccess; });

    // This one connection stays open through all the moves. The bench is about whether and how
    // fast it goes on, so it is never made again.
    int program = connectTo(client.localPort());
    std::vector<double> roundTrips, pauses, connects;
    // Taken before the first move, so these samples show the tunnel at rest.
    for (int i = 0; i < 50; ++i) {
        const Clock::time_point start = Clock::now();
        if (!echoOnce(program)) {
            std::fprintf(stderr, "no echo\n");
            return 1;
        }
        roundTrips.push_back(ms(Clock::now() - start));
    }
    for (int round = 0; round < 5; ++round) {
        // Each move goes to a new PTCP channel whose far end is a new device-side proxy channel.
        // That one has its targets and its channel and is running before the move begins, so the
        // client finds it ready.
        fresh.emplace_back(new CProxyChannel(nullptr, CProxyChannel::roleDevice, 0));
        fresh.back()->setTargets({target}, 64);
        pairs.emplace_back(new Pair(registry, &client, fresh.back().get()));
        fresh.back()->setChannel(pairs.back()->deviceEnd);
        fresh.back()->start();
        std::atomic<bool> moving{true};
        // Needs no lock: only the pinger writes it, and it is read here after the join.
        double longest = 0;
        // Pinging starts before beginSwitch is called. When moving turns false the echo under way
        // is still finished and counted, so a wait that reaches past the end of the move is not
        // lost.
        std::thread pinger([&] {
            while (moving.load()) {
                const Clock::time_point start = Clock::now();
                if (!echoOnce(program)) {
                    return;
                }
                longest = std::max(longest, ms(Clock::now() - start));
            }
        });
        if (!client.beginSwitch(pairs.back()->clientEnd)) {
            std::fprintf(stderr, "move refused\n");
            moving = false;
            // The thread must be joined before returning, since destroying one that is still
            // joinable ends the program.
            pinger.join();
            return 1;
        }
        waitUntil([&] { return client.switchState() == switchStateInit; });
        moving = false;
        pinger.join();
        // The switch state returns to switchStateInit after a failed move too. Only the current
        // channel shows whether the sessions really moved.
        if (client.currentChannel() != pairs.back()->clientEnd) {
            std::fprintf(stderr, "the move fell back\n");
            return 1;
        }
        client.takeRetired();
        device.takeRetired();
        // One value per move, its worst wait; the median over the five moves is printed.
        pauses.push_back(longest);
        // Four for each of the five moves make 20 samples, as many as socat gets below.
        for (int i = 0; i < 4; ++i) {
            const Clock::time_point start = Clock::now();
            int fd = connectTo(client.localPort());
            const bool ok = fd >= 0 && echoOnce(fd);
            // Covers both the connect and the first echo, because a local connect alone can
            // succeed before the far target has been reached.
            connects.push_back(ms(Clock::now() - start));
            if (fd >= 0) {
                ::close(fd);
            }
            if (!ok) {
                std::fprintf(stderr, "no new connection\n");
                return 1;
            }
        }
    }
    ::close(program);

    // socat: a new connection to the same echo target, to its first echo.
    std::vector<double> socatConnects;
    const uint16_t socatPort = freePort();
    std::string listen = "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork";
    std::string forward = "TCP:127.0.0.1:" + std::to_string(echo.port);
    char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(listen.c_str()), const_cast<char*>(forward.c_str()),
                    nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) == 0) {
        // Waits for socat to listen and sends one echo through it. That first connection is not
        // recorded, so socat's start-up stays out of the samples.
        waitUntil([&] {
            int fd = connectTo(socatPort);
            if (fd >= 0) {
                echoOnce(fd);
                ::close(fd);
            }
            return fd >= 0;
        });
        for (int i = 0; i < 20; ++i) {
            const Clock::time_point start = Clock::now();
            int fd = connectTo(socatPort);
            // Failed attempts are left out. If none succeeds the list stays empty, its median is 0
            // and the socat figures are not printed.
            if (fd >= 0 && echoOnce(fd)) {
                socatConnects.push_back(ms(Clock::now() - start));
            }
            if (fd >= 0) {
                ::close(fd);
            }
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    const double pause = median(pauses), trip = median(roundTrips), connect = median(connects);
    const double socat = median(socatConnects);
    std::printf("5 moves, medians: pause %.1f ms, round trip %.1f ms, new connection to first echo %.1f ms", pause,
                trip, connect);
    if (socat > 0) {
        std::printf(", socat new connection %.2f ms", socat);
    }
    // A first ratio below 1 means that moving the session costs less than dropping it and
    // connecting again. With a pause of 12 ms, a new connection of 4 ms and a round trip of 0.5
    // ms, the line shows 3.00 and 24.00.
    std::printf("\nratio pause / new connection: %.2f, pause / round trip: %.2f", pause / connect, pause / trip);
    if (socat > 0) {
        std::printf(", pause / socat new connection: %.1f", pause / socat);
    }
    std::printf("\n");
    // All proxy channels are stopped here, while the PTCP channels they use still exist; the pairs
    // close those when main returns.
    client.stop();
    device.stop();
    for (auto& f : fresh) {
        f->stop();
    }
    return 0;
}
