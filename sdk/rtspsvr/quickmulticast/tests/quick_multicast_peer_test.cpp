// The quick multicast sender over the simulated device's encoders: ffmpeg
// and ffprobe read its unicast RTP on 127.0.0.1 through an SDP of our ports;
// multicast destinations run only inside a private network namespace.
#include "rtspsvr_quickmulticast/quick_multicast.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devicesim/sim_device.h"
#include "streamframe/mediaframe.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "quick_test_util.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
using quicktest::addr;

namespace {

quicktest::LiveFactory<quicktest::SimLiveStream>& liveFactory()
{
    // Built on the first call and then shared by both tests until the process ends, which is why
    // each calls this before it makes its device.
    static quicktest::LiveFactory<quicktest::SimLiveStream> f;
    return f;
}

// Frames per stream index in a framemd5 text.
std::vector<int> framesPerStream(const std::string& text)
{
    // Always two slots, 0 for video and 1 for audio, so callers may read n[0] and n[1] even when
    // the text is still empty.
    std::vector<int> n(2, 0);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // atoi stops at the first comma, so a line starting "1, " counts for stream 1.
        const int index = std::atoi(line.c_str());
        if (index >= 0 && index < 2) ++n[index];
    }
    return n;
}

class QuickMulticastPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        liveFactory();
        qzsim::SimDeviceSpec spec;
        spec.mainVideo.pieceSize = 1200;  // frames come in pieces
        device.reset(new qzsim::SimDevice(spec));
        device->config().setConfig("Encode", quicktest::encodeDoc("H.264", 25, "G.711A", 8000));
    }
    // Also runs after a failed ASSERT or a skip, when the sender may not exist yet.
    void TearDown() override
    {
        if (sender) {
            sender->stop(kQuickMediaBoth);
            sender->clean(kQuickMediaBoth);
        }
    }
    // Declared before the sender, so it is destroyed after it.
    std::unique_ptr<qzsim::SimDevice> device;
    Component::TComPtr<IUdpMediaSender> sender;
};

TEST_F(QuickMulticastPeer, FfmpegDecodesVideoAndPcmaThroughOurPorts)
{
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("no ffmpeg");
    }
    // Capture begins before the sender exists, so the check at the end covers its whole life.
    testsupport::SvrLogCapture log(StreamSvr::SVR_LOG_WARN);
    testsupport::TempDir tmp;
    ASSERT_TRUE(tmp.make("quickmulticast_peer"));
    // ffmpeg's RTP reader also binds the next port for RTCP, hence a pair for each medium.
    const int videoPort = testsupport::freeUdpPortPair();
    const int audioPort = testsupport::freeUdpPortPair();
    ASSERT_NE(0, videoPort);
    ASSERT_NE(0, audioPort);
    // Payload type 96 is dynamic and means H264 only through its rtpmap line. There are no
    // sprop-parameter-sets, so the reader has to find SPS and PPS in the stream itself.
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=qz\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=video " + std::to_string(videoPort) + " RTP/AVP 96\r\n"
                            "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
                            "m=audio " + std::to_string(audioPort) + " RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
    const std::string sdpPath = (tmp.path() / "ours.sdp").string();
    testsupport::writeFile(sdpPath, std::vector<uint8_t>(sdp.begin(), sdp.end()));

    sender = quicktest::newSender();
    // The calls below need the concrete class; q owns nothing and is good only while sender holds
    // the object.
    CQuickMulticast* q = dynamic_cast<CQuickMulticast*>(sender.get());
    ASSERT_NE(nullptr, q);
    UdpAddrInfo list[2] = {addr("127.0.0.1", videoPort, kQuickMediaVideo),
                           addr("127.0.0.1", audioPort, kQuickMediaAudio)};
    // The 1 is a success result, not a count: two addresses went in.
    ASSERT_EQ(1, q->addAddress(list, 2, 0));

    // ffprobe first: what the streams are.
    const std::string factsPath = (tmp.path() / "facts.txt").string();
    testsupport::ChildProcess probe;
    // Without the whitelist, an SDP opened from a file may not open udp and rtp inputs.
    ASSERT_TRUE(probe.start({"ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-show_entries",
                             "stream=codec_name,width,height,sample_rate", "-of", "compact", "-o", factsPath, sdpPath},
                            testsupport::ChildProcess::kInherit));
    // A queue length of 0 or more shows that the port is bound. Sending must wait for this, since
    // datagrams to an unbound port are lost.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return testsupport::udpReceiveQueue(videoPort) >= 0 && testsupport::udpReceiveQueue(audioPort) >= 0;
    })) << "ffprobe did not bind";
    ASSERT_TRUE(q->start(kQuickMediaBoth));
    EXPECT_EQ(0, probe.wait(std::chrono::seconds(30)));
    const std::string facts = testsupport::readText(factsPath);
    EXPECT_NE(std::string::npos, facts.find("codec_name=h264|width=640|height=360")) << "[" << facts << "]";
    EXPECT_NE(std::string::npos, facts.find("codec_name=pcm_alaw|sample_rate=8000")) << facts;
    // The addresses survive a stop, so the later start sends to the same two ports without another
    // addAddress.
    ASSERT_TRUE(q->stop(kQuickMediaBoth));

    // Then ffmpeg decodes what comes, every frame after its first key frame.
    const std::string out = (tmp.path() / "received.framemd5").string();
    testsupport::ChildProcess ffmpeg;
    // The map order makes video stream 0 and audio stream 1, as framesPerStream expects. Flushing
    // each packet lets the file grow while it is being polled.
    ASSERT_TRUE(ffmpeg.start({"ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,udp,rtp", "-threads",
                              "1", "-i", sdpPath, "-map", "0:v", "-map", "0:a", "-flush_packets", "1", "-f",
                              "framemd5", "-y", out},
                             testsupport::ChildProcess::kInherit));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return testsupport::udpReceiveQueue(videoPort) >= 0 && testsupport::udpReceiveQueue(audioPort) >= 0;
    })) << "ffmpeg did not bind";
    // Taken before the start, and its partner after the stop, so the difference spans all the
    // sending.
    const qzsim::SimEncoderStats before = device->videoEncoderStats(0, 0);
    ASSERT_TRUE(q->start(kQuickMediaBoth));
    EXPECT_EQ(3, q->getState());
    // An EXPECT, so that a timeout still stops the sender and reaches the checks below.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            const std::vector<int> n = framesPerStream(testsupport::readText(out));
            return n[0] >= 60 && n[1] >= 60;
        },
        std::chrono::seconds(40)))
        << testsupport::readText(out).substr(0, 2000);
    ASSERT_TRUE(q->stop(kQuickMediaBoth));
    const qzsim::SimEncoderStats after = device->videoEncoderStats(0, 0);
    // The text is read again only after ffmpeg has ended, so it can no longer change between
    // checks.
    ffmpeg.stop();
    const std::string text = testsupport::readText(out);
    EXPECT_NE(std::string::npos, text.find("#dimensions 0: 640x360")) << text.substr(0, 600);
    EXPECT_NE(std::string::npos, text.find("#sample_rate 1: 8000")) << text.substr(0, 600);
    // Not more frames than the encoder made while we sent (no frame twice).
    const std::vector<int> n = framesPerStream(text);
    // With 100 frames before and 170 after, at most 71 may be decoded; the extra one leaves room
    // for a frame already counted at the first snapshot.
    EXPECT_LE(static_cast<uint64_t>(n[0]), after.frames - before.frames + 1);
    // Equal counts would mean one piece per frame, and joining pieces would go untested.
    EXPECT_GT(after.pieces - before.pieces, after.frames - before.frames) << "frames came in pieces";
    EXPECT_FALSE(log.contains("Attach Failed")) << log.all();
}

TEST(QuickMulticastNetns, GroupGetsItsTtlAndTheStream)
{
    // Comes first because a socket belongs to the network namespace it is created in.
    RUN_IN_PRIVATE_NETNS();
    liveFactory();
    qzsim::SimDevice device;
    device.config().setConfig("Encode", quicktest::encodeDoc("H.264", 25, "G.711A", 8000));
    // A receiver joined to the group first.
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    const int one = 1;
    // Has to be set before bind to have an effect on it.
    setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(40100);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
    ip_mreq join{};
    join.imr_multiaddr.s_addr = inet_addr("239.1.1.1");
    // Membership is per interface: this socket gets the group's datagrams that arrive on loopback.
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)));

    Component::TComPtr<IUdpMediaSender> sender = quicktest::newSender();
    CQuickMulticast* q = dynamic_cast<CQuickMulticast*>(sender.get());
    ASSERT_NE(nullptr, q);
    // TTLs 7 and 9 both differ from the system default, so either one showing up is recognisable.
    // The second port is not the receiver's, so only the group's copy is counted below.
    UdpAddrInfo list[2] = {addr("239.1.1.1", 40100, kQuickMediaVideo, 7),
                           addr("127.0.0.1", 40102, kQuickMediaVideo, 9)};
    ASSERT_EQ(1, q->addAddress(list, 2, 0));
    // The views are expected in the order of the list, as the TTL checks go by index.
    std::vector<CQuickMulticast::ConnView> conns = q->connections();
    ASSERT_EQ(2u, conns.size());
    int ttl[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        ASSERT_GE(conns[i].fd, 0);
        socklen_t n = sizeof(ttl[i]);
        ASSERT_EQ(0, getsockopt(conns[i].fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl[i], &n));
    }
    EXPECT_EQ(7, ttl[0]) << "the group's TTL";
    // Linux starts IP_MULTICAST_TTL at 1, so the 9 given for the unicast address must not appear
    // here.
    EXPECT_EQ(1, ttl[1]) << "a unicast destination keeps the system's";

    ASSERT_TRUE(q->start(kQuickMediaVideo));
    int rtp = 0;
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<uint8_t> d(65536);
    // Ends at 20 matches, after 200 datagrams, or when a wait brings nothing, so a silent sender
    // cannot hang the test.
    for (int i = 0; i < 200 && rtp < 20; ++i) {
        if (!testsupport::waitReadable(rx, 10000)) break;
        const ssize_t got = recv(rx, d.data(), d.size(), 0);
        // 12 bytes is the fixed RTP header, and a failed recv drops out here too. The top two bits
        // must say version 2; masking with 0x7F removes the marker bit, so 0xE0 and 0x60 both read
        // as 96.
        if (got >= 12 && (d[0] & 0xC0) == 0x80 && (d[1] & 0x7F) == 96) ++rtp;
    }
    // No fixture cleans up here, so the test stops and cleans the sender itself, before the final
    // check.
    q->stop(kQuickMediaBoth);
    q->clean(kQuickMediaBoth);
    close(rx);
    EXPECT_GE(rtp, 20) << "RTP with payload type 96 reaches the group";
}

}  // namespace
