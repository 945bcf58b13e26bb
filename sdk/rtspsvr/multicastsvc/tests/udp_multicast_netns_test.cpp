// The RTP multicast service over the simulated device, inside a private
// network namespace: media i of the stream goes to port + i of the group,
// read by ffprobe through an SDP of the group's ports and by GStreamer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devicesim/sim_device.h"
#include "devicesim_rtsp/loopback_server.h"
#include "rtspsvr_multicastsvc/multicast_service.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

// Builds an enabled entry for the Main stream of channel 0. The tests change enable or port on the
// result where a case needs it.
MulticastGroupConfig rtpGroup(const char* address, int port)
{
    MulticastGroupConfig g;
    g.enable = true;
    g.channel = 0;
    g.streamType = "Main";
    g.multicastAddr = address;
    g.port = port;
    g.ttl = 2;
    return g;
}

// Gives each test its own device and service, so no channel state passes from one test to the
// next.
class UdpMulticastNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs once per test, so this has to answer 0 again when both tests share a process.
        // A failed assertion here keeps the test body from running.
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        StreamSvr::initStreamSvrParseCreaterComponent();
        device.reset(new qzsim::SimDevice);
        qzsim::giveStreamsSound(*device, 0, false);
    }
    void TearDown() override
    {
        // The service goes first, while the device whose streams it sends still exists.
        service.reset();
        device.reset();
    }
    std::unique_ptr<qzsim::SimDevice> device;
    // Constructed together with the fixture, so before SetUp has made the thread pool, the parse
    // creator and the device.
    std::unique_ptr<CUdpMulticastService> service{new CUdpMulticastService};
};

TEST_F(UdpMulticastNetns, FfprobeAndGstreamerReadTheGroupPorts)
{
    RUN_IN_PRIVATE_NETNS();
    if (!testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("no ffprobe");
    }
    testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_WARN);
    testsupport::TempDir tmp;
    ASSERT_TRUE(tmp.make("udp_multicast"));
    CMulticastConfig config;
    config.resizeUdp(1);
    // Port 20100 is the base: video as media 0 uses 20100 and audio as media 1 uses 20101, the two
    // ports named in the SDP below.
    config.m_udp_multicast[0] = rtpGroup("224.1.2.3", 20100);
    ASSERT_TRUE(service->setConfig(&config));
    // The channel may start after setConfig has returned, so the test polls instead of checking
    // once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->channel(0)->started(); })) << log.all();

    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 224.1.2.3\r\ns=group\r\nc=IN IP4 224.1.2.3/2\r\nt=0 0\r\n"
                            "m=video 20100 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                            "a=fmtp:96 packetization-mode=1\r\n"
                            "m=audio 20101 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
    const std::string sdpPath = (tmp.path() / "group.sdp").string();
    testsupport::writeFile(sdpPath, std::vector<uint8_t>(sdp.begin(), sdp.end()));
    // ffprobe opens udp and rtp inputs from a local SDP file only when all three protocols are
    // whitelisted. Its error text is merged into the captured output so that a failed check shows
    // it.
    const std::string probe = testsupport::capture(
        "timeout 60 ffprobe -v error -protocol_whitelist file,udp,rtp -show_entries "
        "stream=codec_name,width,height,sample_rate -of compact '" + sdpPath + "' 2>&1");
    // The compact format joins the fields of one stream with a bar, so each search ties the size
    // or the rate to its own codec rather than finding them in different streams.
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264|width=640|height=360")) << probe << log.all();
    EXPECT_NE(std::string::npos, probe.find("codec_name=pcm_alaw|sample_rate=8000")) << probe;

    // This half is optional: without gst-launch the test rests on the ffprobe result alone.
    if (testsupport::haveProgram("gst-launch-1.0")) {
        testsupport::ChildProcess gst;
        // udpsrc has no SDP to learn from, so the caps spell out the payload type and clock rate.
        // The -v option prints the negotiated caps that readUntil waits for.
        ASSERT_TRUE(gst.start({"gst-launch-1.0", "-v", "udpsrc", "address=224.1.2.3", "port=20100",
                               "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96",
                               "!", "rtph264depay", "!", "h264parse", "!", "fakesink"}));
        const std::string line =
            gst.readUntil("GstH264Parse:h264parse0.GstPad:src: caps = video/x-h264", std::chrono::seconds(60));
        gst.stop();
        EXPECT_NE(std::string::npos, line.find("width=(int)640, height=(int)360")) << gst.output().substr(0, 3000);
    }
}

TEST_F(UdpMulticastNetns, ItemsChannelsAndRemoteChannels)
{
    RUN_IN_PRIVATE_NETNS();
    testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_INFO);
    CMulticastConfig empty;
    // A configuration with no elements is refused, and the log line tells this refusal from the
    // one for an unchanged item.
    EXPECT_FALSE(service->setConfig(&empty));
    EXPECT_TRUE(log.contains("multCfg.m_udp_element_size is 0!\n"));

    CMulticastConfig two;
    two.resizeUdp(2);
    two.m_udp_multicast[0] = rtpGroup("224.1.2.3", 20110);
    two.m_udp_multicast[1] = rtpGroup("224.1.2.4", 20120);
    two.m_udp_multicast[1].enable = false;
    ASSERT_TRUE(service->setConfig(&two));
    EXPECT_FALSE(service->setConfig(&two)) << "the same item twice";
    EXPECT_TRUE(log.contains("m_udpMulticastInfo is same as multCfg! no changed!\n"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->channel(0)->started(); }));
    EXPECT_FALSE(service->channel(1)->started());
    // Kept to compare identity later: growing the list must leave this same object at index 0.
    std::shared_ptr<CUdpMulticastChannel> first = service->channel(0);

    // Growing to three makes one channel; the others keep theirs.
    CMulticastConfig three;
    three.resizeUdp(3);
    // Both old items are copied unchanged, so index 2 is the only difference the service can find.
    for (int i = 0; i < 2; ++i) three.m_udp_multicast[i] = two.m_udp_multicast[i];
    three.m_udp_multicast[2] = rtpGroup("224.1.2.5", 20130);
    three.m_udp_multicast[2].enable = false;
    ASSERT_TRUE(service->setConfig(&three));
    EXPECT_EQ(3u, service->channelCount());
    EXPECT_EQ(first, service->channel(0));
    EXPECT_TRUE(first->started()) << "an unchanged group keeps streaming";

    // A disabled remote channel behind the group stops it; enabling it
    // again changes nothing; a changed group starts again.
    CRemoteChannelsConfig remote(1);
    remote.items[0].channel = -1;  // + one local input: channel 0
    remote.items[0].enable = false;
    ASSERT_TRUE(service->setRemoteChannels(&remote));
    // Checked without waiting: the channel has to be stopped by the time setRemoteChannels
    // returns.
    EXPECT_FALSE(first->started());
    remote.items[0].enable = true;
    ASSERT_TRUE(service->setRemoteChannels(&remote));
    EXPECT_FALSE(first->started());
    // Moving the port from 20110 to 20140 makes item 0 differ from the stored one, which is what
    // starts the same channel object again.
    three.m_udp_multicast[0].port = 20140;
    ASSERT_TRUE(service->setConfig(&three));
    ASSERT_TRUE(testsupport::waitUntil([&] { return first->started(); }));
    // A smaller item: channels are never removed.
    ASSERT_TRUE(service->setConfig(&two));
    EXPECT_EQ(3u, service->channelCount());
}

}  // namespace
