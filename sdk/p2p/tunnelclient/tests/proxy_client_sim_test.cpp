// The tunnel client against the P2P server simulator, the relay agent
// simulator and the device end: ports link over P2P, the relay or the LAN
// and carry a program's bytes to a TCP service behind the device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devicesim_tunnel/tunnel_device.h"
#include "infra/clock.h"
#include "p2p_client/p2p_client.h"
#include "p2p_client/p2p_message.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnelclient/proxy_client.h"
#include "p2psim/p2p_server_sim.h"
#include "p2psim/relay_agent_sim.h"
#include "testsupport/tcp_echo.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;
using testsupport::waitUntil;

namespace {

const uint16_t kNamedPort = 554;

void printLine(int level, const char* base, int line, const char* message)
{
    if (std::getenv("QZ_TUNNEL_LOG") != nullptr) {
        // Milliseconds first: a failure under load is read by its timing.
        const unsigned long long ms = Korvex::Ravud::Clock::monotonicMillis();
        std::fprintf(stderr, "%llu %d %s:%d %s", ms, level, base, line, message);
    }
}
struct LogToStderr {
    LogToStderr()
    {
        setNyxLogSink(&printLine);
        setNyxLogLevel(5);
    }
} g_log;

// Sends payload through the port and reads as much back.
std::string roundTrip(uint16_t port, const std::string& payload)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return std::string();
    }
    std::thread writer([&] {
        for (size_t sent = 0; sent < payload.size();) {
            ssize_t n = ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    });
    std::string back;
    std::vector<char> b(65536);
    while (back.size() < payload.size()) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n <= 0) break;
        back.append(b.data(), static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    return back;
}

std::string randomBytes(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

bool refused(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0;
    ::close(fd);
    return r;
}

// What the traversal handler was told.
struct Reports {
    void onReport(const char* deviceId, const char*, uint16_t, const char*, uint16_t, int linkType)
    {
        std::lock_guard<std::mutex> guard(lock);
        devices.push_back(deviceId);
        types.push_back(linkType);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return types.size();
    }
    std::mutex lock;
    std::vector<std::string> devices;
    std::vector<int> types;
};

struct Ways {
    bool direct = true;
    bool relay = true;
    bool lan = false;
    // The device answers direct requests only once the test lets it.
    bool holdDirect = false;
    std::string version = "6.0.0";
};

struct SimWorld {
    testsupport::TcpEcho echo;
    qzsim::P2PServerSim sim{[] {
        qzsim::P2PServerSim::Options o;
        o.user = "P2PClient";
        o.password = "key";
        o.realm = getP2PDigestRealm();
        return o;
    }()};
    qzsim::RelayAgentSim relay{qzsim::RelayAgentSim::Options()};
    std::unique_ptr<qzsim::TunnelDeviceSim> device;
    // The grants of direct attempts made while on the relay: this world's own,
    // so that its first grant comes at once.
    std::unique_ptr<CMultiStunClient> prober;
    Reports reports;
    std::unique_ptr<CProxyClient> client;
    int lanDead = -1;

    explicit SimWorld(const Ways& ways)
    {
        EXPECT_TRUE(sim.start());
        EXPECT_TRUE(relay.start());
        sim.setRelayAddress(ways.relay ? relay.address() : std::string());
        qzsim::TunnelDeviceSim::Options o;
        o.deviceId = "DEV-1";
        o.serverPort = sim.udpPort();
        o.targets = {{"127.0.0.1", kNamedPort}};
        o.redirects = {{{"127.0.0.1", kNamedPort}, {"127.0.0.1", echo.port()}}};
        o.carrySessions = true;
        o.refuseDirect = !ways.direct;
        o.holdDirect = ways.holdDirect;
        o.version = ways.version;
        if (ways.lan) {
            o.lanAddress = "127.255.255.255";
        }
        device.reset(new qzsim::TunnelDeviceSim(o));
        EXPECT_TRUE(device->start());
        sim.registerDevice("DEV-1", "127.0.0.1", device->controlPort());
        qzsim::P2PSimDevice known;
        known.us = "127.0.0.1:" + std::to_string(sim.udpPort());
        sim.setDevice("DEV-1", known);
        if (ways.lan) {
            setP2PLanTarget("127.255.255.255", device->lanPort());
        } else {
            // A LAN query to a bound socket that never answers.
            lanDead = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(lanDead, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            socklen_t length = sizeof(a);
            getsockname(lanDead, reinterpret_cast<sockaddr*>(&a), &length);
            setP2PLanTarget("127.0.0.1", ntohs(a.sin_port));
        }
        prober.reset(new CMultiStunClient(true));
        P2PServerInfo server;
        server.address = "127.0.0.1";
        server.port = sim.udpPort();
        server.user = "P2PClient";
        server.password = "key";
        prober->setServerInfo(server);
        CProxyClientImpl::Hooks hooks;
        hooks.prober = prober.get();
        client.reset(new CProxyClient("127.0.0.1", sim.udpPort(), "key", ProxyEventCallback(), "P2PClient", hooks));
        client->regP2PTraversalInfoHandler(TraversalInfoHandler(&Reports::onReport, &reports));
    }
    ~SimWorld()
    {
        client.reset();
        prober.reset();
        device.reset();
        relay.stop();
        sim.stop();
        if (lanDead >= 0) ::close(lanDead);
        setP2PLanTarget("255.255.255.255", 28591);
    }
    void carries(uint16_t port, size_t size = 2u << 20)
    {
        const std::string payload = randomBytes(size, port);
        const std::string back = roundTrip(port, payload);
        ASSERT_EQ(payload.size(), back.size());
        EXPECT_TRUE(back == payload);
    }
};

TEST(TunnelClientSim, DirectLinkCarriesAProgramsBytes)
{
    SimWorld w(Ways{});
    ASSERT_TRUE(waitUntil([&] { return w.client->getState("DEV-1") == 3; }));
    EXPECT_EQ(2, w.client->getState("NO-SUCH-DEVICE"));
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPortSync("DEV-1", kNamedPort, &port, 0, 1));
    LinkInfo info;
    ASSERT_EQ(portLinked, w.client->queryPortState(port, &info));
    EXPECT_STREQ("DEV-1", info.deviceId);
    EXPECT_STREQ("127.0.0.1", info.remoteIp);
    EXPECT_EQ(kNamedPort, info.remotePort);
    // The relay may have carried first; the direct link takes over once its
    // PTCP channel is up.
    ASSERT_TRUE(waitUntil([&] { return w.client->impl().pendingPorts() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return w.client->impl().linkKind(port) == channelKindP2P; }));
    w.carries(port);
    // Two programs at once on one port.
    std::thread other([&] { w.carries(port); });
    w.carries(port);
    other.join();
    EXPECT_TRUE(w.client->deletePort(port));
    EXPECT_TRUE(refused(port));
}

TEST(TunnelClientSim, DeviceRefusingDirectLinksOverTheRelay)
{
    SimWorld w(Ways{false, true, false});
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPortSync("DEV-1", kNamedPort, &port, 0, 1));
    EXPECT_EQ(channelKindRelay, w.client->impl().linkKind(port));
    w.carries(port);
    EXPECT_GT(w.relay.forwarded(), 100);
    // Once the direct attempt gave up the relay is final, and still carries.
    ASSERT_TRUE(waitUntil([&] { return w.client->impl().pendingPorts() == 0; }, 30000));
    EXPECT_EQ(channelKindRelay, w.client->impl().linkKind(port));
    w.carries(port);
    // The second direct attempt fails too: the relay is reported, once.
    ASSERT_TRUE(waitUntil([&] { return w.reports.count() > 0; }));
    EXPECT_EQ(linkTypeRelay, w.reports.types[0]);
    EXPECT_EQ(channelKindRelay, w.client->impl().linkKind(port));
    w.carries(port);
    EXPECT_EQ(1u, w.reports.count());
}

// A program streams over the relay; let() brings the direct link; once the
// port's channel runs on it the program writes its second half.
template <class Let>
void streamAcrossTheMove(SimWorld& w, Let let)
{
    // Made before the port links: in a sanitizer build this takes seconds,
    // which would pass between the relay carrying and let(), beyond the
    // direct attempts' checks.
    const std::string payload = randomBytes(8u << 20, 83);
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPortSync("DEV-1", kNamedPort, &port, 0, 1));
    ASSERT_EQ(channelKindRelay, w.client->impl().linkKind(port));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    const size_t half = payload.size() / 2;
    testsupport::Gate moved;
    std::thread writer([&] {
        auto put = [&](size_t from, size_t to) {
            for (size_t sent = from; sent < to;) {
                ssize_t n = ::send(fd, payload.data() + sent, to - sent, MSG_NOSIGNAL);
                if (n <= 0) return false;
                sent += static_cast<size_t>(n);
            }
            return true;
        };
        if (put(0, half) && moved.wait()) {
            put(half, payload.size());
        }
    });
    std::string back;
    std::mutex backLock;
    std::atomic<size_t> got{0};
    std::thread reader([&] {
        std::vector<char> b(65536);
        while (got.load() < payload.size()) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) break;
            ssize_t n = ::recv(fd, b.data(), b.size(), 0);
            if (n <= 0) break;
            std::lock_guard<std::mutex> guard(backLock);
            back.append(b.data(), static_cast<size_t>(n));
            got = back.size();
        }
    });
    // (Expectations until the threads are joined.)
    EXPECT_TRUE(waitUntil([&] { return got.load() > 0; }));
    let();
    EXPECT_TRUE(waitUntil([&] { return w.client->impl().linkKind(port) == channelKindP2P; }));
    const int forwarded = w.relay.forwarded();
    moved.open();
    writer.join();
    reader.join();
    ASSERT_EQ(payload.size(), back.size());
    EXPECT_TRUE(back == payload);
    // The second half, 4 MB, would be thousands of datagrams over the relay.
    EXPECT_LT(w.relay.forwarded() - forwarded, 200);
    EXPECT_EQ(1u, w.device->sessions());
    ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return w.device->sessions() == 0; }));
    // The traversal handler hears once, of the direct link, after the move.
    ASSERT_TRUE(waitUntil([&] { return w.reports.count() > 0; }));
    EXPECT_EQ(1u, w.reports.count());
    EXPECT_EQ(linkTypeDirect, w.reports.types[0]);
    EXPECT_EQ("DEV-1", w.reports.devices[0]);
}

// The relay carries a program's connection; the direct link comes up while
// the program streams, and the open connection moves onto it: every byte
// back once and in order, and what the program writes after the move no
// longer crosses the relay agent.
TEST(TunnelClientSim, AnOpenConnectionMovesFromTheRelayToTheDirectLink)
{
    Ways ways;
    ways.holdDirect = true;
    SimWorld w(ways);
    // The asker's direct checks wait 2 s from the device's answer: let it go
    // as soon as the relay carries.
    streamAcrossTheMove(w, [&] { w.device->releaseDirect(); });
}

// The first direct attempt fails (the device starts no checks within its
// 2 s), the relay is final; a second direct attempt, once the prober grants
// it, finds the way open and the open connection moves.
TEST(TunnelClientSim, ASecondDirectAttemptWhileOnTheRelayMovesTheConnection)
{
    Ways ways;
    ways.holdDirect = true;
    SimWorld w(ways);
    streamAcrossTheMove(w, [&] {
        EXPECT_TRUE(waitUntil([&] { return w.client->impl().pendingPorts() == 0; }));
        w.device->releaseDirect();
    });
}

// A device of version 4 cannot move channels: the relay is taken only once
// the direct attempt failed, no second attempt is made, and the relay is
// reported at once.
TEST(TunnelClientSim, AnOlderDeviceStaysOnTheRelayAndIsReportedAtOnce)
{
    Ways ways{false, true, false};
    ways.version = "4.9.9";
    SimWorld w(ways);
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPortSync("DEV-1", kNamedPort, &port, 0, 1));
    EXPECT_EQ(0u, w.client->impl().pendingPorts());
    ASSERT_TRUE(waitUntil([&] { return w.reports.count() > 0; }));
    EXPECT_EQ(linkTypeRelay, w.reports.types[0]);
    const int requests = w.device->requests();
    w.carries(port);
    EXPECT_EQ(channelKindRelay, w.client->impl().linkKind(port));
    EXPECT_EQ(1u, w.reports.count());
    // No second direct request reached the device.
    EXPECT_EQ(requests, w.device->requests());
}

// The device end carries no sessions on LAN links, so this looks at the
// choice only: LAN before the relay, whichever answers first.
TEST(TunnelClientSim, LanLinkIsTakenOverTheRelay)
{
    SimWorld w(Ways{false, true, true});
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPort("DEV-1", kNamedPort, &port, 1));
    ASSERT_TRUE(waitUntil([&] { return w.client->impl().linkKind(port) == channelKindLocal; }));
    EXPECT_EQ(0u, w.client->impl().pendingPorts());
    EXPECT_GE(w.device->lanRequests(), 1);
}

TEST(TunnelClientSim, EveryLinkFailingStopsThePort)
{
    SimWorld w(Ways{false, false, false});
    uint16_t port = 0;
    EXPECT_FALSE(w.client->addPortSync("DEV-1", kNamedPort, &port, 0, 1));
    EXPECT_EQ(portUnknown, w.client->queryPortState(port, nullptr));
    ASSERT_TRUE(waitUntil([&] { return refused(port); }));
    EXPECT_EQ(0u, w.client->impl().mappedPorts());
}

// Ports mapped, used and deleted from several threads at once while other
// ports carry bytes (the lock order under ThreadSanitizer).
TEST(TunnelClientSim, PortsComeAndGoFromSeveralThreadsDuringTraffic)
{
    SimWorld w(Ways{});
    uint16_t steady = 0;
    ASSERT_TRUE(w.client->addPortSync("DEV-1", kNamedPort, &steady, 0, 1));
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        while (!stop.load()) w.carries(steady, 256u << 10);
    });
    std::vector<std::thread> threads;
    std::atomic<int> linked{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 3; ++round) {
                uint16_t port = 0;
                if (w.client->addPortSync("DEV-1", kNamedPort, &port, 0, 1)) {
                    ++linked;
                    w.carries(port, 64u << 10);
                }
                EXPECT_TRUE(w.client->deletePort(port));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    stop = true;
    traffic.join();
    EXPECT_EQ(9, linked.load());
    EXPECT_EQ(1u, w.client->impl().mappedPorts());
    EXPECT_TRUE(w.client->deletePort(steady));
    EXPECT_EQ(0u, w.client->impl().mappedPorts());
}

}  // namespace
