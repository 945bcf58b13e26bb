// The DESCRIBE answer follows the source's description event: once, with the
// description adapted to the client, or 404 when the source has none.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scripted_session.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

using namespace scripted;

// Feeds stream events by hand to a session with an open DESCRIBE and checks the answer it sends.
// WaitingSession replaces the real handler with one that just notes the CSeq, so no source is
// needed and the test itself plays that part through onStreamEvent(): event 0 carries the address
// of an SdpInfo, event 1 says there is no description. The helper describe() must come first and
// waits for the handler, since an event has nothing to answer before the CSeq is noted. The
// sendonly PCMU track in this text shows whether a back channel is offered.
const char kSource[] =
    "v=0\r\n"
    "o=- 7 7 IN IP4 127.0.0.1\r\n"
    "s=Media Server\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=control:trackID=0\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=recvonly\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:trackID=5\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=sendonly\r\n";

// Leaves the DESCRIBE to the description event, as the real handler does.
class WaitingSession : public ScriptedSession {
public:
    // What has_talk_sink() tells the base class. It is a plain bool, so it is set before the
    // request goes in.
    bool talkSink = false;
    std::atomic<int> describes{0};

protected:
    int deal_describe_request(uint32_t cseq) override {
        // Stored before the counter goes up: once describe() sees the new count, the CSeq for the
        // later answer is in place.
        m_describe_cseq = cseq;
        ++describes;
        return 0;
    }
    bool has_talk_sink() const override { return talkSink; }
};

class DescribeAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        publishRtspSvrConfig(noAuthConfig());
    }
};

// Sends a request and waits until its handler has been reached.
void describe(WaitingSession& s, uint32_t cseq, const std::string& url = kUrl) {
    const std::string text = request(RTSP_METHOD_DESCRIBE, cseq, std::string(), url);
    // Taken before the request is sent, so a handler that runs at once is still noticed.
    const int before = s.describes.load();
    s.recv_request(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(testsupport::waitUntil([&] { return s.describes.load() > before; }));
}

// Any later answer shows that nothing else was sent before it.
void askOptions(WaitingSession& s, uint32_t cseq) {
    const size_t before = s.sentSize();
    const std::string text = request(RTSP_METHOD_OPTIONS, cseq);
    s.recv_request(text.data(), static_cast<int>(text.size()));
    // Waits for one message more than before. A stray DESCRIBE answer would count too, so the
    // caller also checks the total and the CSeq.
    ASSERT_TRUE(s.waitSent(static_cast<int>(before) + 1));
}

// Returned by value; callers keep it in a local variable because the event passes just its
// address.
SdpInfo sourceSdp(int mark = 3) {
    SdpInfo info;
    info.set(kSource, mark);
    return info;
}

TEST_F(DescribeAnswerTest, AnsweredOnceWhateverTheNumberOfEvents) {
    WaitingSession s;
    describe(s, 2);
    EXPECT_EQ(0u, s.sentSize());
    const SdpInfo sdp = sourceSdp();
    // Two sources of the event race (a channel replaying its stored event).
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { s.onStreamEvent(0, reinterpret_cast<std::intptr_t>(&sdp)); });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(s.waitSent(1));
    askOptions(s, 3);
    const std::vector<std::string> sent = s.sentCopy();
    // One answer for four events, plus the OPTIONS answer; a second DESCRIBE answer would make
    // this 3.
    ASSERT_EQ(2u, sent.size());
    const std::string& answer = sent[0];
    EXPECT_EQ(200, statusOf(answer)) << answer;
    EXPECT_NE(std::string::npos, answer.find("CSeq: 2\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("Content-Type: application/sdp\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("m=video 0 RTP/AVP 96\r\n")) << answer;
    // No back-channel sink: the source's sendonly track is not offered.
    EXPECT_EQ(std::string::npos, answer.find("PCMU")) << answer;
    EXPECT_NE(std::string::npos, sent[1].find("CSeq: 3\r\n")) << sent[1];
    EXPECT_EQ(1, s.rtsp_state());
    EXPECT_EQ(0, s.exits.load());
}

TEST_F(DescribeAnswerTest, ReplayedDescriptionDoesNotAnswerALaterDescribe) {
    WaitingSession s;
    describe(s, 1);
    const SdpInfo sdp = sourceSdp();
    s.onStreamEvent(0, reinterpret_cast<std::intptr_t>(&sdp));
    ASSERT_TRUE(s.waitSent(1));
    describe(s, 2);
    // The description was used up by the first DESCRIBE. If this replay answered, the second
    // message would be a 200 instead of the 404 caused by event 1.
    s.onStreamEvent(0, reinterpret_cast<std::intptr_t>(&sdp));
    // Whatever answers the second DESCRIBE next is all it gets.
    s.onStreamEvent(1, 0);
    ASSERT_TRUE(s.waitSent(2));
    const std::vector<std::string> sent = s.sentCopy();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(404, statusOf(sent[1])) << sent[1];
    EXPECT_NE(std::string::npos, sent[1].find("CSeq: 2\r\n")) << sent[1];
}

TEST_F(DescribeAnswerTest, TalkSinkKeepsTheBackChannelTrack) {
    WaitingSession s;
    s.talkSink = true;
    describe(s, 1);
    const SdpInfo sdp = sourceSdp();
    s.onStreamEvent(0, reinterpret_cast<std::intptr_t>(&sdp));
    ASSERT_TRUE(s.waitSent(1));
    // The same sendonly track is dropped in the first test, where talkSink is false.
    EXPECT_NE(std::string::npos, s.last().find("m=audio 0 RTP/AVP 0\r\n")) << s.last();
}

TEST_F(DescribeAnswerTest, Ipv6ClientGetsIp6Origin) {
    WaitingSession s;
    describe(s, 1, "rtsp://[::1]:554/cam/realmonitor?channel=1&subtype=0");
    const SdpInfo sdp = sourceSdp();
    s.onStreamEvent(0, reinterpret_cast<std::intptr_t>(&sdp));
    ASSERT_TRUE(s.waitSent(1));
    // The IPv6 host in the request URL decides the address type; the source's own origin line is
    // replaced.
    EXPECT_NE(std::string::npos, s.last().find(" IN IP6 ::\r\n")) << s.last();
    EXPECT_EQ(std::string::npos, s.last().find("o=- 7 7")) << s.last();
}

TEST_F(DescribeAnswerTest, SourceWithoutDescriptionIsRefused) {
    WaitingSession s;
    describe(s, 4);
    s.onStreamEvent(1, 0);
    ASSERT_TRUE(s.waitSent(1));
    EXPECT_EQ(404, statusOf(s.last())) << s.last();
    EXPECT_NE(std::string::npos, s.last().find("CSeq: 4\r\n")) << s.last();
    EXPECT_GE(s.exits.load(), 1);
}

TEST_F(DescribeAnswerTest, EventWithoutDataIsIgnored) {
    WaitingSession s;
    describe(s, 1);
    // An event 0 without data returns 0 and leaves the DESCRIBE open for the next event.
    EXPECT_EQ(0, s.onStreamEvent(0, 0));
    // The real description still answers.
    const SdpInfo sdp = sourceSdp();
    s.onStreamEvent(0, reinterpret_cast<std::intptr_t>(&sdp));
    ASSERT_TRUE(s.waitSent(1));
    EXPECT_EQ(200, statusOf(s.last())) << s.last();
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
