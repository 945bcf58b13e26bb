// The DESCRIBE handler: it makes the media session and its data source (or
// joins a shared multicast channel) and leaves the answer to the source's
// description.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "rtspsvr_multicast/multicast_channel.h"
#include "rtspsvr_source/talk_sink.h"
#include "scripted_session.h"
#include "streamsvr_mediasession/data_source.h"
#include "streamsvr_mediasession/stream_source.h"
#include "testsupport/svrlog_capture.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

using namespace scripted;

// Sends DESCRIBE and SETUP requests through the session's real handlers and checks what reaches
// the client. The fixture publishes a configuration whose factories make a HandSource for the
// stream and a HandSink for the back channel. With a new source the handler returns without an
// answer; the test then calls report() on that source, which pushes a description back through the
// callback given to init(). The statics of both fakes link test and handler and outlive a single
// test, so the number of sources made is compared with a value read beforehand. This text is the
// description used; its sendonly PCMA track is the back channel.
const char kSdp[] =
    "v=0\r\n"
    "o=- 7 7 IN IP4 127.0.0.1\r\n"
    "s=Media Server\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=control:trackID=0\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=recvonly\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:trackID=1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=recvonly\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "a=control:trackID=5\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=sendonly\r\n";

// A live source the test drives: it reports what the test tells it to.
class HandSource : public StreamSvr::ILiveStreamSource {
public:
    static std::atomic<int> made;
    // The handler creates the source out of the test's sight, so the test reaches it through this
    // pointer. It is null again once the source it points to has been destroyed.
    static std::atomic<HandSource*> last;
    StreamSvr::StreamEventProc proc;
    // Keeps the callback that report() calls, so a source must have been initialised before a test
    // reports on it.
    int init(const StreamSvr::StreamEventProc& p) override {
        proc = p;
        return 0;
    }
    int start(const StreamSvr::StreamFrameProc&) override { return 0; }
    void stop() override {}
    // Already RTP: no converter needed.
    int getPacketType() override { return 2; }
    // The exchange clears last if it still points to this object; when a newer source has been
    // made meanwhile, it fails and the newer pointer stays. The object then deletes itself, so the
    // caller must not touch it afterwards.
    void destroy() override {
        HandSource* self = this;
        last.compare_exchange_strong(self, nullptr);
        delete this;
    }
    // The record lives in this stack frame: its address is good for the length of the callback,
    // and a receiver that needs the description later has to copy it.
    void report(int event, const char* sdp = nullptr) {
        SdpInfo info;
        info.set(sdp, 1);
        proc(event, &info);
    }
};
std::atomic<int> HandSource::made{0};
std::atomic<HandSource*> HandSource::last{nullptr};

// The argument is ignored, so whatever stream is asked for gets the same kind of source. last is
// set before the handler receives the pointer, which lets a test use it as soon as the handler has
// returned.
StreamSvr::ILiveStreamSource* makeHandSource(const char*) {
    ++HandSource::made;
    HandSource* source = new HandSource();
    HandSource::last = source;
    return source;
}

// A back-channel sink whose start the test decides.
class HandSink : public IStreamSink {
public:
    static std::atomic<int> startResult;
    // Goes up in the constructor and down in destroy(), not in the destructor, so a count of 0
    // shows that the sinks were given back through their interface.
    static std::atomic<int> alive;
    HandSink() { ++alive; }
    int start(const StreamSvr::StreamFrameProc&) override { return startResult.load(); }
    int put(int, StreamSvr::CMediaFrame&) override { return 0; }
    void destroy() override {
        --alive;
        delete this;
    }
};
std::atomic<int> HandSink::startResult{0};
std::atomic<int> HandSink::alive{0};

IStreamSink* makeHandSink(const char*) { return new HandSink(); }

// Maps a URL to itself. snprintf cuts the copy at capacity and terminates it, so a long URL does
// not overrun out.
bool mapSame(const char* url, char* out, int capacity) {
    std::snprintf(out, static_cast<size_t>(capacity), "%s", url);
    return true;
}

// Runs the real DESCRIBE and SETUP handlers on a scripted connection.
class DescribingSession : public ScriptedSession {
public:
    // Requests are stopped and media released while the overrides and the handled counter still
    // exist; after this body the derived part goes away, and a handler still running would have
    // nothing to count in.
    ~DescribingSession() override {
        stop_requests();
        release_media();
    }
    std::atomic<int> handled{0};
    bool hasMedia() const { return m_media_session != nullptr; }
    bool backChannel() const { return m_back_channel; }

protected:
    int deal_describe_request(uint32_t cseq) override {
        // The count goes up after the base handler is done, so whoever sees the new value also
        // sees what the handler created, sent or logged.
        const int result = CSvrSessionBase::deal_describe_request(cseq);
        ++handled;
        return result;
    }
    int deal_setup_request(uint32_t cseq) override {
        const int result = CSvrSessionBase::deal_setup_request(cseq);
        ++handled;
        return result;
    }
    // Reports success without doing anything, which lets a SETUP reach its answer on the scripted
    // connection.
    int update_transport(int) override { return 0; }
};

const char kLiveUrl[] = "rtsp://127.0.0.1:554/cam/realmonitor?channel=1&subtype=0";
// unicast=false asks for the shared channel. The URL's channel=1 and subtype=1 meet the group that
// config() sets up as channel 0 and Extra1: the URL counts channels from 1, the configuration from
// 0.
const char kMulticastUrl[] = "rtsp://127.0.0.1:554/cam/realmonitor?channel=1&subtype=1&unicast=false";

class DescribeRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        // BackChannelKeepsTheClientsTrackWithASink leaves this at -1, so it is reset before each
        // test.
        HandSink::startResult = 0;
        publishRtspSvrConfig(config());
    }
    // Takes the factories above out of the published configuration again, so that they do not
    // reach code that runs after the test.
    void TearDown() override { publishRtspSvrConfig(noAuthConfig()); }

    static RtspSvrConfig config() {
        RtspSvrConfig c = noAuthConfig();
        c.RtspSvrConfigUrlMapProc = UrlMapProc(&mapSame);
        c.liveStreamCreateProc = LiveSourceCreateProc(&makeHandSource);
        c.talkSinkProc = TalkSinkCreateProc(&makeHandSink);
        // Comes before the loop, which takes element 0 of both the video and the audio list. Both
        // groups get the same address and port.
        c.multicastConfig.resizeRtp(1);
        for (MulticastGroupConfig* g : {&c.multicastConfig.m_rtp_multicast[0], &c.multicastConfig.m_rtp_multicast_audio[0]}) {
            g->enable = true;
            g->channel = 0;
            g->streamType = "Extra1";
            g->localAddrType = "IPV4";
            g->multicastAddr = "239.1.1.1";
            g->port = 41000;
            g->ttl = 16;
        }
        return c;
    }

    // Sends a request and waits until its handler has returned.
    static void send(DescribingSession& s, const std::string& text) {
        // Read before the request goes in; read afterwards, a fast handler could already have
        // counted and the wait would not end.
        const int before = s.handled.load();
        s.recv_request(text.data(), static_cast<int>(text.size()));
        // A failed ASSERT in a helper leaves just the helper, so the test itself goes on after a
        // timeout.
        ASSERT_TRUE(testsupport::waitUntil([&] { return s.handled.load() > before; }));
    }
    static std::string describe(uint32_t cseq, const char* url, const std::string& extra = std::string()) {
        return request(RTSP_METHOD_DESCRIBE, cseq, std::string(), url, extra);
    }
};

TEST_F(DescribeRequestTest, LiveStreamIsAnsweredOnceFromItsSourceAndSetUp) {
    testsupport::SvrLogCapture log;
    DescribingSession s;
    const int made = HandSource::made.load();
    send(s, describe(2, kLiveUrl));
    // The handler has returned and still nothing is sent: the answer waits for the source.
    EXPECT_EQ(0u, s.sentSize());
    EXPECT_EQ(made + 1, HandSource::made.load());
    HandSource* source = HandSource::last.load();
    ASSERT_NE(nullptr, source);
    source->report(0, kSdp);
    ASSERT_TRUE(s.waitSent(1));
    // Neither a repeated description nor event 12 may send anything more; the total of 2 after the
    // SETUP proves it.
    source->report(0, kSdp);
    source->report(12);
    const std::string answer = s.last();
    EXPECT_EQ(200, statusOf(answer)) << answer;
    EXPECT_NE(std::string::npos, answer.find("a=control:trackID=1")) << answer;
    // No back channel asked: the source's sendonly track is not offered.
    EXPECT_EQ(std::string::npos, answer.find("PCMA")) << answer;
    const std::string setup = std::string("SETUP ") + kLiveUrl +
                              "/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
    send(s, setup);
    ASSERT_TRUE(s.waitSent(2));
    EXPECT_EQ(2u, s.sentSize());
    EXPECT_EQ(200, statusOf(s.last())) << s.last() << log.all();
    // The client asked for channels 0-1 on track 1 and is given 2-3, so the answer, not the
    // request, decides.
    EXPECT_NE(std::string::npos, s.last().find("interleaved=2-3")) << s.last();
    EXPECT_EQ(0, s.exits.load());
}

TEST_F(DescribeRequestTest, Refusals) {
    struct Case {
        const char* name;
        const char* url;
        bool urlMap;
        bool liveCreator;
        bool multicastGroups;
        const char* log;
    } cases[] = {
        {"unmappable", kLiveUrl, false, true, true, "parse_url failed, url:"},
        {"multicast not configured", kMulticastUrl, true, true, false, "Multicast of Stream is NOT enabled."},
        {"no source creator", kLiveUrl, true, false, true, "create media failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The qualified name is needed: the new variable is already in scope in its own
        // initialiser and hides the fixture's config().
        RtspSvrConfig config = DescribeRequestTest::config();
        if (!c.urlMap) config.RtspSvrConfigUrlMapProc = UrlMapProc();
        if (!c.liveCreator) config.liveStreamCreateProc = LiveSourceCreateProc();
        // Video and audio groups are both switched off, so no enabled group is left for the URL to
        // match.
        if (!c.multicastGroups) {
            config.multicastConfig.m_rtp_multicast[0].enable = false;
            config.multicastConfig.m_rtp_multicast_audio[0].enable = false;
        }
        publishRtspSvrConfig(config);
        // A fresh capture per case keeps the text logged by an earlier case from satisfying this
        // one. The text matters because the three refusals share status 404.
        testsupport::SvrLogCapture log;
        DescribingSession s;
        send(s, describe(4, c.url));
        ASSERT_TRUE(s.waitSent(1));
        EXPECT_EQ(404, statusOf(s.last())) << s.last();
        EXPECT_GE(s.exits.load(), 1);
        EXPECT_TRUE(log.contains(c.log));
    }
}

TEST_F(DescribeRequestTest, SecondDescribeIsRefused) {
    testsupport::SvrLogCapture log;
    DescribingSession s;
    send(s, describe(2, kLiveUrl));
    HandSource::last.load()->report(0, kSdp);
    ASSERT_TRUE(s.waitSent(1));
    // The first DESCRIBE was answered and its media session still exists, which is what refuses
    // this one, with 400 instead of 404.
    send(s, describe(3, kLiveUrl));
    ASSERT_TRUE(s.waitSent(2));
    EXPECT_EQ(400, statusOf(s.last())) << s.last();
    EXPECT_TRUE(log.contains("m_media_info.media_session has create already !"));
}

TEST_F(DescribeRequestTest, BackChannelKeepsTheClientsTrackWithASink) {
    const std::string require = "Require: www.onvif.org/ver20/backchannel\r\n";
    {
        DescribingSession s;
        send(s, describe(2, kLiveUrl, require));
        EXPECT_TRUE(s.backChannel());
        // The sink exists as soon as the handler has returned, before the source has described
        // anything.
        EXPECT_EQ(1, HandSink::alive.load());
        HandSource::last.load()->report(0, kSdp);
        ASSERT_TRUE(s.waitSent(1));
        EXPECT_NE(std::string::npos, s.last().find("PCMA")) << s.last();
    }
    EXPECT_EQ(0, HandSink::alive.load());
    // A sink that does not start refuses the DESCRIBE.
    HandSink::startResult = -1;
    testsupport::SvrLogCapture log;
    DescribingSession s;
    send(s, describe(2, kLiveUrl, require));
    ASSERT_TRUE(s.waitSent(1));
    EXPECT_EQ(404, statusOf(s.last())) << s.last();
    EXPECT_TRUE(log.contains("create stream sink failed!"));
    // The session is still alive here, so the sink was destroyed by the refusal itself and not by
    // the session's destructor.
    EXPECT_EQ(0, HandSink::alive.load());
}

// A running source answers a new session at once, inside the handler: the
// back channel's sink must already be there to keep its track.
TEST_F(DescribeRequestTest, BackChannelOnARunningSource) {
    const std::string require = "Require: www.onvif.org/ver20/backchannel\r\n";
    const char* url = "rtsp://127.0.0.1:554/cam/realmonitor?channel=3&subtype=0";
    DescribingSession first;
    send(first, describe(2, url));
    HandSource::last.load()->report(0, kSdp);
    HandSource::last.load()->report(12);
    ASSERT_TRUE(first.waitSent(1));
    EXPECT_EQ(std::string::npos, first.last().find("PCMA")) << first.last();
    // The first session stays in scope to keep the source running; the second must join it, so
    // this number may not change.
    const int made = HandSource::made.load();
    DescribingSession second;
    send(second, describe(2, url, require));
    // No report() precedes this answer. The same description loses its PCMA track for the first
    // session and keeps it for the second.
    ASSERT_TRUE(second.waitSent(1));
    EXPECT_EQ(made, HandSource::made.load());
    EXPECT_EQ(200, statusOf(second.last())) << second.last();
    EXPECT_NE(std::string::npos, second.last().find("PCMA")) << second.last();
}

TEST_F(DescribeRequestTest, MulticastSessionsShareOneSource) {
    CRtspMulticastService* service = CRtspMulticastService::instance();
    const int made = HandSource::made.load();
    {
        DescribingSession first, second;
        send(first, describe(2, kMulticastUrl));
        send(second, describe(2, kMulticastUrl));
        EXPECT_EQ(made + 1, HandSource::made.load());
        EXPECT_EQ(0u, first.sentSize());
        EXPECT_EQ(0u, second.sentSize());
        HandSource::last.load()->report(0, kSdp);
        HandSource::last.load()->report(12);
        for (DescribingSession* s : {&first, &second}) {
            ASSERT_TRUE(s->waitSent(1));
            EXPECT_EQ(200, statusOf(s->last())) << s->last();
            // The source text has port 0 and no c= line; port 41000 and the address with TTL 16
            // come from the configured group.
            EXPECT_NE(std::string::npos, s->last().find("m=video 41000 ")) << s->last();
            EXPECT_NE(std::string::npos, s->last().find("c=IN IP4 239.1.1.1/16")) << s->last();
        }
        // A later session is answered at once from the stored description.
        DescribingSession late;
        send(late, describe(2, kMulticastUrl));
        ASSERT_TRUE(late.waitSent(1));
        EXPECT_EQ(200, statusOf(late.last())) << late.last();
        EXPECT_EQ(made + 1, HandSource::made.load());
        const std::string setup = std::string("SETUP ") + kMulticastUrl +
                                  "/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;multicast\r\n\r\n";
        send(late, setup);
        ASSERT_TRUE(late.waitSent(2));
        EXPECT_EQ(200, statusOf(late.last())) << late.last();
        EXPECT_NE(std::string::npos, late.last().find("multicast;destination=239.1.1.1;port=41000;ttl=16"))
            << late.last();
        EXPECT_EQ(1u, service->channelCount());
    }
    // The last session to go took the channel with it.
    EXPECT_EQ(0u, service->channelCount());
    EXPECT_EQ(0u, service->retiredCount());
}

// A user of a channel: what a session is to it.
class Bystander : public StreamSvr::IMediaEventObserver {
public:
    int onMediaEvent(int, const StreamSvr::MediaEventRecord*) override { return -1; }
};

TEST_F(DescribeRequestTest, SessionBeyondAFullChannelIsRefused) {
    CRtspMulticastService* service = CRtspMulticastService::instance();
    // The channel's key is the content the URL maps to.
    const char* key = "cam/realmonitor?channel=1&subtype=1";
    // Held by pointer so that a user's address, which the service is given, stays the same while
    // the vector grows.
    std::vector<std::unique_ptr<Bystander>> users;
    // Takes up kMaxUsers places directly at the service, under the key the session will arrive at,
    // so the session is one user too many.
    for (int i = 0; i < CRtspMulticastChannel::kMaxUsers; ++i) {
        users.emplace_back(new Bystander());
        ASSERT_NE(nullptr, service->getMediaSession(key, users.back().get()));
    }
    {
        testsupport::SvrLogCapture log;
        DescribingSession s;
        send(s, describe(2, kMulticastUrl));
        ASSERT_TRUE(s.waitSent(1));
        EXPECT_EQ(404, statusOf(s.last())) << s.last();
        EXPECT_TRUE(log.contains("create MediaSession faile")) << log.all();
    }
    for (auto& user : users) {
        // Both calls are made for each user, in this order. The service is shared by the whole
        // program, and a user left behind would spoil the channel counts of other tests.
        service->delMediaSession(key, user.get());
        service->destroyMediaSession(key, user.get());
    }
    EXPECT_EQ(0u, service->channelCount());
    EXPECT_EQ(0u, service->retiredCount());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
