// The remote stream sources: found by name after the library's registration,
// shared live streams, failures passed to every subscriber once, the
// configuration table and the recording's refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "scripted_server.h"
#include "source_test_util.h"
#include "streamapp_component/stream_app_component.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamapp_rtspsource/rtsp_stream_source.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace rtspsourcetest {
namespace {

using namespace Korvex::StreamApp;
using Korvex::Component::ClassID;
using Korvex::Component::TComPtr;
using Korvex::Stream::IStreamSource;
using Korvex::Stream::StreamSourceConfig;
using rtspclienttest::ScriptedServer;

class StreamSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", ":/etc/localtime", 0);
        ASSERT_EQ(0, Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false));
        log.take();
        // The library's own registration: nothing test-only.
        StreamAppComponent();
        m_before = CRtspClientSessionImpl::instances();
    }
    void TearDown() override {
        server.stop();
        EXPECT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == m_before; }));
    }
    std::string url() { return "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/live"; }
    std::string refusedUrl() {
        ScriptedServer gone;
        EXPECT_TRUE(gone.start());
        const std::string text = "rtsp://127.0.0.1:" + std::to_string(gone.port()) + "/gone";
        gone.stop();
        return text;
    }

    testsupport::SvrLogCapture& log = sharedLog();
    ScriptedServer server;
    int m_before = 0;
};

TEST_F(StreamSourceTest, SourcesResolveByNameAfterTheRegistration) {
    TComPtr<IStreamSource> live = liveSource("rtsp://127.0.0.1:1/a");
    ASSERT_TRUE(live);
    EXPECT_STREQ("Rtsp.MediaRealStream", live->getVersion().name);
    TComPtr<IStreamSource> file = Korvex::Component::createComponentObject<IStreamSource>(
        ClassID("Rtsp.MediaFileStream"), device(), "rtsp://127.0.0.1:1/rec", "rtsp://127.0.0.1:1/rec");
    ASSERT_TRUE(file);
    EXPECT_STREQ("Rtsp.MediaFileStream", file->getVersion().name);
    // A second registration changes nothing.
    StreamAppComponent();
    EXPECT_TRUE(liveSource("rtsp://127.0.0.1:1/a"));
}

TEST_F(StreamSourceTest, OneLiveStreamPerDeviceStream) {
    TComPtr<IStreamSource> a = liveSource("rtsp://127.0.0.1:1/same");
    TComPtr<IStreamSource> b = liveSource("rtsp://127.0.0.1:1/same");
    TComPtr<IStreamSource> c = liveSource("rtsp://127.0.0.1:1/other");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
}

TEST_F(StreamSourceTest, RefusedConnectionGivesEverySubscriberOneEmptyFrame) {
    TComPtr<IStreamSource> live = liveSource(refusedUrl());
    ASSERT_TRUE(live);
    Subscriber first, second, late;
    ASSERT_TRUE(live->start(first.proc()));
    EXPECT_TRUE(live->start(first.proc())) << "already attached: nothing changes";
    ASSERT_TRUE(live->start(second.proc()));
    ASSERT_TRUE(testsupport::waitUntil([&] { return first.errors().size() == 1 && second.errors().size() == 1; }));
    EXPECT_EQ(RTSP_ERR_CONNECT, first.errors()[0]);
    EXPECT_EQ(RTSP_ERR_CONNECT, second.errors()[0]);
    EXPECT_EQ(1, log.count("Null frame"));
    EXPECT_FALSE(live->start(late.proc())) << "a failed stream takes no new subscriber";
    int error = 0;
    EXPECT_TRUE(live->getLastError(error));
    EXPECT_EQ(static_cast<int>(RTSP_ERR_CONNECT), error);
    EXPECT_TRUE(live->stop(first.proc()));
    EXPECT_FALSE(live->stop(first.proc())) << "not attached any more";
    EXPECT_TRUE(live->stop(second.proc()));
    EXPECT_EQ(1u, first.errors().size());
}

TEST_F(StreamSourceTest, LiveConfigurationTable) {
    TComPtr<IStreamSource> live = liveSource("rtsp://127.0.0.1:1/cfg");
    ASSERT_TRUE(live);
    CRtspRealStream* real = dynamic_cast<CRtspRealStream*>(live.get());
    ASSERT_NE(nullptr, real);
    StreamSourceConfig tcpMulticast;
    tcpMulticast.texts["TransType"] = "RtpOverRtsp";
    tcpMulticast.flags["Multicast"] = true;
    EXPECT_FALSE(live->setConfig(tcpMulticast));
    EXPECT_TRUE(log.contains("tcp transtype do not support multicast!"));
    StreamSourceConfig udpMulticast;
    udpMulticast.texts["TransType"] = "RtpOverUdp";
    udpMulticast.flags["Multicast"] = true;
    udpMulticast.numbers["SockRecvBufSize"] = 4096;
    udpMulticast.numbers["TcpSockRecvBufSize"] = 100;
    EXPECT_TRUE(live->setConfig(udpMulticast));
    EXPECT_EQ("MultiCast", real->transport());
    EXPECT_TRUE(log.contains("Maybe the m_udp_buf_size(4096) is too low"));
    EXPECT_TRUE(log.contains("Maybe the tcp sock buf(100) too low"));
    float speed = 0;
    EXPECT_TRUE(live->getSpeed(speed));
    EXPECT_EQ(1.0f, speed);
    Korvex::Ravud::CTime now;
    EXPECT_FALSE(live->getCurrentTime(now)) << "no frame yet";
    EXPECT_FALSE(live->pause());
    EXPECT_FALSE(live->seek(1.0f, 0));
    EXPECT_EQ(0x10030010u, Korvex::Ravud::getLastError());
}

TEST_F(StreamSourceTest, RecordingRefusesStepsAndFlaggedSeeks) {
    ASSERT_TRUE(server.start());
    TComPtr<IStreamSource> file = Korvex::Component::createComponentObject<IStreamSource>(
        ClassID("Rtsp.MediaFileStream"), device(server.port()), "/rec", "RTSP");
    ASSERT_TRUE(file);
    const std::string built = dynamic_cast<CRtspFileStream*>(file.get())->url();
    EXPECT_NE(std::string::npos, built.find("127.0.0.1:" + std::to_string(server.port()))) << built;
    EXPECT_FALSE(file->stepFrame());
    EXPECT_FALSE(file->seek(3.0f, 1));
    EXPECT_FALSE(file->seekByPos(100, 1));
    EXPECT_FALSE(file->forceIFrame());
    Subscriber one;
    ASSERT_TRUE(file->start(one.proc()));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY));
    EXPECT_TRUE(file->pause());
    EXPECT_TRUE(file->play());
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY, 2));
    EXPECT_TRUE(file->seek(10.0f, 0));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_PLAY, 3));
    EXPECT_TRUE(file->stop(one.proc()));
    EXPECT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
}

}  // namespace
}  // namespace rtspsourcetest
