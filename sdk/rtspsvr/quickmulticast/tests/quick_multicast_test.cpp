// The quick multicast sender's connection list, its SDP parts from the
// "Encode" configuration, its states, and its local ports and TTL.
#include "rtspsvr_quickmulticast/quick_multicast.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>

#include "devicesim/sim_device.h"
#include "testsupport/net.h"
#include "testsupport/svrlog_capture.h"
#include "quick_test_util.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
using quicktest::addr;

namespace {

// The factory is a function-local static, so it registers itself on the first call and later calls
// return the same object. NoLiveStreamComponent takes it out of the registry for a moment and puts
// it back.
quicktest::LiveFactory<quicktest::CountingStream>& liveFactory()
{
    static quicktest::LiveFactory<quicktest::CountingStream> f;
    return f;
}

// Each test gets a fresh simulated device and a sender under a key no other use took, so nothing
// configured or connected in one test shows up in the next.
class QuickMulticast : public ::testing::Test {
protected:
    // The stream factory has to be registered before a sender is made: a sender made without it
    // reports m_local_stream == NULL and cannot start. The Encode document likewise has to stand
    // before make() for the first SDP parts to exist.
    void SetUp() override
    {
        liveFactory();
        device.reset(new qzsim::SimDevice);
        device->config().setConfig("Encode", quicktest::encodeDoc("H.264", 25, "G.711A", 8000));
    }
    // The factory keeps every sender it made, so dropping the reference is not enough: the
    // subscription and the sockets have to be given up here. Only the sender of the last make() is
    // reached.
    void TearDown() override
    {
        if (sender) {
            sender->stop(kQuickMediaBoth);
            sender->clean(kQuickMediaBoth);
        }
    }
    // The returned pointer is borrowed from the sender member. Another call replaces that member,
    // so a test that makes several senders has to clean the earlier ones itself if their
    // connections matter.
    CQuickMulticast* make(int stream = 0)
    {
        sender = quicktest::newSender(0, stream);
        return dynamic_cast<CQuickMulticast*>(sender.get());
    }
    // (media type, track id) of every connection, in list order.
    static std::vector<std::pair<int, int>> shape(CQuickMulticast* q)
    {
        std::vector<std::pair<int, int>> out;
        for (const CQuickMulticast::ConnView& c : q->connections()) out.emplace_back(c.mediaType, c.trackId);
        return out;
    }
    // Members are destroyed in reverse order, so the sender reference is released before the
    // device goes. Keep device declared first.
    std::unique_ptr<qzsim::SimDevice> device;
    Component::TComPtr<IUdpMediaSender> sender;
};

// The last two creation arguments are 7, 7 for a and b and 7, 8 for c. newSender passes 0 and then
// numbers from 1000, so these keys cannot meet the keys of other tests.
TEST_F(QuickMulticast, FactoryGivesOneInstancePerKey)
{
    initStreamAppQuickMulticastComponent();
    auto a = Component::createComponentObject<IUdpMediaSender>(Component::ClassID(), Component::defaultServerInfo(),
                                                               0, 0, 7, 7);
    auto b = Component::createComponentObject<IUdpMediaSender>(Component::ClassID(), Component::defaultServerInfo(),
                                                               0, 0, 7, 7);
    auto c = Component::createComponentObject<IUdpMediaSender>(Component::ClassID(), Component::defaultServerInfo(),
                                                               0, 0, 7, 8);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    const Ravud::CVersion v = a->getVersion();
    EXPECT_STREQ("StreamApp.UdpMediaSender", v.name);
}

// One configuration and the exact text expected for it. The stream number chooses the format read:
// 0 takes MainFormat, 1 takes ExtraFormat.
struct SdpCase {
    const char* video;
    int fps;
    const char* audio;
    int frequency;
    int stream;
    const char* videoSdp;
    const char* audioSdp;
};

TEST_F(QuickMulticast, SdpPartsFollowTheEncodeConfiguration)
{
    // A part that does not exist leaves just "v=0\r\n". An audio part ends with an extra empty
    // line, a video part does not. The rtpmap rate is not always the configured one: the PCM16 row
    // sets 8000 and expects L16/16000, while the ADPCM row sets 16000 and expects DVI4/16000.
    const SdpCase cases[] = {
        {"H.264", 25, "G.711A", 8000, 0,
         "v=0\r\nm=video 0 RTP/AVP 96\r\na=framerate:25.000000\r\na=rtpmap:96 H264/90000\r\n",
         "v=0\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n\r\n"},
        // The extra stream reads ExtraFormat (half the rate here).
        {"H.264", 30, "G.711Mu", 8000, 1,
         "v=0\r\nm=video 0 RTP/AVP 96\r\na=framerate:15.000000\r\na=rtpmap:96 H264/90000\r\n",
         "v=0\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n\r\n"},
        {"MJPG", 10, "PCM16", 8000, 0,
         "v=0\r\nm=video 0 RTP/AVP 26\r\na=framerate:10.000000\r\na=rtpmap:26 JPEG/90000\r\n",
         "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/16000\r\n\r\n"},
        {"MPEG4", 12, "ADPCM", 16000, 0,
         "v=0\r\nm=video 0 RTP/AVP 96\r\na=framerate:12.000000\r\na=rtpmap:96 MP4V-ES/90000\r\n",
         "v=0\r\nm=audio 0 RTP/AVP 6\r\na=rtpmap:6 DVI4/16000\r\n\r\n"},
        {"JPEG", 5, "PCM8_VWIS", 8000, 0,
         "v=0\r\nm=video 0 RTP/AVP 26\r\na=framerate:5.000000\r\na=rtpmap:26 JPEG/90000\r\n",
         "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 PCM8_VWIS/8000\r\n\r\n"},
        // An unknown audio name reads as the first code of the name table.
        {"H.264", 25, "Opus", 8000, 0,
         "v=0\r\nm=video 0 RTP/AVP 96\r\na=framerate:25.000000\r\na=rtpmap:96 H264/90000\r\n",
         "v=0\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n\r\n"},
        // No rate: no audio part.
        {"H.264", 25, "G.711A", 0, 0,
         "v=0\r\nm=video 0 RTP/AVP 96\r\na=framerate:25.000000\r\na=rtpmap:96 H264/90000\r\n", "v=0\r\n"},
        // A video encoding the sender cannot describe: neither part.
        {"H.265", 25, "G.711A", 8000, 0, "v=0\r\n", "v=0\r\n"},
    };
    for (const SdpCase& c : cases) {
        SCOPED_TRACE(std::string(c.video) + " " + c.audio + " stream " + std::to_string(c.stream));
        // The capture starts before the configuration is set and the sender is made, and anew for
        // each row, so the H.265 checks below see lines of this row alone.
        testsupport::SvrLogCapture log;
        device->config().setConfig("Encode", quicktest::encodeDoc(c.video, c.fps, c.audio, c.frequency));
        CQuickMulticast* q = make(c.stream);
        ASSERT_NE(nullptr, q);
        EXPECT_EQ(c.videoSdp, q->sdpOf(kQuickMediaVideo));
        EXPECT_EQ(c.audioSdp, q->sdpOf(kQuickMediaAudio));
        // The comparison goes through std::string because == on two const char pointers would
        // compare addresses, not text.
        if (std::string(c.video) == "H.265") {
            EXPECT_TRUE(log.contains("video encode type unsurpport[H.265]\n"));
            EXPECT_TRUE(log.contains("get_av_info fail\n"));
        }
    }
}

TEST_F(QuickMulticast, MalformedEncodeDocumentsGiveNoParts)
{
    // The wrong kind of value sits one level deeper from entry to entry: the document itself, the
    // channel, MainFormat, the format in it, Video and Audio, and last the Compression and FPS
    // values. Each level has to be checked before it is indexed.
    const char* docs[] = {"7", "\"text\"", "[]", "[[]]", "[{\"MainFormat\":{}}]", "[{\"MainFormat\":[3]}]",
                          "[{\"MainFormat\":[{\"Video\":[1],\"Audio\":7}]}]",
                          "[{\"MainFormat\":[{\"Video\":{\"Compression\":5,\"FPS\":\"x\"}}]}]"};
    for (const char* text : docs) {
        SCOPED_TRACE(text);
        Json::Value doc;
        Json::Reader().parse(text, doc);
        device->config().setConfig("Encode", doc);
        CQuickMulticast* q = make();
        ASSERT_NE(nullptr, q);
        EXPECT_EQ("v=0\r\n", q->sdpOf(kQuickMediaVideo));
        EXPECT_EQ("v=0\r\n", q->sdpOf(kQuickMediaAudio));
    }
    // An H.264 stream with an audio member of the wrong kind still has video.
    Json::Value doc;
    // FPS is a real number here and still gives framerate 25.000000, so integers and reals are
    // both accepted. The empty array under Audio costs the audio part only.
    Json::Reader().parse("[{\"MainFormat\":[{\"Video\":{\"Compression\":\"H.264\",\"FPS\":25.0},\"Audio\":[]}]}]", doc);
    device->config().setConfig("Encode", doc);
    CQuickMulticast* q = make();
    EXPECT_EQ("v=0\r\nm=video 0 RTP/AVP 96\r\na=framerate:25.000000\r\na=rtpmap:96 H264/90000\r\n",
              q->sdpOf(kQuickMediaVideo));
    EXPECT_EQ("v=0\r\n", q->sdpOf(kQuickMediaAudio));
}

TEST_F(QuickMulticast, EncodeChangeRebuildsTheParts)
{
    CQuickMulticast* q = make();
    // The temporary vector lives until the end of the full expression, so data() stays valid
    // throughout the call. Media type 2 makes two connections, which is why both log counts below
    // are 2. The capture starts afterwards to leave out what this call logs.
    ASSERT_EQ(1, q->addAddress(std::vector<UdpAddrInfo>{addr("127.0.0.1", 40000, 2)}.data(), 1, 0));
    testsupport::SvrLogCapture log;
    device->config().setConfig("Encode", quicktest::encodeDoc("H.264", 30, "G.711Mu", 8000));
    // Nothing waits between setConfig and this read, so the change has to be visible to the sender
    // as soon as setConfig has returned.
    EXPECT_EQ("v=0\r\nm=video 0 RTP/AVP 96\r\na=framerate:30.000000\r\na=rtpmap:96 H264/90000\r\n",
              q->sdpOf(kQuickMediaVideo));
    EXPECT_EQ("v=0\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n\r\n", q->sdpOf(kQuickMediaAudio));
    // Both connections took the new SDP and kept their sockets.
    EXPECT_EQ(2, log.count("prev_send, media_type:"));
    EXPECT_EQ(2, log.count("->sock->IsValid(), and hanldefd"));
}

// Media type 0 is audio, 1 is video and 2 is both. The connections carry the same codes, with
// track id 1 for audio and 0 for video.
TEST_F(QuickMulticast, AddMakesOneConnectionPerMediaAndReplacesTheSameOne)
{
    CQuickMulticast* q = make();
    testsupport::SvrLogCapture log;
    EXPECT_EQ(-1, q->addAddress(nullptr, 1, 0));
    UdpAddrInfo both = addr("127.0.0.1", 40010, 2);
    EXPECT_EQ(-1, q->addAddress(&both, 0, 0));
    EXPECT_EQ(2, log.count("addr_info == NULL or size == 0\n"));

    ASSERT_EQ(1, q->addAddress(&both, 1, 0));
    // One address with media type 2 becomes two entries, audio first and video second.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}), shape(q));
    std::vector<CQuickMulticast::ConnView> first = q->connections();
    for (const CQuickMulticast::ConnView& c : first) {
        EXPECT_EQ("127.0.0.1", c.ip);
        EXPECT_EQ(40010, c.port);
        ASSERT_GE(c.fd, 0);
        sockaddr_in local{};
        socklen_t n = sizeof(local);
        ASSERT_EQ(0, getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &n));
        // Local ports come from 20000 to 39999, the range that NoFreeLocalPort narrows and
        // restores. The destinations added here start at 40010, above that range, so a sender
        // cannot pick one of them as its own port.
        EXPECT_GE(ntohs(local.sin_port), 20000);
        EXPECT_LE(ntohs(local.sin_port), 39999);
    }
    EXPECT_NE(first[0].fd, first[1].fd);

    // The same destination and media again: its connection is made anew.
    UdpAddrInfo audio = addr("127.0.0.1", 40010, 0);
    ASSERT_EQ(1, q->addAddress(&audio, 1, 0));
    EXPECT_EQ(1, log.count("AdjustAddrInfo CleanOneConn [0]\n"));
    // The old audio entry at index 0 is removed and the new one is appended, so the order turns
    // from audio, video to video, audio.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}, {0, 1}}), shape(q));
    // Another port is another destination.
    UdpAddrInfo other[2] = {addr("127.0.0.1", 40012, 1), addr("127.0.0.2", 40010, 0)};
    // The first entry differs from the existing destination in its port, the second in its
    // address, so neither replaces anything and the list grows from 2 to 4.
    ASSERT_EQ(1, q->addAddress(other, 2, 0));
    EXPECT_EQ(4u, q->connections().size());
    // A media type outside 0..2 is skipped.
    UdpAddrInfo bad = addr("127.0.0.1", 40014, 5);
    // A skipped entry is not an error: the call still returns 1, and only the unchanged list size
    // shows that nothing was added.
    ASSERT_EQ(1, q->addAddress(&bad, 1, 0));
    EXPECT_EQ(4u, q->connections().size());
    // An address text without its terminator is cut, not overread.
    UdpAddrInfo full = addr("127.0.0.1", 40016, 1);
    // This overwrites the whole field, terminator included. The sender has to stop at the field's
    // end, which leaves 63 characters; back() finds the entry because new connections are
    // appended.
    memset(full.ip, '7', sizeof(full.ip));
    ASSERT_EQ(1, q->addAddress(&full, 1, 0));
    EXPECT_EQ(63u, q->connections().back().ip.size());
}

TEST_F(QuickMulticast, RemoveTakesEveryConnectionOfTheDestination)
{
    CQuickMulticast* q = make();
    // The first entry makes two connections and the others one each, 4 in all. The third shares
    // port 40020 but not the address, so it has to survive the removal below.
    UdpAddrInfo list[3] = {addr("127.0.0.1", 40020, 2), addr("127.0.0.1", 40022, 1), addr("127.0.0.3", 40020, 0)};
    ASSERT_EQ(1, q->addAddress(list, 3, 0));
    ASSERT_EQ(4u, q->connections().size());
    testsupport::SvrLogCapture log;
    EXPECT_EQ(-1, q->removeAddress(nullptr, 1, 0));
    UdpAddrInfo gone = addr("127.0.0.1", 40020, 1);  // the media type plays no part
    EXPECT_EQ(1, q->removeAddress(&gone, 1, 0));
    // The text is matched only up to the bracket, since the index that follows may differ between
    // the two removals.
    EXPECT_EQ(2, log.count("CleanAddrInVec CleanOneConn ["));
    std::vector<CQuickMulticast::ConnView> left = q->connections();
    ASSERT_EQ(2u, left.size());
    EXPECT_EQ(40022, left[0].port);
    EXPECT_EQ("127.0.0.3", left[1].ip);
    UdpAddrInfo unknown = addr("127.0.0.9", 1, 0);
    // Removing a destination that is not in the list succeeds and changes nothing.
    EXPECT_EQ(1, q->removeAddress(&unknown, 1, 0));
    EXPECT_EQ(2u, q->connections().size());
}

// Each row adds start, then changes oldInfo into newInfo. The result is 1 when the change was
// made, 0 when oldInfo matches no connection, and -1 when the media type stays the same for the
// same destination.
struct ModifyCase {
    const char* name;
    UdpAddrInfo start;
    UdpAddrInfo oldInfo;
    UdpAddrInfo newInfo;
    int result;
    std::vector<std::pair<int, int>> shape;  // media type, track id
    int port;                                // of every connection left
};

TEST_F(QuickMulticast, ModifyTable)
{
    // In the last row, audio and video go to port 40030 and oldInfo names audio only. Moving to
    // video on 40032 still leaves a single connection, so a change of destination takes away both
    // old ones.
    const ModifyCase cases[] = {
        {"old not found", addr("127.0.0.1", 40030, 1), addr("127.0.0.1", 40031, 1), addr("127.0.0.1", 40030, 0), 0,
         {{1, 0}}, 40030},
        {"same media", addr("127.0.0.1", 40030, 1), addr("127.0.0.1", 40030, 1), addr("127.0.0.1", 40030, 1), -1,
         {{1, 0}}, 40030},
        {"video to both", addr("127.0.0.1", 40030, 1), addr("127.0.0.1", 40030, 1), addr("127.0.0.1", 40030, 2), 1,
         {{1, 0}, {0, 1}}, 40030},
        {"both to audio", addr("127.0.0.1", 40030, 2), addr("127.0.0.1", 40030, 2), addr("127.0.0.1", 40030, 0), 1,
         {{0, 1}}, 40030},
        {"both to video", addr("127.0.0.1", 40030, 2), addr("127.0.0.1", 40030, 2), addr("127.0.0.1", 40030, 1), 1,
         {{1, 0}}, 40030},
        {"audio to video", addr("127.0.0.1", 40030, 0), addr("127.0.0.1", 40030, 0), addr("127.0.0.1", 40030, 1), 1,
         {{1, 0}}, 40030},
        {"new destination", addr("127.0.0.1", 40030, 2), addr("127.0.0.1", 40030, 0), addr("127.0.0.1", 40032, 1), 1,
         {{1, 0}}, 40032},
    };
    for (const ModifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        CQuickMulticast* q = make();
        ASSERT_EQ(1, q->addAddress(&c.start, 1, 0));
        // The new address is the first argument and the old one the second. Both have the same
        // type, so the compiler would not notice a swap.
        EXPECT_EQ(c.result, q->modifyAddress(&c.newInfo, &c.oldInfo));
        EXPECT_EQ(c.shape, shape(q));
        for (const CQuickMulticast::ConnView& v : q->connections()) {
            EXPECT_EQ(c.port, v.port);
            EXPECT_GE(v.fd, 0) << "every connection left has its socket";
        }
        // The next make() drops this sender from the fixture, and TearDown would then miss its
        // connections.
        q->clean(kQuickMediaBoth);
    }
    CQuickMulticast* q = make();
    UdpAddrInfo a = addr("127.0.0.1", 1, 1);
    EXPECT_EQ(-1, q->modifyAddress(nullptr, &a));
    EXPECT_EQ(-1, q->modifyAddress(&a, nullptr));
}

TEST_F(QuickMulticast, CleanByMediaType)
{
    CQuickMulticast* q = make();
    UdpAddrInfo list[2] = {addr("127.0.0.1", 40040, 2), addr("127.0.0.1", 40042, 0)};
    ASSERT_EQ(1, q->addAddress(list, 2, 0));
    ASSERT_EQ(3u, q->connections().size());
    EXPECT_EQ(1, q->clean(kQuickMediaAudio));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}}), shape(q));
    // The video connection to port 40040 is still there and is replaced, not doubled, so the list
    // holds three again. Cleaning video then leaves the two audio ones, to 40040 and 40042.
    ASSERT_EQ(1, q->addAddress(list, 2, 0));
    EXPECT_EQ(1, q->clean(kQuickMediaVideo));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 1}, {0, 1}}), shape(q));
    EXPECT_EQ(1, q->clean(kQuickMediaBoth));
    EXPECT_TRUE(q->connections().empty());
}

TEST_F(QuickMulticast, StateTableAndOneSubscription)
{
    struct Step {
        bool start;
        int type;
        int state;
    };
    // The states read as -1 for nothing running, 1 for video only, 2 for audio only and 3 for
    // both. Starting audio gives 2, starting both then gives 3, and stopping video from 3 gives 2.
    // The second stop in a row, in the eighth step, must be harmless.
    const Step steps[] = {{true, 0, 2}, {true, 2, 3}, {false, 2, -1}, {true, 1, 1},  {true, 0, 3},
                          {false, 1, 2}, {false, 0, -1}, {false, 2, -1}, {true, 2, 3}, {false, 0, 1}};
    CQuickMulticast* q = make();
    EXPECT_EQ(-1, q->getState());
    // The counters cover the whole process and other tests add to them, so only the differences
    // from here on count.
    const int starts = quicktest::counts().starts.load();
    const int stops = quicktest::counts().stops.load();
    for (const Step& s : steps) {
        EXPECT_TRUE(s.start ? q->start(s.type) : q->stop(s.type));
        EXPECT_EQ(s.state, q->getState()) << (s.start ? "start " : "stop ") << s.type;
    }
    // Subscribed at the first start of each run, unsubscribed when both
    // media are off.
    EXPECT_EQ(3, quicktest::counts().starts.load() - starts);
    EXPECT_EQ(2, quicktest::counts().stops.load() - stops);
}

TEST_F(QuickMulticast, NoLiveStreamComponent)
{
    liveFactory().unregisterFactory(Stream::IStreamSource::iid);
    testsupport::SvrLogCapture log;
    CQuickMulticast* q = make();
    // The factory goes back before any check, so a failure below cannot leave later tests without
    // it. The sender does not look again: start still returns true, yet the state stays -1.
    liveFactory().registerFactory(Stream::IStreamSource::iid);
    EXPECT_TRUE(log.contains("m_local_stream == NULL\n"));
    EXPECT_TRUE(q->start(kQuickMediaBoth));
    EXPECT_EQ(-1, q->getState());
}

TEST_F(QuickMulticast, NoFreeLocalPort)
{
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t n = sizeof(a);
    // Port 0 lets the system choose a free port, and getsockname reads back which one. While
    // holder stays open, a range of just that port has no free port in it.
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, getsockname(holder, reinterpret_cast<sockaddr*>(&a), &n));
    const int taken = ntohs(a.sin_port);
    CQuickMulticast::setLocalPortRange(taken, taken);
    testsupport::SvrLogCapture log;
    CQuickMulticast* q = make();
    UdpAddrInfo v = addr("127.0.0.1", 40050, 1);
    EXPECT_EQ(1, q->addAddress(&v, 1, 0));
    // The range is shared by all senders, so it is restored before the ASSERT below can leave the
    // test early.
    CQuickMulticast::setLocalPortRange(20000, 39999);
    close(holder);
    EXPECT_TRUE(log.contains("error alloc port\n"));
    ASSERT_EQ(1u, q->connections().size());
    // Running out of ports does not fail the call or drop the entry: the connection stays listed
    // with no socket, shown as -1.
    EXPECT_EQ(-1, q->connections()[0].fd);
}

}  // namespace
