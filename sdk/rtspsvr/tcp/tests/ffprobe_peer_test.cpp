// ffprobe against the listener with TCP sessions: its requests are answered
// on the connection (DESCRIBE refused: no source is configured here), and
// the session it leaves ends and is deleted.
#include <gtest/gtest.h>

#include "rtspsvr_server/rtsp_svr.h"
#include "rtspsvr_tcp/tcp_session_factory.h"
#include "tcp_session_fixture.h"
#include "testsupport/files.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

TEST(TcpSessionPeer, FfprobeOverTcpReachesTheSession) {
    if (!testsupport::haveProgram("ffprobe")) {
        QZ_SKIP_WITHOUT_PEER("ffprobe not installed");
    }
    ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false));
    RtspSvrConfig config;
    config.RtspSvrConfigRtspAuthType = kAuthNone;
    const int before = CSvrSessionBase::session_count();
    CRtspSvr* server = new CRtspSvr(std::make_shared<CRtspSvrSessionFactory>());
    server->sessionManager()->setConfig(config);
    ASSERT_EQ(0, server->open(VarEdovuradi::CSockAddrStorage("127.0.0.1", 0)));
    const std::string url =
        "rtsp://127.0.0.1:" + std::to_string(server->listenPort()) + "/cam/realmonitor?channel=1&subtype=0";
    testsupport::ChildProcess probe;
    ASSERT_TRUE(probe.start({"ffprobe", "-v", "debug", "-rtsp_transport", "tcp", "-i", url},
                            testsupport::ChildProcess::kStderr));
    // Read to the end of its output (it exits), then its status.
    (void)probe.readUntil("no such line", std::chrono::milliseconds(60000));
    const int status = probe.wait();
    const std::string out = probe.output();
    EXPECT_NE(status, 0);
    // It read our answer to its DESCRIBE (after its OPTIONS) off the connection.
    EXPECT_NE(out.find("method DESCRIBE failed: 404"), std::string::npos) << out;
    ASSERT_TRUE(testsupport::waitUntil([&] { return CSvrSessionBase::session_count() == before; }))
        << "the session ffprobe left was not deleted";
    server->stop(true, true);
}

}  // namespace
