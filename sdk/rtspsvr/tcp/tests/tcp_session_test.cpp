/*
 * Runs RTSP sessions over connections whose client end the test holds, and checks what the client
 * reads back and how a session ends. A test publishes a server configuration, then calls init with
 * the server socket and the bytes already read from it; later requests go in through the client
 * end. The manager passed to each session counts ended sessions, so a count of 1 means one end was
 * reported, and exit_cause tells which path caused it. Configuration that init depends on has to
 * be published before init. Later tests set track entries directly and call update_transport where
 * a real client would send SETUP.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "rtspsvr_tcp/rtsp_svr_session.h"
#include "streamsvr_transport/transport_strategy.h"
#include "tcp_session_fixture.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
using namespace Korvex::StreamApp::tcptest;

namespace {

// Base configuration without authentication, so a DESCRIBE gets its answer at once and not a 401.
// Tests that need other settings change a copy and publish it.
RtspSvrConfig openConfig() {
    RtspSvrConfig config;
    config.RtspSvrConfigRtspAuthType = kAuthNone;
    return config;
}

// Members are destroyed in reverse order, so the session goes before the connection and the
// manager it holds a pointer to. Keep the manager declared first.
class TcpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test and nothing in TearDown undoes it, so when several tests share a
        // process the later calls must return 0 as well.
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        ASSERT_EQ(0, StreamSvr::CTransportStrategy::globalInit(2, 0, 0, 0));
        // Published before the session exists, so that no session of this fixture starts under
        // settings an earlier test left behind.
        publishRtspSvrConfig(openConfig());
        ASSERT_TRUE(conn.ok());
        session.reset(new TestSession(&manager));
    }
    void TearDown() override {
        // The session has to be gone before the transport strategies are shut down, because a test
        // may have attached one to it.
        session.reset();
        StreamSvr::CTransportStrategy::globalDeinit();
        publishRtspSvrConfig(openConfig());
    }
    RecordingManager manager;
    Connection conn;
    std::unique_ptr<TestSession> session;
};

// Requests 1 and 2 reach the session through init's buffer and request 3 through the socket.
// Expecting exactly 1, 2, 3 shows that the handed-over bytes are served before the first real read
// and that none are lost or served twice.
TEST_F(TcpSessionTest, TwoRequestsInTheFirstReadAreServedInOrder) {
    const std::string first = options(1) + describe(2);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    // The connection is read only after both: a third request comes after.
    conn.send(options(3));
    const std::string answers = conn.readAnswers(3);
    EXPECT_EQ(answerCSeqs(answers), (std::vector<int>{1, 2, 3})) << answers;
    EXPECT_EQ(session->exit_cause(), CRtspSvrSession::kRunning);
    EXPECT_EQ(manager.count.load(), 0);
}

// The request is 40056 bytes: 52 up to the padding, 40000 of padding and 4 to close the header. It
// arrives as one block, so init has to refuse it whole; it cannot wait for room to come free.
TEST_F(TcpSessionTest, FirstReadLargerThanTheSeparatorsRoomEndsTheSession) {
    testsupport::SvrLogCapture log;
    std::string big = "OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\nX-Pad: ";
    big.append(40000, 'a');
    big += "\r\n\r\n";
    // Taken before init, so the comparison at the end shows that a failed init drops its share of
    // the socket even while the session object still lives.
    const long holders = conn.server.use_count();
    EXPECT_EQ(-1, session->init(nullptr, conn.server, big.data(), static_cast<int>(big.size())));
    EXPECT_TRUE(log.contains("insufficient buffer,left buf len="));
    EXPECT_EQ(manager.count.load(), 1);
    EXPECT_EQ(session->exit_cause(), CRtspSvrSession::kExited);
    // The refused socket is the caller's again.
    EXPECT_EQ(conn.server.use_count(), holders);
}

// A failed init still reports the end to the manager, once per session. Both sessions share one
// manager, so the count goes from 1 to 2 and then has to stay there, whatever is called on them
// afterwards.
TEST_F(TcpSessionTest, MissingSocketOrFirstBytesEndTheSessionOnce) {
    const std::string first = options(1);
    EXPECT_EQ(-1, session->init(nullptr, nullptr, first.data(), static_cast<int>(first.size())));
    EXPECT_EQ(manager.count.load(), 1);
    TestSession other(&manager);
    EXPECT_EQ(-1, other.init(nullptr, conn.server, nullptr, 0));
    EXPECT_EQ(manager.count.load(), 2);
    // A later end of either does nothing more.
    session->exit(true);
    // kill returns true only for the call that ends the session, so on one that already ended it
    // returns false.
    EXPECT_FALSE(other.kill(0));
    EXPECT_EQ(manager.count.load(), 2);
}

TEST_F(TcpSessionTest, InterleavedDataBetweenRequestsIsNotTakenForRequests) {
    // The packet stands ahead of the request in the first bytes, so the separator must skip it by
    // its length and not search it for text.
    const std::string first = interleaved(1, std::string(40, '\x81')) + options(1);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    // An RTCP report, back-channel audio on a channel never set up, a request
    // split across reads, and a packet that claims more than follows.
    conn.send(interleaved(1, std::string(52, '\x80')) + interleaved(4, std::string(320, '\x55')) +
              "OPTIONS rtsp");
    // substr(12) drops "OPTIONS rtsp", the 12 characters sent just before, so the two sends join
    // into one request. The last packet announces 60000 bytes but carries 3, which leaves the
    // separator waiting for the rest.
    conn.send(options(2).substr(12) + interleaved(0, "abc", 60000));
    const std::string answers = conn.readAnswers(2);
    EXPECT_EQ(answerCSeqs(answers), (std::vector<int>{1, 2})) << answers;
    EXPECT_EQ(session->handled.load(), 0);
    EXPECT_EQ(session->exit_cause(), CRtspSvrSession::kRunning);
    // The client goes away in the middle of the long packet.
    ::shutdown(conn.client, SHUT_RDWR);
    // The loss of the connection is noticed on another thread, so the count is polled. A
    // half-received packet must not keep the session from seeing the close.
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager.count.load() == 1; }));
    EXPECT_EQ(session->exit_cause(), CRtspSvrSession::kNetException);
}

TEST_F(TcpSessionTest, RequestsAfterTheEndAreDropped) {
    testsupport::SvrLogCapture log;
    const std::string first = options(1);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    // Waits for answer 1 before ending the session. Otherwise it could still be on its way and be
    // counted below as an answer to request 2.
    ASSERT_TRUE(conn.readUntil("CSeq: 1\r\n"));
    session->exit(false);
    EXPECT_EQ(manager.count.load(), 1);
    conn.send(options(2));
    // Nothing answers it; the session was collected once.
    EXPECT_EQ(Connection::countAnswers(conn.readAnswers(1, 300)), 0);
    // The second exit passes the other flag value and kill comes last. Neither may report to the
    // manager or write the exit log line again.
    session->exit(true);
    EXPECT_FALSE(session->kill(2));
    EXPECT_EQ(manager.count.load(), 1);
    EXPECT_EQ(log.count("exit status,bException="), 1);
}

// Once the session is gone and the caller let its socket go, the client sees
// the connection closed: no descriptor of it is left open anywhere.
TEST_F(TcpSessionTest, ConnectionClosesOnceSessionAndCallerLetGo) {
    const std::string first = options(1);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    ASSERT_TRUE(conn.readUntil("CSeq: 1\r\n"));
    // The session and the test each hold the server socket, and it closes only when the last
    // holder lets go. An extra copy of the descriptor kept elsewhere would make waitClosed fail.
    session->exit(false);
    session.reset();
    conn.server.reset();
    EXPECT_TRUE(conn.waitClosed());
}

// The client drops the connection while threads end the session by exit and
// by kill: the end runs exactly once whoever comes first.
TEST_F(TcpSessionTest, ExitKillAndNetworkFailureEndTheSessionOnce) {
    // Which thread wins depends on timing, so the race is repeated 20 times, each with its own
    // manager, connection and session so that no count carries over.
    for (int round = 0; round < 20; ++round) {
        RecordingManager local;
        Connection c;
        ASSERT_TRUE(c.ok());
        auto s = std::make_unique<TestSession>(&local);
        const std::string first = options(1);
        ASSERT_EQ(0, s->init(nullptr, c.server, first.data(), static_cast<int>(first.size())));
        // The threads spin on this flag until all three have been created, so that they start
        // almost together. Without it the first would often finish before the last began.
        std::atomic<int> go{0};
        std::atomic<int> kills{0};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (go.load() == 0) {
            }
            ::shutdown(c.client, SHUT_RDWR);
        });
        threads.emplace_back([&] {
            while (go.load() == 0) {
            }
            s->exit(true);
        });
        threads.emplace_back([&] {
            while (go.load() == 0) {
            }
            if (s->kill(0)) ++kills;
        });
        go = 1;
        for (std::thread& t : threads) t.join();
        // When the network failure wins, exit and kill can both return while the end is still
        // running on another thread. Joining the threads is therefore not enough, and the count is
        // awaited before it is compared with 1.
        ASSERT_TRUE(testsupport::waitUntil([&] { return local.count.load() >= 1; }));
        EXPECT_EQ(local.count.load(), 1) << round;
        const int cause = s->exit_cause();
        EXPECT_TRUE(cause == CRtspSvrSession::kExited || cause == CRtspSvrSession::kKilled ||
                    cause == CRtspSvrSession::kNetException)
            << cause;
        // Ties kill's return value to the recorded cause: it returned true exactly when it was the
        // one that ended the session. With cause kExited or kNetException the expected number is
        // 0.
        EXPECT_EQ(kills.load(), cause == CRtspSvrSession::kKilled ? 1 : 0);
        // Destroying an ended session must not report it a second time, so the count is checked
        // again afterwards.
        s.reset();
        EXPECT_EQ(local.count.load(), 1) << round;
    }
}

// The manager lists a session before its init runs: stopping the server may
// kill it while init is still attaching the connection. It ends once, and
// never reads the connection after it ended.
TEST_F(TcpSessionTest, KillWhileInitRunsEndsTheSessionOnce) {
    for (int round = 0; round < 20; ++round) {
        RecordingManager local;
        Connection c;
        ASSERT_TRUE(c.ok());
        auto s = std::make_unique<TestSession>(&local);
        const std::string first = options(1) + options(2);
        std::atomic<int> go{0};
        std::atomic<int> result{1};
        std::thread initThread([&] {
            while (go.load() == 0) {
            }
            result = s->init(nullptr, c.server, first.data(), static_cast<int>(first.size()));
        });
        std::thread killThread([&] {
            while (go.load() == 0) {
            }
            // Nothing else ends the session here, so kill must succeed in every round, even when
            // it runs before init has done anything.
            EXPECT_TRUE(s->kill(0));
        });
        go = 1;
        initThread.join();
        killThread.join();
        ASSERT_TRUE(testsupport::waitUntil([&] { return local.count.load() >= 1; }));
        EXPECT_EQ(local.count.load(), 1) << round;
        EXPECT_EQ(s->exit_cause(), CRtspSvrSession::kKilled);
        // A killed session is not served: a request sent now gets no answer.
        c.send(options(3));
        // Requests 1 and 2 may or may not have been answered before the kill, so only the answer
        // to request 3, sent after both threads have finished, is looked for.
        std::string got;
        (void)c.readUntil("CSeq: 3\r\n", &got, 200);
        EXPECT_EQ(got.find("CSeq: 3\r\n"), std::string::npos) << round;
        s.reset();
        EXPECT_EQ(local.count.load(), 1) << round;
    }
}

// Track 0 fixes the session's transport type at 0, so track 1 asking for type 1 is refused.
// Indexes 8 and -1 are refused too, since they lie outside the range of tracks.
TEST_F(TcpSessionTest, TracksOfOneSessionShareATransportType) {
    testsupport::SvrLogCapture log;
    const std::string first = options(1);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    session->entry(0).transportType = 0;
    ASSERT_EQ(0, session->update_transport(0));
    EXPECT_EQ(session->transportType(), 0);
    session->entry(1).transportType = 1;
    EXPECT_EQ(-1, session->update_transport(1));
    EXPECT_TRUE(log.contains("transtype[0, 1] not same in a session, media = 1"));
    EXPECT_EQ(-1, session->update_transport(8));
    EXPECT_EQ(-1, session->update_transport(-1));
}

// Reads back the size the kernel really uses. If the call fails the result stays 0, which no
// expected size matches.
int sendBuffer(int fd) {
    int value = 0;
    socklen_t len = sizeof(value);
    ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &len);
    return value;
}

// The configured 16384 reads back as 32768 after init, and a live session keeps it through setup.
// With URL type 1 the setup applies sndbuf_len[0] instead, so 65536 reads back as 131072. Linux
// caps such requests at net.core.wmem_max, so the test needs a limit of at least 65536.
TEST_F(TcpSessionTest, PlaybackSetsTheSendBufferPerInterleavedSetup) {
    RtspSvrConfig config = openConfig();
    config.RtspSvrConfigTcpSndBufLen = 16384;
    config.sndbuf_len[0] = 65536;
    publishRtspSvrConfig(config);
    const std::string first = options(1);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    const int fd = conn.server->GetHandle();
    const int afterInit = sendBuffer(fd);
    // Linux doubles what is asked for.
    EXPECT_EQ(afterInit, 2 * 16384);
    session->entry(0).transportType = 0;
    ASSERT_EQ(0, session->update_transport(0));
    EXPECT_EQ(sendBuffer(fd), afterInit) << "a live session keeps the configured buffer";

    Connection playback;
    ASSERT_TRUE(playback.ok());
    TestSession vod(&manager);
    ASSERT_EQ(0, vod.init(nullptr, playback.server, first.data(), static_cast<int>(first.size())));
    // The URL type has to be set before update_transport, which reads it to choose the buffer
    // size.
    vod.setUrlType(1);
    vod.entry(0).transportType = 0;
    ASSERT_EQ(0, vod.update_transport(0));
    EXPECT_EQ(sendBuffer(playback.server->GetHandle()), 2 * 65536);
}

// Digest is configured for both sessions. Kind 1 overrides it and the DESCRIBE gets 200, while the
// default kind keeps it and the same DESCRIBE gets 401.
TEST_F(TcpSessionTest, ConnectionHandedOverAsKindOneAsksForNoCredentials) {
    RtspSvrConfig config = openConfig();
    config.RtspSvrConfigRtspAuthType = kAuthDigest;
    publishRtspSvrConfig(config);
    const std::string first = describe(1);
    {
        ConnectAttr attr;
        attr.kind = 1;
        // init stores the session's address here as an integer. The check converts to
        // IServerSession first, because a base class pointer can differ from the address of the
        // whole object.
        attr.sessionSlot = std::make_shared<uintptr_t>(0);
        ASSERT_EQ(0, session->init(&attr, conn.server, first.data(), static_cast<int>(first.size())));
        EXPECT_EQ(*attr.sessionSlot,
                  reinterpret_cast<uintptr_t>(static_cast<IServerSession*>(session.get())));
        const std::string answers = conn.readAnswers(1);
        EXPECT_NE(answers.find("RTSP/1.0 200"), std::string::npos) << answers;
        EXPECT_EQ(session->authType(), kAuthNone);
    }
    Connection other;
    ASSERT_TRUE(other.ok());
    TestSession plain(&manager);
    ConnectAttr attr;  // kind 2: the configured type
    ASSERT_EQ(0, plain.init(&attr, other.server, first.data(), static_cast<int>(first.size())));
    const std::string answers = other.readAnswers(1);
    EXPECT_NE(answers.find("RTSP/1.0 401"), std::string::npos) << answers;
}

// "authbasic" chooses Basic only in the address the client asks for, never
// from a header.
TEST_F(TcpSessionTest, AuthbasicIsReadOnlyFromTheRequestLine) {
    RtspSvrConfig config = openConfig();
    config.RtspSvrConfigRtspAuthType = kAuthAlter;
    publishRtspSvrConfig(config);
    // Both requests lack credentials and must get 401 with a Basic challenge. What differs is the
    // Digest challenge: it is also offered when the word stands in X-Note, and left out when it is
    // part of the requested address.
    struct Row {
        const char* name;
        std::string request;
        bool digestOffered;
    } rows[] = {
        {"in a header",
         "DESCRIBE rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0 RTSP/1.0\r\nCSeq: 1\r\n"
         "X-Note: authbasic=1\r\n\r\n",
         true},
        {"in the address",
         "DESCRIBE rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0&authbasic=1 RTSP/1.0\r\n"
         "CSeq: 1\r\n\r\n",
         false},
    };
    for (const Row& r : rows) {
        Connection c;
        ASSERT_TRUE(c.ok());
        TestSession s(&manager);
        ASSERT_EQ(0, s.init(nullptr, c.server, r.request.data(), static_cast<int>(r.request.size())));
        std::string answer;
        ASSERT_TRUE(c.readUntil("\r\n\r\n", &answer)) << r.name;
        EXPECT_NE(answer.find("RTSP/1.0 401"), std::string::npos) << r.name << answer;
        EXPECT_NE(answer.find("WWW-Authenticate: Basic"), std::string::npos) << r.name << answer;
        EXPECT_EQ(answer.find("WWW-Authenticate: Digest") != std::string::npos, r.digestOffered)
            << r.name << answer;
    }
}

// The order matters: setAlgorithm fails until update_transport and then handle_transportStrategy
// have run. State 3 is reached although no media sender was made, and a second
// handle_transportStrategy returns 0 and leaves the strategy in place.
TEST_F(TcpSessionTest, OwnStrategyIsAttachedOnceWithoutASenderFactory) {
    testsupport::SvrLogCapture log;
    const std::string first = options(1);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    // Without a strategy the channel has nothing to give the algorithm to.
    EXPECT_EQ(-1, session->setAlgorithm(0));
    session->entry(0).transportType = 0;
    ASSERT_EQ(0, session->update_transport(0));
    ASSERT_EQ(0, session->handle_transportStrategy());
    EXPECT_EQ(session->strategy_state(), 3);
    EXPECT_EQ(session->media_sender(), nullptr);
    EXPECT_EQ(0, session->setAlgorithm(0));
    EXPECT_EQ(0, session->set_buffer_strategy(2));
    // A PLAY after PAUSE keeps it.
    ASSERT_EQ(0, session->handle_transportStrategy());
    EXPECT_TRUE(log.contains("transport strategy has handled already"));
}

// Having no transport yet is not an error: the call returns 0 and the state stays 0, so the
// decision can still be made after a later setup.
TEST_F(TcpSessionTest, NothingToDecideBeforeATransportIsSetUp) {
    const std::string first = options(1);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    EXPECT_EQ(0, session->handle_transportStrategy());
    EXPECT_EQ(session->strategy_state(), 0);
}

TEST_F(TcpSessionTest, UdpSessionWithoutItsChannelFailsTheStrategy) {
    testsupport::SvrLogCapture log;
    const std::string first = options(1);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    // Buffer strategies are for interleaved sessions only.
    session->entry(0).transportType = 1;
    EXPECT_EQ(-1, session->set_buffer_strategy(2));
    EXPECT_TRUE(log.contains("do not support udp or multi[1]"));
}

// With no media sender, a message sent while playing must still reach the client byte for byte. A
// null buffer with a length and a valid buffer of length 0 are both refused.
TEST_F(TcpSessionTest, AnswersGoThroughTheChannelWhenNoSenderExists) {
    const std::string first = options(1);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    ASSERT_TRUE(conn.readUntil("CSeq: 1\r\n"));
    session->setPlaying(true);
    const std::string notice = "GET_PARAMETER rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 9\r\n\r\n";
    EXPECT_EQ(0, session->send_msg(notice.data(), static_cast<int>(notice.size())));
    EXPECT_TRUE(conn.readUntil(notice));
    EXPECT_EQ(-1, session->send_msg(nullptr, 4));
    EXPECT_EQ(-1, session->send_msg(notice.data(), 0));
}

// Track 0 over UDP: the session's own UDP channel sends to the client's
// ports and takes the strategy.
TEST_F(TcpSessionTest, UdpTrackGetsItsChannelAndTheStrategy) {
    testsupport::SvrLogCapture log;
    RtspSvrConfig config = openConfig();
    config.RtspSvrConfigUdpSendStrategy = 1;
    config.udpSndBufLen = 65536;
    publishRtspSvrConfig(config);
    const std::string first = options(1);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    // The first two sockets act as the server's ends and are handed over as descriptors. Of the
    // client's two, only the port numbers are passed on.
    const int rtp = boundUdp(), rtcp = boundUdp(), clientRtp = boundUdp(), clientRtcp = boundUdp();
    ASSERT_TRUE(rtp >= 0 && rtcp >= 0 && clientRtp >= 0 && clientRtcp >= 0);
    MediaTransportEntry& e = session->entry(0);
    e.transportType = 1;
    e.serverRtpSock = rtp;
    e.serverRtcpSock = rtcp;
    e.clientRtpPort = localPort(clientRtp);
    e.clientRtcpPort = localPort(clientRtcp);
    ASSERT_EQ(0, session->update_transport(0));
    ASSERT_NE(session->udp_channel(), nullptr);
    int sndbuf = 0;
    socklen_t len = sizeof(sndbuf);
    ::getsockopt(rtp, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
    // The size was set through the session's channel but is read through the test's descriptor.
    // That works because duplicated descriptors share one socket and its options; 65536 reads back
    // doubled, as 131072.
    EXPECT_EQ(sndbuf, 2 * 65536);
    // A repeated SETUP of the track keeps its channels.
    ASSERT_EQ(0, session->update_transport(0));
    ASSERT_EQ(0, session->handle_transportStrategy());
    EXPECT_EQ(session->strategy_state(), 3);
    EXPECT_TRUE(log.contains("udpstrategy"));
    EXPECT_EQ(0, session->setAlgorithm(0));
    EXPECT_TRUE(log.contains("setAlgorithm udp"));
    // The session's sockets are ours again at once: its channel took copies.
    for (int fd : {rtp, rtcp, clientRtp, clientRtcp}) ::close(fd);
    session.reset();
}

// Packet type 1 on a session with the back channel: the client's audio comes
// as private frames on the connection, read by the other separator.
TEST_F(TcpSessionTest, BackChannelOfPrivateFramesSwapsTheSeparator) {
    const std::string first = options(1);
    ASSERT_EQ(0, session->init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    ASSERT_TRUE(conn.readUntil("CSeq: 1\r\n"));
    session->entry(0).transportType = 0;
    session->entry(0).packetType = 1;
    ASSERT_EQ(0, session->update_transport(0));
    EXPECT_EQ(session->separator_kind(), 0) << "no back channel: the RTSP separator stays";
    // Packet type 1 alone left the separator at kind 0. The back channel has to be set before the
    // next update_transport, which is where the swap to kind 1 happens; repeating the call keeps
    // kind 1.
    session->setBackChannel(true);
    session->entry(1).transportType = 0;
    session->entry(1).packetType = 1;
    ASSERT_EQ(0, session->update_transport(1));
    EXPECT_EQ(session->separator_kind(), 1);
    ASSERT_EQ(0, session->update_transport(1));
    EXPECT_EQ(session->separator_kind(), 1);
    // The connection is still read: its end ends the session.
    ::shutdown(conn.client, SHUT_RDWR);
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager.count.load() == 1; }));
    EXPECT_EQ(session->exit_cause(), CRtspSvrSession::kNetException);
}

MulticastCfgInfo group(const char* address, int port, int ttl) {
    MulticastCfgInfo g;
    g.multicastAddr = address;
    g.localAddrType = "IPv4";
    g.port = port;
    g.ttl = ttl;
    return g;
}

// While track 0 has the only entry, adding it again changes nothing, so .1 stays and .2 is
// dropped. Once track 1 is recorded too, a new group for track 0 replaces the old one with .4.
// Tracks 8 and -1 are ignored, which leaves two entries.
TEST_F(TcpSessionTest, MulticastGroupsRecordedPerTrack) {
    session->add_multicast_info(0, group("239.1.1.1", 40000, 16));
    // The only entry is this track's: it stays.
    session->add_multicast_info(0, group("239.1.1.2", 40000, 16));
    EXPECT_EQ(session->multicast_groups().at(0).multicastAddr, "239.1.1.1");
    session->add_multicast_info(1, group("239.1.1.3", 40002, 16));
    session->add_multicast_info(0, group("239.1.1.4", 40000, 16));
    EXPECT_EQ(session->multicast_groups().at(0).multicastAddr, "239.1.1.4");
    EXPECT_EQ(session->multicast_groups().at(1).multicastAddr, "239.1.1.3");
    session->add_multicast_info(8, group("239.1.1.5", 40000, 16));
    session->add_multicast_info(-1, group("239.1.1.5", 40000, 16));
    EXPECT_EQ(session->multicast_groups().size(), 2u);
}

TEST_F(TcpSessionTest, MulticastGroupChangesAreSeenPerTrack) {
    RtspSvrConfig config = openConfig();
    // Comes first, because the references taken below point into the lists it sizes.
    config.multicastConfig.resizeRtp(1);
    MulticastGroupConfig& video = config.multicastConfig.m_rtp_multicast[0];
    video.enable = true;
    video.channel = 0;
    video.streamType = "Main";
    video.localAddrType = "IPv4";
    video.multicastAddr = "239.1.1.1";
    video.port = 40000;
    video.ttl = 16;
    MulticastGroupConfig& audio = config.multicastConfig.m_rtp_multicast_audio[0];
    audio = video;
    publishRtspSvrConfig(config);
    session->setStream(0, 0);
    // Both tracks recorded on the same group and port.
    session->add_multicast_info(0, group("239.1.1.1", 40000, 16));
    session->add_multicast_info(1, group("239.1.1.1", 40000, 16));
    EXPECT_FALSE(session->is_multicast_addr_update());

    // The recorded groups have a ttl of 16, so 32 alone counts as a change although address and
    // port are the same. The session sees it only after the configuration is published.
    config.multicastConfig.m_rtp_multicast[0].ttl = 32;
    publishRtspSvrConfig(config);
    EXPECT_TRUE(session->is_multicast_addr_update());

    // The audio group disabled: its track counts as changed, not as
    // compared with the video track's values.
    config.multicastConfig.m_rtp_multicast[0].ttl = 16;
    // The video ttl is back at 16 and matches again, so the disabled audio group is the only
    // difference left to find.
    config.multicastConfig.m_rtp_multicast_audio[0].enable = false;
    publishRtspSvrConfig(config);
    EXPECT_TRUE(session->is_multicast_addr_update());

    // Nothing to compare without a stream or without groups.
    TestSession empty(&manager);
    // A stream without recorded groups gives false, and further down a recorded group with stream
    // -1 does too: both are needed before anything can count as changed.
    empty.setStream(0, 0);
    EXPECT_FALSE(empty.is_multicast_addr_update());
    empty.add_multicast_info(0, group("239.1.1.1", 40000, 16));
    empty.setStream(-1, 0);
    EXPECT_FALSE(empty.is_multicast_addr_update());
}

}  // namespace
