// The session as a state machine on a scripted transport: the state table,
// the session limit, session ids, the message callbacks, keep-alive and the
// records the application sees. The reactor's pool carries the request
// serialiser: its own program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "scripted_session.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

using namespace scripted;

const int O = RTSP_METHOD_OPTIONS, D = RTSP_METHOD_DESCRIBE, A = RTSP_METHOD_ANNOUNCE, S = RTSP_METHOD_SETUP,
          P = RTSP_METHOD_PLAY, R = RTSP_METHOD_RECORD, Z = RTSP_METHOD_PAUSE, T = RTSP_METHOD_TEARDOWN,
          SP = RTSP_METHOD_SET_PARAMETER, GP = RTSP_METHOD_GET_PARAMETER;

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        publishRtspSvrConfig(noAuthConfig());
    }
    void TearDown() override { publishRtspSvrConfig(noAuthConfig()); }
};

// Feeds a request and waits for the answer; returns its text.
std::string ask(ScriptedSession& s, const std::string& text) {
    const size_t before = s.sentSize();
    s.recv_request(text.data(), static_cast<int>(text.size()));
    EXPECT_TRUE(s.waitSent(static_cast<int>(before) + 1)) << text;
    return s.last();
}

// Drives a session through accepted requests into a state; returns the
// session id (empty before SETUP) and the next CSeq.
std::string drive(ScriptedSession& s, int state, uint32_t& cseq) {
    std::string session;
    const std::vector<int> path[] = {{}, {D}, {D, S}, {D, S, P}};
    for (int m : path[state]) {
        const std::string answer = ask(s, request(m, cseq++, session));
        EXPECT_EQ(200, statusOf(answer)) << answer;
        if (m == S) session = sessionOf(answer);
    }
    EXPECT_EQ(state, s.rtsp_state());
    return session;
}

TEST_F(SessionTest, MethodByStateTable) {
    // Rows: states 0 to 3 as clients reach them; columns O D A S P R Z T SP GP.
    // 2: answered 200; 5: 551 (accepted by the state, refused by the parser);
    // 4: 455. Any refusal ends the session.
    const char* const expected[] = {
        "2254444222",  // init
        "2252444222",  // described
        "2442254222",  // ready
        "2442242222",  // playing
    };
    const int newState[4][10] = {
        {0, 1, 5, 5, 5, 5, 5, 5, 0, 0},
        {1, 1, 5, 2, 5, 5, 5, 5, 1, 1},
        {2, 5, 5, 2, 3, 5, 5, 5, 2, 2},
        {3, 5, 5, 3, 3, 5, 2, 5, 3, 3},
    };
    for (int state = 0; state <= 3; ++state) {
        for (int method = O; method <= GP; ++method) {
            ScriptedSession s;
            uint32_t cseq = 1;
            const std::string session = drive(s, state, cseq);
            const std::string answer = ask(s, request(method, cseq, session));
            const char code = expected[state][method];
            const int status = code == '2' ? 200 : code == '5' ? 551 : 455;
            EXPECT_EQ(status, statusOf(answer)) << "state " << state << " method " << method << "\n" << answer;
            EXPECT_NE(std::string::npos, answer.find("CSeq: " + std::to_string(cseq)));
            // A refused request closes the session just after its answer leaves.
            testsupport::waitUntil([&] {
                return s.rtsp_state() == newState[state][method] && s.exits.load() == (status == 200 ? 0 : 1);
            }, 5000);
            EXPECT_EQ(newState[state][method], s.rtsp_state()) << "state " << state << " method " << method;
            EXPECT_EQ(status == 200 ? 0 : 1, s.exits.load()) << "state " << state << " method " << method;
            // Once closed, a further request is dropped without an answer.
            if (s.rtsp_state() == 5) {
                const size_t before = s.sentSize();
                const std::string again = request(O, cseq + 1, session);
                EXPECT_EQ(0, s.recv_request(again.data(), static_cast<int>(again.size())));
                EXPECT_EQ(before, s.sentSize());
            }
        }
    }
}

TEST_F(SessionTest, OptionsAndGetParameterAreAnsweredWithoutAHandler) {
    ScriptedSession s;
    uint32_t cseq = 1;
    const std::string options = ask(s, request(O, cseq++));
    EXPECT_EQ(200, statusOf(options));
    EXPECT_NE(std::string::npos, options.find("Public: OPTIONS, DESCRIBE"));
    EXPECT_EQ(200, statusOf(ask(s, request(GP, cseq++))));
    const std::string session = drive(s, 2, cseq);
    const int handled = s.setupHandled();
    EXPECT_EQ(200, statusOf(ask(s, request(O, cseq++, session))));
    EXPECT_EQ(200, statusOf(ask(s, request(GP, cseq++, session))));
    EXPECT_EQ(handled, s.setupHandled());
    EXPECT_EQ(0, s.exits.load());
}

TEST_F(SessionTest, TrackTeardownNeitherChecksNorChangesTheState) {
    ScriptedSession s;
    uint32_t cseq = 1;
    const std::string session = drive(s, 2, cseq);
    const std::string answer =
        ask(s, request(T, cseq++, session, std::string(kUrl) + "/trackID=0"));
    EXPECT_EQ(200, statusOf(answer));
    EXPECT_EQ(2, s.rtsp_state());
    EXPECT_EQ(200, statusOf(ask(s, request(P, cseq++, session))));
    EXPECT_EQ(3, s.rtsp_state());
    // The whole session's teardown ends it.
    EXPECT_EQ(200, statusOf(ask(s, request(T, cseq++, session))));
    EXPECT_EQ(5, s.rtsp_state());
}

TEST_F(SessionTest, ForeignOrMissingSessionIsAnswered454AndCloses) {
    for (const char* presented : {"999", ""}) {
        ScriptedSession s;
        uint32_t cseq = 1;
        const std::string session = drive(s, 2, cseq);
        ASSERT_FALSE(session.empty());
        const std::string answer = ask(s, request(P, cseq, presented));
        EXPECT_EQ(454, statusOf(answer)) << answer;
        // The close follows the answer on the session's thread.
        EXPECT_TRUE(testsupport::waitUntil([&] { return s.rtsp_state() == 5 && s.exits.load() == 1; }));
    }
}

TEST_F(SessionTest, AnswerToTheServerIsIgnoredWithoutClosing) {
    ScriptedSession s;
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    testsupport::SvrLogCapture log;
    EXPECT_EQ(0, s.recv_request(reply.data(), static_cast<int>(reply.size())));
    EXPECT_TRUE(log.contains("rtsp server do not support response cmd!"));
    EXPECT_EQ(0u, s.sentSize());
    EXPECT_EQ(200, statusOf(ask(s, request(O, 2))));
    EXPECT_EQ(-1, s.recv_request("garbage\r\n", 9));
}

TEST_F(SessionTest, SessionLimit) {
    const int base = CSvrSessionBase::session_count();
    {
        RtspSvrConfig config = noAuthConfig();
        config.RtspSvrConfigMaxConns = 0;
        publishRtspSvrConfig(config);
        ScriptedSession s;
        const std::string options = request(O, 7);
        EXPECT_EQ(-1, s.recv_request(options.data(), static_cast<int>(options.size())));
        ASSERT_EQ(1u, s.sentSize());
        EXPECT_EQ(0u, s.last().find("RTSP/1.0 503 Service Unavailable\r\nCSeq: 7\r\n")) << s.last();
        EXPECT_EQ(base + 1, CSvrSessionBase::session_count());
    }
    EXPECT_EQ(base, CSvrSessionBase::session_count());
    {
        // The new session counts itself: the second of a limit of one is refused.
        RtspSvrConfig config = noAuthConfig();
        config.RtspSvrConfigMaxConns = 1;
        publishRtspSvrConfig(config);
        ScriptedSession first, second;
        EXPECT_EQ(200, statusOf(ask(first, request(O, 1))));
        EXPECT_EQ(503, statusOf(ask(second, request(O, 1))));
        // Counting happens once per session.
        EXPECT_EQ(200, statusOf(ask(first, request(O, 2))));
        EXPECT_EQ(base + 2, CSvrSessionBase::session_count());
    }
    EXPECT_EQ(base, CSvrSessionBase::session_count());
    {
        publishRtspSvrConfig(noAuthConfig());  // -1: no limit
        std::vector<std::unique_ptr<ScriptedSession>> many;
        for (int i = 0; i < 20; ++i) {
            many.emplace_back(new ScriptedSession);
            EXPECT_EQ(200, statusOf(ask(*many.back(), request(O, 1))));
        }
        EXPECT_EQ(base + 20, CSvrSessionBase::session_count());
        // A session that never received anything is not counted.
        ScriptedSession silent;
        EXPECT_EQ(base + 20, CSvrSessionBase::session_count());
    }
    EXPECT_EQ(base, CSvrSessionBase::session_count());
}

// Message callbacks of the tests: what they do is chosen by the test.
struct MessageScript {
    int result = 0;
    std::string replacement;
    bool fillWhole = false;
    int status = 0;
    const char* reason = "";
    int userCode = 0;
    std::string seenRequest;
    RtspSessionInfo seenInfo = {};
    int calls = 0;

    int onMessage(const RtspMsgProcIn* in, RtspMsgProcOut* out) {
        ++calls;
        seenRequest = in->request;
        seenInfo = *in->session;
        if (fillWhole) {
            std::memset(out->buffer, 'x', static_cast<size_t>(out->capacity));
        } else if (!replacement.empty()) {
            std::memcpy(out->buffer, replacement.c_str(), replacement.size() + 1);
        }
        out->status = status;
        std::strncpy(out->reason, reason, sizeof(out->reason));
        out->userCode = userCode;
        return result;
    }
};

void useMessageScript(MessageScript& script) {
    RtspSvrConfig config = noAuthConfig();
    config.RtspSvrConfigRtspMsgProc = RtspMsgProc(&MessageScript::onMessage, &script);
    publishRtspSvrConfig(config);
}

TEST_F(SessionTest, MessageCallbackReplacesTheAnswer) {
    struct Case {
        int result;
        const char* replacement;
        int status;
        int expectStatus;
        const char* expectStart;
    } cases[] = {
        {1, "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n", 0, 200, "RTSP/1.0 200 OK"},  // non-zero keeps
        {0, "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n", 0, 404, "RTSP/1.0 404 Not Found"},
        {0, "", 403, 403, "RTSP/1.0 403 Forbidden\r\nCSeq: 1\r\n"},
        {0, "", 999, 200, "RTSP/1.0 200 OK"},  // no such status: kept
        {0, "", 0, 200, "RTSP/1.0 200 OK"},
    };
    for (const Case& c : cases) {
        MessageScript script;
        script.result = c.result;
        script.replacement = c.replacement;
        script.status = c.status;
        useMessageScript(script);
        ScriptedSession s;
        const std::string answer = ask(s, request(O, 1));
        EXPECT_EQ(0u, answer.find(c.expectStart)) << answer;
        EXPECT_EQ(1, script.calls);
        EXPECT_EQ(request(O, 1), script.seenRequest);
        EXPECT_STREQ("OPTION", script.seenInfo.method);
        EXPECT_EQ(2, script.seenInfo.state);
        EXPECT_STREQ("scripted client", script.seenInfo.userAgent);
    }
}

TEST_F(SessionTest, AWholeBufferWithoutTerminatorIsReadWithinItsCapacity) {
    MessageScript script;
    script.fillWhole = true;
    useMessageScript(script);
    ScriptedSession s;
    const std::string answer = ask(s, request(O, 1));
    EXPECT_EQ(std::string(4096, 'x'), answer);
}

TEST_F(SessionTest, OffLineReasonSendsANoticeInsteadOfTheAnswer) {
    // The literal rule: only packet types -1, 1 and 5 get the notice; a
    // session starts with 0, so before SETUP it keeps the answer.
    struct Case {
        int packetType;
        bool notice;
    } cases[] = {{1, true}, {5, true}, {-1, true}, {0, false}, {2, false}, {3, false}};
    for (const Case& c : cases) {
        MessageScript script;
        script.reason = "OffLine";
        script.userCode = 7;
        useMessageScript(script);
        ScriptedSession s;
        s.setPacketType(c.packetType);
        const std::string answer = ask(s, request(GP, 1));
        if (c.notice) {
            EXPECT_EQ(0u, answer.find("GET_PARAMETER " + std::string(kUrl) + " RTSP/1.0\r\nCSeq: 1\r\n")) << answer;
            EXPECT_NE(std::string::npos, answer.find("Content-Type: text/parameters\r\n"));
            EXPECT_NE(std::string::npos, answer.find("Content-Length: 18\r\n"));
            EXPECT_EQ(answer.size() - 18, answer.find("\r\n\r\nOffLine:UserCode:7") + 4) << answer;
        } else {
            EXPECT_EQ(200, statusOf(answer)) << c.packetType << "\n" << answer;
        }
    }
    // A reason that only starts with the word is another reason.
    MessageScript script;
    script.reason = "OffLineX";
    useMessageScript(script);
    ScriptedSession s;
    s.setPacketType(1);
    EXPECT_EQ(200, statusOf(ask(s, request(O, 1))));
}

// Pre-processing callbacks of the tests.
struct PreScript {
    int status = -1;  // -1 keeps the preset
    std::string replacement;
    int length = 0;
    bool fillWhole = false;
    int presetStatus = 0;
    int presetLength = 0;

    void onRequest(const RtspMsgPreProcIn* in, RtspMsgPreProcOut* out) {
        presetStatus = out->status;
        presetLength = out->length;
        if (fillWhole) {
            std::memset(out->buffer, 'y', 4096);
        } else {
            std::memcpy(out->buffer, replacement.data(), replacement.size());
        }
        out->length = length;
        if (status >= 0) out->status = status;
    }
};

TEST_F(SessionTest, PreProcessingMayRefuseOrReplaceTheRequest) {
    {
        PreScript pre;
        pre.status = 455;
        RtspSvrConfig config = noAuthConfig();
        config.RtspSvrConfigRtspMsgPreProc = RtspMsgPreProc(&PreScript::onRequest, &pre);
        publishRtspSvrConfig(config);
        ScriptedSession s;
        EXPECT_EQ(455, statusOf(ask(s, request(O, 1))));
        EXPECT_EQ(200, pre.presetStatus);
        EXPECT_EQ(4096, pre.presetLength);
        EXPECT_TRUE(testsupport::waitUntil([&] { return s.rtsp_state() == 5 && s.exits.load() == 1; }));
    }
    {
        // The replacement is what the session parses and what the message
        // callback sees.
        PreScript pre;
        pre.replacement = request(O, 1, "", kUrl, "X-Marked: 1\r\n");
        pre.length = static_cast<int>(pre.replacement.size());
        MessageScript script;
        RtspSvrConfig config = noAuthConfig();
        config.RtspSvrConfigRtspMsgPreProc = RtspMsgPreProc(&PreScript::onRequest, &pre);
        config.RtspSvrConfigRtspMsgProc = RtspMsgProc(&MessageScript::onMessage, &script);
        publishRtspSvrConfig(config);
        ScriptedSession s;
        EXPECT_EQ(200, statusOf(ask(s, request(O, 1))));
        EXPECT_EQ(pre.replacement, script.seenRequest);
    }
    {
        // A buffer filled to the brim, and a length beyond it.
        PreScript pre;
        pre.fillWhole = true;
        pre.length = 100000;
        MessageScript script;
        RtspSvrConfig config = noAuthConfig();
        config.RtspSvrConfigRtspMsgPreProc = RtspMsgPreProc(&PreScript::onRequest, &pre);
        config.RtspSvrConfigRtspMsgProc = RtspMsgProc(&MessageScript::onMessage, &script);
        publishRtspSvrConfig(config);
        ScriptedSession s;
        ask(s, request(O, 1));
        EXPECT_EQ(std::string(4096, 'y'), script.seenRequest);
    }
}

TEST_F(SessionTest, SessionRecordForTheCallbacks) {
    ScriptedSession s;
    RtspSessionInfo info;
    struct Case {
        int method;
        const char* name;
    } cases[] = {{O, "OPTION"},    {D, "DESCRIBE"}, {S, "SETUP"},          {P, "PLAY"},
                 {Z, "PAUSE"},     {T, "TEARDOWN"}, {SP, "SET_PARAMETER"}, {GP, "GET_PARAMETER"}};
    s.setUrlType(0);
    for (const Case& c : cases) {
        ASSERT_EQ(0, s.get_rtspsession_state(3, info, c.method));
        EXPECT_STREQ(c.name, info.method);
        EXPECT_STREQ("0.0.0.0", info.clientAddr);
        EXPECT_EQ(3, info.state);
        EXPECT_EQ(static_cast<void*>(&s), info.session);
        EXPECT_STREQ("live", info.streamKind);
    }
    for (int method : {A, R, 10, -1}) {
        testsupport::SvrLogCapture log;
        EXPECT_EQ(-1, s.get_rtspsession_state(0, info, method));
        EXPECT_TRUE(log.contains("unsupport method:" + std::to_string(method)));
    }
    s.setUrlType(1);
    s.setPeer("127.0.0.5", 5000);
    ASSERT_EQ(0, s.get_rtspsession_state(0, info, O));
    EXPECT_STREQ("vod", info.streamKind);
    EXPECT_STREQ("127.0.0.5", info.clientAddr);
    s.setBackChannel(true);
    ASSERT_EQ(0, s.get_rtspsession_state(0, info, O));
    EXPECT_STREQ("talk", info.streamKind);
    s.setBackChannel(false);
    s.setUrlType(2);
    testsupport::SvrLogCapture log;
    ASSERT_EQ(0, s.get_rtspsession_state(0, info, O));
    EXPECT_STREQ("", info.streamKind);
    EXPECT_TRUE(log.contains("unsupport urltype:2"));
    // Every byte not named stays zero.
    for (uint8_t b : info.reserved) EXPECT_EQ(0, b);
}

TEST_F(SessionTest, KeepAlivePeriodIsTwoThirdsAndAtLeastOneSecond) {
    struct Case {
        int configured, seconds, period;
    } cases[] = {{0, 60, 40}, {60, 60, 40}, {3, 3, 2}, {1, 1, 1}, {2, 2, 1}};
    for (const Case& c : cases) {
        RtspSvrConfig config = noAuthConfig();
        config.RtspSvrConfigKeepAliveSeconds = c.configured;
        publishRtspSvrConfig(config);
        ScriptedSession s;
        ask(s, request(O, 1));
        EXPECT_EQ(c.seconds, s.keep_alive_seconds());
        EXPECT_EQ(c.period, s.keep_alive_period());
    }
}

TEST_F(SessionTest, SilentClientIsDroppedAndFreshActivityIsNeverOld) {
    RtspSvrConfig config = noAuthConfig();
    config.RtspSvrConfigKeepAliveSeconds = 3;
    publishRtspSvrConfig(config);
    Ravud::CTestClock clock;
    // The clock counts from the library's load: far enough from 0 that
    // "before the stamp" below exists in a process just started.
    clock.advanceMillis(1000);
    ScriptedSession s;
    ask(s, request(O, 1));
    const uint64_t stamped = clock.monotonicMillis();
    // Activity stamped after "now" was read is no idle time at all.
    EXPECT_EQ(0u, s.idle_millis(stamped - 5));
    EXPECT_EQ(0u, s.idle_millis(stamped));
    EXPECT_EQ(7u, s.idle_millis(stamped + 7));

    clock.advanceMillis(3000);
    s.on_alive_timer();
    EXPECT_EQ(0, s.exits.load());
    EXPECT_TRUE(s.keep_alive_tick());
    // A request moves the activity forward.
    ask(s, request(O, 2));
    clock.advanceMillis(2500);
    s.on_alive_timer();
    EXPECT_EQ(0, s.exits.load());
    clock.advanceMillis(600);
    testsupport::SvrLogCapture log;
    s.on_alive_timer();
    EXPECT_LE(1, s.exits.load());
    EXPECT_TRUE(log.contains("wait_rsp_timeout!time interval is 3100"));
}

TEST_F(SessionTest, NoKeepAliveCheckActsAfterTheIntakeStopped) {
    RtspSvrConfig config = noAuthConfig();
    config.RtspSvrConfigKeepAliveSeconds = 1;
    publishRtspSvrConfig(config);
    Ravud::CTestClock clock;
    ScriptedSession s;
    ask(s, request(O, 1));
    s.stop_requests();
    clock.advanceMillis(5000);
    s.on_alive_timer();
    EXPECT_EQ(0, s.exits.load());
}

TEST_F(SessionTest, LogsHoldNoCredentials) {
    testsupport::SvrLogCapture log;
    RtspSvrConfig config = noAuthConfig();
    config.RtspSvrConfigUrlMapProc = UrlMapProc([](const char*, char*, int) { return false; });
    publishRtspSvrConfig(config);
    ScriptedSession s;
    // "user:Secr3tPw" in Base64, as a Basic login sends it.
    ask(s, request(O, 1, "", kUrl, "Authorization: Basic dXNlcjpTZWNyM3RQdw==\r\n"));
    const std::string url = std::string(kUrl) + "&authbasic=dXNlcjpTZWNyM3RQdw==";
    ask(s, request(D, 2, "", url));
    EXPECT_EQ(-1, s.parse_url(url.c_str()));
    EXPECT_EQ(-1, s.parse_url("rtsp://admin:Secr3tPw@127.0.0.1/cam/realmonitor?channel=1&subtype=0"));
    const std::string all = log.all();
    EXPECT_TRUE(log.contains("recv req:"));
    EXPECT_TRUE(log.contains("url map failed"));
    EXPECT_EQ(std::string::npos, all.find("dXNlcjpTZWNyM3RQdw")) << all;
    EXPECT_EQ(std::string::npos, all.find("Secr3tPw")) << all;
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex

namespace Korvex {
namespace StreamApp {
namespace {

TEST_F(SessionTest, RecordedClientConversationsAreAnswered) {
    for (const char* name : {"ffmpeg_tcp.txt", "ffmpeg_udp.txt", "gst_tcp.txt", "gst_udp.txt"}) {
        const std::vector<std::string> requests = recordedRequests(name);
        ASSERT_EQ(6u, requests.size()) << name;
        ScriptedSession s;
        std::string session;
        for (std::string request : requests) {
            const size_t header = request.find("Session: 12345678");
            if (header != std::string::npos) request.replace(header + 9, 8, session);
            const std::string answer = ask(s, request);
            EXPECT_EQ(200, statusOf(answer)) << name << "\n" << request << "\n" << answer;
            const size_t cseq = request.find("CSeq: ");
            EXPECT_NE(std::string::npos, answer.find(request.substr(cseq, request.find('\r', cseq) - cseq)));
            if (request.compare(0, 6, "SETUP ") == 0 && session.empty()) session = sessionOf(answer);
        }
        EXPECT_EQ(5, s.rtsp_state()) << name;
        EXPECT_EQ(0, s.exits.load()) << name;
    }
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
