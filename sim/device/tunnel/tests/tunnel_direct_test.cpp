/*
 * Runs a direct link attempt against a simulated P2P server and a simulated device, all on
 * loopback. World starts the three ends and Recorder collects what the attempt reports, while the
 * tests keep calling heartbeat() until something is reported or counted. One test follows a
 * successful attempt until a datagram arrives at the device's socket. The other shows that neither
 * a wrong password nor a request that bypasses the server gets as far as a link.
 */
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
#include "p2p_client/p2p_message.h"
#include "p2p_link/link_through.h"
#include "p2psim/p2p_server_sim.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;

namespace {

// The three vectors run in parallel: index i in each belongs to the same report. The tests read
// them without the lock, but only after count() has returned more than zero.
struct Recorder {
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

// The P2P server simulator with the device registered, and the kit's
// client of the server.
struct World {
    qzsim::P2PServerSim sim{options()};
    std::unique_ptr<qzsim::TunnelDeviceSim> device;
    std::shared_ptr<CProxyP2PClient> owner = std::make_shared<CProxyP2PClient>(1);

    static qzsim::P2PServerSim::Options options()
    {
        qzsim::P2PServerSim::Options o;
        o.user = "P2PClient";
        o.password = "key";
        o.realm = getP2PDigestRealm();
        return o;
    }
    // The order matters: the server's port is known once sim has started, and the device needs it
    // in its options; the device's control port is known once it has started, and the server needs
    // it for registration. The password is only the client's, so a value other than "key" makes
    // the server reject its requests.
    explicit World(bool trying = false, const char* password = "key")
    {
        EXPECT_TRUE(sim.start());
        qzsim::TunnelDeviceSim::Options deviceOptions;
        deviceOptions.deviceId = "DEV-1";
        deviceOptions.serverPort = sim.udpPort();
        deviceOptions.trying = trying;
        device.reset(new qzsim::TunnelDeviceSim(deviceOptions));
        EXPECT_TRUE(device->start());
        sim.registerDevice("DEV-1", "127.0.0.1", device->controlPort());
        P2PServerInfo info;
        info.address = "127.0.0.1";
        info.port = sim.udpPort();
        info.user = "P2PClient";
        info.password = password;
        EXPECT_TRUE(owner->start(info));
    }
    ~World()
    {
        // The device goes before the server it was given as its peer; owner lives on until the
        // members are destroyed after this body.
        device.reset();
        sim.stop();
    }
};

std::unique_ptr<CP2PLinkThroughClient> makeAttempt(World& world, Recorder& recorder)
{
    // The final 1 and 6000 come back in the result as mediaType and localPort, which the success
    // test checks.
    std::unique_ptr<CP2PLinkThroughClient> link(new CP2PLinkThroughClient(
        world.owner, "DEV-1", LinkResultCallback(&Recorder::onResult, &recorder), PeerVersionCallback(), 0, 0, 1, 6000));
    link->setLocalValueT(kIceNatUnknown);
    // Only the port and the timeout are set; the remaining fields stay value-initialised.
    StunClientConfig stun = {};
    stun.serverPort = 3478;
    stun.timeoutMs = 10000;
    link->setLocalNatInfo(stun);
    return link;
}

// Drives the attempt as the tunnel's driver does until it reports.
bool drive(CP2PLinkThroughClient& link, Recorder& recorder)
{
    // The heartbeat sits inside the polled condition, so the attempt is moved on at each poll and
    // no longer after the first report. A false return means the wait ended with nothing reported.
    return testsupport::waitUntil([&] {
        link.heartbeat();
        return recorder.count() > 0;
    });
}

TEST(TunnelDirect, TheDeviceEndAndTheAttemptOpenOnePath)
{
    for (bool trying : {false, true}) {
        SCOPED_TRACE(trying);
        World world(trying);
        Recorder recorder;
        std::unique_ptr<CP2PLinkThroughClient> link = makeAttempt(world, recorder);
        ASSERT_TRUE(drive(*link, recorder));
        ASSERT_EQ(recorder.kinds[0], linkResultSuccess);
        EXPECT_EQ(recorder.types[0], linkTypeDirect);
        const LinkResult& result = recorder.results[0];
        // Fails the build, not the test, when a changed member or padding moves the block away
        // from 284 bytes.
        static_assert(sizeof(result.connInfo) == 284, "link address block");
        EXPECT_EQ(result.deviceId, "DEV-1");
        EXPECT_EQ(result.localPort, 6000);
        EXPECT_EQ(result.mediaType, 1);
        EXPECT_EQ(result.peerVersion, "6.0.0");
        ASSERT_TRUE(result.socket);
        // connInfo repeats the descriptor held by socket, so both must name the same open socket.
        EXPECT_EQ(result.socket->fd(), result.connInfo.fd);
        EXPECT_EQ(link->getState(), directChannelIceSuccess);

        // The device saw the same pair from its side.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            std::vector<qzsim::TunnelDeviceSim::Link> links = world.device->links();
            return links.size() == 1 && links[0].done;
        }));
        qzsim::TunnelDeviceSim::Link seen = world.device->links()[0];
        ASSERT_TRUE(seen.success);
        // The two ends are mirrored: what is local to the device is remote to the client, and the
        // other way round.
        EXPECT_EQ(seen.localPort, result.connInfo.remote.port);
        EXPECT_EQ(seen.remotePort, result.connInfo.local.port);
        EXPECT_EQ(world.sim.rejected(), 0);
        // Trying: the first request got 100, only a resend got the candidates.
        EXPECT_EQ(world.device->requests() >= 2, trying);

        // Datagrams cross the path.
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(result.connInfo.remote.port));
        inet_pton(AF_INET, result.connInfo.remote.ip, &to.sin_addr);
        ASSERT_EQ(::sendto(result.socket->fd(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
        char buffer[64];
        ssize_t n = -1;
        ASSERT_TRUE(testsupport::waitUntil([&] {
            // With MSG_DONTWAIT an empty queue gives -1 and the poll goes on; a datagram that is
            // not "ping" is consumed and skipped.
            n = ::recv(seen.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            // ICE messages may still be on the way; the payload is what counts.
            return n == 4 && std::memcmp(buffer, "ping", 4) == 0;
        }));
    }
}

TEST(TunnelDirect, WithoutTheServersCheckNothingReachesTheDevice)
{
    World world(false, "wrong");
    Recorder recorder;
    std::unique_ptr<CP2PLinkThroughClient> link = makeAttempt(world, recorder);
    // Several resends, each refused by the server.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        link->heartbeat();
        return world.sim.rejected() >= 3;
    }));
    EXPECT_EQ(world.device->requests(), 0);
    EXPECT_EQ(recorder.count(), 0u);
    // Refusals do not end the attempt: it may still be in either of these states, and it has
    // reported nothing.
    EXPECT_EQ(link->getState() == directChannelWaitIce || link->getState() == directChannelStunSuccess, true);

    // A request sent straight to the device, not through the server, is not taken.
    P2PServerInfo direct;
    direct.address = "127.0.0.1";
    direct.port = world.device->controlPort();
    direct.user = "P2PClient";
    direct.password = "key";
    int cseq = 0;
    std::string text;
    ASSERT_TRUE(writeServerRequest(direct, cseq, "DEV-1", "p2p-channel",
                                   {{"LocalAddr", "127.0.0.1:9"}, {"Identify", "1 2 3 4 5 6 7 8"}}, P2P_KXPOST, true, 0,
                                   text));
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(world.device->controlPort());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_GT(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // Waiting for the refusal comes first, since the datagram may still be on its way; a zero
    // request count read before that would prove nothing.
    ASSERT_TRUE(testsupport::waitUntil([&] { return world.device->refused() >= 1; }));
    EXPECT_EQ(world.device->requests(), 0);
    EXPECT_TRUE(world.device->links().empty());
    ::close(fd);
}

}  // namespace
