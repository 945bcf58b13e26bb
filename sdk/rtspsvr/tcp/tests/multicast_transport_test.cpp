// Multicast transports of the TCP session with a real media session: a group
// on an ordinary address is sent to by this session alone, from a socket of
// its own on the group's port; a shared multicast address goes through its
// channel, whose refusal of a second strategy is not a failure.
#include <gtest/gtest.h>

#include "streamsvr_mediasession/media_session.h"
#include "streamsvr_transport/transport_strategy.h"
#include "tcp_session_fixture.h"
#include "testsupport/net.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
using namespace Korvex::StreamApp::tcptest;

namespace {

class NoEvents : public StreamSvr::IMediaEventObserver {
public:
    int onMediaEvent(int, const StreamSvr::MediaEventRecord*) override { return -1; }
};

class MediaSession : public TestSession {
public:
    explicit MediaSession(IRtspSessionManager* manager) : TestSession(manager) {
        m_media = StreamSvr::CMediaSession::create(&m_events);
    }
    ~MediaSession() override {
        stop_requests();
        exit(false);
        if (m_media != nullptr) StreamSvr::CMediaSession::destroy(m_media);
        if (m_kept) m_kept->close();
    }
    void setMulticastUrl(bool on) { m_url_info.multicast = on; }
    void setTransportType(int type) { m_transport_type = type; }
    bool joinAllowed = true;
    // Offers to the one shared channel, from every session.
    static std::atomic<int> offers;

protected:
    StreamSvr::CMediaSession* media_session() override { return m_media; }
    bool join_multicast_group(int, const MulticastCfgInfo&, int) override { return joinAllowed; }
    int offer_multicast_strategy(StreamSvr::CTransportStrategy* strategy) override {
        // The shared channel keeps the first session's strategy (and owns it).
        if (++offers != 1) return -1;
        m_kept.reset(strategy);
        return 0;
    }

private:
    NoEvents m_events;
    StreamSvr::CMediaSession* m_media = nullptr;
    std::unique_ptr<StreamSvr::CTransportStrategy> m_kept;
};

std::atomic<int> MediaSession::offers{0};

class MulticastTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        ASSERT_EQ(0, StreamSvr::CTransportStrategy::globalInit(2, 0, 0, 0));
        RtspSvrConfig config;
        config.RtspSvrConfigRtspAuthType = kAuthNone;
        publishRtspSvrConfig(config);
        ASSERT_TRUE(conn.ok());
    }
    void TearDown() override { StreamSvr::CTransportStrategy::globalDeinit(); }
    RecordingManager manager;
    Connection conn;
};

TEST_F(MulticastTest, GroupOnAnOrdinaryAddressGetsTheSessionsOwnSocket) {
    testsupport::SvrLogCapture log;
    const int port = testsupport::freeUdpPortPair();
    ASSERT_NE(port, 0);
    MediaSession session(&manager);
    const std::string first = options(1);
    ASSERT_EQ(0, session.init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    MulticastCfgInfo group;
    group.multicastAddr = "239.255.42.42";
    group.localAddrType = "IPv4";
    group.port = port;
    group.ttl = 16;
    session.add_multicast_info(0, group);
    ASSERT_EQ(0, session.update_multicast_transport(0, 4, 0));
    EXPECT_NE(testsupport::udpReceiveQueue(port), -1) << "nothing bound to the group's port";
    // A repeated SETUP keeps the group.
    ASSERT_EQ(0, session.update_multicast_transport(0, 4, 0));
    session.setTransportType(4);
    ASSERT_EQ(0, session.handle_transportStrategy());
    EXPECT_TRUE(log.contains("set multicaststrategy"));
    EXPECT_EQ(session.strategy_state(), 3);

    // A port that cannot be a port, or a group that is no address, fails
    // the transport.
    MediaSession other(&manager);
    group.port = 70000;
    other.add_multicast_info(0, group);
    EXPECT_EQ(-1, other.update_multicast_transport(0, 4, 0));
    MediaSession third(&manager);
    group.port = port;
    group.multicastAddr = "239.255.42.x";
    third.add_multicast_info(0, group);
    EXPECT_EQ(-1, third.update_multicast_transport(0, 4, 0));
    EXPECT_TRUE(log.contains("update_multicast_transport open fail!"));
}

TEST_F(MulticastTest, SharedChannelKeepsTheFirstStrategy) {
    testsupport::SvrLogCapture log;
    MulticastCfgInfo group;
    group.multicastAddr = "239.255.42.43";
    group.port = 40000;
    group.ttl = 16;
    Connection second;
    ASSERT_TRUE(second.ok());
    MediaSession a(&manager), b(&manager);
    const std::string first = options(1);
    ASSERT_EQ(0, a.init(nullptr, conn.server, first.data(), static_cast<int>(first.size())));
    ASSERT_EQ(0, b.init(nullptr, second.server, first.data(), static_cast<int>(first.size())));
    for (MediaSession* s : {&a, &b}) {
        s->setMulticastUrl(true);
        s->add_multicast_info(0, group);
        s->setTransportType(4);
    }
    MediaSession::offers = 0;
    ASSERT_EQ(0, a.update_multicast_transport(0, 4, 0));
    ASSERT_EQ(0, b.update_multicast_transport(0, 4, 0));
    // A channel that refuses the group fails the transport.
    MediaSession refused(&manager);
    refused.setMulticastUrl(true);
    refused.joinAllowed = false;
    refused.add_multicast_info(0, group);
    EXPECT_EQ(-1, refused.update_multicast_transport(0, 4, 0));
    EXPECT_TRUE(log.contains("update_multicast_transport fail!"));
    ASSERT_EQ(0, a.handle_transportStrategy());
    ASSERT_EQ(0, b.handle_transportStrategy());
    EXPECT_EQ(b.strategy_state(), 3) << "a refused strategy still starts streaming";
    EXPECT_TRUE(log.contains("multicast setTransStrategyProcessor ret = -1"));
}

}  // namespace
