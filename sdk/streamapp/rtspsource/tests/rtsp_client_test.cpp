// The component RTSP client: one control request in flight at a time, each
// after the session's answer to the previous one; a stop that discards the
// queue and never waits for an answer; failures reported once per start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "infra/error.h"
#include "testsupport/scripted_server.h"
#include "source_test_util.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamapp_rtspsource/rtsp_client.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "testsupport/log_capture.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace rtspsourcetest {
namespace {

using namespace Korvex::StreamApp;
using Korvex::StreamSvr::CMediaFrame;
using Korvex::VarEdovuradi::CNetThread;
using rtspclienttest::Request;
using rtspclienttest::ScriptedServer;

// What reached the frame procedure: frames with a body, and the error
// reports (empty frames) with the thread's last error at the call.
class Frames {
public:
    int onFrame(int mediaIndex, CMediaFrame& frame) {
        std::lock_guard<std::mutex> g(m_lock);
        if (frame.valid() && frame.size() > 0) {
            ++m_frames;
        } else {
            m_errors.push_back(Korvex::Ravud::getLastError());
            m_errorIndex = mediaIndex;
        }
        return 0;
    }
    std::vector<uint32_t> errors() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_errors;
    }
    int errorIndex() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_errorIndex;
    }

private:
    std::mutex m_lock;
    int m_frames = 0;
    int m_errorIndex = 0;
    std::vector<uint32_t> m_errors;
};

class RtspClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", ":/etc/localtime", 0);
        ASSERT_EQ(0, CNetThread::CreateThreadPool(4, false));
        log.take();
        ASSERT_EQ(0, Korvex::StreamSvr::initStreamSvrParseCreaterComponent());
        m_before = CRtspClientSessionImpl::instances();
        client = CRtspClient::create(&Frames::onFrame, &frames);
        ASSERT_NE(nullptr, client);
    }
    void TearDown() override {
        if (client != nullptr) client->Close();
        server.stop();
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", log.all().c_str());
        EXPECT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == m_before; }));
    }
    std::string url() { return "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live"; }
    // The methods the server received, in order (replies of the client left out).
    std::vector<int> methods() {
        std::vector<int> out;
        for (const Request& r : server.requests()) {
            if (r.method != RTSP_METHOD_REPLY) out.push_back(r.method);
        }
        return out;
    }

    testsupport::SvrLogCapture& log = sharedLog();
    ScriptedServer server;
    Frames frames;
    CRtspClient* client = nullptr;
    int m_before = 0;
};

TEST_F(RtspClientTest, StartThenSeekSendsPlayPausePlayInOrder) {
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(client->start(url().c_str(), "", "", "RtpOverRtsp"));
    ASSERT_TRUE(client->seek(10.0f));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY, 2));
    std::vector<int> control;
    std::vector<std::string> plays;
    for (const Request& r : server.requests()) {
        if (r.method == RTSP_METHOD_PLAY || r.method == RTSP_METHOD_PAUSE) control.push_back(r.method);
        if (r.method == RTSP_METHOD_PLAY) plays.push_back(r.text);
    }
    EXPECT_EQ((std::vector<int>{RTSP_METHOD_PLAY, RTSP_METHOD_PAUSE, RTSP_METHOD_PLAY}), control);
    ASSERT_EQ(2u, plays.size());
    EXPECT_NE(std::string::npos, plays[0].find("npt=0")) << plays[0];
    EXPECT_NE(std::string::npos, plays[1].find("npt=10")) << plays[1];
    EXPECT_TRUE(testsupport::waitUntil([&] { return client->queued() == 0; }));
    EXPECT_TRUE(client->playing());
    EXPECT_EQ(0, client->stop_session());
    EXPECT_EQ(2, client->stop_session()) << "a second stop finds it stopped";
}

// A second start is refused and logged with the URL, whose credentials are
// masked whole even when the password holds '?', '#' or '@' unescaped.
TEST_F(RtspClientTest, RefusedSecondStartLogsTheUrlWithoutCredentials) {
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(client->start(url().c_str(), "", "", "RtpOverRtsp"));
    log.take();
    const std::string second = "rtsp://admin:s3cr?t#p@ss@127.0.0.1:" + std::to_string(server.port()) + "/live";
    EXPECT_FALSE(client->start(second.c_str(), "", "", "RtpOverRtsp"));
    const std::string lines = log.all();
    EXPECT_NE(std::string::npos, lines.find("CRtspClient::start already!, url=rtsp://***@127.0.0.1:")) << lines;
    for (const char* part : {"admin", "s3cr", "t#p", "p@ss"}) {
        EXPECT_EQ(std::string::npos, lines.find(part)) << part << " in " << lines;
    }
    EXPECT_EQ(0, client->stop_session());
}

// The server never answers PLAY: the pause and the new play wait in the
// queue, and a stop discards them and closes the session without waiting for
// the answer that will not come.
TEST_F(RtspClientTest, StopDiscardsQueuedRequestsAndDoesNotWaitForTheAnswer) {
    ASSERT_TRUE(server.start([](const Request& r) {
        return r.method == RTSP_METHOD_PLAY ? ScriptedServer::Answer::none() : ScriptedServer::Answer();
    }));
    ASSERT_TRUE(client->start(url().c_str(), "", "", "RtpOverRtsp"));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY));
    ASSERT_TRUE(client->seek(10.0f));
    EXPECT_EQ(2, client->queued()) << "pause and play wait for the PLAY answer";
    EXPECT_EQ(0, client->stop_session());
    EXPECT_EQ(0, client->queued());
    EXPECT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
    EXPECT_EQ(0, server.count(RTSP_METHOD_PAUSE));
    EXPECT_EQ(1, server.count(RTSP_METHOD_PLAY));
    EXPECT_FALSE(client->playing());
    EXPECT_TRUE(frames.errors().empty()) << "a stop is no failure";
}

// The stop runs on the reactor thread that would deliver the answers (a
// failure notice stops the client there); it must not wait for them.
TEST_F(RtspClientTest, StopFromTheNoticeThreadDoesNotHang) {
    ASSERT_TRUE(server.start([](const Request& r) {
        return r.method == RTSP_METHOD_PLAY ? ScriptedServer::Answer::code(503) : ScriptedServer::Answer();
    }));
    ASSERT_TRUE(client->start(url().c_str(), "", "", "RtpOverRtsp"));
    client->seek(5.0f);
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames.errors().size() == 1; }));
    EXPECT_EQ(RTSP_ERR_UNAVAILABLE, frames.errors()[0]);
    EXPECT_EQ(0, client->queued());
    EXPECT_EQ(0, server.count(RTSP_METHOD_PAUSE));
    EXPECT_EQ(2, client->stop_session());
}

TEST_F(RtspClientTest, RefusedConnectionIsReportedOnceAsAnEmptyFrame) {
    // A port nobody listens on: start the server and stop it again.
    ASSERT_TRUE(server.start());
    const std::string refused = url();
    server.stop();
    ASSERT_TRUE(client->start(refused.c_str(), "", "", "RtpOverRtsp"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames.errors().size() == 1; }));
    EXPECT_EQ(RTSP_ERR_CONNECT, frames.errors()[0]);
    EXPECT_EQ(-1, frames.errorIndex());
    EXPECT_EQ(static_cast<int>(RTSP_ERR_CONNECT), client->reportedError());
    EXPECT_FALSE(client->playing());
    // Another failure before the next start reaches nobody.
    client->handle_message(0, MSG_RTSP_FAIL, static_cast<int>(RTSP_ERR_TIMEOUT));
    client->handle_message(0, MSG_RTSP_FINISH, 0);
    EXPECT_EQ(1u, frames.errors().size());
    EXPECT_TRUE(log.contains("report_error, error="));
    // A new start reports afresh.
    ASSERT_TRUE(client->start(refused.c_str(), "", "", "RtpOverRtsp"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames.errors().size() == 2; }));
}

// The frame procedure comes as its parts. A tag kind is called like a member
// function; a kind that cannot be called complains under the type name the
// creator gave; kind 0, or the plain-function kind with a member function,
// binds nothing, so a failure reaches nobody and nothing counts as reported.
TEST_F(RtspClientTest, FrameProcedureKindAndTypeNameDecideWhereFailuresGo) {
    struct Case {
        int kind;
        const char* typeName;
        size_t reports;
        int reported;
        const char* complaint;
    };
    const int code = static_cast<int>(RTSP_ERR_TIMEOUT);
    const Case cases[] = {
        {1, nullptr, 1, code, nullptr},
        {16, "Tagged", 1, code, nullptr},
        {5, "RemoteOwner", 0, code, "invalid function type : 5, typeid : RemoteOwner\n"},
        {0, "Nobody", 0, -1, nullptr},
        {2, nullptr, 0, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Frames owned;
        testsupport::LogCapture complaints;
        CRtspClient* other = CRtspClient::create(&Frames::onFrame, &owned, c.kind, c.typeName);
        ASSERT_NE(nullptr, other);
        // A failure notice, delivered on this thread.
        other->handle_message(0, MSG_RTSP_FAIL, code);
        EXPECT_EQ(c.reports, owned.errors().size());
        if (c.reports > 0) {
            EXPECT_EQ(static_cast<uint32_t>(code), owned.errors()[0]);
        }
        EXPECT_EQ(c.reported, other->reportedError());
        EXPECT_EQ(c.complaint != nullptr ? 1 : 0, complaints.count("invalid function type"));
        if (c.complaint != nullptr) {
            EXPECT_TRUE(complaints.contains(c.complaint)) << complaints.text();
        }
        other->Close();
    }
}

TEST_F(RtspClientTest, RequestsRefusedBeforeTheSessionCanTakeThem) {
    EXPECT_FALSE(client->pause()) << "not playing";
    EXPECT_EQ(0, client->queued());
    EXPECT_FALSE(client->forceIFrame()) << "no PLAY answer yet: kept for it";
    EXPECT_FALSE(client->resume()) << "not started";
    const int32_t type = 2;
    EXPECT_EQ(-1, client->setOption(7, &type));
    EXPECT_TRUE(log.contains("m_session == NULL"));
    EXPECT_EQ(-2, client->setOption(10, nullptr));
    const int32_t strategy = 1;
    EXPECT_EQ(0, client->setOption(10, &strategy)) << "kept for the PLAY answer";
    EXPECT_EQ(-1, client->setOption(3, &strategy));
    EXPECT_TRUE(log.contains("do not support option = 3"));
    EXPECT_EQ(0, client->stop_session());
    EXPECT_EQ(2, client->stop_session());
}

// An I frame asked for and a buffer strategy given before the PLAY answer go
// out when it arrives.
TEST_F(RtspClientTest, PendingSettingsAreAppliedAtThePlayAnswer) {
    // A server of the maker's kind: it takes the SET_PARAMETER requests.
    server.setSdp(rtspclienttest::twoMediaSdp("a=rtppayload-supported:KX\r\n"));
    ASSERT_TRUE(server.start());
    EXPECT_FALSE(client->forceIFrame());
    const int32_t strategy = 2;
    EXPECT_EQ(0, client->setOption(10, &strategy));
    ASSERT_TRUE(client->start(url().c_str(), "", "", "RtpOverRtsp"));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_SET_PARAMETER, 2));
    int iframes = 0;
    int realtime = 0;
    bool afterPlay = false;
    bool seenPlay = false;
    for (const Request& r : server.requests()) {
        if (r.method == RTSP_METHOD_PLAY) seenPlay = true;
        if (r.method == RTSP_METHOD_SET_PARAMETER) {
            afterPlay = seenPlay;
            if (r.text.find("Force IFrame") != std::string::npos) ++iframes;
            if (r.text.find("Buffer realtime") != std::string::npos) ++realtime;
        }
    }
    EXPECT_EQ(1, iframes);
    EXPECT_EQ(1, realtime);
    EXPECT_TRUE(afterPlay) << "sent after PLAY";
}

TEST_F(RtspClientTest, UserAgentGoesWithEveryRequestOfLaterSessions) {
    ASSERT_TRUE(server.start());
    client->setUserAgent("RemoteSource/1.0");
    ASSERT_TRUE(client->start(url().c_str(), "", "", "RtpOverRtsp"));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY));
    for (const Request& r : server.requests()) {
        if (r.method == RTSP_METHOD_REPLY) continue;
        EXPECT_NE(std::string::npos, r.text.find("User-Agent: RemoteSource/1.0")) << r.text;
    }
    EXPECT_FALSE(client->start(url().c_str(), "", "", "RtpOverRtsp")) << "one session at a time";
}

TEST_F(RtspClientTest, PauseAndResumeGoOneAfterTheOther) {
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(client->start(url().c_str(), "", "", "RtpOverRtsp"));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY));
    EXPECT_TRUE(client->pause());
    EXPECT_FALSE(client->pause()) << "already paused";
    EXPECT_TRUE(client->resume());
    EXPECT_FALSE(client->resume()) << "already playing";
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY, 2));
    std::vector<int> control;
    for (int m : methods()) {
        if (m == RTSP_METHOD_PLAY || m == RTSP_METHOD_PAUSE) control.push_back(m);
    }
    EXPECT_EQ((std::vector<int>{RTSP_METHOD_PLAY, RTSP_METHOD_PAUSE, RTSP_METHOD_PLAY}), control);
}

}  // namespace
}  // namespace rtspsourcetest
