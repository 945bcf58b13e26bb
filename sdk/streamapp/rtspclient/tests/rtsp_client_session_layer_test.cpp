// The session holder: the transports it makes, its option table with the
// refusals, the extra headers per method as the server receives them, and
// the close that frees holder and engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_test_util.h"
#include "scripted_server.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamapp_rtspclient/rtsp_client_session.h"
#include "streamsvr_transport/transport.h"

namespace rtspclienttest {
namespace {

using namespace Korvex::StreamApp;
using Korvex::VarEdovuradi::CNetThread;

class SessionLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", ":/etc/localtime", 0);
        ASSERT_EQ(0, CNetThread::CreateThreadPool(4, false));
        m_before = CRtspClientSessionImpl::instances();
        m_transports = Korvex::StreamSvr::CTransport::liveCount();
        owner = new Owner;
        holder = CRtspClientSession::create(CRtspClientSession::kTransTcp, false);
        ASSERT_NE(nullptr, holder);
    }
    void TearDown() override {
        if (holder != nullptr) holder->close();
        EXPECT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == m_before; }));
        owner->finish();
        delete owner;
        EXPECT_TRUE(testsupport::waitUntil([&] { return Korvex::StreamSvr::CTransport::liveCount() == m_transports; }));
    }
    int setInt(int id, int32_t value) { return holder->setOption(id, 4, &value); }

    testsupport::SvrLogCapture log;
    Owner* owner = nullptr;
    CRtspClientSession* holder = nullptr;
    int m_before = 0;
    int m_transports = 0;
};

TEST_F(SessionLayerTest, TransportsOutsideTheTableAreRefused) {
    EXPECT_EQ(nullptr, CRtspClientSession::create(3, false));
    EXPECT_TRUE(log.contains(" invalid param:3"));
    EXPECT_EQ(nullptr, CRtspClientSession::create(-1, false));
    CRtspClientSession* fixed = CRtspClientSession::create(CRtspClientSession::kTransTcp, true);
    ASSERT_NE(nullptr, fixed);
    EXPECT_EQ(RTSP_PACKET_RTP, fixed->impl()->packetType()) << "the packet type flag fixes RTP";
    EXPECT_EQ(RTSP_PACKET_UNDECIDED, holder->impl()->packetType());
    fixed->close();
}

TEST_F(SessionLayerTest, KeepAliveIntervalIsRoundedUpToSeconds) {
    struct Case {
        int32_t micros;
        int result;
        int seconds;
    };
    const Case cases[] = {{9999, -1, -1}, {10000, 0, 1}, {30000000, 0, 30}, {30000001, 0, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.micros);
        const int before = holder->impl()->keepAliveInterval();
        EXPECT_EQ(c.result, setInt(2, c.micros));
        EXPECT_EQ(c.result == 0 ? c.seconds : before, holder->impl()->keepAliveInterval());
    }
    EXPECT_TRUE(log.contains("invalid KeepAliveInterval 9999 !"));
    const int16_t shortValue = 5;
    EXPECT_EQ(-1, holder->setOption(2, 2, &shortValue));
    EXPECT_TRUE(log.contains("invalid optLen:2, KeepAliveInterval need 4 bytes!"));
}

TEST_F(SessionLayerTest, OptionRefusalsChangeNothing) {
    EXPECT_EQ(-1, setInt(1, 5));
    EXPECT_TRUE(log.contains("rtsp client session support OPTION and GET_PARAMETER only!"));
    EXPECT_EQ(0, setInt(1, 9));
    EXPECT_EQ(0, setInt(1, -1));

    EXPECT_EQ(-1, setInt(7, 11));
    EXPECT_TRUE(log.contains("invalid packet type 11"));
    EXPECT_EQ(RTSP_PACKET_UNDECIDED, holder->impl()->packetType());
    EXPECT_EQ(0, setInt(7, 10));
    EXPECT_EQ(10, holder->impl()->packetType());
    EXPECT_EQ(-1, holder->setOption(7, 0, nullptr));

    const uint8_t one = 1;
    EXPECT_EQ(0, holder->setOption(0, 1, &one));
    EXPECT_EQ(-1, holder->setOption(0, 4, &one));
    EXPECT_TRUE(log.contains("invalid optLen:4, need 1 bytes!"));
    EXPECT_EQ(0, holder->setOption(11, 1, &one));
    EXPECT_EQ(-1, holder->setOption(11, 2, &one));
    const int32_t buffers[2] = {65536, 131072};
    EXPECT_EQ(0, holder->setOption(5, 8, buffers));
    EXPECT_EQ(-1, holder->setOption(5, 4, buffers));
    EXPECT_EQ(0, setInt(6, 1));
    EXPECT_EQ(-1, holder->setOption(6, 0, buffers));
    EXPECT_EQ(0, setInt(10, 3)) << "a buffer strategy is always accepted";

    StreamClientEncryptParam encrypt;
    std::memset(&encrypt, 0, sizeof encrypt);
    std::memcpy(encrypt.psk, "Sup3rSecretPsk", 14);
    encrypt.pskLen = 14;
    EXPECT_EQ(-1, holder->setOption(4, 1000, &encrypt));
    EXPECT_TRUE(log.contains("Invalid parameter, optLen=1000, need 1044 bytes"));
    EXPECT_EQ(0, holder->setOption(4, sizeof encrypt, &encrypt));
    EXPECT_TRUE(log.contains("encryptLevel=0, kxEncryptAlg=0, "));
    EXPECT_FALSE(log.contains("Sup3rSecretPsk")) << "the key is never logged";

    EXPECT_EQ(-1, setInt(12, 0));
    EXPECT_TRUE(log.contains("invalid config:12"));
}

TEST_F(SessionLayerTest, HeadersGoToTheirMethodsAndCSeqStartsWhereAsked) {
    ScriptedServer server;
    // The first SETUP is answered only when the test says so.
    testsupport::Gate firstSetup;
    std::atomic<int> setups{0};
    ASSERT_TRUE(server.start([&](const Request& r) {
        if (r.method == RTSP_METHOD_SETUP && setups++ == 0) firstSetup.wait();
        return ScriptedServer::Answer();
    }));
    EXPECT_EQ(0, holder->addHeader("X-Setup", "early", RTSP_METHOD_SETUP)) << "nothing set up yet: no effect";
    EXPECT_EQ(-1, holder->addHeader("X-Param", "v", RTSP_METHOD_SET_PARAMETER));
    EXPECT_TRUE(log.contains("rtspclient session do not support this method:8!"));
    EXPECT_EQ(-1, holder->addHeader("X-Record", "v", RTSP_METHOD_RECORD));
    EXPECT_EQ(-1, holder->addHeader(nullptr, "v", RTSP_METHOD_DESCRIBE));
    EXPECT_EQ(-1, holder->addHeader("X-Forged", "a\r\nInjected: 1", RTSP_METHOD_DESCRIBE));
    EXPECT_EQ(0, holder->addHeader("X-Describe", "d", RTSP_METHOD_DESCRIBE));
    EXPECT_EQ(0, holder->addHeader("X-Every", nullptr, RTSP_METHOD_REPLY));
    EXPECT_EQ(0, holder->setOption(3, 0, nullptr)) << "back channel";
    int32_t block[10] = {0, 100};
    EXPECT_EQ(0, holder->setOption(8, sizeof block, block));
    EXPECT_EQ(-1, holder->setOption(8, 8, block));

    ASSERT_EQ(0, holder->start(server.url().c_str(), owner->GetID(), 0, RtspMessageProc()));
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_READY));
    EXPECT_EQ(0, holder->enableMedia(0));
    EXPECT_EQ(-1, holder->enableMedia(-1));
    EXPECT_TRUE(log.contains("invalid mediaIndex -1"));
    EXPECT_EQ(0, holder->enableMedia(1));
    ASSERT_TRUE(server.waitFor(RTSP_METHOD_SETUP));
    // Both media have a record now; the second SETUP waits for the first.
    EXPECT_EQ(0, holder->addHeader("X-Setup", "late", RTSP_METHOD_SETUP));
    firstSetup.open();
    ASSERT_EQ(0, holder->play());
    ASSERT_TRUE(owner->waitFor(MSG_RTSP_PLAY));

    const std::vector<Request> r = server.requests();
    ASSERT_EQ(5u, r.size());
    EXPECT_EQ(100u, r[0].cseq) << "option 8 sets the next CSeq";
    for (const Request& x : r) {
        EXPECT_NE(std::string::npos, x.text.find("X-Every: \r\n")) << x.text;
        EXPECT_EQ(std::string::npos, x.text.find("Injected"));
        const bool describe = x.method == RTSP_METHOD_DESCRIBE;
        EXPECT_EQ(describe, x.text.find("X-Describe: d") != std::string::npos) << x.text;
        EXPECT_EQ(describe, x.text.find("Require: www.onvif.org/ver20/backchannel") != std::string::npos);
    }
    EXPECT_EQ(RTSP_METHOD_SETUP, r[2].method);
    EXPECT_EQ(std::string::npos, r[2].text.find("X-Setup")) << "that SETUP left before the header came";
    EXPECT_EQ(RTSP_METHOD_SETUP, r[3].method);
    EXPECT_NE(std::string::npos, r[3].text.find("X-Setup: late")) << r[3].text;
    EXPECT_EQ(std::string::npos, r[3].text.find("early"));
}

}  // namespace
}  // namespace rtspclienttest
