// PLAY, PAUSE, TEARDOWN and SET_PARAMETER of a set-up session over a
// recording media session, and what the session tells the application and
// the client when streams change or the session ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "play_session.h"
#include "scripted_session.h"
#include "streamsvr_mediaadapter/onviffileplaybackmediaadapter.h"
#include "testsupport/svrlog_capture.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

using namespace playtest;
using scripted::kUrl;
using scripted::noAuthConfig;
using scripted::sessionOf;
using scripted::statusOf;

// Answers to this url do not depend on its query alone; the tests that need the session to treat
// it as a recording also call setUrlType(1).
const std::string kPlaybackUrl = "rtsp://127.0.0.1:554/cam/playback?channel=1&starttime=2019_05_01_00_00_00";

// The Session line is left out when the id is empty, which is how DESCRIBE and the first SETUP go
// out. The extra text is pasted in as it stands, so each header in it must bring its own CRLF;
// without one it would run into the next header or swallow the blank line that ends the head.
std::string requestText(int method, uint32_t cseq, const std::string& session, const std::string& url,
                        const std::string& extra = std::string(), const std::string& body = std::string()) {
    std::string text = std::string(getRtspMethodName(method)) + " " + url + " RTSP/1.0\r\nCSeq: " +
                       std::to_string(cseq) + "\r\nUser-Agent: play test\r\n";
    if (!session.empty()) text += "Session: " + session + "\r\n";
    text += extra;
    // The length is counted from the body itself, so a case can change its body without touching a
    // number: "Request:Buffer fluency\r\n" counts its line end too.
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    return text;
}

// Each test builds its own PlaySession on the stack, brings it to the set-up state with setUp and
// then talks to it through ask. The media belongs to the fixture and so outlives the sessions that
// point to it.
class PlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This runs before every test in the process, so it has to return 0 again when the pool
        // already exists. A failure here stops the test body from running.
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        publishRtspSvrConfig(noAuthConfig());
        trace().clear();
        // The two tracks get unlike numbers so that a swapped or repeated entry in RTP-Info shows
        // up in the text compare.
        media.answer.tracks[0].trackId = 0;
        media.answer.tracks[0].sequence = 1234;
        media.answer.tracks[0].rtpTime = 5678;
        media.answer.tracks[1].trackId = 1;
        media.answer.tracks[1].sequence = 42;
        media.answer.tracks[1].rtpTime = 90000;
    }
    // Two tests publish another time zone. The published configuration outlives the session, so it
    // is put back for whichever test runs next.
    void TearDown() override { publishRtspSvrConfig(noAuthConfig()); }

    // Sends a request and waits for what it makes the session send.
    std::string ask(PlaySession& s, const std::string& text) {
        // The count is taken before the request goes in. Taken afterwards it could already include
        // the answer, and the wait would then look for a message that never comes.
        const size_t before = s.sentSize();
        s.recv_request(text.data(), static_cast<int>(text.size()));
        // waitSent takes a total, not an increase: with 3 messages already sent it waits for the
        // fourth. EXPECT is used because ASSERT cannot leave a function that returns a value;
        // after a timeout the caller gets the previous message, so its own status check may fail
        // as well.
        EXPECT_TRUE(s.waitSent(static_cast<int>(before) + 1)) << text;
        return s.last();
    }
    // DESCRIBE and a SETUP of each track; returns the session id.
    std::string setUp(PlaySession& s, const std::string& url, int tracks = 2) {
        // The tracks can only be checked against a description, so DESCRIBE comes first and
        // carries no session id.
        EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_DESCRIBE, cseq++, "", url))));
        std::string session;
        for (int t = 0; t < tracks; ++t) {
            // Track t asks for channels 2t and 2t+1: 0-1 for the first track, 2-3 for the second.
            const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * t) + "-" +
                                          std::to_string(2 * t + 1) + "\r\n";
            const std::string answer = ask(
                s, requestText(RTSP_METHOD_SETUP, cseq++, session, url + "/trackID=" + std::to_string(t), transport));
            EXPECT_EQ(200, statusOf(answer)) << answer;
            // The id is born in the first SETUP answer. Later SETUPs send it back, which joins
            // their tracks to the same session instead of opening another.
            if (session.empty()) session = sessionOf(answer);
        }
        // The states seen in these tests are 2 once set up, 3 while playing and 5 after the
        // session has ended.
        EXPECT_EQ(2, s.rtsp_state());
        return session;
    }

    FakeMedia media;
    // One counter serves all requests of a test, even across several sessions, so no CSeq repeats
    // within it.
    uint32_t cseq = 1;
};

// Zone value 13 moves times by eight hours. The client's 00:00 to 01:00 in UTC reaches the media
// as 08:00 to 09:00, and the media's local answer is moved back by the same amount.
TEST_F(PlayTest, ClockRangeGoesToTheMediaInTheDeviceZoneAndComesBack) {
    RtspSvrConfig config = noAuthConfig();
    config.m_time_zone = 13;
    publishRtspSvrConfig(config);
    media.answer.rangeKind = StreamSvr::rangeClock;
    // The answered start is five seconds later than the one asked for. An answer that merely
    // echoed the client's range would say 000000Z and fail the check for 000005Z.
    media.answer.clockStart = {2019, 5, 1, 8, 0, 5, 0};
    media.answer.clockEnd = {2019, 5, 1, 9, 0, 0, 0};
    PlaySession s(&media);
    s.setUrlType(1);
    const std::string session = setUp(s, kPlaybackUrl);
    const std::string answer = ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kPlaybackUrl,
                                                  "Range: clock=20190501T000000Z-20190501T010000Z\r\n"));
    ASSERT_EQ(200, statusOf(answer)) << answer;
    // This must be an ASSERT: the next line takes the first element.
    ASSERT_EQ(1u, media.asked.size());
    const StreamSvr::MediaPlayRequest& asked = media.asked[0];
    EXPECT_EQ(StreamSvr::rangeClock, asked.rangeKind);
    // The request names the whole presentation and no track, which the media sees as index -1.
    EXPECT_EQ(-1, asked.mediaIndex);
    EXPECT_EQ(2019, asked.clockStart.year);
    EXPECT_EQ(1, asked.clockStart.day);
    EXPECT_EQ(8, asked.clockStart.hour);
    EXPECT_EQ(9, asked.clockEnd.hour);
    EXPECT_NE(std::string::npos, answer.find("Range: clock=20190501T000005Z-20190501T010000Z\r\n")) << answer;
    // These are the numbers from SetUp, one entry for each track that was set up, in track order.
    EXPECT_NE(std::string::npos,
              answer.find("RTP-Info: url=trackID=0;seq=1234;rtptime=5678,url=trackID=1;seq=42;rtptime=90000\r\n"))
        << answer;
    EXPECT_EQ(3, s.rtsp_state());
    EXPECT_TRUE(s.playing());
    // The media starts after the answer went out.
    EXPECT_TRUE(testsupport::waitUntil([&] { return media.streams.load() == 1; }));
}

// Zone value 40 has no shift. PLAY still succeeds, logs the error and passes the times on as the
// client wrote them, so 10:30 stays 10:30.
TEST_F(PlayTest, ClockRangeWithAnUnknownZoneGoesUnmovedAsCalendarTimes) {
    RtspSvrConfig config = noAuthConfig();
    config.m_time_zone = 40;
    publishRtspSvrConfig(config);
    PlaySession s(&media);
    const std::string session = setUp(s, kPlaybackUrl);
    // The capture starts after the setup, so the zone message has to come from PLAY.
    testsupport::SvrLogCapture log;
    EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kPlaybackUrl,
                                              "Range: clock=20190501T103000Z-2019133199T996161Z\r\n"))));
    EXPECT_TRUE(log.contains("Time Zone Error!"));
    ASSERT_EQ(1u, media.asked.size());
    const StreamSvr::ClockTime& start = media.asked[0].clockStart;
    const StreamSvr::ClockTime& end = media.asked[0].clockEnd;
    EXPECT_EQ(2019, start.year);
    EXPECT_EQ(5, start.month);
    EXPECT_EQ(10, start.hour);
    EXPECT_EQ(30, start.minute);
    // The client's impossible end comes to the media as a calendar time.
    EXPECT_TRUE(end.month >= 1 && end.month <= 12 && end.day >= 1 && end.day <= 31) << end.month << "-" << end.day;
    // Only the ranges are checked, not exact values: what matters is that no field such as hour 99
    // or minute 61 gets through.
    EXPECT_TRUE(end.hour < 24 && end.minute < 60 && end.second < 60) << end.hour << ":" << end.minute;
}

// Records what the session hands the replay adapter; moves RTP-Info.
class ReplayAdapter : public StreamSvr::IMediaAdapter {
public:
    int setParameter(StreamSvr::IMediaAdapterParameter* parameter) override {
        // Any other kind of parameter makes the cast give null; it is refused and not recorded, so
        // each entry in calls stands for a replay parameter.
        auto* p = dynamic_cast<StreamSvr::COnvifFilePlaybackMediaAdapterParameter*>(parameter);
        if (p == nullptr) return -1;
        std::lock_guard<std::mutex> guard(lock);
        // Of the description only the length is kept, which is enough to tell that the whole text
        // arrived.
        calls.push_back({p->playSeq, p->endFlag, p->timeZone, p->sdp.text.size()});
        return 0;
    }
    int input(int, StreamSvr::CMediaFrame&) override { return 0; }
    int output(int, StreamSvr::CMediaFrame&) override { return -1; }
    // The numbers are built from the index, 100 and 1000 for track 0, 101 and 1001 for track 1.
    // They differ from what the media answers, so finding them in RTP-Info proves that the adapter
    // had the last word.
    void syncRtpInfo(int mediaIndex, uint16_t* sequence, uint32_t* rtpTime, uint32_t) override {
        *sequence = static_cast<uint16_t>(100 + mediaIndex);
        *rtpTime = 1000u + static_cast<uint32_t>(mediaIndex);
    }
    // The object deletes itself, so it must be made with new and destroyed exactly once.
    void destroy() override { delete this; }
    struct Call {
        int playSeq, endFlag, timeZone;
        size_t sdpLength;
    };
    // Guards calls, which is filled from within the session's work and read by the test.
    std::mutex lock;
    std::vector<Call> calls;
};

// The same exchange runs twice, and only the token in the content differs. With it the adapter is
// told about PLAY and about the end and rewrites RTP-Info; without it the adapter is set but not
// used, and the media's own numbers go out.
TEST_F(PlayTest, PlaybackByTokenGoesThroughTheReplayAdapter) {
    RtspSvrConfig config = noAuthConfig();
    config.m_time_zone = 9;
    publishRtspSvrConfig(config);
    for (const bool byToken : {true, false}) {
        ReplayAdapter* adapter = new ReplayAdapter;
        FakeMedia fresh;
        fresh.answer = media.answer;
        PlaySession s(&fresh);
        s.setUrlType(1);
        s.setAdapter(adapter);
        s.setContent(byToken ? "cam/playback?token=abc&channel=1" : "cam/playback?channel=1");
        const std::string session = setUp(s, kPlaybackUrl);
        // Kept before the counter moves on, because the adapter must receive the CSeq of this very
        // PLAY as its playSeq.
        const uint32_t playCseq = cseq;
        const std::string answer = ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kPlaybackUrl));
        EXPECT_EQ(200, statusOf(answer));
        EXPECT_EQ(0, s.onStreamEvent(3, 0));  // played to the end
        std::unique_lock<std::mutex> guard(adapter->lock);
        if (byToken) {
            EXPECT_NE(std::string::npos,
                      answer.find("RTP-Info: url=trackID=0;seq=100;rtptime=1000,url=trackID=1;seq=101;rtptime=1001"))
                << answer;
            // One call comes from PLAY with endFlag 0, the other from the end-of-stream event with
            // endFlag 1.
            ASSERT_EQ(2u, adapter->calls.size());
            EXPECT_EQ(static_cast<int>(playCseq), adapter->calls[0].playSeq);
            EXPECT_EQ(0, adapter->calls[0].endFlag);
            EXPECT_EQ(1, adapter->calls[1].endFlag);
            EXPECT_EQ(9, adapter->calls[0].timeZone);
            EXPECT_EQ(std::strlen(kSdp), adapter->calls[0].sdpLength);
        } else {
            EXPECT_NE(std::string::npos, answer.find("url=trackID=0;seq=1234;rtptime=5678")) << answer;
            EXPECT_TRUE(adapter->calls.empty());
        }
        // The mutex lives inside the adapter. Destroying it while locked is undefined behaviour,
        // so the guard lets go first.
        guard.unlock();
        adapter->destroy();
    }
}

// Each row is checked in both directions: what the media was asked, and what the client reads back
// in the Range line.
TEST_F(PlayTest, PlayRequestsReachTheMediaAsAsked) {
    struct Case {
        const char* name;
        std::string url;
        std::string extra;
        // An index of -1 stands for the aggregate url. Range kind 5 is what a request without a
        // Range header gives, and an end of 0 means open, so "npt=30-" becomes 30 and 0.
        int mediaIndex, rangeKind;
        double nptStart, nptEnd, speed;
        bool iFrameOnly;
        const char* answerRange;  // in the PLAY answer; null: no Range line
    } cases[] = {
        {"aggregate_open_npt", kUrl, "Range: npt=30-\r\n", -1, StreamSvr::rangeNpt, 30, 0, 1.0, false,
         "Range: npt=30.000000-\r\n"},
        {"npt_with_end", kUrl, "Range: npt=10-20\r\n", -1, StreamSvr::rangeNpt, 10, 20, 1.0, false,
         "Range: npt=10.000000-20.000000\r\n"},
        {"second_track", std::string(kUrl) + "/trackID=1", "", 1, 5, 0, 0, 1.0, false, nullptr},
        {"fast_key_frames", kUrl, "Scale: 4.0\r\nFrames: intra\r\n", -1, 5, 0, 0, 4.0, true, nullptr},
    };
    for (const Case& c : cases) {
        FakeMedia fresh;
        fresh.answer = media.answer;
        // The media is made to answer with the same range the row expects to be asked, so one set
        // of numbers serves both checks.
        fresh.answer.rangeKind = c.rangeKind;
        fresh.answer.nptStart = c.nptStart;
        fresh.answer.nptEnd = c.nptEnd;
        PlaySession s(&fresh);
        // The setup always covers both tracks on the plain url; only PLAY uses the row's url, so
        // the track index must come from the PLAY request.
        const std::string session = setUp(s, kUrl);
        const std::string answer = ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, c.url, c.extra));
        EXPECT_EQ(200, statusOf(answer)) << c.name << answer;
        ASSERT_EQ(1u, fresh.asked.size()) << c.name;
        const StreamSvr::MediaPlayRequest& asked = fresh.asked[0];
        EXPECT_EQ(c.mediaIndex, asked.mediaIndex) << c.name;
        EXPECT_EQ(c.rangeKind, asked.rangeKind) << c.name;
        EXPECT_DOUBLE_EQ(c.nptStart, asked.nptStart) << c.name;
        EXPECT_DOUBLE_EQ(c.nptEnd, asked.nptEnd) << c.name;
        EXPECT_DOUBLE_EQ(c.speed, asked.speed) << c.name;
        EXPECT_EQ(c.iFrameOnly, asked.iFrameOnly) << c.name;
        if (c.answerRange != nullptr) {
            EXPECT_NE(std::string::npos, answer.find(c.answerRange)) << c.name << answer;
        } else {
            // With range kind 5 in the media's answer there is nothing to report, and the header
            // is left out altogether.
            EXPECT_EQ(std::string::npos, answer.find("Range:")) << c.name << answer;
        }
    }
}

// The rows fail at different points, and the asked count tells them apart: a failing transport
// strategy stops PLAY before the media hears of it (0), while a refusal comes from the media after
// it was asked (1).
TEST_F(PlayTest, PlayThatCannotGoOnIsAnswered500AndEndsTheSession) {
    struct Case {
        const char* name;
        int strategy, play;
        bool withMedia;
        const char* log;
        size_t asked;
    } cases[] = {
        {"media_refuses", 0, -1, true, "play media failed!", 1},
        {"no_media", 0, 0, false, "play media failed!", 0},
        {"transport_strategy_fails", -3, 0, true, "handle transport strategy failed, ret = -3!", 0},
    };
    for (const Case& c : cases) {
        FakeMedia fresh;
        fresh.playResult = c.play;
        // Without media the fake is made but not connected, so its counters must stay at 0.
        PlaySession s(c.withMedia ? &fresh : nullptr);
        // Set before the setup, which still has to succeed: the failure may only show in PLAY.
        s.strategyFailure = c.strategy;
        const std::string session = setUp(s, kUrl);
        testsupport::SvrLogCapture log;
        EXPECT_EQ(500, statusOf(ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kUrl)))) << c.name;
        // The client gets its 500 before the session has finished ending, so the exit is waited
        // for and the state is read only after it.
        EXPECT_TRUE(testsupport::waitUntil([&] { return s.exits.load() == 1; })) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name;
        EXPECT_EQ(5, s.rtsp_state()) << c.name;
        EXPECT_FALSE(s.playing()) << c.name;
        EXPECT_EQ(0, fresh.streams.load()) << c.name;
        // The asked list is written while the session handles a request, so it is read under the
        // fake's lock.
        std::lock_guard<std::mutex> guard(fresh.lock);
        EXPECT_EQ(c.asked, fresh.asked.size()) << c.name;
    }
}

// The three blocks are no sink, a sink, and a sink whose attach the media refuses.
TEST_F(PlayTest, BackChannelIsAttachedOnlyWithATalkSink) {
    {
        PlaySession s(&media);
        const std::string session = setUp(s, kUrl);
        EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kUrl))));
        EXPECT_TRUE(media.attached.empty());
    }
    // Declared outside the blocks so that it outlives both sessions that hold its address.
    FakeSink sink;
    {
        FakeMedia talking;
        talking.answer = media.answer;
        PlaySession s(&talking);
        s.setTalkSink(&sink);
        const std::string session = setUp(s, kUrl);
        EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kUrl))));
        // A single entry: two tracks are set up, yet PLAY attaches the back channel once.
        EXPECT_EQ(std::vector<int>{3}, talking.attached);
        StreamSvr::CMediaFrame empty;
        // A frame without data is turned away by the session itself, as the sink's untouched count
        // shows.
        EXPECT_FALSE(s.on_talk_frame(0, empty));
        EXPECT_EQ(0, sink.puts.load());
    }
    {
        FakeMedia refusing;
        // A refused attach fails the whole PLAY with 500 and ends the session, even though the
        // media would have accepted the play itself.
        refusing.attachResult = -1;
        PlaySession s(&refusing);
        s.setTalkSink(&sink);
        const std::string session = setUp(s, kUrl);
        testsupport::SvrLogCapture log;
        EXPECT_EQ(500, statusOf(ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kUrl))));
        EXPECT_TRUE(log.contains("attach failed!"));
        EXPECT_TRUE(testsupport::waitUntil([&] { return s.rtsp_state() == 5; }));
    }
}

// Url type 0 is live. The client is told 455, which is a refusal of the method in this state and,
// unlike a failed pause, does not cost it the session.
TEST_F(PlayTest, PauseOfLiveIsRefusedButTheStreamGoesOn) {
    PlaySession s(&media);
    s.setUrlType(0);
    const std::string session = setUp(s, kUrl);
    EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kUrl))));
    EXPECT_EQ(455, statusOf(ask(s, requestText(RTSP_METHOD_PAUSE, cseq++, session, kUrl))));
    // The media was still asked once, so the 455 does not come from skipping the pause.
    EXPECT_EQ(1, media.pauses.load());
    EXPECT_EQ(0, s.exits.load());
    // The next request is served: the session is still there.
    EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kUrl))));
    EXPECT_EQ(3, s.rtsp_state());
    EXPECT_TRUE(s.playing());
}

// A good pause takes the session back to state 2, from where PLAY is accepted again. A pause the
// media refuses is answered 400 and ends the session.
TEST_F(PlayTest, PauseOfPlaybackAndPauseRefusedByTheMedia) {
    PlaySession s(&media);
    s.setUrlType(1);
    const std::string session = setUp(s, kPlaybackUrl);
    EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kPlaybackUrl))));
    EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_PAUSE, cseq++, session, kPlaybackUrl))));
    EXPECT_FALSE(s.playing());
    EXPECT_EQ(2, s.rtsp_state());
    EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kPlaybackUrl, "Range: npt=30-\r\n"))));
    // Changed only after the first pause has passed, so that both outcomes are seen on one
    // session.
    media.pauseResult = -1;
    testsupport::SvrLogCapture log;
    EXPECT_EQ(400, statusOf(ask(s, requestText(RTSP_METHOD_PAUSE, cseq++, session, kPlaybackUrl))));
    EXPECT_TRUE(log.contains("pause media failed!"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return s.rtsp_state() == 5 && s.exits.load() == 1; }));
}

// The track's url stops that track alone: track 1 is stopped at the media, one track stays set up
// and the state remains 3. The aggregate url then ends everything.
TEST_F(PlayTest, TeardownOfOneTrackKeepsTheSessionTheAggregateEndsIt) {
    PlaySession s(&media);
    const std::string session = setUp(s, kUrl);
    EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_PLAY, cseq++, session, kUrl))));
    EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_TEARDOWN, cseq++, session, std::string(kUrl) + "/trackID=1"))));
    EXPECT_EQ(std::vector<int>{1}, media.stopped);
    EXPECT_EQ(1u, s.setupTracks());
    EXPECT_EQ(0, s.exits.load());
    EXPECT_EQ(3, s.rtsp_state());
    EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_TEARDOWN, cseq++, session, kUrl))));
    // Destruction comes after the answer, so it is waited for; the exit count and the state are
    // read once it has happened.
    EXPECT_TRUE(testsupport::waitUntil([&] { return s.destroyed.load() == 1; }));
    EXPECT_EQ(1, s.exits.load());
    EXPECT_EQ(5, s.rtsp_state());
}

// Only one track was set up, so tearing it down by its own url leaves none and ends the session
// just as the aggregate url would.
TEST_F(PlayTest, TeardownOfTheLastTrackEndsTheSession) {
    PlaySession s(&media);
    const std::string session = setUp(s, kUrl, 1);
    EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_TEARDOWN, cseq++, session, std::string(kUrl) + "/trackID=0"))));
    EXPECT_TRUE(testsupport::waitUntil([&] { return s.destroyed.load() == 1; }));
    // Ending the session this way makes no stop call for the single track, in contrast to the
    // teardown of one track out of two.
    EXPECT_TRUE(media.stopped.empty());
}

// Every body is answered 200 and leaves the session set up in state 2. Only the text/parameters
// type makes a body count, and an unknown request in it is passed over without an error.
TEST_F(PlayTest, SetParameterBodies) {
    struct Case {
        const char* name;
        const char* type;
        const char* body;
        int strategyResult;
        // No row sends PLAY, so a count of 1 can only come from the forced key frame.
        int streams;
        // The buffer choices arrive as 0 for default, 1 for fluency and 2 for realtime. An empty
        // list means that no strategy was set.
        std::vector<int> strategies;
        const char* log;
    } cases[] = {
        {"plain_text_is_ignored", "text/plain", "Request:Force IFrame", 0, 0, {}, nullptr},
        {"force_key_frame", "text/parameters", "Request:Force IFrame", 0, 1, {}, nullptr},
        {"buffer_default", "text/parameters", "Request:Buffer default", 0, 0, {0}, nullptr},
        {"buffer_fluency_with_line_end", "text/parameters", "Request:Buffer fluency\r\n", 0, 0, {1}, nullptr},
        // On UDP there is no buffer to choose: still 200.
        {"buffer_realtime_on_udp", "text/parameters", "Request:Buffer realtime", -1, 0, {2},
         "set buffer strategy failed for 2"},
        {"unknown_body", "text/parameters", "Request:Something else", 0, 0, {}, nullptr},
    };
    for (const Case& c : cases) {
        FakeMedia fresh;
        PlaySession s(&fresh);
        s.strategyResult = c.strategyResult;
        const std::string session = setUp(s, kUrl);
        testsupport::SvrLogCapture log;
        const std::string answer =
            ask(s, requestText(RTSP_METHOD_SET_PARAMETER, cseq++, session, kUrl,
                               std::string("Content-Type: ") + c.type + "\r\n", c.body));
        EXPECT_EQ(200, statusOf(answer)) << c.name << answer;
        EXPECT_EQ(c.streams, fresh.streams.load()) << c.name;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            EXPECT_EQ(c.strategies, s.strategies) << c.name;
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << c.name;
        }
        EXPECT_EQ(0, s.exits.load()) << c.name;
        EXPECT_EQ(2, s.rtsp_state()) << c.name;
    }
}

// With no media there is nobody to ask for a key frame; the request is logged and still answered
// 200 rather than ending the session.
TEST_F(PlayTest, SetParameterWithoutMediaIsAnswered) {
    PlaySession s(nullptr);
    const std::string session = setUp(s, kUrl);
    testsupport::SvrLogCapture log;
    EXPECT_EQ(200, statusOf(ask(s, requestText(RTSP_METHOD_SET_PARAMETER, cseq++, session, kUrl,
                                              "Content-Type: text/parameters\r\n", "Request:Force IFrame"))));
    EXPECT_TRUE(log.contains("media_session is NULL"));
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
