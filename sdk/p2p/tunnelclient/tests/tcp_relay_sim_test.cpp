// The tunnel client's TCP relay fallback against the P2P server simulator
// and its TCP relay agent: with no datagram path to the device (it never
// answers checks) and the UDP relay agent silent, a mapped port links over
// TCP through the agent and carries sessions to a TCP service behind the
// device end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_client/p2p_client.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/link_tcp_relay.h"
#include "p2p_link/tcp_relay_channel.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnelclient/proxy_client.h"
#include "devicesim_tunnel/tunnel_device.h"
#include "p2psim/p2p_server_sim.h"
#include "p2psim/relay_agent_sim.h"
#include "p2psim/tcp_relay_agent_sim.h"
#include "testsupport/net.h"
#include "testsupport/echo_through.h"
#include "testsupport/sha256.h"
#include "testsupport/tcp_echo.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;
using testsupport::waitUntil;

namespace {

void printLine(int level, const char* base, int line, const char* message)
{
    if (std::getenv("QZ_TUNNEL_LOG") != nullptr) std::fprintf(stderr, "%d %s:%d %s", level, base, line, message);
}
struct LogToStderr {
    LogToStderr()
    {
        if (std::getenv("QZ_TUNNEL_LOG") != nullptr) {
            setNyxLogSink(&printLine);
            setNyxLogLevel(5);
        }
    }
} g_log;

// The crypto library is set up before any worker thread draws from it, so
// its exit handler runs after those threads are gone.
const struct CryptoFirst {
    CryptoFirst()
    {
        uint32_t id = 0;
        (void)Korvex::Ravud::Random::bytes(&id, sizeof(id));
        testsupport::Sha256().final();
    }
} g_cryptoFirst;

// Connects to the mapped port, writes size seeded bytes and reads as many
// back: true when both digests agree.
bool echoThrough(uint16_t port, size_t size, uint32_t seed)
{
    const int fd = testsupport::connectLoopbackTcp(port);
    if (fd < 0) {
        return false;
    }
    const bool same = testsupport::echoesThrough(fd, size, seed);
    ::close(fd);
    return same;
}

// The device's end of a TCP relay: told the agent and the token (as the
// P2P server would tell it), it binds and carries SYNs to its targets.
class TcpRelayDeviceEnd {
public:
    TcpRelayDeviceEnd(const P2PServerInfo& server, const std::vector<ProxyTarget>& targets)
        : m_server(server), m_targets(targets), m_thread(&TcpRelayDeviceEnd::run, this)
    {
    }
    ~TcpRelayDeviceEnd()
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        for (auto& c : m_channels) c->stop();
    }
    void bind(const std::string& address, const std::string& token)
    {
        RelayAgentAddr agent;
        CP2PMessageParser::string2AgentAddr(address, agent);
        agent.token = token;
        std::lock_guard<std::mutex> g(m_lock);
        m_todo.push_back(agent);
        m_wake.notify_all();
    }
    int channels() const { return m_count.load(); }
    size_t sessions()
    {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (auto& c : m_channels) n += c->sessionCount();
        return n;
    }

private:
    void run()
    {
        std::vector<std::unique_ptr<CLinkThroughTcpRelay>> links;
        for (;;) {
            {
                std::unique_lock<std::mutex> g(m_lock);
                // The attempt's own pace: a step every few milliseconds while one runs.
                m_wake.wait_for(g, std::chrono::milliseconds(links.empty() ? 1000 : 5),
                                [&] { return m_stop || !m_todo.empty(); });
                if (m_stop) return;
                for (const RelayAgentAddr& a : m_todo) {
                    links.emplace_back(new CLinkThroughTcpRelay(true, "DEV-1", m_server, 0, 0));
                    links.back()->startWithAgent(a);
                }
                m_todo.clear();
            }
            for (auto it = links.begin(); it != links.end();) {
                if ((*it)->step()) {
                    ++it;
                    continue;
                }
                LinkResult r;
                if ((*it)->getResult(r) == tcpRelayLinked) {
                    r.socket->setOwnsFd(false);
                    Korvex::Nyx::CProxyServerConfig config;
                    std::unique_ptr<CTcpRelayChannel> channel(new CTcpRelayChannel(
                        r.socket->fd(), CTcpRelayChannel::roleDevice, TcpRelayChannelOptions::fromConfig(config),
                        "DEV-1", r.connInfo.remote.ip, static_cast<uint16_t>(r.connInfo.remote.port)));
                    channel->setTargets(m_targets, 16);
                    channel->start();
                    std::lock_guard<std::mutex> g(m_lock);
                    m_channels.push_back(std::move(channel));
                    ++m_count;
                }
                it = links.erase(it);
            }
        }
    }

    P2PServerInfo m_server;
    std::vector<ProxyTarget> m_targets;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::vector<RelayAgentAddr> m_todo;
    std::vector<std::unique_ptr<CTcpRelayChannel>> m_channels;
    std::atomic<int> m_count{0};
    std::thread m_thread;
};

struct TcpRelayWorld {
    testsupport::TcpEcho echo;
    qzsim::P2PServerSim sim{[] {
        qzsim::P2PServerSim::Options o;
        o.user = "P2PClient";
        o.password = "key";
        o.realm = getP2PDigestRealm();
        return o;
    }()};
    qzsim::TcpRelayAgentSim agent{qzsim::TcpRelayAgentSim::Options()};
    std::unique_ptr<TcpRelayDeviceEnd> device;
    std::unique_ptr<CProxyClient> client;
    int silent = -1;  // a UDP socket that answers nothing: LAN target and UDP relay agent

    TcpRelayWorld()
    {
        EXPECT_TRUE(sim.start());
        EXPECT_TRUE(agent.start());
        silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t length = sizeof(a);
        getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length);
        const uint16_t silentPort = ntohs(a.sin_port);
        // No device answers "p2p-channel" (none is registered) and the UDP
        // relay server named takes datagrams and answers none.
        sim.setRelayAddress("127.0.0.1:" + std::to_string(silentPort));
        setP2PLanTarget("127.0.0.1", silentPort);
        qzsim::P2PSimDevice known;
        known.us = "127.0.0.1:" + std::to_string(sim.udpPort());
        sim.setDevice("DEV-1", known);
        P2PServerInfo server;
        server.address = "127.0.0.1";
        server.port = sim.udpPort();
        server.user = "P2PClient";
        server.password = "key";
        device.reset(new TcpRelayDeviceEnd(server, {ProxyTarget{"127.0.0.1", echo.port()}}));
        sim.setTcpRelayIssuer([this](const std::string& id, std::string& address, std::string& token) {
            address = agent.address();
            token = agent.issue(id);
            device->bind(address, token);
            return true;
        });
        client.reset(new CProxyClient("127.0.0.1", sim.udpPort(), "key", ProxyEventCallback(), "P2PClient"));
    }
    ~TcpRelayWorld()
    {
        client.reset();
        sim.stop();  // its thread calls the issuer, which uses the device end
        device.reset();
        agent.stop();
        ::close(silent);
        setP2PLanTarget("255.255.255.255", 28591);
    }
};

}  // namespace

TEST(TunnelClientTcpRelay, PortWithNoDatagramPathLinksOverTcpAndCarriesFourSessions)
{
    TcpRelayWorld w;
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPortSync("DEV-1", w.echo.port(), &port, 0, 1));
    EXPECT_EQ(channelKindTcpRelay, w.client->impl().linkKind(port));
    // The device end binds on its own thread; sessions wait for it at the agent.
    EXPECT_TRUE(waitUntil([&] { return w.device->channels() >= 1 && w.agent.bindsAccepted() >= 2; }));
    EXPECT_GE(w.sim.tcpRelayRequests(), 1);
    const size_t kBytes = 10u << 20;
    std::atomic<int> intact{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
        users.emplace_back([&, i] {
            if (echoThrough(port, kBytes, 77u + static_cast<uint32_t>(i))) ++intact;
        });
    }
    for (std::thread& t : users) t.join();
    EXPECT_EQ(4, intact.load());
    // The agent counts what it passed on just after passing it.
    EXPECT_TRUE(waitUntil([&] { return w.agent.bytesForwarded() >= 2u * 4u * kBytes; }));
    EXPECT_TRUE(waitUntil([&] { return w.device->sessions() == 0; }));
    EXPECT_TRUE(w.client->deletePort(port));
}

TEST(TunnelClientTcpRelay, AgentGoneEndsThePort)
{
    TcpRelayWorld w;
    uint16_t port = 0;
    ASSERT_TRUE(w.client->addPortSync("DEV-1", w.echo.port(), &port, 0, 1));
    ASSERT_EQ(channelKindTcpRelay, w.client->impl().linkKind(port));
    // The agent closes both ends: the channel ends at once, with the clock
    // standing (so not by 30 s of silence), and the port is given up at the
    // client's next housekeeping.
    Korvex::Ravud::CTestClock clock;
    w.agent.stop();
    ASSERT_TRUE(waitUntil([&] { return w.client->queryPortState(port, nullptr) == portLinking; }));
    clock.advanceMillis(1000);
    // The channel leaves its table first, then the port its listening socket.
    ASSERT_TRUE(waitUntil([&] {
        return w.client->queryPortState(port, nullptr) == portUnknown && w.client->impl().mappedPorts() == 0;
    }));
}

namespace {

std::string runText(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char line[512];
    while (fgets(line, sizeof(line), pipe) != nullptr) out += line;
    pclose(pipe);
    return out;
}

}  // namespace

// In a private network namespace nftables drops every datagram that is not
// to or from the P2P server: the device end answers through the server, but
// its checks with the client, the UDP relay agent and the LAN query never
// arrive. The port links over TCP through the agent.
TEST(TunnelClientTcpRelay, DatagramsDroppedByNftablesLinkOverTcpInPrivateNamespace)
{
    RUN_IN_PRIVATE_NETNS();
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft not installed";
    testsupport::TcpEcho echo;
    qzsim::P2PServerSim sim{[] {
        qzsim::P2PServerSim::Options o;
        o.user = "P2PClient";
        o.password = "key";
        o.realm = getP2PDigestRealm();
        return o;
    }()};
    ASSERT_TRUE(sim.start());
    const std::string port = std::to_string(sim.udpPort());
    const std::string rules = "add table inet tcprelaydrop\n"
                              "add chain inet tcprelaydrop out { type filter hook output priority 0; }\n"
                              "add rule inet tcprelaydrop out udp dport " + port + " accept\n"
                              "add rule inet tcprelaydrop out udp sport " + port + " accept\n"
                              "add rule inet tcprelaydrop out meta l4proto udp counter drop\n";
    ASSERT_EQ(0, std::system(("printf '" + rules + "' | nft -f - 2>&1").c_str()));

    qzsim::RelayAgentSim relay{qzsim::RelayAgentSim::Options()};
    ASSERT_TRUE(relay.start());
    sim.setRelayAddress(relay.address());
    qzsim::TunnelDeviceSim::Options o;
    o.deviceId = "DEV-1";
    o.serverPort = sim.udpPort();
    o.targets = {{"127.0.0.1", echo.port()}};
    o.carrySessions = true;
    o.lanAddress = "127.255.255.255";
    qzsim::TunnelDeviceSim device(o);
    ASSERT_TRUE(device.start());
    setP2PLanTarget("127.255.255.255", device.lanPort());
    sim.registerDevice("DEV-1", "127.0.0.1", device.controlPort());
    qzsim::P2PSimDevice known;
    known.us = "127.0.0.1:" + port;
    sim.setDevice("DEV-1", known);

    qzsim::TcpRelayAgentSim agent{qzsim::TcpRelayAgentSim::Options()};
    ASSERT_TRUE(agent.start());
    P2PServerInfo server;
    server.address = "127.0.0.1";
    server.port = sim.udpPort();
    server.user = "P2PClient";
    server.password = "key";
    TcpRelayDeviceEnd tcpEnd(server, {ProxyTarget{"127.0.0.1", echo.port()}});
    // The server's thread calls the issuer: it stops before what the issuer uses goes.
    struct StopFirst {
        qzsim::P2PServerSim& sim;
        ~StopFirst() { sim.stop(); }
    } stopFirst{sim};
    sim.setTcpRelayIssuer([&](const std::string& id, std::string& address, std::string& token) {
        address = agent.address();
        token = agent.issue(id);
        tcpEnd.bind(address, token);
        return true;
    });

    {
        CProxyClient client("127.0.0.1", sim.udpPort(), "key", ProxyEventCallback(), "P2PClient");
        uint16_t mapped = 0;
        ASSERT_TRUE(client.addPortSync("DEV-1", echo.port(), &mapped, 0, 1));
        EXPECT_EQ(channelKindTcpRelay, client.impl().linkKind(mapped));
        EXPECT_GE(device.requests(), 1) << "the device end was reached through the server";
        const size_t kBytes = 10u << 20;
        std::atomic<int> intact{0};
        std::vector<std::thread> users;
        for (int i = 0; i < 4; ++i) {
            users.emplace_back([&, i] {
                if (echoThrough(mapped, kBytes, 500u + static_cast<uint32_t>(i))) ++intact;
            });
        }
        for (std::thread& t : users) t.join();
        EXPECT_EQ(4, intact.load());
        EXPECT_EQ(0, relay.forwarded());
    }
    const std::string counters = runText("nft list table inet tcprelaydrop 2>/dev/null");
    const size_t at = counters.find("packets ");
    ASSERT_NE(at, std::string::npos);
    std::printf("nftables dropped %ld datagrams\n", std::atol(counters.c_str() + at + 8));
    EXPECT_GT(std::atol(counters.c_str() + at + 8), 0);
    setP2PLanTarget("255.255.255.255", 28591);
}
