// Live video end to end through the C interface over the P2P tunnel. The Open
// API simulator names the P2P server simulator and the report simulator; the
// report simulator leaves room for a P2P client; the kit's login manager maps
// a local port through the tunnel client to the device end, which carries the
// sessions to gst-rtsp-server (the device's RTSP service). The play library
// stand-in decodes what arrives; ffprobe reads the mapped port too.
#include <gtest/gtest.h>

#include "tunnel_world.h"

namespace {

using namespace tunnelworld;

TunnelLog g_tunnelLog;

std::string tail(const std::string& log)
{
    if (std::getenv("QZ_TUNNEL_LOG") == nullptr) return std::string();
    std::string out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("Rtsp") != std::string::npos || line.find("P2P") != std::string::npos ||
            line.find("address") != std::string::npos || line.find("LoginManager") != std::string::npos) {
            out += line.substr(0, 200) + "\n";
        }
    }
    return out;
}

// The first play configures the tunnel (and may take the relay while the port
// links); once the login manager holds a linked port, a new play takes it.
void playsThroughTheTunnel(World& w)
{
    ASSERT_EQ(0, w.play());
    ASSERT_TRUE(waitUntil([&] { return began() >= 1; })) << testing::PrintToString(results()) << tail(w.log());
    const uint16_t port = w.mappedPort(30000);
    ASSERT_NE(0, port) << "no linked port";
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRtspReal(w.handle));
    ASSERT_TRUE(waitUntil([] { return KXPLAY_TestPortCount() == 0; }));
    const int before = began();
    ASSERT_EQ(0, w.play());
    ASSERT_TRUE(waitUntil([&] { return began() > before; })) << testing::PrintToString(results()) << tail(w.log());
    EXPECT_TRUE(picturesEverySecond()) << "decoded " << testsupport::openPortFrames(true);
    // The play took the mapped port (its address is on the log).
    const std::string log = w.log();
    EXPECT_NE(std::string::npos, log.find("CLoginManager::getP2PPort port = " + std::to_string(port)))
        << log.substr(0, 3000);
    EXPECT_NE(std::string::npos, log.find("@127.0.0.1:" + std::to_string(port) + "/cam/realmonitor"));

    if (testsupport::haveProgram("ffprobe")) {
        const std::string direct = probeCodecs(w.rtsp.url() + "?channel=2&subtype=1");
        const std::string tunnelled =
            probeCodecs("rtsp://127.0.0.1:" + std::to_string(port) + "/cam/realmonitor?channel=2&subtype=1");
        EXPECT_NE(std::string::npos, direct.find("h264")) << direct;
        EXPECT_EQ(direct, tunnelled);
    }
}

TEST(TunnelLive, PlaysTheDeviceThroughAMappedPort)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
    }
    World w;
    ASSERT_TRUE(w.start(false));
    playsThroughTheTunnel(w);
    EXPECT_GT(w.device->sessions(), 0u);
}

// A device record by time over the tunnel: once the login manager holds a
// linked port, the playback address goes to it with the range in its query,
// and the device's service plays it.
TEST(TunnelLive, DeviceRecordByTimePlaysThroughTheMappedPortWithItsRange)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
    }
    setenv("TZ", "UTC", 1);
    tzset();
    World w;
    w.rtspAlsoMounts = {"/cam/playback"};
    ASSERT_TRUE(w.start(false));
    // The first play links the tunnel.
    ASSERT_EQ(0, w.play());
    ASSERT_TRUE(waitUntil([&] { return began() >= 1; })) << testing::PrintToString(results()) << tail(w.log());
    const uint16_t port = w.mappedPort(30000);
    ASSERT_NE(0, port) << "no linked port";
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRtspReal(w.handle));
    ASSERT_TRUE(waitUntil([] { return KXPLAY_TestPortCount() == 0; }));

    const int before = began();
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_PlayDeviceRecordByUtcTime(w.handle, kToken, kDevice, "userkey", 1, 1700000000,
                                                                 1700000300));
    ASSERT_TRUE(waitUntil([&] { return began() > before; })) << testing::PrintToString(results()) << tail(w.log());
    EXPECT_TRUE(picturesEverySecond()) << "decoded " << testsupport::openPortFrames(true);
    const std::string log = w.log();
    EXPECT_NE(std::string::npos, log.find("CLoginManager::getP2PPort port = " + std::to_string(port)))
        << log.substr(0, 3000);
    // Channel 1 is the device's channel 2; the range in local time (UTC here).
    EXPECT_NE(std::string::npos,
              log.find("@127.0.0.1:" + std::to_string(port) +
                       "/cam/playback?channel=2&starttime=2023_11_14_22_13_20&endtime=2023_11_14_22_18_20"))
        << tail(log);
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopDeviceRecord(w.handle));
}

// The device answers neither direct nor LAN links: the port links over the
// relay agent and the video still plays through it.
TEST(TunnelLive, PlaysOverTheRelayWhenDirectAndLanAreRefused)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
    }
    World w;
    ASSERT_TRUE(w.start(true));
    const int forwardedBefore = w.relay.forwarded();
    playsThroughTheTunnel(w);
    EXPECT_GT(w.relay.forwarded(), forwardedBefore + 1000);
    bool relayLink = false;
    for (const auto& link : w.device->links()) relayLink = relayLink || (link.relay && link.success);
    EXPECT_TRUE(relayLink);
}

// Every link fails: the login manager gets no port and the play takes the
// relay stream address, as without a tunnel.
TEST(TunnelLive, EveryLinkFailingFallsBackToTheRelayStream)
{
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
    }
    World w;
    ASSERT_TRUE(w.start(true, false));
    ASSERT_EQ(0, w.play());
    ASSERT_TRUE(waitUntil([&] { return began() >= 1; })) << testing::PrintToString(results());
    EXPECT_TRUE(picturesEverySecond());
    // The link attempts end within their ten seconds; no port comes of them.
    EXPECT_EQ(0, w.mappedPort(12000));
    ASSERT_EQ(0, QZOpenSDK_VideoPlay_StopRtspReal(w.handle));
    ASSERT_TRUE(waitUntil([] { return KXPLAY_TestPortCount() == 0; }));
    const int before = began();
    ASSERT_EQ(0, w.play());
    ASSERT_TRUE(waitUntil([&] { return began() > before; }));
    EXPECT_TRUE(picturesEverySecond());
    const std::string log = w.log();
    EXPECT_EQ(std::string::npos, log.find("CLoginManager::getP2PPort port = "));
    EXPECT_NE(std::string::npos, log.find(std::to_string(w.rtsp.port()) + "/cam/realmonitor"));
}

}  // namespace
