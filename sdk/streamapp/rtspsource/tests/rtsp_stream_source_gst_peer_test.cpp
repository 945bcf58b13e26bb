// A live source against gst-rtsp-server: two subscribers share one RTSP
// session; the first stop keeps it, the last stops it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "source_test_util.h"
#include "streamapp_component/stream_app_component.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "testsupport/peer_required.h"
#include "varedovuradi/net_handler.h"

namespace rtspsourcetest {
namespace {

using namespace Korvex::StreamApp;
using Korvex::Component::TComPtr;
using Korvex::Stream::IStreamSource;

// Both subscribers ask for the same URL, and the number of CRtspClientSessionImpl objects against
// a baseline tells how many sessions exist: one more than the baseline while anybody is attached,
// equal to it after the last stop.
TEST(RtspStreamSourcePeer, TwoSubscribersShareOneSession) {
    if (!testsupport::haveGstRtspServer()) {
        QZ_SKIP_WITHOUT_PEER("no GStreamer RTSP server bindings");
    }
    ::setenv("TZ", ":/etc/localtime", 0);
    ASSERT_EQ(0, Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false));
    testsupport::SvrLogCapture& log = sharedLog();
    // The capture is shared, so lines logged earlier are dropped here; the "Null frame" count at
    // the end then covers this test alone.
    log.take();
    StreamAppComponent();
    testsupport::GstRtspServer server;
    testsupport::GstRtspServer::Options options;
    options.shared = true;
    ASSERT_TRUE(server.start(options));
    // Read before any start, so that sessions already present do not disturb the comparisons.
    const int before = CRtspClientSessionImpl::instances();

    TComPtr<IStreamSource> first = liveSource(server.url());
    TComPtr<IStreamSource> second = liveSource(server.url());
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first.get(), second.get()) << "one source per device stream";
    Subscriber a, b;
    ASSERT_TRUE(first->start(a.proc()));
    ASSERT_TRUE(second->start(b.proc()));
    EXPECT_EQ(before + 1, CRtspClientSessionImpl::instances()) << "the second subscriber only attaches";
    ASSERT_TRUE(testsupport::waitUntil([&] { return a.frames > 10 && b.frames > 10; }));
    Korvex::Ravud::CTime now;
    EXPECT_TRUE(first->getCurrentTime(now)) << "frames carry their wall time";

    EXPECT_TRUE(first->stop(a.proc()));
    // The count so far is the floor for the next wait: with 12 frames kept, b must reach 23, which
    // only frames arriving after the first stop can bring.
    const int kept = b.frames;
    ASSERT_TRUE(testsupport::waitUntil([&] { return b.frames > kept + 10; })) << "the first stop keeps the session";
    EXPECT_EQ(before + 1, CRtspClientSessionImpl::instances());

    EXPECT_TRUE(second->stop(b.proc()));
    // The session may end a little after stop returns, hence a wait and not a single comparison.
    EXPECT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == before; }))
        << "the last stop ends the session";
    EXPECT_TRUE(a.errors().empty());
    EXPECT_TRUE(b.errors().empty());
    EXPECT_EQ(0, log.count("Null frame"));
}

}  // namespace
}  // namespace rtspsourcetest
