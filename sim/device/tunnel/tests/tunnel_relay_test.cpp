#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicesim_tunnel/tunnel_device.h"
#include "infra/clock.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/link_relay.h"
#include "p2psim/p2p_server_sim.h"
#include "p2psim/relay_agent_sim.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::Nyx;

namespace {

// The three vectors grow together under the lock, so index i in each belongs to the same callback.
// Tests read index 0 directly, which is valid once count() has shown an entry.
struct RelayRecorder {
    std::mutex lock;
    std::vector<int> kinds;
    std::vector<int> types;
    std::vector<LinkResult> results;
    void onResult(int kind, const LinkResult& result, int type)
    {
        std::lock_guard<std::mutex> guard(lock);
        kinds.push_back(kind);
        types.push_back(type);
        results.push_back(result);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return kinds.size();
    }
};

P2PServerInfo credentials(uint16_t port)
{
    // User and password must equal those in RelayWorld::serverOptions(). The token test reuses
    // this with the agent's port.
    P2PServerInfo info;
    info.address = "127.0.0.1";
    info.port = port;
    info.user = "P2PClient";
    info.password = "key";
    return info;
}

// The P2P server naming the relay, the relay agent, and the device.
struct RelayWorld {
    qzsim::P2PServerSim sim{serverOptions()};
    qzsim::RelayAgentSim relay{qzsim::RelayAgentSim::Options()};
    std::unique_ptr<qzsim::TunnelDeviceSim> device;

    static qzsim::P2PServerSim::Options serverOptions()
    {
        qzsim::P2PServerSim::Options o;
        o.user = "P2PClient";
        o.password = "key";
        // The realm comes from the client library, so both sides compute their digests over the
        // same value.
        o.realm = getP2PDigestRealm();
        return o;
    }
    RelayWorld()
    {
        // The servers start before their address and ports are handed on below. These checks are
        // EXPECT because gtest's ASSERT macros return from the function and do not compile in a
        // constructor.
        EXPECT_TRUE(sim.start());
        EXPECT_TRUE(relay.start());
        sim.setRelayAddress(relay.address());
        qzsim::TunnelDeviceSim::Options options;
        options.deviceId = "DEV-1";
        options.serverPort = sim.udpPort();
        device.reset(new qzsim::TunnelDeviceSim(options));
        EXPECT_TRUE(device->start());
        sim.registerDevice("DEV-1", "127.0.0.1", device->controlPort());
    }
    ~RelayWorld()
    {
        // The device goes first, while the agent and server it was set up with are still running.
        device.reset();
        relay.stop();
        sim.stop();
    }
};

bool driveRelay(CP2PLinkThroughRelay& link, RelayRecorder& recorder)
{
    // The link is driven from inside the wait, on the test's thread. False means no result came
    // before the wait gave up.
    return testsupport::waitUntil([&] {
        link.heartbeat();
        return recorder.count() > 0;
    });
}

// Bytes sent to the agent from one bound end arrive at the other.
void expectCrossing(int from, const char* agentIp, int agentPort, int to, const std::string& payload)
{
    sockaddr_in agent = {};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(static_cast<uint16_t>(agentPort));
    inet_pton(AF_INET, agentIp, &agent.sin_addr);
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_EQ(::sendto(from, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&agent), sizeof(agent)),
              static_cast<ssize_t>(payload.size()));
    char buffer[256];
    EXPECT_TRUE(testsupport::waitUntil([&] {
        // MSG_DONTWAIT keeps the predicate from blocking. An empty socket gives -1 and is tried
        // again; a datagram with other bytes is consumed and the wait goes on. Payloads must fit
        // the 256 bytes; the two used here have 13.
        ssize_t n = ::recv(to, buffer, sizeof(buffer), MSG_DONTWAIT);
        return n == static_cast<ssize_t>(payload.size()) && std::memcmp(buffer, payload.data(), payload.size()) == 0;
    }));
}

TEST(TunnelRelay, ADeviceWithAVersionTakesTheAgentAsThePath)
{
    RelayWorld world;
    RelayRecorder recorder;
    CP2PLinkThroughRelay link("DEV-1", credentials(world.sim.udpPort()),
                              LinkResultCallback(&RelayRecorder::onResult, &recorder), 2, 9000);
    link.setPeerVersion("5.0.1");
    ASSERT_TRUE(driveRelay(link, recorder));
    ASSERT_EQ(recorder.kinds[0], linkResultSuccess);
    EXPECT_EQ(recorder.types[0], linkTypeRelay);
    const LinkResult& result = recorder.results[0];
    EXPECT_STREQ(result.connInfo.remote.ip, "127.0.0.1");
    // The remote end is the agent's port and not the device's, so what the client sends goes
    // through the relay.
    EXPECT_EQ(result.connInfo.remote.port, world.relay.port());
    EXPECT_EQ(result.peerVersion, "5.0.1");
    EXPECT_EQ(result.localPort, 9000);
    ASSERT_TRUE(result.socket);

    std::vector<qzsim::TunnelDeviceSim::Link> links = world.device->links();
    ASSERT_EQ(links.size(), 1u);
    // These are ASSERTs because the device's fd is used next and is of use only for a relay link
    // that succeeded.
    ASSERT_TRUE(links[0].relay);
    ASSERT_TRUE(links[0].success);
    expectCrossing(result.socket->fd(), "127.0.0.1", world.relay.port(), links[0].fd, "to the device");
    expectCrossing(links[0].fd, "127.0.0.1", world.relay.port(), result.socket->fd(), "to the client");
    EXPECT_EQ(world.sim.rejected(), 0);
    // This zero is also the baseline for the stranger below, whose one datagram must bring the
    // count to exactly 1.
    EXPECT_EQ(world.relay.refused(), 0);

    // A stranger's datagram to the agent goes nowhere.
    int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in agent = {};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(world.relay.port());
    inet_pton(AF_INET, "127.0.0.1", &agent.sin_addr);
    ::sendto(stranger, "x", 1, 0, reinterpret_cast<sockaddr*>(&agent), sizeof(agent));
    EXPECT_TRUE(testsupport::waitUntil([&] { return world.relay.refused() == 1; }));
    ::close(stranger);
}

TEST(TunnelRelay, ADeviceWithoutAVersionGetsCandidatesAndIce)
{
    RelayWorld world;
    RelayRecorder recorder;
    CP2PLinkThroughRelay link("DEV-1", credentials(world.sim.udpPort()),
                              LinkResultCallback(&RelayRecorder::onResult, &recorder), 0, 9001);
    link.setPeerVersion("");
    ASSERT_TRUE(driveRelay(link, recorder));
    ASSERT_EQ(recorder.kinds[0], linkResultSuccess);
    // The client reports a relay link although the device's record, checked below, has relay
    // false.
    EXPECT_EQ(recorder.types[0], linkTypeRelay);
    std::vector<qzsim::TunnelDeviceSim::Link> links = world.device->links();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_FALSE(links[0].relay);
    // The device may finish later than the client. links() is called again on each try because the
    // vector above is a copy and would not change.
    ASSERT_TRUE(testsupport::waitUntil([&] { return world.device->links()[0].done; }));
    EXPECT_TRUE(world.device->links()[0].success);
}

TEST(TunnelRelay, WithoutAPeerVersionTheAttemptEndsAtTheDeadline)
{
    // The link is given no clock of its own. The deadline is reached by moving this one, so the
    // test need not wait ten seconds.
    Ravud::CTestClock clock;
    RelayWorld world;
    RelayRecorder recorder;
    CP2PLinkThroughRelay link("DEV-1", credentials(world.sim.udpPort()),
                              LinkResultCallback(&RelayRecorder::onResult, &recorder), 1, 9002);
    const uint64_t start = clock.monotonicMillis();
    // No setPeerVersion() call is made, so the link gets as far as the bound channel and stays
    // there.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        link.heartbeat();
        return link.getState() == relayChannelBound;
    }));
    // One millisecond before the limit nothing may be reported. With a start of 5000, the
    // heartbeat at 14999 is silent and the attempt ends at 15000.
    clock.setMonotonicMillis(start + 9999);
    link.heartbeat();
    EXPECT_EQ(recorder.count(), 0u);
    clock.setMonotonicMillis(start + 10000);
    link.heartbeat();
    // The extra heartbeat shows that the failure is reported once and not again on later passes.
    link.heartbeat();
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.kinds[0], linkResultFailure);
    // The device was not asked for a link while the version was unknown.
    EXPECT_TRUE(world.device->links().empty());
}

// The agent's tokens: bound once, by the address they were issued to,
// within their lifetime.
TEST(TunnelRelay, ATokenBindsOnceForItsClientWithinItsLifetime)
{
    Ravud::CTestClock clock;
    qzsim::RelayAgentSim relay{qzsim::RelayAgentSim::Options()};
    ASSERT_TRUE(relay.start());
    P2PServerInfo agent = credentials(relay.port());
    // Binding to port 0 lets the kernel pick a free port, so two sockets share the IP address but
    // differ in source port. That difference is what tells client from other below.
    auto makeSocket = [] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        return fd;
    };
    // One request from fd, its reply's status and keys.
    auto ask = [&](int fd, const std::string& path, P2PKeys* keys) {
        int cseq = 0;
        std::string text;
        EXPECT_TRUE(writeServerRequest(agent, cseq, std::string(), path, P2PKeys(), P2P_KXGET, true, 0, text));
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(relay.port());
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        // Stays -1 if no matching reply comes, which equals neither 200 nor 403, so a timeout
        // fails the caller's check too.
        int status = -1;
        char buffer[kP2PMessageMax];
        EXPECT_TRUE(testsupport::waitUntil([&] {
            // Reading one byte less than the buffer holds leaves room for the terminator written
            // before the body is parsed as text.
            ssize_t n = ::recv(fd, buffer, sizeof(buffer) - 1, MSG_DONTWAIT);
            P2PMessage message;
            // A datagram that does not parse, or that carries another cseq, is dropped and the
            // wait goes on.
            if (n > 0 && parseP2PMessage(&message, buffer, static_cast<int>(n)) > 0 && message.cseq == cseq) {
                status = message.status;
                if (keys != nullptr && message.body != nullptr) {
                    buffer[n] = '\0';
                    onXmlParse(message.body, *keys);
                }
                return true;
            }
            return false;
        }));
        return status;
    };
    int client = makeSocket();
    int other = makeSocket();
    P2PKeys keys;
    ASSERT_EQ(ask(client, "/relay/agent", &keys), 200);
    const std::string token = keys["Token"];
    ASSERT_EQ(token.size(), 16u);
    // The wrong socket tries first, while the token is still unused, so the refusal is due to the
    // address. The 200 that follows shows that a refused try does not use the token up.
    EXPECT_EQ(ask(other, "/relay/start/" + token, nullptr), 403);   // not its token
    EXPECT_EQ(ask(client, "/relay/start/" + token, nullptr), 200);
    EXPECT_EQ(ask(client, "/relay/start/" + token, nullptr), 403);  // replayed
    // An invented token of the same 16 characters, so its length is not the reason for the
    // refusal.
    EXPECT_EQ(ask(client, "/relay/start/0011223344556677", nullptr), 403);

    P2PKeys late;
    // A fresh token is needed because the first is already used and would be refused whatever the
    // time.
    ASSERT_EQ(ask(client, "/relay/agent", &late), 200);
    clock.advanceMillis(31000);
    EXPECT_EQ(ask(client, "/relay/start/" + late["Token"], nullptr), 403);  // expired
    ::close(client);
    ::close(other);
    relay.stop();
}

}  // namespace
