// The TS multicast service over the simulated device, inside a private
// network namespace whose loopback carries the groups: ffprobe and
// GStreamer read the group, datagrams hold seven transport packets, and a
// changed group is taken over by a fresh channel a few seconds later.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "devicesim/sim_device.h"
#include "devicesim_rtsp/loopback_server.h"
#include "rtspsvr_loader/server_options.h"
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

// A socket joined to group:port on the loopback.
int joinGroup(const char* group, int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = inet_addr(group);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    ip_mreq join{};
    join.imr_multiaddr.s_addr = inet_addr(group);
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join));
    return fd;
}

// Sizes of the next n datagrams (fewer when none comes for 10 s).
std::vector<std::vector<uint8_t>> receiveSome(int fd, int n)
{
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> d(65536);
    while (static_cast<int>(out.size()) < n && testsupport::waitReadable(fd, 10000)) {
        const ssize_t got = recv(fd, d.data(), d.size(), 0);
        if (got > 0) out.emplace_back(d.begin(), d.begin() + got);
    }
    return out;
}

MulticastGroupConfig group(const char* address, int port, int channel = 0, const char* stream = "Main")
{
    MulticastGroupConfig g;
    g.enable = true;
    g.channel = channel;
    g.streamType = stream;
    g.multicastAddr = address;
    g.port = port;
    g.ttl = 1;
    return g;
}

class TsMulticastNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        // As the stream application does when it registers its components.
        StreamSvr::initStreamSvrParseCreaterComponent();
        device.reset(new qzsim::SimDevice);
        qzsim::giveStreamsSound(*device, 0, true);
    }
    void TearDown() override
    {
        service.reset();
        device.reset();
    }
    std::unique_ptr<qzsim::SimDevice> device;
    std::unique_ptr<CTsMulticastService> service{new CTsMulticastService};
};

TEST_F(TsMulticastNetns, FfprobeAndGstreamerReadH264AndAacFromTheGroup)
{
    RUN_IN_PRIVATE_NETNS();
    if (!testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("no ffprobe");
    }
    testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_WARN);
    CMulticastConfig config;
    config.resizeTs(1);
    config.m_ts_multicast[0] = group("224.1.2.3", 20000);
    const int rx = joinGroup("224.1.2.3", 20000);
    ASSERT_GE(rx, 0);
    ASSERT_TRUE(service->setConfig(&config));
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->channel(0) && service->channel(0)->started(); }))
        << log.all();

    // Whole transport packets, seven to a datagram but for a frame's last.
    const std::vector<std::vector<uint8_t>> datagrams = receiveSome(rx, 200);
    close(rx);
    ASSERT_EQ(200u, datagrams.size()) << log.all().substr(0, 4000);
    int full = 0;
    for (const std::vector<uint8_t>& d : datagrams) {
        ASSERT_EQ(0u, d.size() % 188) << d.size();
        ASSERT_LE(d.size(), 1316u);
        for (size_t at = 0; at < d.size(); at += 188) ASSERT_EQ(0x47, d[at]);
        full += d.size() == 1316;
    }
    EXPECT_GT(full, 100) << "most datagrams carry seven packets";

    if (testsupport::haveProgram("tshark")) {
        // The same as the capture sees it: UDP payloads of 1316 bytes but for
        // the end of a frame. Short runs of datagrams can be mostly frame
        // ends (sound, small pictures): the capture is as long as the read
        // above, and a third full is enough to show the packing.
        std::istringstream lengths(testsupport::capture(
            "timeout 60 tshark -i lo -c 200 -f 'udp dst port 20000' -T fields -e udp.length 2>/dev/null"));
        int captured = 0;
        int full1316 = 0;
        for (std::string line; std::getline(lengths, line);) {
            const int payload = std::atoi(line.c_str()) - 8;
            ++captured;
            EXPECT_TRUE(payload > 0 && payload <= 1316 && payload % 188 == 0) << line;
            full1316 += payload == 1316;
        }
        EXPECT_EQ(200, captured);
        EXPECT_GT(full1316, 66);
    }

    const std::string probe = testsupport::capture(
        "timeout 60 ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact "
        "udp://224.1.2.3:20000 2>&1");
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264|width=640|height=360")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=aac")) << probe << testsupport::linesWith(log.all(), {"sdp", "m=", "a=", "audio", "Audio"}, 6000);

    if (testsupport::haveProgram("gst-launch-1.0")) {
        // tsdemux finds both streams and the AAC parser describes the audio;
        // read until then (the stream's pace decides when).
        testsupport::ChildProcess gst;
        ASSERT_TRUE(gst.start({"gst-launch-1.0", "-v", "udpsrc", "address=224.1.2.3", "port=20000", "!", "tsdemux",
                               "name=d", "d.", "!", "queue", "!", "h264parse", "!", "fakesink", "d.", "!", "queue",
                               "!", "aacparse", "!", "fakesink"}));
        const std::string video = "GstQueue:queue0.GstPad:sink: caps = video/x-h264";
        const std::string audio = "GstAacParse:aacparse0.GstPad:src: caps = audio/mpeg";
        for (const std::string& wanted : {video, audio}) {
            if (gst.output().find(wanted) == std::string::npos) {
                gst.readUntil(wanted, std::chrono::seconds(60));
            }
        }
        gst.stop();
        const std::string out = gst.output();
        EXPECT_NE(std::string::npos, out.find(video)) << out.substr(0, 3000);
        const size_t a = out.find(audio);
        ASSERT_NE(std::string::npos, a) << out.substr(0, 3000);
        EXPECT_NE(std::string::npos, out.find("rate=(int)16000, channels=(int)1", a)) << out.substr(a, 600);
    }
}

TEST_F(TsMulticastNetns, ChangedGroupIsTakenOverByAFreshChannel)
{
    RUN_IN_PRIVATE_NETNS();
    testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_INFO);
    CMulticastConfig config;
    config.resizeTs(1);
    config.m_ts_multicast[0] = group("224.1.2.3", 20010);
    ASSERT_TRUE(service->setConfig(&config));
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->channel(0) && service->channel(0)->started(); }));
    std::shared_ptr<CTsMulticastChannel> first = service->channel(0);
    // The same item again changes nothing.
    ASSERT_TRUE(service->setConfig(&config));
    EXPECT_TRUE(log.contains("m_tsMulticastInfo is same as multCfg! no changed!\n"));
    EXPECT_EQ(first, service->channel(0));

    const int rx = joinGroup("224.1.2.4", 20012);
    config.m_ts_multicast[0] = group("224.1.2.4", 20012);
    ASSERT_TRUE(service->setConfig(&config));
    EXPECT_FALSE(first->started()) << "the running channel stops at once";
    EXPECT_EQ(1u, service->queued());
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->replacements() == 1; }, std::chrono::seconds(15)));
    EXPECT_NE(first, service->channel(0));
    EXPECT_EQ(20012, service->channel(0)->element().port);
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->channel(0)->started(); }));
    const std::vector<std::vector<uint8_t>> got = receiveSome(rx, 20);
    close(rx);
    EXPECT_EQ(20u, got.size()) << "the new group gets the stream";
    EXPECT_EQ(1u, service->channelCount());

    // An item without TS groups is refused; the channel stays.
    CMulticastConfig empty;
    EXPECT_FALSE(service->setConfig(&empty));
    EXPECT_TRUE(log.contains("multCfg.m_ts_element_size is 0!\n"));
    // A smaller item later: channels are never removed.
    CMulticastConfig two;
    two.resizeTs(2);
    two.m_ts_multicast[0] = group("224.1.2.4", 20012);
    two.m_ts_multicast[1] = group("224.1.2.5", 20014);
    two.m_ts_multicast[1].enable = false;
    ASSERT_TRUE(service->setConfig(&two));
    EXPECT_EQ(2u, service->channelCount());
    ASSERT_TRUE(service->setConfig(&config));
    EXPECT_EQ(2u, service->channelCount());
}

TEST_F(TsMulticastNetns, DisabledRemoteChannelStopsItsGroup)
{
    RUN_IN_PRIVATE_NETNS();
    // Without an input count the remote channels follow the model setting.
    device.reset();
    qzsim::SimDeviceSpec spec;
    spec.withInputs = false;
    device.reset(new qzsim::SimDevice(spec));
    testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_INFO);
    CMulticastConfig config;
    config.resizeTs(1);
    config.m_ts_multicast[0] = group("224.1.2.3", 20020);
    ASSERT_TRUE(service->setConfig(&config));
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->channel(0)->started(); }));
    // No input count from the device: the product definition's count is
    // added unless the model numbers its remote channels directly.
    CRemoteChannelsConfig remote(1);
    remote.items[0].channel = 0;
    remote.items[0].enable = false;
    setDirectRemoteModels("OTHER-MODEL");
    ASSERT_TRUE(service->setRemoteChannels(&remote));
    EXPECT_TRUE(service->channel(0)->started()) << "remote 0 is channel 1 here";
    setDirectRemoteModels("OTHER-MODEL,SIM-IPC");
    ASSERT_TRUE(service->setRemoteChannels(&remote));
    setDirectRemoteModels("VRQA2716-TM9C-K");
    EXPECT_FALSE(service->channel(0)->started());
    EXPECT_EQ(1u, service->queued());
}

TEST(MulticastNaming, SubtypesAndRemoteNumbers)
{
    EXPECT_EQ(0, multicastSubtype("Main"));
    EXPECT_EQ(1, multicastSubtype("Extra1"));
    EXPECT_EQ(3, multicastSubtype("Extra3"));
    EXPECT_EQ(4, multicastSubtype("extra1"));
    EXPECT_EQ(4, multicastSubtype(""));
    {
        qzsim::SimDeviceSpec spec;
        spec.channels = 4;
        qzsim::SimDevice device(spec);
        EXPECT_EQ(6, mapRemoteChannel(2)) << "after the four inputs";
    }
    {
        qzsim::SimDeviceSpec spec;
        spec.channels = 4;
        spec.withInputs = false;
        spec.model = "VRQA2716-TM9C-K";
        qzsim::SimDevice device(spec);
        EXPECT_EQ(2, mapRemoteChannel(2)) << "the model numbers them directly";
    }
    {
        qzsim::SimDeviceSpec spec;
        spec.withInputs = false;
        spec.withMagicBox = false;
        qzsim::SimDevice device(spec);
        testsupport::SvrLogCapture log;
        EXPECT_EQ(0, mapRemoteChannel(2));
        EXPECT_TRUE(log.contains("get IMagicBox failed \n"));
    }
}

}  // namespace

namespace {

// The server options hand each "Multicast" and "RemoteChannel" item to the
// services the application registered (disabled groups here: nothing is
// sent, so this runs outside a namespace too).
TEST(MulticastServices, ServerOptionsFeedTheRegisteredServices)
{
    initStreamAppTsMulticastServiceComponent();
    initStreamAppUdpMulticastServiceComponent();
    auto ts = Component::createComponentObject<IMulticastService>(Component::ClassID("TsMulticast"),
                                                                  Component::defaultServerInfo());
    auto udp = Component::createComponentObject<IMulticastService>(Component::ClassID("UdpMulticast"),
                                                                   Component::defaultServerInfo());
    ASSERT_TRUE(ts && udp);
    EXPECT_EQ(CTsMulticastService::instance(), ts.get());
    EXPECT_STREQ("TsMulticastService", ts->getVersion().name);
    EXPECT_STREQ("UdpMulticastService", udp->getVersion().name);

    auto item = std::make_shared<CMulticastConfig>();
    item->resizeTs(2);
    item->resizeUdp(1);
    item->m_ts_multicast[0].multicastAddr = "224.1.2.3";
    item->m_ts_multicast[1].multicastAddr = "224.1.2.4";
    item->m_udp_multicast[0].multicastAddr = "224.1.2.5";
    CRtspServerOptions options;
    options.onConfigChanged("Multicast", item);
    EXPECT_EQ(2u, CTsMulticastService::instance()->channelCount());
    EXPECT_EQ(1u, CUdpMulticastService::instance()->channelCount());
    EXPECT_FALSE(CTsMulticastService::instance()->channel(0)->started());
    auto remote = std::make_shared<CRemoteChannelsConfig>(1);
    options.onConfigChanged("RemoteChannel", remote);
    EXPECT_EQ(2u, CTsMulticastService::instance()->channelCount());
}

}  // namespace
