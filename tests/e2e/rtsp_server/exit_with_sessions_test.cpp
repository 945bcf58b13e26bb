// A process that leaves while a client still plays from its RTSP server: the
// server's sessions end before the statics they use are destroyed. The
// sanitizers tell when the order is wrong (a use after free, a race, a
// leak); the process must leave cleanly with code 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "devicesim/sim_device.h"
#include "devicesim_rtsp/loopback_server.h"
#include "interleaved_client.h"
#include "rtspsvr_session/svr_session_base.h"
#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Kept reachable to the end, as an application's would be.
qzsim::SimDevice* g_device = nullptr;
InterleavedClient* g_client = nullptr;

// Exit codes of the child other than 0 say which step failed.
enum : int { kNoPool = 2, kNoServer = 3, kNoPlay = 4, kNoPictures = 5, kSessionsLeft = 6 };

[[noreturn]] void playThenExit()
{
    // Registered first, so it runs last: every session has ended by then.
    std::atexit([] {
        if (CSvrSessionBase::session_count() != 0) std::_Exit(kSessionsLeft);
    });
    if (VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) std::_Exit(kNoPool);
    qzsim::SimDeviceSpec spec;
    spec.extraDefinition["SerialNumber"] = "SIM0001";
    g_device = new qzsim::SimDevice(spec);
    qzsim::giveStreamsSound(*g_device, 0, true);
    const int port = qzsim::startLoopbackRtspServer(0, kAuthNone);
    if (port == 0) std::_Exit(kNoServer);
    g_client = new InterleavedClient;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam/realmonitor?channel=1&subtype=0";
    if (!g_client->play(port, url).empty()) std::_Exit(kNoPlay);
    // The live source streams to the session now.
    if (g_client->pictureStamps(5).empty()) std::_Exit(kNoPictures);
    std::exit(0);
}

TEST(RtspServerExit, LeavingWhileAClientPlaysEndsTheSessionsFirst)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(playThenExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
