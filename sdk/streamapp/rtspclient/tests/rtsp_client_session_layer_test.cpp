// The session layer: the transport table of create, the option table with
// its refusals, the extra headers per method, the back-channel "Require" on
// DESCRIBE only, and a close that is safe to repeat.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client_test_util.h"
#include "testsupport/scripted_server.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_rtspclient/rtsp_client_session.h"

namespace rtspclienttest {
namespace {

using namespace Korvex::StreamApp;
using Korvex::VarEdovuradi::CNetThread;

class SessionLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log.clear();
        ASSERT_EQ(0, CNetThread::CreateThreadPool(4, false));
        m_before = CRtspClientSessionImpl::instances();
        session = CRtspClientSession::create(RTSP_CLIENT_TCP, false);
        ASSERT_NE(nullptr, session);
    }
    void TearDown() override {
        delete session;
        if (owner != nullptr) {
            owner->finish();
            delete owner;
        }
        EXPECT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == m_before; }))
            << "the session was not freed";
    }
    int setInt(int id, int32_t value) { return session->setOption(id, 4, &value); }
    int keepAlive() { return session->impl()->keepAliveInterval(); }

    // Reactor threads may still log while a closed session winds down: the
    // capture lives as long as the process.
    static testsupport::SvrLogCapture& sharedLog() {
        static testsupport::SvrLogCapture* capture = new testsupport::SvrLogCapture;
        return *capture;
    }
    testsupport::SvrLogCapture& log = sharedLog();
    CRtspClientSession* session = nullptr;
    Owner* owner = nullptr;
    int m_before = 0;
};

TEST_F(SessionLayerTest, CreateChoosesTheSessionByTransport) {
    EXPECT_EQ(nullptr, CRtspClientSession::create(3, false));
    EXPECT_TRUE(log.contains(" invalid param:3\n"));
    EXPECT_EQ(nullptr, CRtspClientSession::create(-1, false));
    EXPECT_EQ(RTSP_CLIENT_TCP, session->impl()->transport());
    EXPECT_EQ(RTSP_PACKET_UNDECIDED, session->impl()->packetType()) << "chosen from the description";
    std::unique_ptr<CRtspClientSession> rtp(CRtspClientSession::create(RTSP_CLIENT_TCP, true));
    ASSERT_NE(nullptr, rtp);
    EXPECT_EQ(RTSP_PACKET_RTP, rtp->impl()->packetType()) << "fixed at creation";
    EXPECT_TRUE(log.contains(" create CRtspClientSession,transProtocol=1\n"));
}

TEST_F(SessionLayerTest, KeepAliveIntervalIsRoundedUpToWholeSeconds) {
    struct Case {
        int32_t micros;
        int result;
        int seconds;  // after the call
    } cases[] = {
        {9999, -1, -1}, {10000, 0, 1}, {30000000, 0, 30}, {30000001, 0, 31}, {2147483647, 0, 2148},
        {-5, -1, 2148},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, setInt(CRtspClientSession::OPT_KEEPALIVE_INTERVAL, c.micros)) << c.micros;
        EXPECT_EQ(c.seconds, keepAlive()) << c.micros;
    }
    EXPECT_TRUE(log.contains("invalid KeepAliveInterval 9999 !\n"));
    const int16_t shortValue = 20;
    EXPECT_EQ(-1, session->setOption(CRtspClientSession::OPT_KEEPALIVE_INTERVAL, 2, &shortValue));
    EXPECT_TRUE(log.contains("invalid optLen:2, KeepAliveInterval need 4 bytes!\n"));
}

TEST_F(SessionLayerTest, OptionTableAcceptsAndRefuses) {
    const uint8_t one = 1;
    char block40[40] = {};
    char block12[12] = {};
    StreamClientEncryptParam encrypt{};
    encrypt.encryptLevel = 2;
    encrypt.pskLen = 16;
    RtspClientEventOption event{};
    event.flags = 1;
    struct Case {
        int id;
        int len;
        const void* value;
        int result;
        const char* message;  // logged when refused
    };
    const int32_t nine = 9, five = 5, minus = -1, ten = 10, eleven = 11, zero = 0;
    const Case cases[] = {
        {0, 1, &one, 0, nullptr},
        {0, 4, &nine, -1, "invalid optLen:4, need 1 bytes!\n"},
        {1, 4, &nine, 0, nullptr},
        {1, 4, &minus, 0, nullptr},
        {1, 4, &zero, 0, nullptr},
        {1, 4, &five, -1, "rtsp client session support OPTION and GET_PARAMETER only!\n"},
        {1, 1, &one, -1, "invalid optLen:1, need 4 bytes!\n"},
        {3, 0, nullptr, 0, nullptr},
        {4, 1044, &encrypt, 0, nullptr},
        {4, 1000, &encrypt, -1, "Invalid parameter, optLen=1000, need 1044 bytes \n"},
        {5, 8, block40, 0, nullptr},
        {5, 4, block40, -1, "invalid udp buf parameter: len = 4\n"},
        {6, 1, &one, -1, "for clientConfigSetOptimizingFlag\n"},  // shorter than an int32: not read
        {6, 4, &ten, 0, nullptr},
        {6, 0, &ten, -1, "for clientConfigSetOptimizingFlag\n"},
        {7, 4, &ten, 0, nullptr},
        {7, 4, &eleven, -1, "invalid packet type 11\n"},
        {7, 4, nullptr, -1, "is invlid for setPacketType\n"},
        {8, 40, block40, 0, nullptr},
        {8, 12, block12, -1, "invalid optLen:12, len:40 \n"},
        {9, static_cast<int>(sizeof event), &event, 0, nullptr},
        {9, 52, block40, -1, "invalid optLen:52, len:"},
        {10, 4, &ten, 0, nullptr},  // no description yet: nothing is sent, still 0
        {11, 1, &one, 0, nullptr},
        {11, 4, &nine, -1, "invalid clientConfigRedirDisable: len = 4 \n"},
        {12, 4, &nine, -1, "invalid config:12\n"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(c.result, session->setOption(c.id, c.len, c.value)) << "option " << c.id << " len " << c.len;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message)) << c.message << "\n" << log.all();
        }
    }
    EXPECT_EQ(10, session->impl()->packetType());
    EXPECT_EQ(-1, setInt(CRtspClientSession::OPT_PACKET_TYPE, -1));
    EXPECT_EQ(10, session->impl()->packetType()) << "a refused value changes nothing";
}

TEST_F(SessionLayerTest, EncryptionIsForTcpSessionsOnly) {
    // A TCP session takes the key; the UDP sessions' refusal is in their own
    // tests.
    EXPECT_EQ(RTSP_CLIENT_TCP, session->transport());
    StreamClientEncryptParam encrypt{};
    encrypt.encryptLevel = 2;
    encrypt.pskLen = 7;
    std::memcpy(encrypt.psk, "secret!", 7);
    ASSERT_EQ(0, session->setOption(CRtspClientSession::OPT_ENCRYPT, sizeof encrypt, &encrypt));
    // The log masks what looks like key material; the level and algorithm stay readable.
    EXPECT_TRUE(log.contains("encryptLevel=2, kxEncryptAlg=0, keyExchangeType=")) << log.all();
    EXPECT_FALSE(log.contains("secret!")) << "the key is never logged";
}

TEST_F(SessionLayerTest, HeadersGoToTheirMethodsAndForgedLinesAreRefused) {
    EXPECT_EQ(-1, session->addHeader(nullptr, "x", RTSP_METHOD_REPLY));
    EXPECT_TRUE(log.contains("invalid param!\n"));
    log.clear();
    EXPECT_EQ(-1, session->addHeader("X-A", "v", RTSP_METHOD_SET_PARAMETER));
    EXPECT_TRUE(log.contains("rtspclient session do not support this method:8!\n"));
    EXPECT_EQ(-1, session->addHeader("X-A", "v", RTSP_METHOD_ANNOUNCE));
    EXPECT_TRUE(log.contains("rtspclient session do not support this method:2!\n"));
    log.clear();
    EXPECT_EQ(-1, session->addHeader("X-A", "v", RTSP_METHOD_RECORD));
    EXPECT_EQ(-1, session->addHeader("X-A", "v", 11));
    EXPECT_FALSE(log.contains("do not support")) << "no message for these";
    EXPECT_EQ(0, session->addHeader("X-Setup", "v", RTSP_METHOD_SETUP)) << "no SETUP yet: nothing, still 0";
    EXPECT_EQ(-1, session->addHeader("X-Evil", "a\r\nInjected: 1", RTSP_METHOD_REPLY));
    EXPECT_EQ(-1, session->addHeader("X-Evil\r\nInjected", "1", RTSP_METHOD_DESCRIBE));

    EXPECT_EQ(0, session->addHeader("X-All", "a", RTSP_METHOD_REPLY));
    EXPECT_EQ(0, session->addHeader("X-Options", "o", RTSP_METHOD_OPTIONS));
    EXPECT_EQ(0, session->addHeader("X-Describe", "d", RTSP_METHOD_DESCRIBE));
    EXPECT_EQ(0, session->addHeader("X-Play", "p", RTSP_METHOD_PLAY));
    EXPECT_EQ(0, session->setOption(CRtspClientSession::OPT_BACK_CHANNEL, 0, nullptr));

    ScriptedServer server;
    ASSERT_TRUE(server.start());
    owner = new Owner;
    Texts texts;
    ASSERT_EQ(0, session->start(server.url().c_str(), owner->GetID(), 0, RtspMessageProc(&Texts::add, &texts)));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY));
    ASSERT_EQ(0, session->enableMedia(0));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_SETUP));
    EXPECT_EQ(0, session->addHeader("X-Setup", "s", RTSP_METHOD_SETUP)) << "the SETUP made so far";
    ASSERT_EQ(0, session->play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));

    const std::string require = "Require: www.onvif.org/ver20/backchannel\r\n";
    for (const Request& r : server.requests()) {
        SCOPED_TRACE(r.text);
        EXPECT_NE(std::string::npos, r.text.find("X-All: a\r\n")) << "every request";
        EXPECT_EQ(r.method == RTSP_METHOD_OPTIONS, r.text.find("X-Options: o\r\n") != std::string::npos);
        EXPECT_EQ(r.method == RTSP_METHOD_DESCRIBE, r.text.find("X-Describe: d\r\n") != std::string::npos);
        EXPECT_EQ(r.method == RTSP_METHOD_DESCRIBE, r.text.find(require) != std::string::npos)
            << "the back channel is asked for with DESCRIBE only";
        EXPECT_EQ(r.method == RTSP_METHOD_PLAY, r.text.find("X-Play: p\r\n") != std::string::npos);
        EXPECT_EQ(std::string::npos, r.text.find("X-Setup:")) << "no SETUP went out after the header was added";
        EXPECT_EQ(std::string::npos, r.text.find("Injected"));
    }
    EXPECT_EQ(1, server.count(RTSP_METHOD_SETUP)) << "an enabled medium: PLAY sets up no other";
}

TEST_F(SessionLayerTest, PlayParametersReachThePlayRequest) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    owner = new Owner;
    ASSERT_EQ(0, session->start(server.url().c_str(), owner->GetID(), 0, RtspMessageProc()));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY));
    RangeInfo range{};
    range.setNpt(0, 10.0, 0.0);
    ASSERT_EQ(0, session->setPlayParams(range, 2.0f, 1));
    ASSERT_EQ(0, session->play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));
    ASSERT_EQ(0, session->pause());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PAUSE));
    std::string play, pause;
    for (const Request& r : server.requests()) {
        if (r.method == RTSP_METHOD_PLAY) play = r.text;
        if (r.method == RTSP_METHOD_PAUSE) pause = r.text;
    }
    EXPECT_NE(std::string::npos, play.find("Range: npt=10.000000-\r\n")) << play;
    EXPECT_NE(std::string::npos, play.find("Scale: 2")) << play;
    EXPECT_EQ(std::string::npos, pause.find("Range:")) << pause;
}

TEST_F(SessionLayerTest, CloseIsSafeToRepeatAndEndsEveryCall) {
    ScriptedServer server;
    ASSERT_TRUE(server.start());
    owner = new Owner;
    ASSERT_EQ(0, session->start(server.url().c_str(), owner->GetID(), 0, RtspMessageProc()));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY));
    EXPECT_EQ(2, session->mediaCount());
    session->close();
    EXPECT_TRUE(log.contains("CRtspClientSession::close called!!!\n"));
    EXPECT_TRUE(server.waitFor(RTSP_METHOD_TEARDOWN));
    session->close();
    EXPECT_TRUE(log.contains("CRtspClientSession has been closed already. \n"));
    EXPECT_EQ(-1, session->play());
    EXPECT_EQ(-1, session->mediaCount());
    EXPECT_EQ(nullptr, session->sdpText());
    EXPECT_EQ(-1, setInt(CRtspClientSession::OPT_PACKET_TYPE, 2));
    EXPECT_EQ(-1, session->enableMedia(0));
}

TEST_F(SessionLayerTest, EnableMediaRefusesMinusOne) {
    EXPECT_EQ(-1, session->enableMedia(-1));
    EXPECT_TRUE(log.contains("invalid mediaIndex -1 \n"));
    EXPECT_EQ(-1, session->enableMedia(0)) << "no description yet";
}

}  // namespace
}  // namespace rtspclienttest
