// With an outside sender component registered, a live interleaved session
// sends through a sender of it, and RTSP texts go out through the sender's
// side buffer while the session plays.
#include "streamsvr_mediasession/sender_factory.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "rtspsvr_tcp/sender_factory_lookup.h"
#include "streamsvr_transport/transport_strategy.h"
#include "tcp_session_fixture.h"
#include "varedovuradi/media_buffer.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
using namespace Korvex::StreamApp::tcptest;

namespace {

// Shared by the whole process and never reset, so a test reads it just before the step it checks
// and compares the difference.
std::atomic<int> g_made{0};

class TestSenderFactory : public StreamSvr::ISenderCreateFactory {
public:
    // The object comes from new in Factory::create, so it frees itself here and must not be
    // touched after this call.
    void destroy() override { delete this; }
    Ravud::CVersion getVersion() const override {
        return Ravud::CVersion("TestSender", 1, 0, 0, nullptr, nullptr);
    }
    // Counts the call and leaves the making to the base class, so the sender is an ordinary one
    // and only the count shows that it came through this factory.
    VarEdovuradi::CMediaStreamSender* createSender() override {
        ++g_made;
        return StreamSvr::ISenderCreateFactory::createSender();
    }
};

// Registers itself under the interface's iid as it is constructed, so making one object is all the
// setup the lookup needs.
class Factory : public StreamSvr::ISenderCreateFactory::IFactory {
public:
    Factory() { registerFactory(StreamSvr::ISenderCreateFactory::iid); }
    const char* getClassId() const override { return "Local"; }
    StreamSvr::ISenderCreateFactory* create() override { return new TestSenderFactory; }
};

class SenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One object for the process, made on the first call even if the suite is set up again, as
        // with repeated runs. It is never deleted, so the registration cannot outlive its factory.
        static Factory* factory = new Factory;
        (void)factory;
    }
    // The configuration is published here because the sessions are built later, in the test
    // bodies. A failed assertion skips the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        ASSERT_EQ(0, StreamSvr::CTransportStrategy::globalInit(2, 0, 0, 0));
        RtspSvrConfig config;
        config.RtspSvrConfigRtspAuthType = kAuthNone;
        publishRtspSvrConfig(config);
        ASSERT_TRUE(conn.ok());
    }
    void TearDown() override { StreamSvr::CTransportStrategy::globalDeinit(); }
    // The fixture owns the manager and the connection, so both outlive the sessions, which are
    // locals of the test bodies and hold a pointer to the manager.
    RecordingManager manager;
    Connection conn;
};

TEST_F(SenderTest, LiveInterleavedSessionSendsThroughTheOutsideSender) {
    ASSERT_TRUE(sender_factory_available());
    TestSession session(&manager);
    const std::string first = options(1);
    ASSERT_EQ(0, session.init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    ASSERT_TRUE(conn.readUntil("CSeq: 1\r\n"));
    session.setUrlType(0);
    // URL type 0 with transport type 0 is the one pairing that takes the outside sender; the two
    // tests below change one of the values each and get none.
    session.entry(0).transportType = 0;
    ASSERT_EQ(0, session.update_transport(0));
    // Read after update_transport, so the one extra sender expected below is put down to
    // handle_transportStrategy alone.
    const int made = g_made.load();
    ASSERT_EQ(0, session.handle_transportStrategy());
    EXPECT_EQ(session.strategy_state(), 3);
    ASSERT_NE(session.media_sender(), nullptr);
    EXPECT_EQ(g_made.load(), made + 1);

    // Not playing: straight through the channel.
    const std::string before = "GET_PARAMETER rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 7\r\n\r\n";
    EXPECT_EQ(0, session.send_msg(before.data(), static_cast<int>(before.size())));
    EXPECT_TRUE(conn.readUntil(before));
    EXPECT_EQ(session.media_sender()->GetSideDataLength(), 0);
    // Playing: queued in the sender's side buffer, in order with the media.
    session.setPlaying(true);
    const std::string notice = "GET_PARAMETER rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 8\r\n\r\nOffLine:File Over";
    EXPECT_EQ(0, session.send_msg(notice.data(), static_cast<int>(notice.size())));
    // The sender may write the text out before this line runs, so both an empty buffer and a full
    // notice are accepted, and either way the client must receive it.
    const int pending = session.media_sender()->GetSideDataLength();
    if (pending == 0) {
        // Already written out by the sender.
        EXPECT_TRUE(conn.readUntil("OffLine:File Over"));
    } else {
        EXPECT_EQ(pending, static_cast<int>(notice.size()));
        // No media is pushed in this test, so the test calls the sender itself before waiting for
        // the text.
        EXPECT_GE(session.media_sender()->check_other_data(), 0);
        EXPECT_TRUE(conn.readUntil("OffLine:File Over"));
    }
    // A text larger than the side buffer is refused, not cut.
    const std::string huge(VarEdovuradi::CMediaStreamSender::kSideBufferSize + 1, 'x');
    // One byte over the buffer's size is the smallest text that cannot fit even when the buffer is
    // empty. The session is still set to playing, so this takes the side buffer's path.
    EXPECT_EQ(-1, session.send_msg(huge.data(), static_cast<int>(huge.size())));
}

TEST_F(SenderTest, UdpAndPlaybackSessionsKeepTheirOwnStrategy) {
    TestSession session(&manager);
    const std::string first = options(1);
    ASSERT_EQ(0, session.init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    // Only the URL type differs from the test above: the transport is still interleaved and the
    // factory is still registered, yet no sender may be made.
    session.setUrlType(1);
    session.entry(0).transportType = 0;
    ASSERT_EQ(0, session.update_transport(0));
    const int made = g_made.load();
    ASSERT_EQ(0, session.handle_transportStrategy());
    EXPECT_EQ(session.media_sender(), nullptr);
    EXPECT_EQ(g_made.load(), made);
    // The algorithm can be set on a session that has no outside sender.
    EXPECT_EQ(0, session.setAlgorithm(0));
}

TEST_F(SenderTest, LiveUdpSessionKeepsItsOwnStrategy) {
    const int rtp = boundUdp(), rtcp = boundUdp();
    ASSERT_TRUE(rtp >= 0 && rtcp >= 0);
    {
        TestSession session(&manager);
        const std::string first = options(1);
        ASSERT_EQ(0, session.init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
        session.setUrlType(0);
        MediaTransportEntry& e = session.entry(0);
        e.transportType = 1;
        e.serverRtpSock = rtp;
        e.serverRtcpSock = rtcp;
        // The client ports are those of the same two sockets the session sends from, so no second
        // pair is needed to stand for the client.
        e.clientRtpPort = localPort(rtp);
        e.clientRtcpPort = localPort(rtcp);
        ASSERT_EQ(0, session.update_transport(0));
        const int made = g_made.load();
        // With the factory present a live UDP session still plays.
        ASSERT_EQ(0, session.handle_transportStrategy());
        EXPECT_EQ(session.strategy_state(), 3);
        EXPECT_EQ(session.media_sender(), nullptr);
        EXPECT_EQ(g_made.load(), made);
        // Ends the session before the block destroys it, so nothing uses the two descriptors by
        // the time they are closed below.
        session.exit(false);
    }
    // The session's channel is gone: the descriptors are ours to close.
    ::close(rtp);
    ::close(rtcp);
}

}  // namespace
