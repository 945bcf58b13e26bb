// The listener and the session manager on the reactor, with stub sessions:
// first-request intake over real loopback connections, the connection
// limit, pending time-outs on the test clock, the overflow, deferred
// deletion, stop, handed-over handles, closeSession and the statistics.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "rtspsvr_server/rtsp_svr.h"
#include "testsupport/net.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

namespace Korvex {
namespace StreamApp {
namespace {

using VarEdovuradi::CSock;
using VarEdovuradi::CSockAddrStorage;

// Shared between the reactor threads, where the stubs mostly write, and the test's thread, which
// reads. The atomics can be polled alone; the two vectors need the lock.
struct Record {
    std::mutex lock;
    std::vector<std::string> sessionBytes;  // first bytes each session got
    std::vector<std::string> httpBytes;
    std::atomic<int> live{0};
    std::atomic<int> deleted{0};
    std::atomic<int> killed{0};
    std::atomic<int> lastKillEvent{-1};
    // Negative means no override, so the factory reports live; a value of 16 imitates sixteen
    // sessions without making them.
    std::atomic<int> countOverride{-1};  // the process-wide count the manager sees
    std::atomic<bool> failInit{false};
};

// Session without protocol code that notes in rec what the manager does to it. Constructor and
// destructor keep rec.live, so a collected session counts as live until it is deleted.
class StubSession : public IServerSession {
public:
    StubSession(IRtspSessionManager& m, Record& r) : manager(m), rec(r) { ++rec.live; }
    ~StubSession() override {
        --rec.live;
        ++rec.deleted;
    }
    int init(const ConnectAttr* a, const std::shared_ptr<CSock>& s, const char* bytes, int length) override {
        // startSession() does not delete a session whose init() fails, so the stub hands itself to
        // collect() to be deleted by the timer or with the manager.
        if (rec.failInit) {
            manager.collect(this);
            return -1;
        }
        sock = s;
        if (a != nullptr) attrKind = a->kind;
        // Taken after sock and attrKind are set: a test that finds the new entry under this lock
        // can read both.
        std::lock_guard<std::mutex> g(rec.lock);
        rec.sessionBytes.emplace_back(bytes != nullptr ? std::string(bytes, static_cast<size_t>(length)) : "");
        return 0;
    }
    void notifySvc(bool) override {}
    void reloadFrameEventFlags() override {}
    bool isMulticast() const override { return false; }
    // The first call collects the session and later ones return false, so killing a stub again
    // does not queue it for deletion twice.
    bool kill(int event) override {
        if (state != 0) return false;
        state = 4;
        ++rec.killed;
        rec.lastKillEvent = event;
        manager.collect(this);
        return true;
    }
    void sessionInfo(int, RtspSessionInfo& info) override { std::strcpy(info.clientAddr, "127.0.0.1"); }
    SessionMediaFacts mediaFacts() override { return facts; }
    bool isTalk() const override { return talk; }

    IRtspSessionManager& manager;
    Record& rec;
    std::shared_ptr<CSock> sock;
    int attrKind = -1;
    int state = 0;
    SessionMediaFacts facts;
    bool talk = false;
};

// Records the request and keeps no reference to the socket, so a tunnelled connection closes once
// the manager's dead list drops it.
class StubHttp : public IRtspOverHttpManager {
public:
    explicit StubHttp(Record& r) : rec(r) {}
    int addConnection(const char* bytes, int length, const std::shared_ptr<CSock>&) override {
        std::lock_guard<std::mutex> g(rec.lock);
        rec.httpBytes.emplace_back(bytes, static_cast<size_t>(length));
        return 0;
    }
    void close(bool) override {}
    void configChanged(const RtspSvrConfig&, const RtspSvrConfig&) override {}
    Record& rec;
};

// Does not own the sessions it makes; the manager deletes them. Their pointers stay in the vector
// in order of creation, so session(i) may be used only while that session is alive.
class StubFactory : public IServerSessionFactory {
public:
    explicit StubFactory(Record& r) : rec(r) {}
    IServerSession* createSession(IRtspSessionManager& m) override {
        auto* s = new StubSession(m, rec);
        std::lock_guard<std::mutex> g(lock);
        sessions.push_back(s);
        return s;
    }
    std::unique_ptr<IRtspOverHttpManager> createHttpManager() override { return std::make_unique<StubHttp>(rec); }
    int sessionCount() override { return rec.countOverride >= 0 ? rec.countOverride.load() : rec.live.load(); }
    StubSession* session(size_t i) {
        std::lock_guard<std::mutex> g(lock);
        return i < sessions.size() ? sessions[i] : nullptr;
    }
    Record& rec;
    std::mutex lock;
    std::vector<StubSession*> sessions;
};

// connect() returns when the kernel has completed the connection, which can be before the server
// has accepted it. Tests that depend on the accept wait for pendingCount().
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    return fd;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error the assertion reports, where SIGPIPE
// would by default end the test program.
void sendAll(int fd, const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::send(fd, text.data(), text.size(), MSG_NOSIGNAL));
}

// True once the peer closed the connection (reads what is waiting).
bool peerClosed(int fd) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // 0 is an orderly close, and an error such as a reset counts as closed too; EAGAIN means open
    // with nothing to read. Waiting data gives false and is consumed.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool handleOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Every case runs on the test clock; the manager's 1 s timer runs on the
// same reactor loop as its pending sockets, so a tick seen means every
// time-out due before it was handled.
class ServerTest : public ::testing::Test {
protected:
    // The test clock is made before the reactor threads start. The configuration is reset because
    // it is shared by the whole process and another test may have changed it.
    void SetUp() override {
        clock = std::make_unique<Ravud::CTestClock>();
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        publishRtspSvrConfig(RtspSvrConfig());
        factory = std::make_shared<StubFactory>(rec);
    }
    // Stops by force so that stubs still alive are killed and stop() can return. The clock goes
    // last, because the stop needs its ticks.
    void TearDown() override {
        if (server != nullptr) stopMovingTheClock(true);
        for (int fd : fds) ::close(fd);
        publishRtspSvrConfig(RtspSvrConfig());
        clock.reset();
    }
    // stop(force, wait) while another thread moves the clock, so the
    // deletion ticks come.
    void stopMovingTheClock(bool force) {
        std::atomic<bool> stopped{false};
        std::thread ticker([&] {
            while (!stopped) {
                // Ten steps make one tick. The wait is a 2 ms pause that ends early once stop()
                // has returned.
                clock->advanceMillis(100);
                testsupport::waitUntil([&] { return stopped.load(); }, std::chrono::milliseconds(2));
            }
        });
        server->stop(force, true);
        server = nullptr;
        stopped = true;
        ticker.join();
    }
    // A server listening on 127.0.0.1 at a port the system picks.
    void listen(const RtspSvrConfig& cfg = RtspSvrConfig()) {
        server = new CRtspSvr(factory);
        CSockAddrStorage addr("127.0.0.1", 0);
        ASSERT_EQ(0, server->open(addr));
        port = server->listenPort();
        ASSERT_NE(0, port);
        // Also starts the manager's timer; without it no tick would be counted and advanceTicks()
        // would fail.
        server->sessionManager()->setConfig(cfg);
    }
    int client() {
        fds.push_back(connectTo(port));
        return fds.back();
    }
    CSessionManager& manager() { return *server->sessionManager(); }
    // Every reactor thread waits: what a loop arms after a tick is armed.
    static bool reactorIdle() {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            // rfind with position 0 tests for a prefix: reactor threads are known by the name in
            // comm, and other threads may be running without spoiling the result.
            if (name.rfind("VarEdovuradi", 0) == 0 &&
                !testsupport::threadSleeps(static_cast<pid_t>(std::stoi(task.path().filename().string())))) {
                return false;
            }
        }
        return true;
    }
    // One tick at a time. The reactor sets the next deadline from the clock
    // after it counted the tick, so the clock moves only once the reactor
    // is idle: a second advance for a tick merely slow to show would move
    // the clock past the deadlines the tests check. The second advance is
    // kept for a reactor still busy after ten seconds.
    void advanceTicks(CSessionManager& m, uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t want = m.tick() + 1;
            ASSERT_TRUE(testsupport::waitUntil(reactorIdle));
            bool ticked = false;
            for (int step = 0; step < 30 && !ticked; ++step) {
                clock->advanceMillis(1000);
                ticked = testsupport::waitUntil([&] { return m.tick() >= want; }, std::chrono::milliseconds(10000));
            }
            ASSERT_TRUE(ticked);
        }
    }
    void advanceTicks(uint64_t n) { advanceTicks(manager(), n); }
    // Moves the clock a second at a time until pred holds (at most limit s).
    template <class P>
    bool tickUntil(P pred, int limit = 10) {
        for (int i = 0; i < limit && !pred(); ++i) {
            clock->advanceMillis(1000);
            testsupport::waitUntil(pred, std::chrono::milliseconds(200));
        }
        // Gives the last step the full default wait, so a condition that turns true slowly in real
        // time still counts.
        return testsupport::waitUntil(pred);
    }

    std::unique_ptr<Ravud::CTestClock> clock;
    Record rec;
    std::shared_ptr<StubFactory> factory;
    CRtspSvr* server = nullptr;
    uint16_t port = 0;
    std::vector<int> fds;
};
using ClockedServerTest = ServerTest;

TEST_F(ServerTest, ListensOnLoopbackAndReadsFirstRequestSplitOverReads) {
    listen();
    EXPECT_EQ(1, server->ipType());
    const int fd = client();
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager().pendingCount() == 1; }));
    // The 51 bytes are cut at 20 and 48. The closing \r\n\r\n takes bytes 47 to 50, so the second
    // cut falls inside it and the manager has to find the blank line across reads.
    const std::string request = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    sendAll(fd, request.substr(0, 20));
    sendAll(fd, request.substr(20, 28));
    // Nothing is started before the blank line.
    EXPECT_EQ(0, rec.live.load());
    sendAll(fd, request.substr(48));
    // A session is made before it is handed its first bytes.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> g(rec.lock);
        return !rec.sessionBytes.empty();
    }));
    EXPECT_EQ(1, rec.live.load());
    std::lock_guard<std::mutex> g(rec.lock);
    ASSERT_EQ(1u, rec.sessionBytes.size());
    EXPECT_EQ(request, rec.sessionBytes[0]);
    EXPECT_TRUE(rec.httpBytes.empty());
}

TEST_F(ServerTest, HttpRequestsGoToTheTunnelManagerWhateverTheCase) {
    listen();
    // Lower and mixed case must match, because matchesAt() raises the received bytes before
    // comparing.
    const char* const requests[] = {"get /stream HTTP/1.0\r\n\r\n", "POST /stream HTTP/1.0\r\n\r\n",
                                    "Get /x HTTP/1.1\r\nHost: a\r\n\r\n"};
    for (const char* r : requests) {
        sendAll(client(), r);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> g(rec.lock);
        return rec.httpBytes.size() == 3;
    }));
    EXPECT_EQ(0, rec.live.load());
}

TEST(ConnectionLimit, TakesUpToMaxPlusTen) {
    // With 5 the last accepted count is 15. 0 still takes 10, and negative values set no limit.
    // The last row guards against adding ten to the maximum in int, which would overflow.
    struct Row {
        int maxConns, count;
        bool refused;
    } rows[] = {{5, 15, false}, {5, 16, true}, {0, 10, false}, {0, 11, true}, {-1, 100000, false},
                {-7, 100000, false}, {2147483647, 2147483647, false}};
    for (const Row& r : rows) {
        EXPECT_EQ(r.refused, connectionLimitRefuses(r.maxConns, r.count)) << r.maxConns << " " << r.count;
    }
}

TEST_F(ServerTest, ConnectionBeyondTheLimitIsClosed) {
    RtspSvrConfig cfg;
    cfg.RtspSvrConfigMaxConns = 5;
    listen(cfg);
    testsupport::SvrLogCapture log;
    // Imitates sixteen sessions: 16 - 5 is 11, above the margin of ten. The 15 set further down
    // gives 10 and is taken.
    rec.countOverride = 16;
    const int refused = client();
    ASSERT_TRUE(testsupport::waitUntil([&] { return peerClosed(refused); }));
    EXPECT_TRUE(log.contains("addNewConnect failed! maxConns:5"));
    rec.countOverride = 15;
    const int taken = client();
    sendAll(taken, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(testsupport::waitUntil([&] { return rec.live.load() == 1; }));
}

// A match needs the method, one space and a slash in a row: "GET/" lacks the space, and in the
// RTSP row another character follows it.
TEST(LooksLikeHttp, Table) {
    struct Row {
        const char* text;
        bool http;
    } rows[] = {{"GET / HTTP/1.0", true},      {"get /a", true},     {"xx POST /y", true}, {"PoSt /", true},
                {"GET rtsp://x/ RTSP/1.0", false}, {"GET/", false}, {"OPTIONS * RTSP/1.0", false}, {"", false}};
    for (const Row& r : rows) {
        EXPECT_EQ(r.http, looksLikeHttp(r.text, static_cast<int>(std::strlen(r.text)))) << r.text;
    }
    EXPECT_FALSE(looksLikeHttp("GET /", 4));  // bounded by the length
    EXPECT_FALSE(looksLikeHttp(nullptr, 5));
}

TEST_F(ServerTest, OverflowWithoutBlankLineIsClosed) {
    listen();
    testsupport::SvrLogCapture log;
    const int fd = client();
    // Fills the pending buffer exactly, so handle_input() has no blank line and no room left for
    // one.
    sendAll(fd, std::string(2048, 'a'));
    // Closed at once, not at a next event or the time-out (the clock stands).
    ASSERT_TRUE(testsupport::waitUntil([&] { return log.contains("request buffer is overflow"); }));
    // The line is written just before the connection leaves the pending list.
    EXPECT_TRUE(testsupport::waitUntil([&] { return manager().pendingCount() == 0u; }));
    // The overflow only retires the socket; sweepDead() closes it one or two ticks later, so now
    // the clock has to move.
    ASSERT_TRUE(tickUntil([&] { return peerClosed(fd); }, 3));
    EXPECT_EQ(0, rec.live.load());
}

// At four seconds the connection is still pending, and 5.001 s is past its deadline. The extra
// millisecond avoids a check exactly on the limit.
TEST_F(ClockedServerTest, SilentAcceptedConnectionClosedAfterFiveSeconds) {
    listen();
    const int fd = client();
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager().pendingCount() == 1; }));
    advanceTicks(4);
    EXPECT_FALSE(peerClosed(fd));
    EXPECT_EQ(1u, manager().pendingCount());
    advanceTicks(1);
    clock->advanceMillis(1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager().pendingCount() == 0; }));
    // The socket is kept one to two ticks before it closes.
    ASSERT_TRUE(tickUntil([&] { return peerClosed(fd); }, 3));
}

// Bytes arrive at 0, 1, 2, 3 and 4 s. Were the time counted from the last one, the connection
// would last until 9 s; the fixed deadline ends it at 5 s.
TEST_F(ClockedServerTest, ByteASecondDoesNotExtendTheTime) {
    listen();
    const int fd = client();
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager().pendingCount() == 1; }));
    for (int i = 0; i < 4; ++i) {
        sendAll(fd, "O");
        advanceTicks(1);
    }
    sendAll(fd, "P");
    advanceTicks(1);
    clock->advanceMillis(1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager().pendingCount() == 0; }));
    EXPECT_EQ(0, rec.live.load());
}

// Many idle and trickling clients neither delay a real client nor outlive
// their five seconds.
TEST_F(ClockedServerTest, HostileClientsAreClosedOnTimeAndDelayNobody) {
    listen();
    std::vector<int> idle, trickle;
    for (int i = 0; i < 200; ++i) idle.push_back(client());
    for (int i = 0; i < 50; ++i) trickle.push_back(client());
    // The limit does not refuse these: it is checked against the session count, and pending
    // connections are not in it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager().pendingCount() == 250; }));
    for (int second = 0; second < 3; ++second) {
        for (int fd : trickle) sendAll(fd, "G");
        advanceTicks(1);
    }
    // A real client in the middle of it is served without waiting for a tick.
    sendAll(client(), "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(testsupport::waitUntil([&] { return rec.live.load() == 1; }));
    // Its connection leaves the pending list just after its session is made.
    EXPECT_TRUE(testsupport::waitUntil([&] { return manager().pendingCount() == 250; })) << manager().pendingCount();
    // Three ticks have passed above, so these two and the millisecond bring the clock to 5.001 s
    // for all 250 connections.
    advanceTicks(2);
    clock->advanceMillis(1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager().pendingCount() == 0; }));
    ASSERT_TRUE(tickUntil(
        [&] {
            for (int fd : idle) {
                if (!peerClosed(fd)) return false;
            }
            for (int fd : trickle) {
                if (!peerClosed(fd)) return false;
            }
            return true;
        },
        3));
    EXPECT_EQ(1, rec.live.load());
}

// One end of a socket pair is handed over and the other plays the client. An accepted hand-over
// belongs to the server, so the fixture closes only pair[1].
TEST_F(ClockedServerTest, HandedOverConnectionHasTenSeconds) {
    listen();
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    fds.push_back(pair[1]);
    // A single line end is no blank line, so the bytes are stored and the record waits with the
    // longer limit.
    ASSERT_EQ(0, server->addNewConnect(pair[0], "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\n", nullptr));
    advanceTicks(9);
    EXPECT_EQ(1u, manager().pendingCount());
    advanceTicks(1);
    clock->advanceMillis(1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager().pendingCount() == 0; }));
    ASSERT_TRUE(tickUntil([&] { return peerClosed(pair[1]); }, 3));
}

TEST_F(ClockedServerTest, HandedOverBytesStartTheRequest) {
    listen();
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    fds.push_back(pair[1]);
    ConnectAttr attr;
    // Differs from the stub's initial -1, so finding it there shows that attr was copied into the
    // pending record and reached init().
    attr.kind = 7;
    ASSERT_EQ(0, server->addNewConnect(pair[0], "OPTIONS * RTSP/1.0\r\n", &attr));
    sendAll(pair[1], "CSeq: 2\r\n\r\n");
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> g(rec.lock);
        return !rec.sessionBytes.empty();
    }));
    EXPECT_EQ(1, rec.live.load());
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n", rec.sessionBytes.at(0));
    EXPECT_EQ(7, factory->session(0)->attrKind);
}

TEST_F(ClockedServerTest, CollectedSessionDeletedThreeTicksLater) {
    listen();
    sendAll(client(), "OPTIONS * RTSP/1.0\r\n\r\n");
    ASSERT_TRUE(testsupport::waitUntil([&] { return rec.live.load() == 1; }));
    // Brings m_tick to 2, the stamp the collected session gets. The next three ticks run with 2, 3
    // and 4 and must leave it; the fourth runs with 5, and 2 + 3 <= 5 deletes it.
    advanceTicks(2);
    const uint64_t collectedAt = manager().tick();
    ASSERT_EQ(0, manager().collect(factory->session(0)));
    EXPECT_EQ(-1, manager().collect(nullptr));
    advanceTicks(3);
    EXPECT_EQ(0, rec.deleted.load()) << "deleted before the tick " << collectedAt + 3 << " ran";
    advanceTicks(1);
    // The tick is counted before the sessions are deleted, so seeing it is not enough and the test
    // waits.
    EXPECT_TRUE(testsupport::waitUntil([&] { return rec.deleted.load() == 1; }));
}

TEST_F(ClockedServerTest, StopWithoutForceWaitsForTheSessions) {
    listen();
    sendAll(client(), "OPTIONS * RTSP/1.0\r\n\r\n");
    sendAll(client(), "OPTIONS * RTSP/1.0\r\n\r\n");
    ASSERT_TRUE(testsupport::waitUntil([&] { return rec.live.load() == 2; }));
    // Fetched now, because manager() goes through server, which is cleared below while the manager
    // lives on until its sessions end.
    CSessionManager& m = manager();
    server->stop(false, true);  // without force it does not wait
    server = nullptr;
    EXPECT_EQ(kManagerWaiting, m.status());
    EXPECT_EQ(0, rec.killed.load());
    // Plays the sessions ending by themselves. The timer deletes them after the grace ticks, finds
    // both lists empty and cleans the manager up.
    m.collect(factory->session(0));
    m.collect(factory->session(1));
    // The manager holds the factory until it is deleted itself.
    ASSERT_TRUE(tickUntil([&] { return factory.use_count() == 1; }));
    // Needs no wait, since handle_timeout() deletes the expired sessions before it calls
    // cleanup().
    EXPECT_EQ(2, rec.deleted.load());
}

TEST_F(ClockedServerTest, StopWithForceAndWaitKillsAndReturnsWhenAllAreGone) {
    listen();
    sendAll(client(), "OPTIONS * RTSP/1.0\r\n\r\n");
    ASSERT_TRUE(testsupport::waitUntil([&] { return rec.live.load() == 1; }));
    // stop() blocks until the session is deleted, which takes ticks, so another thread must move
    // the clock.
    stopMovingTheClock(true);
    EXPECT_EQ(1, rec.killed.load());
    EXPECT_EQ(0, rec.lastKillEvent.load());
    EXPECT_EQ(1, rec.deleted.load());
}

TEST_F(ServerTest, StopWithForceAndWaitWithoutSessionsReturns) {
    listen();
    testsupport::SvrLogCapture log;
    // No moving clock is needed: without sessions close() cleans up at once and does not wait for
    // a tick.
    server->stop(true, true);
    server = nullptr;
    EXPECT_TRUE(log.contains("all session has closed"));
}

TEST_F(ServerTest, HandedOverHandleWithoutListening) {
    server = new CRtspSvr(factory);
    testsupport::SvrLogCapture log;
    EXPECT_EQ(-1, server->addNewConnect(-1, "x", nullptr));
    EXPECT_TRUE(log.contains("addNewConnect failed! sock:-1."));
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    fds.push_back(pair[1]);
    // A complete request starts its session inside this call, so neither a listener nor the timer
    // is needed. Here the timer is first started by close(), when TearDown stops the server.
    ASSERT_EQ(0, server->addNewConnect(pair[0], "OPTIONS * RTSP/1.0\r\n\r\n", nullptr));
    ASSERT_TRUE(testsupport::waitUntil([&] { return rec.live.load() == 1; }));
}

TEST_F(ServerTest, RefusedHandOverLeavesTheHandleToTheCaller) {
    listen();
    // One byte more than the buffer holds, so it is refused before a record is made; the other row
    // fails later, in the session's init().
    const std::string tooLong(2049, 'a');
    struct Row {
        std::string bytes;
        bool failInit;
    } rows[] = {{tooLong, false}, {"OPTIONS * RTSP/1.0\r\n\r\n", true}};
    for (const Row& r : rows) {
        rec.failInit = r.failInit;
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        EXPECT_EQ(-1, server->addNewConnect(pair[0], r.bytes.c_str(), nullptr));
        EXPECT_TRUE(handleOpen(pair[0])) << r.bytes.size();
        // Succeeds only if the handle was not closed already, which confirms that the refusal left
        // it to the caller.
        EXPECT_EQ(0, ::close(pair[0]));
        ::close(pair[1]);
    }
}

TEST_F(ServerTest, CloseSessionByHandleOnly) {
    listen();
    testsupport::SvrLogCapture log;
    sendAll(client(), "OPTIONS * RTSP/1.0\r\n\r\n");
    ASSERT_TRUE(testsupport::waitUntil([&] { return rec.live.load() == 1; }));
    // The manager compares the address of the interface pointer, so the stub's pointer is
    // converted to that type first.
    const uintptr_t handle = reinterpret_cast<uintptr_t>(static_cast<IServerSession*>(factory->session(0)));
    EXPECT_FALSE(manager().closeSession(1, handle));
    EXPECT_FALSE(manager().closeSession(0, handle + 1));
    EXPECT_TRUE(log.contains("not find close session"));
    EXPECT_TRUE(manager().closeSession(0, handle));
    EXPECT_EQ(2, rec.lastKillEvent.load());
    EXPECT_TRUE(log.contains("session was killed"));
}

TEST_F(ServerTest, StatisticsByKindAndMask) {
    RtspSvrConfig cfg;
    listen(cfg);
    for (int i = 0; i < 4; ++i) sendAll(client(), "OPTIONS * RTSP/1.0\r\n\r\n");
    ASSERT_TRUE(testsupport::waitUntil([&] { return rec.live.load() == 4; }));
    // The values are hasMedia, kind and bytes. 5000 >> 10 is 4, so the TalkFlow expected below
    // drops the part under a full KiB.
    factory->session(0)->facts = {true, 0, 5000};
    factory->session(0)->talk = true;  // live kind with the talk flag: talk
    factory->session(1)->facts = {true, 0, 3 * 1024};
    factory->session(2)->facts = {true, 1, 2048};
    // session 3 has no media object: talk, no bytes
    Json::Value stats;
    EXPECT_EQ(0, manager().getStatistics(stats));
    EXPECT_EQ(4, stats["SessionCount"].asInt());
    EXPECT_EQ(2, stats["TalkSessionCount"].asInt());
    EXPECT_EQ(1, stats["LiveSessionCount"].asInt());
    EXPECT_EQ(1, stats["VodSessionCount"].asInt());
    EXPECT_FALSE(stats.isMember("TalkFlow"));
    cfg.RtspSvrConfigMediaFlowCalc.streamTypes = 1 | 4;
    // Published directly, without setConfig(), because getStatistics() reads the current record on
    // each call. 1 | 4 asks for talk and playback, so LiveFlow stays out.
    publishRtspSvrConfig(cfg);
    Json::Value flows;
    manager().getStatistics(flows);
    EXPECT_EQ(4u, flows["TalkFlow"].asUInt());
    EXPECT_FALSE(flows.isMember("LiveFlow"));
    EXPECT_EQ(2u, flows["VodFlow"].asUInt());
    // A collected session still counts until it is deleted.
    manager().collect(factory->session(2));
    // The clock stands still, so session 2 is not deleted yet and is counted from the collected
    // list.
    Json::Value after;
    manager().getStatistics(after);
    EXPECT_EQ(1, after["VodSessionCount"].asInt());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
