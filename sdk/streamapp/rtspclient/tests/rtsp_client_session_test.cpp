// The client engine against a scripted server on 127.0.0.1: the conversation
// and its order, the maker's extensions (server requests, GET_PARAMETER
// announcements), failures and their codes, authentication retries,
// redirects, the KX framing switch, the watchdog and keep-alive on a test
// clock, and the close that ends in the reactor freeing the session.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "infra/clock.h"
#include "testsupport/scripted_server.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_session/rtsp_state.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr_transport/transport.h"

namespace rtspclienttest {
namespace {

using namespace Korvex::StreamApp;
using Korvex::VarEdovuradi::CNetThread;
using Answer = ScriptedServer::Answer;

class ClientTest : public EngineFixture<CRtspTcpSession> {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        session = CRtspTcpSession::create();
        ASSERT_NE(nullptr, session);
    }
    int start(const std::string& url) {
        return session->Init(url.c_str(), owner->GetID(), 0, RtspMessageProc(&Texts::add, &texts));
    }
    // Started, described: READY.
    void startReady(ScriptedServer& server, const std::string& path = "/live") {
        ASSERT_EQ(0, start(server.url(path)));
        if (clock != nullptr) {
            ASSERT_TRUE(pumpUntil([&] { return owner->count(MSG_RTSP_READY) > 0; }));
        } else {
            ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY));
        }
    }
    // Moves the test clock in small steps until pred holds (the receive loop
    // and the session timers run on it); false after limitMs of clock time.
    template <class Pred>
    bool pumpUntil(Pred pred, uint64_t limitMs = 120000) {
        for (uint64_t moved = 0; !pred(); moved += 10) {
            if (moved >= limitMs) return pred();
            clock->advanceMillis(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    uint64_t clockMillis() const { return clock->monotonicMillis(); }
    // Started with the frame procedure attached, then played.
    void playInto(ScriptedServer& server, const RtspFrameProc& proc) {
        ASSERT_EQ(0, start(server.url()));
        ASSERT_EQ(0, session->attachFrameProc(0, proc));
        ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY));
        ASSERT_EQ(0, session->Play());
        ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    }
    // Played with a session time-out of 3 s; the server answers while answer
    // holds.
    void playAnswering(ScriptedServer& server, std::atomic<bool>& answer) {
        ASSERT_TRUE(server.start([&answer](const Request&) { return answer ? Answer() : Answer::none(); }));
        server.setSessionTimeout(3);
        startReady(server);
        ASSERT_EQ(0, session->Play());
        ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    }
    // A server request the way the maker's servers send it.
    static std::string getParameter(const std::string& body, int cseq = 50) {
        return "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
               "\r\nContent-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    }
};

// A device's playback address names the range in its query, behind user and
// password: every request carries the whole address, query and all, and
// never the user.
TEST_F(ClientTest, PlaybackAddressKeepsItsQueryInEveryRequest) {
    ScriptedServer server;
    ASSERT_TRUE(server.start([](const Request&) { return Answer(); }));
    const std::string query = "?channel=2&starttime=2026_12_17_08_00_00&endtime=2026_12_17_08_05_00";
    std::string url = server.url("/cam/playback") + query;
    url.insert(7, "admin:pw%40x@");
    ASSERT_EQ(0, start(url));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY));
    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    const std::vector<Request> requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    for (const Request& r : requests) {
        if (r.method == RTSP_METHOD_SETUP) continue;
        const std::string line = r.text.substr(0, r.text.find("\r\n"));
        // PLAY goes to the base the description named (the address and "/").
        EXPECT_NE(std::string::npos, line.find("/cam/playback" + query + (r.method == RTSP_METHOD_PLAY ? "/" : "") +
                                               " RTSP/1.0"))
            << line;
        EXPECT_EQ(std::string::npos, line.find("admin")) << line;
    }
    closeSession();
}

TEST_F(ClientTest, ConversationRunsInProtocolOrderAndCloseTearsDown) {
    ScriptedServer server;
    // At each request, how many answers the client had when it sent it.
    std::vector<int> answered;
    std::mutex lock;
    int sent = 0;
    ASSERT_TRUE(server.start([&](const Request& r) {
        std::lock_guard<std::mutex> g(lock);
        answered.push_back(sent++);
        return Answer();
    }));
    startReady(server);
    EXPECT_EQ(1, server.count(RTSP_METHOD_OPTIONS));
    EXPECT_EQ(1, server.count(RTSP_METHOD_DESCRIBE));
    EXPECT_EQ(S_DESCRIBE, session->requestedState());
    EXPECT_EQ(RTSP_PACKET_RTP, session->packetType()) << "a description without KX packetization";

    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    const std::vector<Request> requests = server.requests();
    ASSERT_EQ(5u, requests.size());
    const int order[] = {RTSP_METHOD_OPTIONS, RTSP_METHOD_DESCRIBE, RTSP_METHOD_SETUP, RTSP_METHOD_SETUP,
                         RTSP_METHOD_PLAY};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(order[i], requests[i].method) << i;
        EXPECT_EQ(static_cast<int>(i), answered[i]) << "request " << i << " left before the previous answer";
        EXPECT_EQ(i + 1, requests[i].cseq);
    }
    EXPECT_NE(std::string::npos, requests[2].text.find("/live/trackID=0 RTSP/1.0"));
    EXPECT_NE(std::string::npos, requests[2].text.find("RTP/AVP/TCP;unicast;interleaved=0-1"));
    EXPECT_NE(std::string::npos, requests[3].text.find("/live/trackID=1 RTSP/1.0"));
    EXPECT_NE(std::string::npos, requests[3].text.find("interleaved=2-3"));
    EXPECT_NE(std::string::npos, requests[4].text.find("Session: "));
    // The texts after the first request reached the message procedure.
    EXPECT_EQ(1, texts.countStarting("DESCRIBE "));
    EXPECT_EQ(1, texts.countStarting("PLAY "));
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));

    closeSession();
    EXPECT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.peerClosed(); }));
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
}

TEST_F(ClientTest, EnabledMediaAreSetUpOnceAndPlayAddsTheRest) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    startReady(server);
    EXPECT_EQ(0, session->send_setup_request(1));
    EXPECT_EQ(-1, session->send_setup_request(1)) << "a medium set up twice";
    EXPECT_EQ(-1, session->send_setup_request(2)) << "a medium the description does not have";
    EXPECT_EQ(-1, session->send_setup_request(-1));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_SETUP));
    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    EXPECT_EQ(1, server.count(RTSP_METHOD_SETUP)) << "Play sets up only when nothing was enabled";
    EXPECT_NE(std::string::npos, server.requests()[2].text.find("interleaved=2-3")) << "the pair follows the index";
}

// Answers of 400 and more, and answers that cannot be used.
TEST_F(ClientTest, FailingAnswersGiveTheirCodesOnce) {
    struct Case {
        int method;
        int status;
        uint32_t code;
    };
    const Case cases[] = {
        {RTSP_METHOD_DESCRIBE, 503, RTSP_ERR_UNAVAILABLE},
        {RTSP_METHOD_DESCRIBE, 404, RTSP_ERR_STATUS},
        {RTSP_METHOD_DESCRIBE, 403, RTSP_ERR_FORBIDDEN},
        {RTSP_METHOD_DESCRIBE, 305, RTSP_ERR_BAD_ANSWER},
        {RTSP_METHOD_OPTIONS, 500, RTSP_ERR_STATUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Owner caseOwner;
        CRtspTcpSession* s = CRtspTcpSession::create();
        ScriptedServer server;
        ASSERT_TRUE(server.start([&](const Request& r) {
            if (r.method == c.method) return Answer::code(c.status);
            return Answer();
        }));
        ASSERT_EQ(0, s->Init(server.url().c_str(), caseOwner.GetID(), 0, RtspMessageProc()));
        ASSERT_TRUE(caseOwner.waitFor(MSG_RTSP_FAIL));
        EXPECT_EQ(static_cast<int>(c.code), caseOwner.param(MSG_RTSP_FAIL));
        // Later trouble reaches nobody.
        server.send(getParameter("OffLine:Internal Error"));
        server.send(getParameter("OffLine:UserCode:5", 51));
        testsupport::pauseFor(100);
        EXPECT_EQ(1u, caseOwner.notices().size());
        s->close();
        caseOwner.finish();
    }
}

TEST_F(ClientTest, ServerAnnouncementsReachTheOwner) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    startReady(server);
    struct Case {
        const char* body;
        int msg;  // 0: nothing
        int param;
    };
    const Case cases[] = {
        {"OffLine:File Over", MSG_RTSP_FINISH, 0},
        {"offline: file over\r\n", MSG_RTSP_FINISH, 0},
        {"OffLine:UserCode:7", MSG_RTSP_USRMSG, 7},
        {"OffLine:UserCode:999;x", MSG_RTSP_USRMSG, 999},
        {"OffLine:UserCode:1000", 0, 0},
        {"OffLine:UserCode:", 0, 0},
        {"OffLine:Encode Changed", 0, 0},
        // A cut or empty value is no announcement.
        {"OffLine:", 0, 0},
        {"OffLine:I", 0, 0},
        {"OffLine:File", 0, 0},
        {"Off:File Over", 0, 0},
    };
    int cseq = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const size_t before = owner->notices().size();
        ASSERT_TRUE(server.send(getParameter(c.body, cseq++)));
        // A marker after each case: its notice shows the case was handled.
        ASSERT_TRUE(server.send(getParameter("OffLine:UserCode:1", cseq++)));
        ASSERT_TRUE(testsupport::waitUntil([&] {
            const std::vector<Notice> n = owner->notices();
            return !n.empty() && n.back().msg == MSG_RTSP_USRMSG && n.back().param == 1 && n.size() > before;
        }));
        const std::vector<Notice> n = owner->notices();
        if (c.msg == 0) {
            EXPECT_EQ(before + 1, n.size());
        } else {
            ASSERT_EQ(before + 2, n.size());
            EXPECT_EQ(c.msg, n[before].msg);
            EXPECT_EQ(c.param, n[before].param);
        }
    }
    // No answer goes back to a GET_PARAMETER.
    EXPECT_EQ(0, server.count(RTSP_METHOD_REPLY));

    server.send(getParameter("OffLine:Internal Error", cseq++));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(static_cast<int>(RTSP_ERR_SERVER), owner->param(MSG_RTSP_FAIL));
}

TEST_F(ClientTest, ServerOptionsIsAnswered405WithItsCSeq) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    startReady(server);
    ASSERT_TRUE(server.send("OPTIONS * RTSP/1.0\r\nCSeq: 77\r\n\r\n"));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_REPLY));
    const Request reply = server.requests().back();
    EXPECT_EQ(405, reply.status);
    EXPECT_EQ(77u, reply.cseq);
    EXPECT_EQ(0u, reply.text.find("RTSP/1.0 405 Method Not Allowed\r\n"));
    EXPECT_EQ(std::string::npos, reply.text.find("Authorization"));
    EXPECT_EQ(1, texts.countStarting("OPTIONS * RTSP/1.0")) << "the server's request reaches the message procedure";
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
}

TEST_F(ClientTest, AnswerToNoRequestFails) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    startReady(server);
    server.send("RTSP/1.0 200 OK\r\nCSeq: 40\r\n\r\n");
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(static_cast<int>(RTSP_ERR_PARSE), owner->param(MSG_RTSP_FAIL));
}

TEST_F(ClientTest, ClosedPortFailsAtOnce) {
    // A port that was just free: bound, then closed without listening.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/live";
    if (start(url) == 0) {
        // Well before the five-second connect time-out.
        ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL, 1, 4000));
        EXPECT_EQ(static_cast<int>(RTSP_ERR_CONNECT), owner->param(MSG_RTSP_FAIL));
    }
    testsupport::pauseFor(50);
    EXPECT_LE(owner->count(MSG_RTSP_FAIL), 1);
}

// A listener whose accept queue is full drops further connection attempts:
// the connect neither completes nor fails until its time-out.
TEST_F(ClientTest, ConnectThatNeverCompletesTimesOut) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(listener, 0));
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    testsupport::pauseFor(100);
    Korvex::Ravud::CTestClock testClock;
    clock = &testClock;
    ASSERT_EQ(0, start("rtsp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/live"));
    const uint64_t begun = clockMillis();
    ASSERT_TRUE(pumpUntil([&] { return owner->count(MSG_RTSP_FAIL) > 0; }, 30000));
    EXPECT_GE(clockMillis() - begun, 5000u);
    EXPECT_EQ(static_cast<int>(RTSP_ERR_TIMEOUT), owner->param(MSG_RTSP_FAIL));
    closeSession();
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST_F(ClientTest, BadAddressesAndUnknownNamesAreRefused) {
    EXPECT_EQ(-1, start("rtsp://"));
    EXPECT_EQ(-1, session->Init(nullptr, owner->GetID(), 0, RtspMessageProc()));
    // A name under ".invalid" never resolves: refused at once, as an address
    // that cannot be read is, and nothing is notified.
    log.clear();
    EXPECT_EQ(-1, start("rtsp://admin:secret@name.invalid:554/live"));
    EXPECT_TRUE(log.contains("iptype = -1 \n")) << log.all();
    EXPECT_TRUE(log.contains("getIPFromUrl failed. \n")) << log.all();
    EXPECT_FALSE(log.contains("secret"));
    closeSession();
    owner->finish();
    EXPECT_EQ(0, owner->notices().size()) << "a refused start notifies nothing";
}

TEST_F(ClientTest, HostNameIsLookedUpAndTheAddressKeepsIt) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    const std::string url = "rtsp://localhost:" + std::to_string(server.port()) + "/live";
    ASSERT_EQ(0, start(url));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY)) << log.all();
    // The requests name the server as the caller did.
    const std::vector<Request> r = server.requests();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(0u, r[0].text.find("OPTIONS " + url + " RTSP/1.0")) << r[0].text;
    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
}

TEST_F(ClientTest, CredentialsInTheAddressAnswerTheChallenge) {
    ScriptedServer server;
    ASSERT_TRUE(server.start([&](const Request& r) {
        if (r.method == RTSP_METHOD_DESCRIBE && r.text.find("Authorization: Digest ") == std::string::npos) {
            return Answer::raw("RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(r.cseq) +
                               "\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
                               "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc123\"\r\n\r\n");
        }
        return Answer();
    }));
    const std::string url = "rtsp://admin:secret@127.0.0.1:" + std::to_string(server.port()) + "/live";
    ASSERT_EQ(0, start(url));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY));
    const std::vector<Request> r = server.requests();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(0u, r[0].text.find("OPTIONS rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live RTSP/1.0"))
        << "credentials are not sent in the address";
    EXPECT_EQ(std::string::npos, r[1].text.find("Authorization"));
    // Digest is preferred to Basic when both are offered.
    EXPECT_NE(std::string::npos, r[2].text.find("Authorization: Digest username=\"admin\""));
    EXPECT_EQ(std::string::npos, r[2].text.find("secret"));
    EXPECT_EQ(0, owner->count(MSG_RTSP_AUTH));
    EXPECT_FALSE(log.contains("secret")) << "no log line holds the password";
    // Every later request carries the credentials, the TEARDOWN at the close
    // too (a server refuses it otherwise and keeps the session).
    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    closeSession();
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
    const std::vector<Request> all = server.requests();
    ASSERT_GE(all.size(), 7u);
    for (size_t i = 2; i < all.size(); ++i) {
        EXPECT_NE(std::string::npos, all[i].text.find("Authorization: Digest username=\"admin\"")) << all[i].text;
    }
    EXPECT_EQ(RTSP_METHOD_TEARDOWN, all.back().method);
}

// The Public header of the OPTIONS answer is optional.
TEST_F(ClientTest, OptionsAnswerWithoutPublicStillPlays) {
    ScriptedServer server;
    ASSERT_TRUE(server.start([&](const Request& r) {
        if (r.method == RTSP_METHOD_OPTIONS) {
            return Answer::raw("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\n\r\n");
        }
        return Answer();
    }));
    startReady(server);
    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
}

// A password with ':' and '@', as it stands and escaped, answers the
// challenge; the escaped user is decoded too.
TEST_F(ClientTest, PasswordWithColonAndAtAnswersTheChallenge) {
    struct Case {
        const char* credentials;
        const char* user;
    } cases[] = {
        {"admin:p:ss@w0rd", "admin"},
        {"admin:p%3Ass%40w0rd", "admin"},
        {"ad%6Din:p:ss%40w0rd", "admin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credentials);
        ScriptedServer server;
        ASSERT_TRUE(server.start([&](const Request& r) {
            if (r.method == RTSP_METHOD_DESCRIBE && r.text.find("Authorization: Basic ") == std::string::npos) {
                return Answer::raw("RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(r.cseq) +
                                   "\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
            }
            return Answer();
        }));
        log.clear();
        ASSERT_EQ(0, start(std::string("rtsp://") + c.credentials + "@127.0.0.1:" + std::to_string(server.port()) +
                           "/live"));
        ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY)) << log.all();
        const std::vector<Request> r = server.requests();
        ASSERT_EQ(3u, r.size());
        EXPECT_EQ(0u, r[0].text.find("OPTIONS rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live RTSP/1.0"))
            << r[0].text;
        // Basic carries the pair as it is: base64 of "admin:p:ss@w0rd".
        EXPECT_NE(std::string::npos, r[2].text.find("Authorization: Basic YWRtaW46cDpzc0B3MHJk")) << r[2].text;
        for (const char* secret : {"p:ss", "ss@w0rd", "w0rd", "%40", "%3A"}) {
            EXPECT_FALSE(log.contains(secret)) << secret << " in the log";
        }
        renew([] { return CRtspTcpSession::create(); });
    }
}

TEST_F(ClientTest, RepeatedChallengesEndInAuthAuthFail) {
    ScriptedServer server;
    ASSERT_TRUE(server.start([&](const Request& r) {
        if (r.method == RTSP_METHOD_DESCRIBE) {
            return Answer::raw("RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(r.cseq) +
                               "\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\"\r\n\r\n");
        }
        return Answer();
    }));
    ASSERT_EQ(0, start("rtsp://admin:wrong@127.0.0.1:" + std::to_string(server.port()) + "/live"));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL));
    testsupport::pauseFor(50);
    const std::vector<Notice> n = owner->notices();
    ASSERT_EQ(3u, n.size());
    EXPECT_EQ(MSG_RTSP_AUTH, n[0].msg);
    EXPECT_EQ(MSG_RTSP_AUTH, n[1].msg);
    EXPECT_EQ(MSG_RTSP_FAIL, n[2].msg);
    EXPECT_EQ(static_cast<int>(RTSP_ERR_AUTH), n[2].param);
    EXPECT_EQ(3, server.count(RTSP_METHOD_DESCRIBE));
}

TEST_F(ClientTest, RedirectIsFollowedAndCredentialsStayWithTheirHost) {
    ScriptedServer target;
    ASSERT_TRUE(target.start([&](const Request& r) {
        if (r.method == RTSP_METHOD_DESCRIBE && r.text.find("Authorization") == std::string::npos) {
            return Answer::raw("RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(r.cseq) +
                               "\r\nWWW-Authenticate: Basic realm=\"other\"\r\n\r\n");
        }
        return Answer();
    }));
    ScriptedServer first;
    ASSERT_TRUE(first.start([&](const Request& r) {
        if (r.method == RTSP_METHOD_DESCRIBE) {
            if (r.text.find("Authorization: Digest") == std::string::npos) {
                return Answer::raw("RTSP/1.0 401 Unauthorized\r\nCSeq: " + std::to_string(r.cseq) +
                                   "\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\"\r\n\r\n");
            }
            return Answer::raw("RTSP/1.0 302 Moved Temporarily\r\nCSeq: " + std::to_string(r.cseq) +
                               "\r\nLocation: " + target.url("/moved") + "\r\n\r\n");
        }
        return Answer();
    }));
    ASSERT_EQ(0, start("rtsp://admin:secret@127.0.0.1:" + std::to_string(first.port()) + "/live"));
    ASSERT_TRUE(target.waitFor(RTSP_METHOD_OPTIONS, 1, 5000)) << log.all();
    EXPECT_TRUE(target.requests()[0].text.find("/moved RTSP/1.0") != std::string::npos);
    // The new host asks for credentials: the old ones are not offered.
    ASSERT_TRUE(target.waitFor(RTSP_METHOD_DESCRIBE));
    testsupport::pauseFor(100);
    for (const Request& r : target.requests()) EXPECT_EQ(std::string::npos, r.text.find("Authorization")) << r.text;
    EXPECT_TRUE(testsupport::waitUntil([&] { return first.peerClosed(); })) << "the old connection is left";
}

TEST_F(ClientTest, RedirectToTheSameHostKeepsCredentialsAndPlays) {
    ScriptedServer server;
    ASSERT_TRUE(server.start([&](const Request& r) {
        if (r.method == RTSP_METHOD_DESCRIBE && r.text.find("/old ") != std::string::npos) {
            return Answer::raw("RTSP/1.0 301 Moved Permanently\r\nCSeq: " + std::to_string(r.cseq) +
                               "\r\nLocation: " + server.url("/new") + "\r\n\r\n");
        }
        return Answer();
    }));
    startReady(server, "/old");
    EXPECT_EQ(2, server.connections());
    ASSERT_EQ(0, session->Play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    EXPECT_NE(std::string::npos, server.requests().back().text.find("/new"));
}

// A Location that names its server by a host name is looked up on the
// session's own thread, and one that does not resolve fails the session once.
TEST_F(ClientTest, RedirectToAHostNameIsFollowedOrFailsOnce) {
    ScriptedServer target;
    ASSERT_TRUE(target.start());
    struct Case {
        std::string location;
        bool followed;
    } cases[] = {
        {"rtsp://localhost:" + std::to_string(target.port()) + "/moved", true},
        {"rtsp://name.invalid:" + std::to_string(target.port()) + "/moved", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        ScriptedServer first;
        ASSERT_TRUE(first.start([&](const Request& r) {
            if (r.method == RTSP_METHOD_DESCRIBE) {
                return Answer::raw("RTSP/1.0 302 Found\r\nCSeq: " + std::to_string(r.cseq) +
                                   "\r\nLocation: " + c.location + "\r\n\r\n");
            }
            return Answer();
        }));
        ASSERT_EQ(0, start(first.url()));
        if (c.followed) {
            ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY)) << log.all();
            EXPECT_NE(std::string::npos, target.requests()[0].text.find("OPTIONS " + c.location + " RTSP/1.0"));
            EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
        } else {
            ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL));
            EXPECT_EQ(static_cast<int>(RTSP_ERR_REDIRECT), owner->param(MSG_RTSP_FAIL));
            EXPECT_TRUE(log.contains("iptype = -1 \n"));
            // Once the session is freed and the owner closed, nothing more
            // can reach it.
            closeSession();
            owner->finish();
            EXPECT_EQ(1u, owner->notices().size());
            delete owner;
            owner = new Owner;
            session = CRtspTcpSession::create();
            continue;
        }
        renew([] { return CRtspTcpSession::create(); });
    }
}

TEST_F(ClientTest, EndlessRedirectsEndInOneFailure) {
    ScriptedServer server;
    ASSERT_TRUE(server.start([&](const Request& r) {
        if (r.method == RTSP_METHOD_DESCRIBE) {
            return Answer::raw("RTSP/1.0 302 Found\r\nCSeq: " + std::to_string(r.cseq) + "\r\nLocation: " +
                               server.url("/again") + "\r\n\r\n");
        }
        return Answer();
    }));
    ASSERT_EQ(0, start(server.url()));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(static_cast<int>(RTSP_ERR_REDIRECT), owner->param(MSG_RTSP_FAIL));
    EXPECT_EQ(CRtspClientSessionImpl::kMaxRedirects + 1, server.connections());
    testsupport::pauseFor(50);
    EXPECT_EQ(1u, owner->notices().size());
}

// With redirects disabled no redirect is followed, whatever its status and
// whichever request it answers: the owner hears of it once.
TEST_F(ClientTest, DisabledRedirectIsReportedNotFollowed) {
    struct Case {
        int method;
        const char* status;
    } cases[] = {
        {RTSP_METHOD_DESCRIBE, "302 Found"},
        {RTSP_METHOD_DESCRIBE, "301 Moved Permanently"},
        {RTSP_METHOD_SETUP, "302 Found"},
        {RTSP_METHOD_SETUP, "301 Moved Permanently"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.method) + " " + c.status);
        ScriptedServer server;
        ASSERT_TRUE(server.start([&](const Request& r) {
            if (r.method == c.method) {
                return Answer::raw(std::string("RTSP/1.0 ") + c.status + "\r\nCSeq: " + std::to_string(r.cseq) +
                                   "\r\nLocation: " + server.url("/elsewhere") + "\r\n\r\n");
            }
            return Answer();
        }));
        session->setRedirectDisabled(true);
        ASSERT_EQ(0, start(server.url()));
        if (c.method == RTSP_METHOD_SETUP) {
            ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY));
            ASSERT_EQ(0, session->Play());
        }
        ASSERT_TRUE(owner->waitFor(MSG_RTSP_REDIRECT)) << log.all();
        testsupport::pauseFor(100);
        EXPECT_EQ(1, server.connections());
        EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
        EXPECT_EQ(0, owner->count(MSG_RTSP_PLAY));
        EXPECT_EQ(1, owner->count(MSG_RTSP_REDIRECT));
        for (const Request& r : server.requests()) {
            EXPECT_EQ(std::string::npos, r.text.find("/elsewhere")) << r.text;
        }
        renew([] { return CRtspTcpSession::create(); });
    }
}

TEST_F(ClientTest, KxPacketizationSwitchesTheConnectionToKxFraming) {
    ScriptedServer server;
    server.setSdp(twoMediaSdp("a=packetization-supported:KX\r\n"));
    ASSERT_TRUE(server.start());
    startReady(server);
    EXPECT_EQ(RTSP_PACKET_KX, session->packetType());
    ASSERT_EQ(0, session->send_setup_request(0));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_SETUP));
    EXPECT_NE(std::string::npos, server.requests().back().text.find("Transport: KX")) << server.requests().back().text;

    // A private packet longer than 16 bits can count, holding a text that
    // would read as a server request under the standard framing.
    std::string payload(70000, 'x');
    const std::string trap = "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n";
    payload.replace(3, trap.size(), trap);
    std::string packet = "$";
    packet += '\0';
    const uint32_t n = static_cast<uint32_t>(payload.size());
    packet += static_cast<char>(n >> 24);
    packet += static_cast<char>((n >> 16) & 0xff);
    packet += static_cast<char>((n >> 8) & 0xff);
    packet += static_cast<char>(n & 0xff);
    ASSERT_TRUE(server.send(packet + payload + getParameter("OffLine:UserCode:7")));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_USRMSG));
    EXPECT_EQ(7, owner->param(MSG_RTSP_USRMSG));
    EXPECT_EQ(0, server.count(RTSP_METHOD_REPLY)) << "the packet was read as RTSP text";
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
}

// A whole private I frame of bodyLength bytes.
std::string privateFrame(int bodyLength) {
    using namespace Korvex::StreamSvr;
    KxFrameBuilder builder;
    kxframe_build_header(&builder);
    kxframe_type_from_frame(&builder, 'I');
    kxframe_set_size(&builder, 320, 240);
    int headerLength = 0;
    const uint32_t total = expand_len(&builder, bodyLength, &headerLength);
    std::string frame(total, '\0');
    for (int i = 0; i < bodyLength; ++i) frame[static_cast<size_t>(headerLength + i)] = static_cast<char>(i * 7);
    kxframe_write_header(&builder, reinterpret_cast<uint8_t*>(&frame[0]), total);
    return frame;
}

struct FrameSizes {
    int onFrame(int mediaIndex, Korvex::StreamSvr::CMediaFrame& frame) {
        Korvex::StreamSvr::KxFrameInfo info;
        std::lock_guard<std::mutex> g(lock);
        if (Korvex::StreamSvr::kxframe_parse(frame.getBuffer(), static_cast<int>(frame.size()), &info) ==
            Korvex::StreamSvr::KXFRAME_OK) {
            sizes.push_back(static_cast<int>(frame.size()));
            indices.push_back(mediaIndex);
        }
        return 0;
    }
    std::mutex lock;
    std::vector<int> sizes;
    std::vector<int> indices;
};

TEST_F(ClientTest, KxFramesOverTheConnectionReachTheFrameProcedure) {
    ScriptedServer server;
    server.setSdp(twoMediaSdp("a=packetization-supported:KX\r\n"));
    ASSERT_TRUE(server.start());
    FrameSizes frames;
    playInto(server, RtspFrameProc(&FrameSizes::onFrame, &frames));
    ASSERT_EQ(0, owner->count(MSG_RTSP_FAIL));
    // Longer than a 16-bit interleave length can say.
    const std::string frame = privateFrame(100000);
    std::string packet = "$";
    packet += '\2';  // medium 1
    const uint32_t n = static_cast<uint32_t>(frame.size());
    packet += static_cast<char>(n >> 24);
    packet += static_cast<char>((n >> 16) & 0xff);
    packet += static_cast<char>((n >> 8) & 0xff);
    packet += static_cast<char>(n & 0xff);
    ASSERT_TRUE(server.send(packet + frame + packet + frame));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> g(frames.lock);
        return frames.sizes.size() >= 2;
    }));
    std::lock_guard<std::mutex> g(frames.lock);
    EXPECT_EQ(static_cast<int>(frame.size()), frames.sizes[0]);
    EXPECT_EQ(1, frames.indices[0]);
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
}

TEST_F(ClientTest, SilentServerFailsOnTheFirstReplyWatchdog) {
    ScriptedServer server;
    ASSERT_TRUE(server.start([](const Request&) { return Answer::none(); }));
    Korvex::Ravud::CTestClock testClock;
    clock = &testClock;
    ASSERT_EQ(0, start(server.url()));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_OPTIONS));
    const uint64_t sent = clockMillis();
    clock->advanceMillis(9000);
    testsupport::pauseFor(300);
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL)) << "failed before ten seconds of silence";
    ASSERT_TRUE(pumpUntil([&] { return owner->count(MSG_RTSP_FAIL) > 0; }));
    EXPECT_GE(clockMillis() - sent, 10000u);
    EXPECT_EQ(static_cast<int>(RTSP_ERR_TIMEOUT), owner->param(MSG_RTSP_FAIL));
    closeSession();
}

// On the real clock: the shared one-second timer keeps its own schedule.
TEST_F(ClientTest, KeepAliveFollowsTheServerTimeoutAndFailsWhenUnanswered) {
    ScriptedServer server;
    std::atomic<bool> answer{true};
    playAnswering(server, answer);
    EXPECT_EQ(3, session->keepAliveInterval());
    // Keep-alives every two thirds of three seconds: never closer than the
    // one-second tick.
    std::vector<uint64_t> at;
    for (int i = 2; i <= 3; ++i) {
        ASSERT_TRUE(server.waitFor(RTSP_METHOD_OPTIONS, i)) << i;
        at.push_back(Korvex::Ravud::Clock::monotonicMillis());
    }
    EXPECT_GE(at[1] - at[0], 1000u);
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
    // Unanswered and without media, the session fails only once the
    // interval has passed since the last answer.
    answer = false;
    const uint64_t lastAnswer = Korvex::Ravud::Clock::monotonicMillis();
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_GE(Korvex::Ravud::Clock::monotonicMillis() - lastAnswer, 2000u);
    EXPECT_EQ(static_cast<int>(RTSP_ERR_TIMEOUT), owner->param(MSG_RTSP_FAIL));
    EXPECT_GE(server.count(RTSP_METHOD_OPTIONS), 4) << "keep-alives go on while unanswered";
}

// Junk with no packet boundary: pseudo-random bytes ('$' among them).
std::string junk(size_t n, uint32_t& state) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1103515245u + 12345u;
        out += static_cast<char>(state >> 16);
    }
    return out;
}

// A header whose length lies, then junk: the lie costs its own length and
// the pictures after the junk all arrive.
TEST_F(ClientTest, LyingInterleavedLengthCostsABoundedLossAndPlaysOn) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    FrameSizes frames;
    playInto(server, RtspFrameProc(&FrameSizes::onFrame, &frames));
    auto count = [&] {
        std::lock_guard<std::mutex> g(frames.lock);
        return static_cast<int>(frames.sizes.size());
    };
    uint16_t sequence = 1;
    uint32_t timestamp = 0;
    std::string before;
    for (int i = 0; i < 5; ++i) before += interleavedPicture(0, sequence++, timestamp += 3600);
    ASSERT_TRUE(server.send(before));
    ASSERT_TRUE(testsupport::waitUntil([&] { return count() >= 5; }));
    // Says 30000 bytes, brings 40, then junk.
    std::string lie = "$";
    lie += '\0';
    lie += static_cast<char>(30000 >> 8);
    lie += static_cast<char>(30000 & 0xff);
    lie += std::string("\x80\x61\x00\x01\x00\x00\x00\x01\x00\x00\x00\x07", 12) + std::string(28, 'x');
    uint32_t state = 77;
    ASSERT_TRUE(server.send(lie + junk(60000, state)));
    std::string after;
    for (int i = 0; i < 30; ++i) after += interleavedPicture(0, sequence++, timestamp += 3600);
    ASSERT_TRUE(server.send(after));
    // The last picture goes out once the next packet shows it was one.
    ASSERT_TRUE(server.send(interleavedPicture(0, sequence++, timestamp += 3600)));
    EXPECT_TRUE(testsupport::waitUntil([&] { return count() >= 36; })) << count() << " pictures of 36";
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
}

// Junk forever after a lying header, packets on a channel SETUP never gave
// among it, and no answer to the keep-alives: nothing of that counts as the
// server being there, so the session fails at the keep-alive time.
TEST_F(ClientTest, JunkAndForeignChannelsEndInAKeepAliveFailure) {
    ScriptedServer server;
    std::atomic<bool> answer{true};
    playAnswering(server, answer);
    answer = false;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        uint32_t state = 5;
        std::string lie = "$";
        lie += '\0';
        lie += static_cast<char>(0x7f);
        lie += static_cast<char>(0xff);
        bool ok = server.send(lie);
        for (uint16_t sequence = 1; ok && !stop; ++sequence) {
            // Well-formed pictures, but on channels 6 and 7. The junk holds no
            // '$': now and then a random one frames a believable RTP packet
            // on channel 0 with another packet behind it, which rightly counts
            // as the server being there (how often depended on how fast this
            // thread sent).
            std::string noise = junk(3000, state);
            std::replace(noise.begin(), noise.end(), '$', '%');
            ok = server.send(noise + interleavedPicture(6 + sequence % 2, sequence, sequence * 3600u));
        }
    });
    const bool failed = testsupport::waitUntil([&] { return owner->count(MSG_RTSP_FAIL) > 0; }, 15000);
    stop = true;
    sender.join();
    ASSERT_TRUE(failed) << "still playing on junk";
    EXPECT_EQ(static_cast<int>(RTSP_ERR_TIMEOUT), owner->param(MSG_RTSP_FAIL));
    EXPECT_TRUE(log.contains("never set up dropped"));
}

TEST_F(ClientTest, SessionNeverStartedIsStillFreed) {
    EXPECT_EQ(m_before + 1, Korvex::StreamApp::CRtspClientSessionImpl::instances());
    closeSession();  // waits until the reactor has freed it
    EXPECT_EQ(m_before, Korvex::StreamApp::CRtspClientSessionImpl::instances());
    EXPECT_TRUE(owner->notices().empty()) << "a session never started tells its owner nothing";
}

TEST_F(ClientTest, CloseWhileConnectingIsFreed) {
    // A listener that never accepts keeps the connect pending or queued.
    ScriptedServer server;
    ASSERT_TRUE(server.start([](const Request&) { return Answer::none(); }));
    ASSERT_EQ(0, start(server.url()));
    closeSession();
    testsupport::pauseFor(50);
    EXPECT_EQ(0u, owner->notices().size());
}

TEST_F(ClientTest, SetParameterOnlyToTheMakersServers) {
    ScriptedServer server;
    server.setSdp(twoMediaSdp("a=packetization-supported:KX\r\n"));
    ASSERT_TRUE(server.start());
    EXPECT_FALSE(session->forceIFrame()) << "before the description";
    startReady(server);
    EXPECT_TRUE(session->forceIFrame());
    const int strategies[] = {0, 1, 2, 3};
    for (int s : strategies) EXPECT_EQ(0, session->setBufferStrategy(4, &s));
    EXPECT_EQ(-3, session->setBufferStrategy(2, strategies));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_SET_PARAMETER, 4));
    testsupport::pauseFor(50);
    const std::vector<Request> r = server.requests();
    std::vector<std::string> bodies;
    for (const Request& x : r) {
        if (x.method == RTSP_METHOD_SET_PARAMETER) bodies.push_back(x.text.substr(x.text.find("\r\n\r\n") + 4));
    }
    ASSERT_EQ(4u, bodies.size()) << "strategy 3 sends nothing";
    EXPECT_EQ("Request:Force IFrame", bodies[0]);
    EXPECT_EQ("Request:Buffer default", bodies[1]);
    EXPECT_EQ("Request:Buffer fluency", bodies[2]);
    EXPECT_EQ("Request:Buffer realtime", bodies[3]);
}

TEST_F(ClientTest, SetParameterIsRefusedToOtherServers) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    startReady(server);
    EXPECT_FALSE(session->forceIFrame());
    const int s = 1;
    EXPECT_EQ(-2, session->setBufferStrategy(4, &s));
}

}  // namespace
}  // namespace rtspclienttest
