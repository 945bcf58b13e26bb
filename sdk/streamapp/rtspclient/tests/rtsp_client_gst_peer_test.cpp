// The client engine against gst-rtsp-server on 127.0.0.1 (H.264 + PCMA over
// RTSP interleaved on TCP): the conversation, private frames at the frame
// procedure, keep-alive at the server's time-out, Digest credentials from
// the address (passwords with ':' and '@', a host name), and a wrong password.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "engine_fixture.h"
#include "infra/clock.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr_transport/transport.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/peer_required.h"

namespace rtspclienttest {
namespace {

using namespace Korvex::StreamApp;
using Korvex::VarEdovuradi::CNetThread;

// Counts the frames handed to the frame procedure, valid private frames apart.
struct Frames {
    int onFrame(int mediaIndex, Korvex::StreamSvr::CMediaFrame& frame) {
        Korvex::StreamSvr::KxFrameInfo info;
        const int r = Korvex::StreamSvr::kxframe_parse(frame.getBuffer(), static_cast<int>(frame.size()), &info);
        if (r == Korvex::StreamSvr::KXFRAME_OK) {
            ++valid;
            if (mediaIndex == 0) ++video;
            if (mediaIndex == 1) ++audio;
        } else {
            ++invalid;
        }
        return 0;
    }
    std::atomic<int> valid{0};
    std::atomic<int> invalid{0};
    std::atomic<int> video{0};
    std::atomic<int> audio{0};
};

class GstClientTest : public EngineFixture<CRtspTcpSession> {
protected:
    void SetUp() override {
        if (!testsupport::haveGstRtspServer()) {
            QZ_SKIP_WITHOUT_PEER("no GStreamer RTSP server bindings");
        }
        EngineFixture::SetUp();
        if (HasFatalFailure()) return;
        session = CRtspTcpSession::create();
        ASSERT_NE(nullptr, session);
    }
    void TearDown() override {
        EngineFixture::TearDown();
        server.stop();
    }
    void start(const std::string& url) {
        ASSERT_EQ(0, session->Init(url.c_str(), owner->GetID(), 0, RtspMessageProc(&Texts::add, &texts)));
        ASSERT_EQ(0, session->attachFrameProc(0, RtspFrameProc(&Frames::onFrame, &frames)));
    }
    void playToTheEnd() {
        ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY));
        ASSERT_EQ(0, session->Play());
        ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    }
    // A mount that asks viewer for password by digest.
    bool startDigestMount(const std::string& password) {
        testsupport::GstRtspServer::Options options;
        options.authMethods = "digest";
        options.authUser = "viewer";
        options.authPassword = password;
        return server.start(options);
    }
    // The request lines the client sent, by method name, in order.
    std::vector<std::string> sentMethods() {
        std::vector<std::string> out;
        for (const std::string& t : texts.all()) {
            if (t.compare(0, 5, "RTSP/") != 0) out.push_back(t.substr(0, t.find(' ')));
        }
        return out;
    }

    testsupport::GstRtspServer server;
    Frames frames;
};

TEST_F(GstClientTest, PlaysAndDeliversPrivateFrames) {
    ASSERT_TRUE(server.start());
    start(server.url());
    playToTheEnd();
    const std::vector<std::string> sent = sentMethods();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ("DESCRIBE", sent[0]);
    EXPECT_EQ("SETUP", sent[1]);
    EXPECT_EQ("SETUP", sent[2]);
    EXPECT_EQ("PLAY", sent[3]);
    EXPECT_EQ(RTSP_PACKET_RTP, session->packetType());
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames.valid >= 50; })) << frames.valid << " valid frames";
    EXPECT_GT(frames.video.load(), 0);
    EXPECT_GT(frames.audio.load(), 0);
    EXPECT_EQ(0, frames.invalid.load());
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
    closeSession();
    // Closed sessions pass no text on; the log shows the TEARDOWN left.
    EXPECT_TRUE(log.contains("method:7 "));
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
}

TEST_F(GstClientTest, KeepAliveAtTheServersTimeoutKeepsThePlayGoing) {
    testsupport::GstRtspServer::Options options;
    options.sessionTimeout = 3;
    ASSERT_TRUE(server.start(options));
    start(server.url());
    playToTheEnd();
    EXPECT_EQ(3, session->keepAliveInterval());
    const size_t played = sentMethods().size();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::vector<std::string> sent = sentMethods();
        int keepAlives = 0;
        for (size_t i = played; i < sent.size(); ++i) keepAlives += sent[i] == "OPTIONS" ? 1 : 0;
        return keepAlives >= 3;
    }));
    // Past the time-out, the server still sends.
    const int before = frames.valid;
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames.valid > before + 20; }));
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
    EXPECT_EQ(0, texts.countStarting("RTSP/1.0 4")) << "every keep-alive answered";
}

TEST_F(GstClientTest, DigestMountPlaysWithCredentialsFromTheAddress) {
    ASSERT_TRUE(startDigestMount("pa55word"));
    start(server.url("viewer:pa55word"));
    playToTheEnd();
    ASSERT_TRUE(testsupport::waitUntil([&] { return frames.valid >= 10; }));
    EXPECT_EQ(0, owner->count(MSG_RTSP_AUTH));
    EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
    EXPECT_FALSE(log.contains("pa55word"));
}

// The server's Digest check is the judge of the split: a password with ':'
// and '@', written as it stands and escaped, and the server named by a host
// name rather than a literal.
TEST_F(GstClientTest, DigestMountTakesPasswordsWithColonAndAtAndHostNames) {
    ASSERT_TRUE(startDigestMount("p:ss@w0rd"));
    const std::string port = std::to_string(server.port());
    const std::string urls[] = {
        "rtsp://viewer:p:ss@w0rd@127.0.0.1:" + port + "/test",
        "rtsp://viewer:p%3Ass%40w0rd@127.0.0.1:" + port + "/test",
        "rtsp://viewer:p:ss@w0rd@localhost:" + port + "/test",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        log.clear();
        start(url);
        playToTheEnd();
        ASSERT_TRUE(testsupport::waitUntil([&] { return frames.valid >= 10; }));
        EXPECT_EQ(0, owner->count(MSG_RTSP_AUTH));
        EXPECT_EQ(0, owner->count(MSG_RTSP_FAIL));
        for (const char* secret : {"p:ss", "ss@w0rd", "w0rd", "%40"}) {
            EXPECT_FALSE(log.contains(secret)) << secret << " in the log";
        }
        // A fresh session (and owner) for the next address.
        renew([] { return CRtspTcpSession::create(); });
        frames.valid = 0;
    }
}

TEST_F(GstClientTest, WrongPasswordEndsInOneAuthFailure) {
    ASSERT_TRUE(startDigestMount("pa55word"));
    start(server.url("viewer:wrong"));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_FAIL));
    EXPECT_EQ(static_cast<int>(RTSP_ERR_AUTH), owner->param(MSG_RTSP_FAIL));
    testsupport::pauseFor(200);
    EXPECT_EQ(1, owner->count(MSG_RTSP_FAIL));
    EXPECT_EQ(0, owner->count(MSG_RTSP_READY));
}

}  // namespace
}  // namespace rtspclienttest
