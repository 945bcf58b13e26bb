// The service loader: protocol sniffing, starting on the listen addresses
// of the record, the hand-over of bare handles (closed exactly once when
// refused) and the safe log text of first bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtspsvr_service/rtsp_service_loader.h"
#include "streamapp_component/stream_app.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

namespace Korvex {
namespace StreamApp {
namespace {

using VarEdovuradi::CSock;

// Shared between the test and the fakes, which hold it by reference, so it must outlive the
// loader. The two counters are atomic because waitUntil polls sessions while other threads may
// raise it; talkBytes needs the lock.
struct Counts {
    std::atomic<int> sessions{0};
    std::atomic<int> talk{0};
    std::mutex lock;
    std::string talkBytes;
};

class CountingSession : public IServerSession {
public:
    CountingSession(IRtspSessionManager& m, Counts& c) : manager(m), counts(c) {}
    // Keeping the shared pointer holds the connection's socket for as long as the session lives.
    // The counter rises after the socket is stored, so a test that sees the count knows that init
    // has run this far.
    int init(const ConnectAttr*, const std::shared_ptr<CSock>& s, const char*, int) override {
        sock = s;
        ++counts.sessions;
        return 0;
    }
    void notifySvc(bool) override {}
    void reloadFrameEventFlags() override {}
    bool isMulticast() const override { return false; }
    // Hands the session to the manager at most once. The flag is set before collect, so a nested
    // or repeated kill returns false and does not collect again.
    bool kill(int) override {
        if (killed) return false;
        killed = true;
        manager.collect(this);
        return true;
    }
    void sessionInfo(int, RtspSessionInfo&) override {}
    SessionMediaFacts mediaFacts() override { return {}; }
    bool isTalk() const override { return false; }
    IRtspSessionManager& manager;
    Counts& counts;
    std::shared_ptr<CSock> sock;
    bool killed = false;
};

class CountingFactory : public IServerSessionFactory {
public:
    explicit CountingFactory(Counts& c) : counts(c) {}
    // Returns a bare new object that the factory neither keeps nor deletes.
    IServerSession* createSession(IRtspSessionManager& m) override { return new CountingSession(m, counts); }
    std::unique_ptr<IRtspOverHttpManager> createHttpManager() override { return nullptr; }
    // Counts every init so far, because nothing lowers sessions when a session ends. It is a
    // running total, not the number of open sessions.
    int sessionCount() override { return counts.sessions.load(); }
    Counts& counts;
};

class RecordingTalkback : public ITalkbackStarter {
public:
    explicit RecordingTalkback(Counts& c) : counts(c) {}
    // Takes the handle over and closes it itself, so a test must not close that end again after an
    // accepted hand-over. The bytes are copied by length because the buffer belongs to the caller.
    bool start(int handle, const char* bytes, int length) override {
        ++counts.talk;
        std::lock_guard<std::mutex> g(counts.lock);
        counts.talkBytes.assign(bytes, static_cast<size_t>(length));
        ::close(handle);
        return true;
    }
    Counts& counts;
};

// Asks about the number only, not about what it refers to: a closed number that another descriptor
// has taken counts as open again.
bool handleOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A TCP port of 127.0.0.1 that was free a moment ago; 0 on failure.
int freeLoopbackPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The zeroed sin_port makes bind pick an unused port, and getsockname then writes the chosen
    // number back into the same structure. If either call fails, port stays 0.
    if (::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(probe);
    return port;
}

// A TLS server that keeps what it is handed.
class RecordingTls : public Manager::ISslSvr {
public:
    // The owner is set before the factory is registered, since instance() hands it out and could
    // be called from then on. The destructor takes the registration back, so it lasts exactly as
    // long as this object.
    RecordingTls() {
        m_factory.owner = this;
        m_factory.registerFactory(Manager::ISslSvr::iid);
    }
    ~RecordingTls() override { m_factory.unregisterFactory(Manager::ISslSvr::iid); }
    // Must not delete: the object lives on the test's stack and instance() gives out that same
    // object.
    void destroy() override {}
    Ravud::CVersion getVersion() const override { return Ravud::CVersion("RecordingTls", 1, 0, 0, "1", __DATE__); }
    int start(const int32_t*, const char*, uint16_t) override { return 0; }
    bool setConfig(const void*) override { return true; }
    void stop(bool) override {}
    int addNewConnect(int, const char*, int) override { return -1; }
    // Records the call even when the stream is null, then answers -1 for it. The test tells a
    // refusal made here from one made earlier by looking at calls. Null or empty bytes are stored
    // as an empty string.
    int addNewConnect(const std::shared_ptr<VarEdovuradi::CSockTlsStream>& s, const char* b, int n) override {
        std::lock_guard<std::mutex> g(lock);
        ++calls;
        stream = s;
        bytes.assign(b != nullptr ? b : "", b != nullptr && n > 0 ? static_cast<size_t>(n) : 0);
        return s ? 0 : -1;
    }
    std::mutex lock;
    int calls = 0;
    std::shared_ptr<VarEdovuradi::CSockTlsStream> stream;
    std::string bytes;

private:
    struct Factory : Manager::ISslSvr::IFactory {
        RecordingTls* owner = nullptr;
        const char* getClassId() const override { return "Local"; }
        Manager::ISslSvr* instance() override { return owner; }
    } m_factory;
};

// Stands in for a finished TLS session: it gives the stream a session object without any handshake
// or encryption.
struct OpaqueTls : VarEdovuradi::ITlsSession {
    const char* Library() const override { return "test"; }
};

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // When several tests run in one process this call is repeated, and it must return 0 for an
        // existing pool too.
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        loader = std::make_unique<CRtspServiceLoader>();
        loader->setSessionFactory(std::make_shared<CountingFactory>(counts));
    }
    void TearDown() override {
        // The loader is stopped while the counters its sessions refer to still exist. The
        // published record is shared by the whole process, so a default one replaces it; otherwise
        // one test's addresses and port would reach the next.
        loader->stop(true, true);
        loader.reset();
        publishRtspSvrConfig(RtspSvrConfig());
    }
    // Must come before start, which reads the addresses from the record. An empty string for v6
    // starts the server without a listening port, which most tests here use to stay independent of
    // free ports.
    void listenOn(const char* v6, const char* v4) {
        ListenAddr addr;
        initListenAddr(addr);
        std::snprintf(addr.addrv6, sizeof addr.addrv6, "%s", v6);
        std::snprintf(addr.addrv4, sizeof addr.addrv4, "%s", v4);
        ASSERT_EQ(0, loader->setConfig(RtspSvrConfigListenAddr, &addr));
    }
    // Declared before the loader so that it is destroyed after it; the factory and the sessions
    // keep references to it.
    Counts counts;
    std::unique_ptr<CRtspServiceLoader> loader;
};

TEST_F(LoaderTest, CheckProtocolTable) {
    struct Row {
        std::string bytes;
        int whenStopped, whenRunning;
    } rows[] = {
        {"OPTIONS rtsp://", -2, -2},  // 15 bytes
        {"OPTIONS rtsp://x", -2, 0},
        {"xxxxDESCRIBE rtsp://10.0.0.1/ RTSP/1.0\r\n", -2, 0},  // anywhere, not only at the start
        {"OPTIONS rtsps://10.0.0.1/ RTSP/1.0\r\n", -2, 0},      // read out of TLS by a sharing server
        {"DESCRIBE rtsps://10.0.0.1/ RTSP/1.0\r\n", -2, 0},
        {"OPTIONS rtspx://10.0.0.1/ RTSP/1.0\r\n", -2, -2},     // no head end yet, no known scheme
        {"GET /a HTTP/1.0\r\nHost: x\r\n\r\n", -1, -1},
        {"GET /a HTTP/1.0\r\nHost: xxxx\r\n", -2, -2},
        {"GET /a HTTP/1.0\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n", 0, 0},
        {"POST /videotalk HTTP/1.1\r\nHost: x\r\n\r\n", 0, 0},
        {"post /videotalk HTTP/1.1\r\nHost: x\r\n\r\n", -1, -1},  // case matters here
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", -1, -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.whenStopped, loader->checkProtocol(r.bytes.data(), static_cast<int>(r.bytes.size()))) << r.bytes;
    }
    // Null or empty input is a refusal, not the -2 of a request that is still arriving.
    EXPECT_EQ(-1, loader->checkProtocol(nullptr, 20));
    EXPECT_EQ(-1, loader->checkProtocol("OPTIONS rtsp://x", 0));
    listenOn("", "127.0.0.1");
    ASSERT_EQ(0, loader->start(0));
    for (const Row& r : rows) {
        EXPECT_EQ(r.whenRunning, loader->checkProtocol(r.bytes.data(), static_cast<int>(r.bytes.size()))) << r.bytes;
    }
    // Bounded by the length: the marker past it does not count.
    const char cut[] = "GET /a HTTP/1.0\r\n\r\n";
    // The text has 19 bytes: 15 for the request line and two line ends of 2 each. A length of 17
    // leaves out the second line end, so the head is unfinished and the answer is -2, where all 19
    // would give -1.
    EXPECT_EQ(-2, loader->checkProtocol(cut, 17));
}

TEST_F(LoaderTest, ListensOnIpv4WhenIpv6Fails) {
    // An IPv6 address this host does not have: the bind fails, nothing is sent.
    listenOn("2001:db8::1", "127.0.0.1");
    // A free port, not the stored 554: another program on the host may hold that.
    const int port = freeLoopbackPort();
    ASSERT_NE(0, port);
    ASSERT_EQ(0, loader->start(port));
    EXPECT_EQ(port, loader->listenPort());
    // A port given to start also replaces the stored one, which is what start(0) uses.
    EXPECT_EQ(port, loader->storedPort());
    EXPECT_EQ(1, currentRtspSvrConfig()->ipType);
}

TEST_F(LoaderTest, PortZeroUsesTheStoredPortAndUnusableAddressesFail) {
    testsupport::SvrLogCapture log;
    listenOn("2001:db8::1", "192.0.2.1");  // neither is on this host
    EXPECT_EQ(-1, loader->start(0));
    // The text is compared letter for letter, so the expected string must follow the log line
    // exactly, spelling included. Both numbers are 554 because start(0) falls back to the stored
    // port.
    EXPECT_TRUE(log.contains("start rtsp service , port=554, defalut port=554"));
    EXPECT_TRUE(log.contains("start rtspsvr failed, the port is 554"));
    EXPECT_FALSE(loader->running());
}

TEST_F(LoaderTest, EmptyIpv6ListensNowhereButServesHandedOverConnections) {
    listenOn("", "127.0.0.1");
    ASSERT_EQ(0, loader->start(0));
    EXPECT_TRUE(loader->running());
    // The IPv4 address is given but not used: the empty IPv6 text alone decides that nothing
    // listens. The server still counts as running.
    EXPECT_EQ(0, loader->listenPort());
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    const char request[] = "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // The length leaves out the literal's closing zero byte. From here on pair[0] belongs to the
    // loader, so the test closes only pair[1].
    EXPECT_EQ(0, loader->addNewConnectBuf(request, pair[0], static_cast<int>(sizeof request - 1), nullptr));
    // The session may be created on another thread after the hand-over has returned, so the count
    // is awaited instead of read once.
    ASSERT_TRUE(testsupport::waitUntil([&] { return counts.sessions.load() == 1; }));
    ::close(pair[1]);
}

TEST_F(LoaderTest, RefusedHandOverClosesTheHandleExactlyOnce) {
    listenOn("", "127.0.0.1");
    const std::string tooLong(2100, 'a');
    // The first row is refused because the server is stopped, the second while it runs. The order
    // matters: each round ends with a stop, and the second then starts the server itself.
    struct Row {
        bool running;
        std::string bytes;
    } rows[] = {{false, "OPTIONS * RTSP/1.0\r\n\r\n"}, {true, tooLong}};
    for (const Row& r : rows) {
        if (r.running && !loader->running()) {
            ASSERT_EQ(0, loader->start(0));
        }
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        EXPECT_EQ(-1, loader->addNewConnectBuf(r.bytes.data(), pair[0], static_cast<int>(r.bytes.size()), nullptr));
        // Checked before anything else opens a descriptor, since a reused number would look like a
        // handle left open.
        EXPECT_FALSE(handleOpen(pair[0])) << "the refused handle stays open";
        // The number is free again: a new descriptor takes it and must stay open.
        const int reused = ::dup(pair[1]);
        // dup returns the lowest free number. If the pair was 7 and 8 and the loader closed 7,
        // dup(8) gives 7 again. That makes a second close visible, because it would hit this new
        // descriptor.
        ASSERT_EQ(pair[0], reused);
        // Stopping before the last check gives a close that the loader had put off the chance to
        // happen.
        loader->stop(true, true);
        EXPECT_TRUE(handleOpen(reused)) << "the handle was closed twice";
        ::close(reused);
        ::close(pair[1]);
    }
    EXPECT_EQ(-1, loader->addNewConnectBuf("x", -1, 1, nullptr));
}

TEST_F(LoaderTest, SharedSocketLosesItsHandle) {
    listenOn("", "127.0.0.1");
    ASSERT_EQ(0, loader->start(0));
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    auto sock = std::make_shared<VarEdovuradi::CSockStream>();
    ASSERT_EQ(0, sock->Attach(pair[0]));
    const char request[] = "OPTIONS * RTSP/1.0\r\n\r\n";
    EXPECT_EQ(0, loader->addNewConnect(sock, request, static_cast<int>(sizeof request - 1), nullptr));
    // The loader takes the handle out of the shared object, so the caller's remaining reference
    // can no longer use or close the connection.
    EXPECT_FALSE(sock->IsValid());
    ASSERT_TRUE(testsupport::waitUntil([&] { return counts.sessions.load() == 1; }));
    EXPECT_EQ(-1, loader->addNewConnect(nullptr, request, 5, nullptr));
    ::close(pair[1]);
}

// A stream whose TLS is already up goes to the TLS server with the bytes read
// out of it; without a TLS server it is refused and keeps its handle; an
// object of the TLS kind that carries no session reaches the TLS server as
// none.
TEST_F(LoaderTest, TlsStreamGoesToTheTlsServer) {
    listenOn("", "127.0.0.1");
    ASSERT_EQ(0, loader->start(0));
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    auto stream = std::make_shared<VarEdovuradi::CSockTlsStream>(
        pair[0], std::unique_ptr<VarEdovuradi::ITlsSession>(new OpaqueTls));
    const std::string request = "OPTIONS rtsps://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    {
        testsupport::SvrLogCapture log;
        // The plain server is running, yet it does not take the stream instead; the refusal leaves
        // the stream usable for the second attempt below.
        EXPECT_EQ(-1, loader->addNewConnect(stream, request.data(), static_cast<int>(request.size()), nullptr));
        EXPECT_TRUE(log.contains("streamtype:3"));
    }
    EXPECT_TRUE(stream->IsValid());
    EXPECT_EQ(pair[0], stream->GetHandle());

    // Must be registered before startSsl so that the loader can find it, and must stay alive until
    // stopSsl.
    RecordingTls tls;
    ListenAddr addr;
    initListenAddr(addr);
    ASSERT_EQ(0, loader->setConfig(RtspSvrConfigListenAddr, &addr));
    // No port 8443 is opened, because RecordingTls::start ignores its arguments and returns 0.
    ASSERT_EQ(0, loader->startSsl(0, 8443));
    EXPECT_EQ(0, loader->addNewConnect(stream, request.data(), static_cast<int>(request.size()), nullptr));
    {
        std::lock_guard<std::mutex> g(tls.lock);
        EXPECT_EQ(stream, tls.stream);
        EXPECT_EQ(request, tls.bytes);
    }
    EXPECT_EQ(pair[0], stream->GetHandle());  // shared, not detached
    EXPECT_EQ(0, counts.sessions.load());     // never the plain server's

    // The type says TLS but the object is a plain CSock, so there is no TLS stream to pass on. The
    // dup gives it a descriptor of its own, and closing that leaves pair[1] open.
    auto bare = std::make_shared<VarEdovuradi::CSock>(::dup(pair[1]), VarEdovuradi::SOCK_TYPE_TLS_STREAM);
    EXPECT_EQ(-1, loader->addNewConnect(bare, request.data(), static_cast<int>(request.size()), nullptr));
    {
        std::lock_guard<std::mutex> g(tls.lock);
        // One call for the real stream and one for the bare socket. The attempt before startSsl
        // never got here, and the -1 above is this server's own answer to a null stream.
        EXPECT_EQ(2, tls.calls);
        EXPECT_FALSE(tls.stream);
    }
    loader->stopSsl(true);
    EXPECT_EQ(-1, loader->addNewConnect(stream, request.data(), static_cast<int>(request.size()), nullptr));
    ::close(pair[1]);
}

// Goes through three talkback starters in turn: the default one, none, and the recording one. The
// RTSP server runs throughout, so a session count of 0 shows that the request was never passed to
// it.
TEST_F(LoaderTest, TalkbackRequestNeverReachesTheRtspServer) {
    listenOn("", "127.0.0.1");
    ASSERT_EQ(0, loader->start(0));
    const std::string request = "POST /videotalk HTTP/1.1\r\nAuthorization: Digest secretvalue\r\n\r\n";
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    {
        // The default talkback session needs the device's audio decoder,
        // which this process lacks: refused.
        EXPECT_EQ(-1, loader->addNewConnectBuf(request.data(), pair[0], static_cast<int>(request.size()), nullptr));
        ::close(pair[1]);
        // The refused hand-over used up the first pair, so the next attempt needs a new one.
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    }
    loader->setTalkbackStarter(nullptr);
    {
        testsupport::SvrLogCapture log;
        // Without a talkback service: refused, logged without the credentials.
        EXPECT_EQ(-1, loader->addNewConnectBuf(request.data(), pair[0], static_cast<int>(request.size()), nullptr));
        EXPECT_TRUE(log.contains("IHttpTalkbackSvrSession"));
        EXPECT_FALSE(log.contains("secretvalue"));
    }
    ::close(pair[1]);
    loader->setTalkbackStarter(std::make_shared<RecordingTalkback>(counts));
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    EXPECT_EQ(0, loader->addNewConnectBuf(request.data(), pair[0], static_cast<int>(request.size()), nullptr));
    // Read without waiting: the starter has to run inside addNewConnectBuf, before it returns.
    EXPECT_EQ(1, counts.talk.load());
    EXPECT_EQ(0, counts.sessions.load());
    std::lock_guard<std::mutex> g(counts.lock);
    // The starter gets the request unchanged, credentials included; only the log text is masked.
    EXPECT_EQ(request, counts.talkBytes);
    ::close(pair[1]);
}

TEST_F(LoaderTest, StatisticsAndCloseSessionNeedAServer) {
    Json::Value stats;
    // Without a running server both calls fail, and after start the same statistics call succeeds
    // with a count of 0.
    EXPECT_EQ(-1, loader->getStatistics(stats));
    EXPECT_FALSE(loader->closeSession(0, 1));
    listenOn("", "127.0.0.1");
    ASSERT_EQ(0, loader->start(0));
    EXPECT_EQ(0, loader->getStatistics(stats));
    EXPECT_EQ(0, stats["SessionCount"].asInt());
}

// A credential header is matched in any case, with or without "Proxy-", and is written as
// "Authorization: ***". The mask swallows the carriage return but keeps the line feed. Unprintable
// bytes become dots, so the four bytes a, 0, b, 0x7f give "a.b.", and a limit of 3 turns "abcdef"
// into "abc...".
TEST(FirstBytesForLog, BoundedAndWithoutCredentials) {
    struct Row {
        std::string bytes;
        int limit;
        std::string text;
    } rows[] = {
        {"GET / HTTP/1.1\r\n\r\n", 256, "GET / HTTP/1.1\\r\\n\\r\\n"},
        {"POST /v HTTP/1.1\r\nauthorization: Basic dXNlcjpwYXNz\r\nX: 1\r\n", 256,
         "POST /v HTTP/1.1\\r\\nAuthorization: ***\\nX: 1\\r\\n"},
        {"Proxy-Authorization: Digest a=b\n", 256, "Authorization: ***\\n"},
        {std::string("a\0b\x7f", 4), 256, "a.b."},
        {"abcdef", 3, "abc..."},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.text, firstBytesForLog(r.bytes.data(), static_cast<int>(r.bytes.size()), r.limit)) << r.bytes;
    }
    EXPECT_EQ("", firstBytesForLog(nullptr, 5));
}

// The facade forwards to the loader singleton once installed.
TEST(StreamAppFacade, ForwardsToTheLoader) {
    ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
    Counts counts;
    // The singleton outlives this test, so the test has to stop it and take the server out of the
    // facade at the end.
    CRtspServiceLoader& loader = CRtspServiceLoader::instance();
    loader.setSessionFactory(std::make_shared<CountingFactory>(counts));
    CStreamApp* app = CStreamApp::instance();
    // Has to run before installStreamAppServer, as it checks the facade with nothing behind it.
    EXPECT_EQ(-1, app->StartSvr(0)) << "no server side installed yet";
    installStreamAppServer();

    ListenAddr addr;
    initListenAddr(addr);
    std::snprintf(addr.addrv6, sizeof addr.addrv6, "%s", "2001:db8::1");
    std::snprintf(addr.addrv4, sizeof addr.addrv4, "%s", "127.0.0.1");
    ASSERT_TRUE(app->setConfig(RtspSvrConfigListenAddr, &addr));
    int maxConns = 7;
    ASSERT_TRUE(app->setConfig(RtspSvrConfigMaxConns, &maxConns));
    int read = 0;
    ASSERT_TRUE(app->getConfig(RtspSvrConfigMaxConns, &read));
    EXPECT_EQ(7, read);

    const int port = freeLoopbackPort();
    ASSERT_NE(0, port);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));

    ASSERT_EQ(0, app->StartSvr(port));
    EXPECT_EQ(port, loader.listenPort());
    EXPECT_EQ(7, currentRtspSvrConfig()->RtspSvrConfigMaxConns) << "the record reached the sessions";
    // 36 is the full length of the line: 8 for the method and space, 7 for the scheme, 10 for the
    // address and slash, 9 for the space and version, 2 for the line end.
    EXPECT_EQ(0, app->checkProtocol("OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\n", 36));

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    const char request[] = "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send, where SIGPIPE would
    // end the whole test program.
    ASSERT_EQ(static_cast<ssize_t>(sizeof request - 1), ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL));
    ASSERT_TRUE(testsupport::waitUntil([&] { return counts.sessions.load() == 1; }));
    Json::Value stats;
    EXPECT_EQ(0, loader.getStatistics(stats));
    EXPECT_EQ(1, stats["SessionCount"].asInt());
    EXPECT_EQ(0, app->closeSession(1, nullptr));

    EXPECT_TRUE(app->StopSvr(true, true));
    EXPECT_FALSE(loader.running());
    ::close(fd);
    // Puts the facade back to the state the first StartSvr check expects, so the test can be
    // repeated in one process.
    CStreamApp::setServer(nullptr);
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
