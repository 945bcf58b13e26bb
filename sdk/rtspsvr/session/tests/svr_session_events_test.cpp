// What a running session does on stream and media events, what it tells the
// application and the client when it ends, and its keep-alive requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "play_session.h"
#include "rtspsvr_svrconfig/naa_config.h"
#include "scripted_session.h"
#include "streamapp_records/sdp_info.h"
#include "testsupport/svrlog_capture.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

using namespace playtest;
using scripted::kUrl;
using scripted::noAuthConfig;
using scripted::statusOf;

// Session events as the application's eventProc sees them.
void recordEvent(int event, void* data, int length) {
    // The event number decides what data points to, so it has to be tested before the cast: a sent
    // frame comes with a SessionFrameEvent, the other events traced here with an RtspSessionInfo.
    if (event == kSessionEventFrameSent) {
        const SessionFrameEvent* frame = static_cast<const SessionFrameEvent*>(data);
        trace().add("event 4 frame " + std::to_string(frame->frameIndex) + " flag " + std::to_string(frame->flag));
        return;
    }
    const RtspSessionInfo* info = static_cast<const RtspSessionInfo*>(data);
    // Tests compare these lines as whole strings or by a fixed-length prefix, so a change of
    // wording or spacing has to be made there too.
    trace().add("event " + std::to_string(event) + " state " + std::to_string(info->state) + " " + info->method + " " +
                info->streamKind);
}

int recordMessage(const RtspMsgProcIn* in, RtspMsgProcOut* out) {
    trace().add(std::string("message ") + in->request + " state " + std::to_string(in->session->state));
    return 0;
}

// The default 7 is 1 + 2 + 4, the three subscription bits that RequestEventsFollowTheSubscription
// tries one by one.
RtspSvrConfig tracingConfig(int subscribe = 7) {
    RtspSvrConfig config = noAuthConfig();
    config.eventProc = SessionEventProc(&recordEvent);
    config.RtspSvrConfigRtspMsgProc = RtspMsgProc(&recordMessage);
    config.RtspSvrConfigSubcribeRtspState = subscribe;
    return config;
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        publishRtspSvrConfig(noAuthConfig());
        // The trace is shared by the whole program and would still hold the lines of the test
        // before.
        trace().clear();
    }
    // Several tests publish a configuration of their own; this puts the plain one back.
    void TearDown() override { publishRtspSvrConfig(noAuthConfig()); }

    // The session with its description, as DESCRIBE left it.
    void describe(PlaySession& s) {
        const std::string text = "DESCRIBE " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        s.recv_request(text.data(), static_cast<int>(text.size()));
        // Counts from the start of the session, so this helper has to send the session's first
        // request.
        ASSERT_TRUE(s.waitSent(1));
        ASSERT_EQ(200, statusOf(s.last()));
    }

    // Belongs to the fixture, so it outlives the sessions that tests create on it as local
    // variables.
    FakeMedia media;
};

TEST_F(EventsTest, EndOfALiveSessionTellsInOrder) {
    publishRtspSvrConfig(tracingConfig());
    PlaySession s(&media);
    s.setUrlType(0);
    s.setPacketType(5);
    describe(s);
    // Drops what the DESCRIBE itself traced, so that the comparison below covers the ending alone.
    trace().clear();
    EXPECT_EQ(-1, s.onStreamEvent(11, 0));  // the source played to its end
    // The order is the point of the test: the application hears of the end first, then the client
    // gets its notice, and the session is destroyed last. The message callback sees state 0 while
    // the events around it still report state 1.
    const std::vector<std::string> expected = {
        "event 2 state 1 TEARDOWN live",
        "message TEARDOWN state 0",
        "event 3 state 1 TEARDOWN live",
        "send GET_PARAMETER  RTSP/1.0",
        "destroy",
    };
    EXPECT_EQ(expected, trace().lines());
    const std::string notice = s.last();
    // The server numbers its own requests from 1, whatever CSeq the client has reached.
    EXPECT_NE(std::string::npos, notice.find("CSeq: 1\r\n")) << notice;
    EXPECT_NE(std::string::npos, notice.find("Content-Type: text/parameters\r\n")) << notice;
    EXPECT_NE(std::string::npos, notice.find("\r\n\r\nOffLine:File Over")) << notice;
    EXPECT_FALSE(s.playing());
}

TEST_F(EventsTest, EndNoticesByPacketType) {
    struct Case {
        int event, packetType;
        const char* notice;  // null: none
        int reason;
    } cases[] = {
        {11, 5, "OffLine:File Over", CSvrSessionBase::kOfflineFileOver},
        {11, 1, "OffLine:File Over", CSvrSessionBase::kOfflineFileOver},
        {11, 2, nullptr, CSvrSessionBase::kOfflineNone},
        {4, 5, "OffLine:Internal Error", CSvrSessionBase::kOfflineInternalError},
        {4, 2, nullptr, CSvrSessionBase::kOfflineNone},
        {8, 5, nullptr, CSvrSessionBase::kOfflineNone},
    };
    for (const Case& c : cases) {
        PlaySession s(&media);
        s.setPacketType(c.packetType);
        // No DESCRIBE went before, so the ending also has to work on a session that has not been
        // asked for anything.
        EXPECT_EQ(-1, s.onStreamEvent(c.event, 0));
        EXPECT_EQ(1, s.destroyed.load());
        EXPECT_EQ(c.reason, s.offlineReason());
        const std::vector<std::string> sent = s.sentCopy();
        if (c.notice == nullptr) {
            EXPECT_TRUE(sent.empty()) << c.event << " " << c.packetType;
        } else {
            ASSERT_EQ(1u, sent.size()) << c.event << " " << c.packetType;
            EXPECT_NE(std::string::npos, sent[0].find(c.notice));
        }
    }
}

TEST_F(EventsTest, StreamEventsThatKeepTheSession) {
    PlaySession s(&media);
    testsupport::SvrLogCapture log;
    EXPECT_EQ(0, s.onStreamEvent(3, 0));  // played to the end, may seek back
    EXPECT_EQ(0, s.onStreamEvent(12, 0));
    EXPECT_EQ(0, s.onStreamEvent(13, 0));
    EXPECT_EQ(0, s.exits.load());
    EXPECT_TRUE(log.contains("play complete!"));
    EXPECT_TRUE(log.contains("Src Ready!"));
    EXPECT_TRUE(log.contains("This is a wrong way."));
    // An unknown event ends the session, unlike the three above, which return 0 and leave the exit
    // count at 0.
    EXPECT_EQ(-1, s.onStreamEvent(99, 0));
    EXPECT_TRUE(log.contains("recv unknown eventType:99"));
    EXPECT_EQ(1, s.exits.load());
}

TEST_F(EventsTest, DescriptionChanges) {
    struct Case {
        const char* name;
        int packetType;
        bool disconnect;
        int event;
        bool withData;
        int mark;
        bool prefix;  // the new text begins the session's
        int result;
        int algorithms;
    } cases[] = {
        {"private_frames_follow_the_source", 1, false, 14, true, 7, false, 0, 1},
        {"private_frames_same_mark", 1, false, 2, true, 0, false, 0, 0},
        {"private_frames_without_data", 1, false, 14, false, 0, false, 0, 0},
        {"private_frames_asked_to_disconnect", 1, true, 2, true, 7, false, -1, 0},
        {"rtp_changing_ends", 2, false, 14, true, 7, true, -1, 0},
        {"rtp_changed_same_start_goes_on", 2, false, 2, true, 7, true, 0, 1},
        {"rtp_changed_other_text_ends", 2, false, 2, true, 7, false, -1, 0},
        {"rtp_changed_same_mark_ends", 2, false, 2, true, 0, true, -1, 0},
        {"rtp_changed_without_data_ends", 2, false, 2, false, 7, true, -1, 0},
    };
    for (const Case& c : cases) {
        PlaySession s(&media);
        s.setPacketType(c.packetType);
        describe(s);
        // The wish to be disconnected travels in a PLAY header, so this case has to go through
        // SETUP first to get a session id.
        if (c.disconnect) {
            const std::string text = "SETUP " + std::string(kUrl) + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                     "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
            s.recv_request(text.data(), static_cast<int>(text.size()));
            ASSERT_TRUE(s.waitSent(2));
            const std::string session = scripted::sessionOf(s.last());
            const std::string play = "PLAY " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session +
                                     "\r\nEncodeChange: Disconnect\r\n\r\n";
            s.recv_request(play.data(), static_cast<int>(play.size()));
            ASSERT_TRUE(s.waitSent(3));
            // Makes sure the header was understood; otherwise the -1 expected below could have
            // another cause.
            ASSERT_TRUE(s.disconnectOnEncodeChange()) << c.name;
        }
        SdpInfo sdp;
        std::string text = kSdp;
        if (c.prefix) {
            // Cutting the text before its audio part leaves the exact beginning of the session's
            // description. The other branch changes the codec name instead, so the texts differ
            // early.
            text = text.substr(0, text.find("m=audio"));
        } else {
            text.replace(text.find("H264"), 4, "H265");
        }
        sdp.set(text.c_str(), c.mark);
        EXPECT_EQ(c.result, s.onStreamEvent(c.event, c.withData ? reinterpret_cast<std::intptr_t>(&sdp) : 0))
            << c.name;
        // An ended session has asked to exit exactly once; one that goes on has not asked at all.
        EXPECT_EQ(c.result == 0 ? 0 : 1, s.exits.load()) << c.name;
        EXPECT_EQ(static_cast<size_t>(c.algorithms), s.algorithms.size()) << c.name;
        // A change followed once is not followed again.
        if (c.algorithms == 1 && c.withData) {
            // The mark is now the one the session already follows, so the list must stay at one
            // entry. The return value is left unchecked, because the same mark ends a type 2
            // session.
            s.onStreamEvent(c.event, reinterpret_cast<std::intptr_t>(&sdp));
            EXPECT_EQ(1u, s.algorithms.size()) << c.name;
        }
    }
}

TEST_F(EventsTest, RtcpByeEndsALiveSessionWithoutTheException) {
    publishRtspSvrConfig(tracingConfig());
    PlaySession s(&media);
    s.setUrlType(0);
    EXPECT_EQ(-1, s.onMediaEvent(5, nullptr));
    const std::vector<std::string> lines = trace().lines();
    ASSERT_FALSE(lines.empty());
    // No DESCRIBE was sent, so the state is 0 here and not 1 as in EndOfALiveSessionTellsInOrder.
    EXPECT_EQ("event 2 state 0 TEARDOWN live", lines[0]);
    EXPECT_EQ(1, s.destroyed.load());
}

TEST_F(EventsTest, RequestEventsFollowTheSubscription) {
    struct Case {
        int mask, urlType;
        bool talk;
        bool reported;
    } cases[] = {
        {2, 1, false, false}, {2, 0, false, true}, {4, 1, false, true}, {4, 0, false, false},
        {1, 0, true, true},   {0, 0, false, false},
    };
    for (const Case& c : cases) {
        publishRtspSvrConfig(tracingConfig(c.mask));
        trace().clear();
        // A media object per case, so that what SETUP and PLAY did to one does not reach the next.
        FakeMedia fresh;
        PlaySession s(&fresh);
        s.setUrlType(c.urlType);
        s.setBackChannel(c.talk);
        describe(s);
        trace().clear();
        const std::string setup = "SETUP " + std::string(kUrl) + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                  "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
        s.recv_request(setup.data(), static_cast<int>(setup.size()));
        ASSERT_TRUE(s.waitSent(2));
        const std::string session = scripted::sessionOf(s.last());
        const std::string play = "PLAY " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n";
        s.recv_request(play.data(), static_cast<int>(play.size()));
        ASSERT_TRUE(s.waitSent(3));
        bool reported = false;
        for (const std::string& line : trace().lines()) {
            // 21 is the length of the compared text with its final space; the stream kind that
            // follows differs between cases and is left out.
            if (line.compare(0, 21, "event 3 state 2 PLAY ") == 0) reported = true;
        }
        EXPECT_EQ(c.reported, reported) << c.mask << " " << c.urlType;
    }
}

TEST_F(EventsTest, SentFramesAndActivity) {
    publishRtspSvrConfig(tracingConfig());
    // Declared before the session and therefore destroyed after it, so the session has the test
    // clock for its whole life.
    Ravud::CTestClock clock;
    clock.advanceMillis(1000);
    PlaySession s(&media);
    describe(s);
    trace().clear();
    StreamSvr::MediaEventRecord frame = {17, 0, nullptr, nullptr};
    EXPECT_EQ(-1, s.onMediaEvent(15, &frame));
    EXPECT_EQ(std::vector<std::string>{"event 4 frame 17 flag 0"}, trace().lines());
    testsupport::SvrLogCapture log;
    // The event number promises a frame record; with 0 in its place the call is logged and nothing
    // is read.
    s.notify_session_event(kSessionEventFrameSent, 0);
    EXPECT_TRUE(log.contains("arg null point"));

    // A packet counts as activity once per check.
    const uint64_t start = clock.monotonicMillis();
    clock.advanceMillis(500);
    EXPECT_TRUE(s.keep_alive_tick());
    EXPECT_EQ(-1, s.onMediaEvent(10, nullptr));
    // The packet at start + 500 was counted and used up this check, so the tick turns false.
    EXPECT_FALSE(s.keep_alive_tick());
    EXPECT_EQ(0u, s.idle_millis(start + 500));
    clock.advanceMillis(500);
    s.onMediaEvent(10, nullptr);
    // The second packet falls into the same check and is not counted: the last activity stays at
    // start + 500, which leaves (start + 1000) - (start + 500) = 500.
    EXPECT_EQ(500u, s.idle_millis(start + 1000));
    // RTCP always counts.
    s.onMediaEvent(6, nullptr);
    EXPECT_EQ(0u, s.idle_millis(start + 1000));
    // The timer opens a new check, so the tick is true again and the next packet would count.
    s.on_alive_timer();
    EXPECT_TRUE(s.keep_alive_tick());
    EXPECT_EQ(0, s.exits.load());
}

TEST_F(EventsTest, AdaptiveSendingSwitchOfTheSessionsStream) {
    auto config = std::make_shared<CNetAutoAdaptorConfig>(2);
    // One switch is on: channel 1, subtype 2. The entry is filled in before publishing, as
    // sessions read the published object.
    config->entries[1].adapt[2] = true;
    publishNetAutoAdaptorConfig(config);
    struct Case {
        int channel, subtype;
        uint8_t flag;  // starting at 7: 7 means untouched
    } cases[] = {{1, 2, 1}, {1, 1, 0}, {0, 2, 0}, {2, 0, 7}, {1, 4, 7}, {-1, 0, 7}};
    for (const Case& c : cases) {
        PlaySession s(&media);
        s.setChannel(c.channel, c.subtype);
        uint8_t flag = 7;
        EXPECT_EQ(0, s.get_naa_flag(flag));
        EXPECT_EQ(c.flag, flag) << c.channel << " " << c.subtype;
    }
    // Without a published configuration even the stream that was switched on leaves the flag
    // untouched.
    publishNetAutoAdaptorConfig(nullptr);
    PlaySession s(&media);
    s.setChannel(1, 2);
    uint8_t flag = 7;
    EXPECT_EQ(0, s.get_naa_flag(flag));
    EXPECT_EQ(7, flag);
}

TEST_F(EventsTest, SourceKeyOfALiveSession) {
    PlaySession s(&media);
    s.setUrlType(0);
    s.setChannel(3, 1);
    SessionSourceKey key;
    ASSERT_EQ(0, s.get_source_key(key));
    EXPECT_EQ(3, key.channel);
    EXPECT_EQ(1, key.subtype);
    EXPECT_EQ(&s, key.session);
    // A session of URL type 1 without a media object cannot build its key; the call returns -1 and
    // logs the reason.
    PlaySession none(nullptr);
    none.setUrlType(1);
    testsupport::SvrLogCapture log;
    EXPECT_EQ(-1, none.get_source_key(key));
    EXPECT_TRUE(log.contains("mediasession invalid"));
}

TEST_F(EventsTest, WithoutEventProcReportsAreLogged) {
    PlaySession s(&media);
    s.setUrlType(0);
    testsupport::SvrLogCapture log;
    // The fixture's plain configuration has no eventProc, so the report ends in the log and does
    // not call an empty function.
    s.notify_session_event(kSessionEventLiveDescribe, 0);
    EXPECT_TRUE(log.contains("eventProc is empty"));
}

TEST_F(EventsTest, KeepAliveRequestsAndTheSilentClient) {
    RtspSvrConfig config = noAuthConfig();
    config.RtspSvrConfigKeepAliveSeconds = 60;
    config.RtspSvrConfigSendKeepAliveEnable = true;
    publishRtspSvrConfig(config);
    Ravud::CTestClock clock;
    clock.advanceMillis(1000);
    PlaySession s(&media);
    s.setPeer("127.0.0.1", 40000);
    s.setContent("cam/realmonitor?channel=1&subtype=0");
    describe(s);
    // A limit of 60 seconds gives a check every 40, so a request goes out and can be answered
    // before the limit is reached.
    EXPECT_EQ(40, s.keep_alive_period());
    for (int n = 1; n <= 3; ++n) {
        clock.advanceMillis(40000);
        s.on_alive_timer();
        if (n < 3) {
            // The client answers: that is activity.
            const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(n) + "\r\n\r\n";
            // Answers come in through the same entry as requests, and receiving one resets the
            // idle time.
            s.recv_request(answer.data(), static_cast<int>(answer.size()));
        }
        const std::string sent = s.last();
        // The target is built from the peer's address and port and the session's content, not from
        // the URL the client sent. Position 0 means that the message begins with this line.
        EXPECT_EQ(0u, sent.find("OPTIONS rtsp://127.0.0.1:40000/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\n"))
            << sent;
        EXPECT_NE(std::string::npos, sent.find("CSeq: " + std::to_string(n) + "\r\n")) << sent;
        EXPECT_NE(std::string::npos, sent.find("User-Agent: Rtsp Server/3.0\r\n")) << sent;
    }
    EXPECT_EQ(0, s.exits.load());
    // Silent since the third check: dropped at the first check past 60 s.
    clock.advanceMillis(40000);
    testsupport::SvrLogCapture log;
    s.on_alive_timer();
    EXPECT_EQ(1, s.exits.load());
    EXPECT_TRUE(log.contains("now :"));
    EXPECT_TRUE(log.contains("m_keep_alive_info.request_ts :"));
    // The last answer came at the second check. The third check found 40000 ms of silence, under
    // the limit, and kept the session; this one, another 40000 ms later, finds 80000, which is
    // over 60000.
    EXPECT_TRUE(log.contains("wait_rsp_timeout!time interval is 80000"));
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
