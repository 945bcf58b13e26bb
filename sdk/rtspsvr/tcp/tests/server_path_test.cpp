// The sessions behind the real listener and session manager: a client's
// pipelined requests are answered in order, a session that ends is deleted by
// the manager and its connection closed, and stopping the server ends the
// sessions still running.
#include <gtest/gtest.h>

#include "rtspsvr_server/rtsp_svr.h"
#include "rtspsvr_tcp/tcp_session_factory.h"
#include "streamsvr_transport/transport_strategy.h"
#include "tcp_session_fixture.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
using namespace Korvex::StreamApp::tcptest;

namespace {

int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(TcpServerPath, SessionsBehindTheListener) {
    ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
    RtspSvrConfig config;
    config.RtspSvrConfigRtspAuthType = kAuthNone;
    publishRtspSvrConfig(config);
    const int before = CSvrSessionBase::session_count();
    CRtspSvr* server = new CRtspSvr(std::make_shared<CRtspSvrSessionFactory>());
    // As the loader does: the configuration also starts the manager's timer,
    // which deletes ended sessions.
    server->sessionManager()->setConfig(config);
    ASSERT_EQ(0, server->open(VarEdovuradi::CSockAddrStorage("127.0.0.1", 0)));
    const uint16_t port = server->listenPort();
    ASSERT_NE(port, 0);

    Connection a;  // only for its helpers
    ::close(a.client);
    a.client = connectTo(port);
    ASSERT_GE(a.client, 0);
    a.send(options(1) + options(2));
    std::string answers = a.readAnswers(2);
    EXPECT_EQ(answerCSeqs(answers), (std::vector<int>{1, 2})) << answers;
    a.send(options(3));
    answers = a.readAnswers(1);
    EXPECT_EQ(answerCSeqs(answers), (std::vector<int>{3})) << answers;

    // A SETUP without DESCRIBE is refused and ends the session; the manager
    // deletes it and the client sees the connection close.
    Connection b;
    ::close(b.client);
    b.client = connectTo(port);
    ASSERT_GE(b.client, 0);
    b.send(
        "SETUP rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0/trackID=0 RTSP/1.0\r\nCSeq: 1\r\n"
        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    std::string rest;
    EXPECT_TRUE(b.waitClosed(&rest));
    EXPECT_NE(rest.find("RTSP/1.0 "), std::string::npos) << rest;
    EXPECT_EQ(rest.find("RTSP/1.0 200"), std::string::npos) << rest;

    // Stopping the server ends the first session, still running.
    server->stop(true, true);
    EXPECT_TRUE(a.waitClosed(&rest));
    EXPECT_EQ(CSvrSessionBase::session_count(), before);
    publishRtspSvrConfig(RtspSvrConfig());
}

}  // namespace
