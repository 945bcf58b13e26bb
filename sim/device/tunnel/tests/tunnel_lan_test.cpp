/*
 * Tests the link attempt that finds a device by LAN broadcast and proves itself with a user and
 * password. LanWorld starts a simulated device on the loopback broadcast address and points the
 * link's LAN target at it, and LanRecorder keeps what the link reports. Two tests drive a whole
 * link, one to a usable path and one to a failure. Another writes requests by hand to see which
 * ones the device answers with 200 or 401, and the last uses the real broadcast address inside a
 * private network namespace.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devicesim_tunnel/tunnel_device.h"
#include "infra/clock.h"
#include "p2p_client/p2p_client.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/link_local.h"
#include "testsupport/net.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::Nyx;

namespace {

// There is no lock here, so the callback has to arrive on the thread that calls heartbeat() and
// then reads the vectors.
struct LanRecorder {
    std::vector<int> kinds;
    std::vector<LinkResult> results;
    void onResult(int kind, const LinkResult& result, int) { kinds.push_back(kind), results.push_back(result); }
};

// The device's LAN socket on the loopback broadcast address, and the kit's
// LAN target pointed at it (never the host's real broadcast address).
struct LanWorld {
    std::unique_ptr<qzsim::TunnelDeviceSim> device;
    explicit LanWorld(const std::string& password = "lan-secret")
    {
        qzsim::TunnelDeviceSim::Options options;
        options.deviceId = "DEV-1";
        options.lanAddress = "127.255.255.255";
        options.lanPassword = password;
        device.reset(new qzsim::TunnelDeviceSim(options));
        EXPECT_TRUE(device->start());
        setP2PLanTarget("127.255.255.255", device->lanPort());
    }
    ~LanWorld()
    {
        device.reset();
        setP2PLanTarget("255.255.255.255", kP2PLanPort);
    }
};

bool driveLan(CP2PLinkThroughLocal& link, LanRecorder& recorder)
{
    // Reports come out of repeated heartbeats, so the link is driven and checked in the same
    // condition, and polling stops at the first report of either kind.
    return testsupport::waitUntil([&] {
        link.heartbeat();
        return !recorder.kinds.empty();
    });
}

TEST(TunnelLan, TheDeviceWithTheCredentialsBecomesThePath)
{
    LanWorld world;
    LanRecorder recorder;
    CP2PLinkThroughLocal link("DEV-1", LinkResultCallback(&LanRecorder::onResult, &recorder), 1, 8000, "P2PClient",
                              "lan-secret");
    ASSERT_TRUE(driveLan(link, recorder));
    ASSERT_EQ(recorder.kinds[0], linkResultSuccess);
    const LinkResult& result = recorder.results[0];
    std::vector<int> deviceLinks = world.device->lanLinkFds();
    ASSERT_EQ(deviceLinks.size(), 1u);
    sockaddr_in deviceEnd = {};
    socklen_t length = sizeof(deviceEnd);
    // The device's link end is a socket of its own, and its bound port is what the client must
    // have learned as the remote port.
    getsockname(deviceLinks[0], reinterpret_cast<sockaddr*>(&deviceEnd), &length);
    EXPECT_EQ(result.connInfo.remote.port, ntohs(deviceEnd.sin_port));
    // The path leads to the device's unicast address, not to the broadcast address the probe was
    // sent to.
    EXPECT_STREQ(result.connInfo.remote.ip, "127.0.0.1");
    EXPECT_EQ(world.device->lanRefused(), 0);

    // Datagrams cross the path.
    ASSERT_EQ(::sendto(result.socket->fd(), "lan", 3, 0, reinterpret_cast<sockaddr*>(&deviceEnd), sizeof(deviceEnd)),
              3);
    // The buffer is zeroed and larger than the payload, so the three received bytes are already
    // terminated for the string comparison.
    char buffer[8] = {};
    ASSERT_TRUE(testsupport::waitUntil([&] { return ::recv(deviceLinks[0], buffer, sizeof(buffer), MSG_DONTWAIT) == 3; }));
    EXPECT_STREQ(buffer, "lan");
}

TEST(TunnelLan, WrongCredentialsGet401AndTheAttemptFails)
{
    LanWorld world;
    LanRecorder recorder;
    // The default credentials (an empty password) are not this device's.
    CP2PLinkThroughLocal link("DEV-1", LinkResultCallback(&LanRecorder::onResult, &recorder), 1, 8001);
    ASSERT_TRUE(driveLan(link, recorder));
    EXPECT_EQ(recorder.kinds[0], linkResultFailure);
    EXPECT_GE(world.device->lanRefused(), 1);
    // The link may have probed more than once, so the count is not fixed; equal numbers show that
    // no request got through.
    EXPECT_EQ(world.device->lanRequests(), world.device->lanRefused());
    EXPECT_TRUE(world.device->lanLinkFds().empty());
}

// Requests sent to the device's LAN socket by hand: a replay of a request
// that passed, a request made an hour ago and one of another user are
// refused.
TEST(TunnelLan, TheDeviceRefusesReplaysOldRequestsAndStrangers)
{
    LanWorld world;
    P2PServerInfo lan;
    lan.address = "127.255.255.255";
    lan.port = world.device->lanPort();
    lan.user = "P2PClient";
    lan.password = "lan-secret";
    // Writes a complete request for the given user and password but does not send it, so a test
    // can send the same text twice or hold it back.
    auto request = [&](const P2PServerInfo& who) {
        int cseq = 0;
        std::string text;
        EXPECT_TRUE(writeServerRequest(who, cseq, "DEV-1", "local-channel", P2PKeys(), P2P_KXGET, true, 0, text));
        return text;
    };
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Linux refuses a send to a broadcast address with EACCES unless this option is set.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(world.device->lanPort());
    inet_pton(AF_INET, "127.255.255.255", &to.sin_addr);
    // ASSERT_GT needs a function returning void, and a failure leaves only this lambda, not the
    // test.
    auto send = [&](const std::string& text) {
        ASSERT_GT(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    };
    // Takes the next parseable answer from the shared socket, so each send must be followed by one
    // call, or a later check would read an earlier answer. The status stays -1 when no answer
    // comes.
    auto answerStatus = [&]() {
        char buffer[kP2PMessageMax];
        int status = -1;
        EXPECT_TRUE(testsupport::waitUntil([&] {
            ssize_t n = ::recv(fd, buffer, sizeof(buffer) - 1, MSG_DONTWAIT);
            P2PMessage message;
            if (n > 0 && parseP2PMessage(&message, buffer, static_cast<int>(n)) > 0) {
                status = message.status;
                return true;
            }
            return false;
        }));
        return status;
    };

    const std::string good = request(lan);
    send(good);
    EXPECT_EQ(answerStatus(), 200);
    // The same bytes again: the request is valid in itself, and only its earlier use makes it
    // refused.
    send(good);
    EXPECT_EQ(answerStatus(), 401);

    std::string old;
    {
        // The block limits the test clock to the writing of the request, so it is gone before the
        // send. The LL is needed because 3600 * 1000000 is 3,600,000,000, more than a 32-bit int
        // holds.
        Ravud::CTestClock clock;
        clock.setWallMicros(clock.wallMicros() - 3600LL * 1000000);
        old = request(lan);
    }
    send(old);
    EXPECT_EQ(answerStatus(), 401);

    P2PServerInfo stranger = lan;
    // Only the user name differs; the password is still the device's own.
    stranger.user = "someone";
    send(request(stranger));
    EXPECT_EQ(answerStatus(), 401);
    // The three refusals are the replay, the old request and the stranger; the one link end
    // belongs to the first request.
    EXPECT_EQ(world.device->lanRefused(), 3);
    EXPECT_EQ(world.device->lanLinkFds().size(), 1u);
    ::close(fd);
}

// The product's own target, 255.255.255.255 port 28591, inside a private
// network namespace with one veth pair (never on the host's network).
TEST(TunnelLan, TheRealBroadcastReachesTheDeviceInAPrivateNamespace)
{
    RUN_IN_PRIVATE_NETNS();
    ASSERT_EQ(std::system("ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 brd + dev v0 && "
                          "ip link set v0 up && ip link set v1 up && ip route add default dev v0"),
              0);
    qzsim::TunnelDeviceSim::Options options;
    options.deviceId = "DEV-1";
    options.lanAddress = "0.0.0.0";
    // The port is fixed because this test leaves the link's target at its default instead of
    // pointing it at the device.
    options.lanPort = kP2PLanPort;
    options.lanPassword = "lan-secret";
    qzsim::TunnelDeviceSim device(options);
    ASSERT_TRUE(device.start());
    LanRecorder recorder;
    CP2PLinkThroughLocal link("DEV-1", LinkResultCallback(&LanRecorder::onResult, &recorder), 1, 8003, "P2PClient",
                              "lan-secret");
    ASSERT_TRUE(driveLan(link, recorder));
    ASSERT_EQ(recorder.kinds[0], linkResultSuccess);
    // A probe the link sent again while the first answer was on its way (a
    // loaded machine) gets its own answer and link end; the link uses one.
    std::vector<int> devicePorts;
    for (int fd : device.lanLinkFds()) {
        sockaddr_in deviceEnd = {};
        socklen_t length = sizeof(deviceEnd);
        ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&deviceEnd), &length));
        devicePorts.push_back(ntohs(deviceEnd.sin_port));
    }
    ASSERT_FALSE(devicePorts.empty());
    // With two answers there are two device ports, and the link may have taken either, so
    // membership is checked and not a count of one.
    EXPECT_NE(std::find(devicePorts.begin(), devicePorts.end(), recorder.results[0].connInfo.remote.port),
              devicePorts.end());
}

}  // namespace
