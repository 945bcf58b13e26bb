/*
 * Checks the configuration record on one thread: its defaults, the independence of its copies, the
 * multicast group lookup, and what a reader sees across publications. The lookup tests share one
 * set of groups, built by withGroups, and tell a right answer from a wrong one by its port.
 * Refused lookups are also told apart by their log text, which separates bad arguments from a
 * group that is absent.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamApp {
namespace {

MulticastGroupConfig group(bool enable, int channel, const char* type, int port) {
    MulticastGroupConfig g;
    g.enable = enable;
    g.channel = channel;
    g.streamType = type;
    g.localAddrType = "IPV4";
    g.multicastAddr = "239.1.2.3";
    g.port = port;
    g.ttl = 16;
    return g;
}

// Video, audio and private-frame groups; slot 0 of each is a disabled twin
// of slot 1, so a lookup that ignores the flag finds the wrong port.
RtspSvrConfig withGroups() {
    RtspSvrConfig config;
    // One call makes room for both the video and the audio slots filled below.
    config.multicastConfig.resizeRtp(2);
    config.multicastConfig.m_rtp_multicast[0] = group(false, 2, "Extra1", 10000);
    config.multicastConfig.m_rtp_multicast[1] = group(true, 2, "Extra1", 40000);
    config.multicastConfig.m_rtp_multicast_audio[0] = group(false, 2, "Extra1", 11000);
    config.multicastConfig.m_rtp_multicast_audio[1] = group(true, 2, "Extra1", 40000);
    config.multicastConfig.resizeKx(1);
    // The private-frame group is on channel 0 only, so asking item 1 for channel 2 has to fail
    // even though the RTP groups have that channel.
    config.multicastConfig.m_kx_multicast[0] = group(true, 0, "Main", 30000);
    return config;
}

TEST(RtspSvrConfig, Defaults) {
    RtspSvrConfig c;
    EXPECT_EQ(20000, c.rtpPortStart);
    EXPECT_EQ(40000, c.rtpPortEnd);
    EXPECT_EQ(-1, c.RtspSvrConfigMaxConns);
    EXPECT_EQ(13, c.m_time_zone);
    EXPECT_EQ(60, c.RtspSvrConfigKeepAliveSeconds);
    EXPECT_EQ(1, c.ipType);
    EXPECT_TRUE(c.RtspSvrConfigNeedRtcp);
    EXPECT_FALSE(c.enableSvc);
    // Compared with the number 4 rather than kAuthUnset, so renumbering the enum fails here as
    // well.
    EXPECT_EQ(4, c.RtspSvrConfigRtspAuthType);
    EXPECT_EQ(4, c.RtspSvrConfigRtspOverHttpAuthType);
    EXPECT_EQ(4, c.RtspSvrConfigOnvifAuthType);
    EXPECT_TRUE(c.eventProc.empty());
    EXPECT_TRUE(c.RtspSvrConfigRtspMsgProc.empty());
    EXPECT_EQ(0, c.RtspSvrConfigUdpSendStrategy);
    EXPECT_TRUE(c.RtspSvrConfigPlaybackBlock);
    EXPECT_EQ(1460, c.mtu);
    EXPECT_EQ(-1, c.RtspSvrConfigOnvifRecvInterval);
    EXPECT_EQ(nullptr, c.RtspSvrConfigAuthHookProc);
    EXPECT_EQ(1, c.RtspSvrConfigStreamSendStrategy.optionStrategy);
    EXPECT_EQ(8192, c.RtspSvrConfigStreamSendStrategy.maxDataLength);
    EXPECT_EQ(255, c.transportSupportMask);
    EXPECT_FALSE(c.RtspSvrConfigSendKeepAliveEnable);
    // The listen addresses are filled by the constructor through initListenAddr, not by a member
    // initialiser.
    EXPECT_STREQ("0.0.0.0", c.RtspSvrConfigListenAddr.addrv4);
    EXPECT_STREQ("::", c.RtspSvrConfigListenAddr.addrv6);
}

TEST(RtspSvrConfig, CopySharesNothingWithItsSource) {
    RtspSvrConfig source = withGroups();
    RtspSvrConfig copy = source;
    // Slot 1 is the enabled group that the lookup below returns; if the copy shared its array with
    // the source, the port would come back as 1 instead of 40000. Publishing relies on the same
    // independence.
    source.multicastConfig.m_rtp_multicast[1].port = 1;
    std::strcpy(source.RtspSvrConfigListenAddr.addrv4, "127.0.0.1");
    MulticastCfgInfo info;
    ASSERT_EQ(0, copy.get_multicast_cfginfo(0, info, nullptr, 2, 1, 0));
    EXPECT_EQ(40000, info.port);
    EXPECT_STREQ("0.0.0.0", copy.RtspSvrConfigListenAddr.addrv4);
}

// The expected ports follow from the base port and the track: video track 7 gives 40000 + 2 * 7 =
// 40014, audio track 2 gives 40000 + 2 * 2 - 2 = 40002. A disabled twin picked by mistake would
// show as a port counted from 10000 or 11000.
TEST(RtspSvrConfig, MulticastLookupTable) {
    const RtspSvrConfig config = withGroups();
    struct Case {
        int item, channel, subtype, track;
        int result, port;
    } cases[] = {
        {0, 2, 1, 1, 0, 40000},  // audio track: audio group, base port
        {0, 2, 1, 2, 0, 40002},
        {0, 2, 1, 0, 0, 40000},  // video track 0
        {0, 2, 1, 3, 0, 40006},  // further tracks two ports each
        {0, 2, 1, 7, 0, 40014},
        {0, 2, 0, 0, -1, 0},     // other stream type
        {0, 1, 1, 0, -1, 0},     // other channel
        {1, 0, 0, 0, 0, 30000},  // private frames over RTP
        {1, 0, 0, 1, 0, 30000},
        {1, 2, 1, 0, -1, 0},
    };
    for (const Case& c : cases) {
        MulticastCfgInfo info;
        EXPECT_EQ(c.result, config.get_multicast_cfginfo(c.item, info, nullptr, c.channel, c.subtype, c.track))
            << c.item << "/" << c.channel << "/" << c.subtype << "/" << c.track;
        // A failed lookup returns before it writes to info, so the port column of the -1 rows is
        // only a filler.
        if (c.result == 0) {
            EXPECT_EQ(c.port, info.port) << c.item << "/" << c.channel << "/" << c.subtype << "/" << c.track;
            EXPECT_EQ("239.1.2.3", info.multicastAddr);
            EXPECT_EQ("IPV4", info.localAddrType);
            EXPECT_EQ(16, info.ttl);
        }
    }
}

// Each row spoils one argument and leaves the others matching an enabled group, so only the range
// check can refuse it. Without that check, item 2 would fall through to the RTP groups and find
// port 40000, and track 8 would give 40016.
TEST(RtspSvrConfig, MulticastLookupRefusesOutOfRangeArguments) {
    const RtspSvrConfig config = withGroups();
    struct Case {
        int item, channel, subtype, track;
    } cases[] = {{0, 2, 5, 0}, {0, 2, 1, 8}, {0, -1, 1, 0}, {2, 2, 1, 0}, {-1, 2, 1, 0}, {0, 2, -1, 0}, {0, 2, 1, -1}};
    for (const Case& c : cases) {
        testsupport::SvrLogCapture log;
        MulticastCfgInfo info;
        EXPECT_EQ(-1, config.get_multicast_cfginfo(c.item, info, nullptr, c.channel, c.subtype, c.track));
        EXPECT_TRUE(log.contains("get_multicast_cfginfo error")) << c.subtype << "/" << c.track;
    }
    testsupport::SvrLogCapture log;
    MulticastCfgInfo info;
    // Channel 3 is in range but has no group, so the lookup runs through the whole list and ends
    // in the warning; configItem decides which of the two texts is logged.
    EXPECT_EQ(-1, config.get_multicast_cfginfo(0, info, nullptr, 3, 1, 1));
    EXPECT_TRUE(log.contains("Multicast of Media[1] is NOT enabled!"));
    EXPECT_EQ(-1, config.get_multicast_cfginfo(1, info, nullptr, 3, 1, 0));
    EXPECT_TRUE(log.contains("MulitRTPKX of Media[0] is NOT enabled!"));
    // No groups at all.
    RtspSvrConfig empty;
    // With nothing configured the loop has to end without touching a slot.
    EXPECT_EQ(-1, empty.get_multicast_cfginfo(0, info, nullptr, 0, 0, 0));
}

TEST(RtspSvrConfig, PublishedCopyIsKeptByItsReader) {
    RtspSvrConfig record;
    record.RtspSvrConfigMaxConns = 7;
    publishRtspSvrConfig(record);
    RtspSvrConfigPtr held = currentRtspSvrConfig();
    // Changing the working record after publishing must not reach readers: the current record
    // still says 7 until the second publication.
    record.RtspSvrConfigMaxConns = 8;
    EXPECT_EQ(7, currentRtspSvrConfig()->RtspSvrConfigMaxConns);
    publishRtspSvrConfig(record);
    EXPECT_EQ(7, held->RtspSvrConfigMaxConns);
    EXPECT_EQ(8, currentRtspSvrConfig()->RtspSvrConfigMaxConns);
    // The slot is shared by the whole process, so the defaults are put back for whichever test
    // runs next.
    publishRtspSvrConfig(RtspSvrConfig());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
