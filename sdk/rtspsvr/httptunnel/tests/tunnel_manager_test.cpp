// The tunnel manager and its sessions on real loopback connections, as the
// server's session manager hands them over (the first request already read),
// on the test clock: pairing by cookie, the GET answer, refusals, the POST's
// Base64 requests however they are cut, a replacing POST, the GET's wait for
// its POST, the bound on waiting GETs, and the end after stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "infra/base64.h"
#include "infra/clock.h"
#include "rtspsvr_httptunnel/rtsp_over_http_session_manager.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"
#include "rtspsvr_session/svr_session_base.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
namespace {

std::string options(uint32_t cseq) {
    return "OPTIONS rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: " +
           std::to_string(cseq) + "\r\nUser-Agent: tunnel test\r\n\r\n";
}

// The CSeq values of the answers in text, in order.
std::vector<int> answerCSeqs(const std::string& text) {
    std::vector<int> out;
    for (size_t at = text.find("CSeq: "); at != std::string::npos; at = text.find("CSeq: ", at + 1)) {
        out.push_back(std::atoi(text.c_str() + at + 6));
    }
    return out;
}

std::string b64(const std::string& text) {
    std::string out(static_cast<size_t>(Utils::base64EncodeLen(static_cast<int>(text.size()))), '\0');
    const int n = Utils::base64Encode(&out[0], text.data(), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string getRequest(const std::string& cookie) {
    return "GET /cam/realmonitor?channel=1&subtype=0 HTTP/1.0\r\nUser-Agent: test\r\nx-sessioncookie: " + cookie +
           "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n";
}

std::string postRequest(const std::string& cookie, const std::string& body = "") {
    return "POST /cam/realmonitor?channel=1&subtype=0 HTTP/1.0\r\nUser-Agent: test\r\nx-sessioncookie: " + cookie +
           "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n" + body;
}

// A loopback connection whose client end has the given source address.
struct Link {
    int client = -1;
    std::shared_ptr<VarEdovuradi::CSock> server;

    explicit Link(const char* from = "127.0.0.1") {
        // One listener for the whole program, and connections reset rather
        // than closed: thousands of links leave no ports in TIME_WAIT behind
        // on a machine shared with other tests.
        static const int listener = [] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 64) != 0) return -1;
            return fd;
        }();
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        if (listener < 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(client);
            client = -1;
            return;
        }
        const linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        auto stream = std::make_shared<VarEdovuradi::CSockStream>();
        if (fd >= 0 && stream->Attach(fd) == 0) server = stream;
    }
    ~Link() {
        if (client >= 0) ::close(client);
    }
    void send(const std::string& bytes) const {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(client, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    // Reads until text holds needle or the peer closes (30 s at most).
    std::string readUntil(const std::string& needle, std::string* all = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_read.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            m_read.append(buffer, static_cast<size_t>(n));
        }
        if (all != nullptr) *all = m_read;
        return m_read;
    }
    std::vector<int> cseqsUntil(int cseq) {
        readUntil("CSeq: " + std::to_string(cseq) + "\r\n");
        std::string text = m_read;
        // Only whole answers.
        return answerCSeqs(text);
    }
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!closed && std::chrono::steady_clock::now() < end) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) closed = true;
            else m_read.append(buffer, static_cast<size_t>(n));
        }
        return closed;
    }
    bool closed = false;
    std::string m_read;
};

class TunnelManagerTest : public ::testing::Test {
protected:
    // The interleaved channel of a session reads its connection on a
    // schedule of the kit's clock: cases that need it read run on the real
    // clock.
    virtual bool testClock() const { return true; }
    void SetUp() override {
        if (testClock()) clock = std::make_unique<Ravud::CTestClock>();
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        RtspSvrConfig config;
        config.RtspSvrConfigRtspAuthType = kAuthNone;
        config.RtspSvrConfigRtspOverHttpAuthType = kAuthNone;
        config.RtspSvrConfigOnvifAuthType = kAuthNone;
        publishRtspSvrConfig(config);
        before = CSvrSessionBase::session_count();
        manager = new CRtspOverHttpSessionManager;
    }
    void TearDown() override {
        if (manager != nullptr) finish(true);
        publishRtspSvrConfig(RtspSvrConfig());
        clock.reset();
    }
    // Stops the manager and moves the clock a second at a time until it has
    // deleted itself.
    void finish(bool kill) {
        manager->stop(kill);
        manager = nullptr;
        for (int i = 0; clock && i < 30 && !log.contains("destroy rtsp over http session manager"); ++i) {
            clock->advanceMillis(1000);
            testsupport::waitUntil([&] { return log.contains("destroy rtsp over http session manager"); },
                                   std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(testsupport::waitUntil([&] { return log.contains("destroy rtsp over http session manager"); }));
        EXPECT_TRUE(testsupport::waitUntil([&] { return CSvrSessionBase::session_count() == before; }));
    }
    // The manager takes a connection whose first request is bytes; the
    // test's own reference to its socket goes (the manager or session keeps
    // one when it takes it).
    int hand(Link& link, const std::string& bytes) {
        std::shared_ptr<VarEdovuradi::CSock> sock = std::move(link.server);
        return manager->handleConnection(bytes.data(), static_cast<int>(bytes.size()), sock);
    }
    // A session's connection closes once its channel's transport is
    // deleted, later on the reactor: moves the clock a second at a time
    // until the client sees the close.
    bool closedWhileTicking(Link& link) {
        for (int i = 0; i < 10; ++i) {
            if (link.waitClosed(std::chrono::milliseconds(200))) return true;
            clock->advanceMillis(1000);
        }
        return link.waitClosed();
    }
    // Moves the clock a step at a time until done holds: the reactor may
    // take a timer or a time-out only after an advance, and it then runs
    // from there.
    bool advanceUntil(const std::function<bool()>& done, uint64_t stepMs) {
        for (int i = 0; i < 30; ++i) {
            clock->advanceMillis(stepMs);
            if (testsupport::waitUntil(done, std::chrono::milliseconds(2000))) return true;
        }
        return false;
    }
    // Moves the clock until the collect timer counted one more tick.
    void advanceTick() {
        const uint64_t want = manager->tick() + 1;
        ASSERT_TRUE(advanceUntil([&] { return manager->tick() >= want; }, 1000));
    }

    std::unique_ptr<Ravud::CTestClock> clock;
    testsupport::SvrLogCapture log{StreamSvr::SVR_LOG_INFO};
    CRtspOverHttpSessionManager* manager = nullptr;
    int before = 0;
};

const char kExpectedGetAnswer[] =
    "HTTP/1.0 200 OK\r\nServer: Rtsp Server/3.0\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";

TEST_F(TunnelManagerTest, GetAnswerIsExactAndPostRequestsAreAnsweredOnTheGet) {
    Link get, post;
    ASSERT_TRUE(get.server && post.server);
    ASSERT_EQ(0, hand(get, getRequest("c1")));
    std::string text;
    get.readUntil("\r\n\r\n", &text);
    EXPECT_EQ(kExpectedGetAnswer, text);
    EXPECT_EQ(1u, manager->waitingCount());

    // The first packet of the POST holds a request, with credentials.
    const std::string first = "OPTIONS rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: 1\r\n"
                              "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n";
    ASSERT_EQ(0, hand(post, postRequest("c1", b64(first))));
    EXPECT_EQ(0u, manager->waitingCount());
    EXPECT_EQ(CSvrSessionBase::session_count(), before + 1);
    EXPECT_EQ((std::vector<int>{1}), get.cseqsUntil(1));

    // Pipelined requests, cut between reads anywhere (also inside a Base64
    // quantum and across the padding of one request and the next).
    const std::string stream = b64(options(2)) + b64(options(3)) + b64(options(4));
    post.send(stream.substr(0, 5));
    post.send(stream.substr(5, 70));
    post.send(stream.substr(75));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), get.cseqsUntil(4));

    // A SET_PARAMETER whose body holds a blank line, then an OPTIONS in the
    // same chunk: both are answered, so the body was framed by its length.
    const std::string set = "SET_PARAMETER rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\n"
                            "CSeq: 5\r\nContent-Type: text/parameters\r\nContent-Length: 24\r\n\r\n"
                            "Request:Force IFrame\r\n\r\n";
    post.send(b64(set) + b64(options(6)));
    const std::vector<int> got = get.cseqsUntil(6);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(5, got[got.size() - 2]);
    EXPECT_EQ(6, got.back());

    // POST bodies reach the log by their length only, and the credentials
    // inside them not at all.
    EXPECT_FALSE(log.contains(b64(first).substr(0, 40)));
    EXPECT_FALSE(log.contains("YWRtaW46c2VjcmV0"));
}

class TunnelRealClockTest : public TunnelManagerTest {
protected:
    bool testClock() const override { return false; }
};

TEST_F(TunnelRealClockTest, PostWhoseFirstPacketHasNoBodyStartsTheSession) {
    Link get, post;
    ASSERT_EQ(0, hand(get, getRequest("empty")));
    get.readUntil("\r\n\r\n");
    ASSERT_EQ(0, hand(post, postRequest("empty")));
    EXPECT_EQ(0u, manager->waitingCount());
    EXPECT_EQ(1u, manager->entryCount());
    post.send(b64(options(1)));
    EXPECT_EQ((std::vector<int>{1}), get.cseqsUntil(1));
    // Plain RTSP on the GET connection is served too.
    get.send(options(2));
    EXPECT_EQ((std::vector<int>{1, 2}), get.cseqsUntil(2)) << log.all();
}

TEST_F(TunnelManagerTest, RefusedConnections) {
    Link get, post;
    ASSERT_EQ(0, hand(get, getRequest("one")));
    ASSERT_EQ(kExpectedGetAnswer, get.readUntil("\r\n\r\n")) << log.all();
    ASSERT_EQ(1u, manager->entryCount()) << log.all();
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    } cases[] = {
        {"POST without its GET", postRequest("other", b64(options(1))), "POST Request,no cookie match"},
        {"second GET of a waiting cookie", getRequest("one"), "multicast GET with same cookie not supported"},
        {"no cookie", "GET /x HTTP/1.0\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n", "http parse failed"},
        {"header not ended", "GET /x HTTP/1.0\r\nx-sessioncookie: one\r\n", "http parse failed"},
        {"neither GET nor POST", "PUT /x HTTP/1.0\r\nx-sessioncookie: one\r\n\r\n", "http parse failed"},
        {"POST body not Base64", postRequest("one", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "init failed"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link extra;
        ASSERT_TRUE(extra.server);
        std::weak_ptr<VarEdovuradi::CSock> kept = extra.server;
        EXPECT_EQ(-1, hand(extra, c.bytes));
        EXPECT_TRUE(log.contains(c.logged));
        // A refused connection is not kept.
        EXPECT_TRUE(kept.expired());
        if (std::string(c.name) == "POST body not Base64") {
            // The failed start dropped the GET as well: the session that
            // holds it is closed after the collect delay.
            EXPECT_EQ(0u, manager->entryCount());
            EXPECT_EQ(1u, manager->collectCount());
            for (int i = 0; i < 3; ++i) advanceTick();
            EXPECT_TRUE(closedWhileTicking(get));
        } else {
            EXPECT_EQ(1u, manager->entryCount()) << log.all();
        }
    }
    // After a paired start, a second GET of the cookie is refused and the
    // tunnel goes on.
    Link get2, post2, again;
    ASSERT_EQ(0, hand(get2, getRequest("two")));
    get2.readUntil("\r\n\r\n");
    ASSERT_EQ(0, hand(post2, postRequest("two", b64(options(1)))));
    EXPECT_EQ(-1, hand(again, getRequest("two")));
    post2.send(b64(options(2)));
    EXPECT_EQ((std::vector<int>{1, 2}), get2.cseqsUntil(2));
}

TEST_F(TunnelManagerTest, ReplacingPostOnlyFromTheGetsHost) {
    Link get, post;
    ASSERT_EQ(0, hand(get, getRequest("r")));
    get.readUntil("\r\n\r\n");
    ASSERT_EQ(0, hand(post, postRequest("r", b64(options(1)))));
    EXPECT_EQ((std::vector<int>{1}), get.cseqsUntil(1));

    // From the GET's host: its first packet is served and it becomes the
    // request connection; the old one no longer matters.
    Link second;
    ASSERT_EQ(0, hand(second, postRequest("r", b64(options(2)))));
    EXPECT_EQ((std::vector<int>{1, 2}), get.cseqsUntil(2));
    ::shutdown(post.client, SHUT_RDWR);
    second.send(b64(options(3)));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), get.cseqsUntil(3));

    // From another host, with the same cookie: refused, unserved, and the
    // session goes on.
    Link stranger("127.0.0.2");
    if (stranger.server == nullptr) GTEST_SKIP() << "127.0.0.2 not usable here";
    EXPECT_EQ(-1, hand(stranger, postRequest("r", b64(options(99)))));
    EXPECT_TRUE(log.contains("cookie owner mismatch"));
    second.send(b64(options(4)));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), get.cseqsUntil(4));
}

TEST_F(TunnelManagerTest, LoneGetIsDroppedAfterFiveSeconds) {
    Link get;
    ASSERT_EQ(0, hand(get, getRequest("lone")));
    get.readUntil("\r\n\r\n");
    // Bytes on the GET before its POST are read and dropped.
    get.send("junk before the POST");
    clock->advanceMillis(4900);
    EXPECT_TRUE(advanceUntil([&] { return log.contains("http GET Request Timeout"); }, 500));
    EXPECT_EQ(0u, manager->entryCount());
    EXPECT_TRUE(get.waitClosed());
    Link post;
    EXPECT_EQ(-1, hand(post, postRequest("lone", b64(options(1)))));
    EXPECT_TRUE(log.contains("POST Request,no cookie match, cookie:lone"));
}

TEST_F(TunnelManagerTest, GetClosedByItsClientIsDroppedAtOnce) {
    Link get;
    ASSERT_EQ(0, hand(get, getRequest("gone")));
    get.readUntil("\r\n\r\n");
    ::close(get.client);
    get.client = -1;
    EXPECT_TRUE(testsupport::waitUntil([&] { return manager->entryCount() == 0; }));
    EXPECT_TRUE(log.contains("http GET connection disconnected"));
}

TEST_F(TunnelManagerTest, WaitingGetsAreCapped) {
    const int limit = manager->waitingLimit();
    EXPECT_EQ(kTunnelMinWaitingGets, limit);
    std::vector<std::unique_ptr<Link>> kept;
    int taken = 0;
    for (int i = 0; i < 10000; ++i) {
        auto link = std::make_unique<Link>();
        ASSERT_TRUE(link->server) << i;
        if (hand(*link, getRequest("many" + std::to_string(i))) == 0) {
            ++taken;
            kept.push_back(std::move(link));
        }
    }
    EXPECT_EQ(limit, taken);
    EXPECT_EQ(static_cast<size_t>(limit), manager->waitingCount());
    EXPECT_EQ(static_cast<size_t>(limit), manager->entryCount());
    // Once they time out, new GETs are taken again.
    clock->advanceMillis(4600);
    ASSERT_TRUE(advanceUntil([&] { return manager->waitingCount() == 0; }, 500));
    Link late;
    EXPECT_EQ(0, hand(late, getRequest("late")));
}

TEST_F(TunnelManagerTest, StopKillsSessionsWhichCloseThreeTicksLaterThenTheManagerGoes) {
    Link get, post, waiting;
    ASSERT_EQ(0, hand(get, getRequest("s")));
    get.readUntil("\r\n\r\n");
    ASSERT_EQ(0, hand(post, postRequest("s", b64(options(1)))));
    EXPECT_EQ((std::vector<int>{1}), get.cseqsUntil(1));
    ASSERT_EQ(0, hand(waiting, getRequest("w")));

    CRtspOverHttpSessionManager* m = manager;
    m->stop(true);
    EXPECT_TRUE(log.contains("session was killed"));
    ASSERT_EQ(1u, m->collectCount());
    // Killed, not yet closed: the session (and the GET it holds) lives on for
    // three ticks.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(CSvrSessionBase::session_count(), before + 1) << i;
        const uint64_t want = m->tick() + 1;
        ASSERT_TRUE(advanceUntil([&] { return m->tick() >= want || m->collectCount() == 0; }, 1000));
    }
    EXPECT_TRUE(advanceUntil([&] { return CSvrSessionBase::session_count() == before; }, 1000));
    EXPECT_TRUE(closedWhileTicking(get));
    // The waiting GET times out; then the manager closes and deletes itself.
    manager = nullptr;
    for (int i = 0; i < 10 && !log.contains("destroy rtsp over http session manager"); ++i) {
        clock->advanceMillis(1000);
        testsupport::waitUntil([&] { return log.contains("destroy rtsp over http session manager"); },
                               std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(log.contains("http GET Request Timeout"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return log.contains("destroy rtsp over http session manager"); }));
    EXPECT_TRUE(waiting.waitClosed());
}

}  // namespace

namespace {

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A change of the adaptive-sending switch reaches the paired session, not
// the GET still waiting, and no other change reaches anyone.
TEST_F(TunnelManagerTest, SvcSwitchReachesPairedSessionsOnly) {
    Link get, post, waiting;
    ASSERT_EQ(0, hand(get, getRequest("paired")));
    get.readUntil("\r\n\r\n");
    ASSERT_EQ(0, hand(post, postRequest("paired", b64(options(1)))));
    ASSERT_EQ(0, hand(waiting, getRequest("waiting")));
    RtspSvrConfig before;
    RtspSvrConfig after;
    after.enableSvc = !before.enableSvc;
    const size_t seen = occurrences(log.all(), "setAlgorithm tcp");
    manager->updateConfig(before, before);
    EXPECT_FALSE(log.contains("Update svc Config"));
    manager->updateConfig(before, after);
    EXPECT_TRUE(log.contains(std::string("Update svc Config, enableSvc=") + (after.enableSvc ? "1" : "0")));
    EXPECT_EQ(seen + 1, occurrences(log.all(), "setAlgorithm tcp"));
}

}  // namespace
