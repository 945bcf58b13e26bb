// A talker's StreamClient handle against the scripted server: talk data is
// sent only between the play confirmation (state 4) and the stop, also when
// the talker's thread goes on sending while another thread stops the handle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/scripted_server.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamapp_streamclient/stream_client.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr_transport/transport.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

namespace {

using namespace rtspclienttest;
using Korvex::StreamApp::CRtspClientSessionImpl;

const char kTalkSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Talk\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendonly\r\na=control:trackID=1\r\n";
// The talk medium is the second: interleaved channel 2.
const int kTalkChannel = 2;

struct States {
    static void proc(int code, void* user) {
        States* s = static_cast<States*>(user);
        std::lock_guard<std::mutex> g(s->lock);
        s->codes.push_back(code);
    }
    int count(int code) {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (int c : codes) n += c == code ? 1 : 0;
        return n;
    }
    std::mutex lock;
    std::vector<int> codes;
};

class StreamClientTalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", ":/etc/localtime", 0);
        ASSERT_EQ(0, Korvex::StreamSvr::initStreamSvrParseCreaterComponent());
        m_before = CRtspClientSessionImpl::instances();
        m_transports = Korvex::StreamSvr::CTransport::liveCount();
        server.setSdp(kTalkSdp);
        ASSERT_TRUE(server.start());
        StreamClientCallbacks cbs{};
        cbs.stateProc = &States::proc;
        cbs.flag = STREAM_CLIENT_FLAG_BACK_CHANNEL;
        handle = StreamClient_create(&cbs, &states);
        ASSERT_NE(nullptr, handle);
        StreamClientStartParam p{};
        std::snprintf(p.url, sizeof p.url, "%s", server.url().c_str());
        ASSERT_EQ(0, StreamClient_start(handle, &p));
        ASSERT_TRUE(testsupport::waitUntil([&] { return states.count(STREAM_CLIENT_STATE_READY) > 0; }));
    }
    void TearDown() override {
        if (handle != nullptr) {
            StreamClient_stop(handle);
            StreamClient_destroy(handle);
        }
        EXPECT_TRUE(testsupport::waitUntil([&] { return CRtspClientSessionImpl::instances() == m_before; }));
        // The connection's transport is freed by the reactor after the
        // session; it logs until then.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return Korvex::StreamSvr::CTransport::liveCount() == m_transports; }));
    }
    bool play() {
        StreamClientPlayParam p{};
        p.start = -1.0f;
        p.speed = 1.0f;
        return StreamClient_play(handle, &p) == 0 &&
               testsupport::waitUntil([&] { return states.count(STREAM_CLIENT_STATE_PLAYING) > 0; });
    }
    static std::string frame(int i) { return std::string(160, static_cast<char>('A' + i % 26)); }
    void talk(int i) {
        const std::string bytes = frame(i);
        StreamClient_sendTalkData(handle, bytes.data(), static_cast<int>(bytes.size()));
    }

    testsupport::SvrLogCapture log;
    ScriptedServer server;
    States states;
    StreamClientHandle handle = nullptr;
    int m_before = 0;
    int m_transports = 0;
};

TEST_F(StreamClientTalkTest, TalkDataGoesOnlyBetweenPlayingAndStop) {
    // Set up and waiting for PLAY: the talk path exists, the handle refuses.
    talk(0);
    ASSERT_TRUE(play());
    for (int i = 1; i <= 3; ++i) talk(i);
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.packets(kTalkChannel).size() >= 3; }));
    StreamClient_stop(handle);
    talk(4);
    StreamClient_destroy(handle);
    handle = nullptr;
    EXPECT_TRUE(server.waitFor(Korvex::StreamApp::RTSP_METHOD_TEARDOWN));
    const std::vector<Packet> packets = server.packets(kTalkChannel);
    ASSERT_EQ(3u, packets.size());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frame(i + 1), packets[static_cast<size_t>(i)].bytes.substr(12)) << i;
}

// The talker's thread does not know when the handle is stopped: what it
// sends meanwhile is delivered whole or refused.
TEST_F(StreamClientTalkTest, TalkerThreadGoesOnWhileAnotherStops) {
    ASSERT_TRUE(play());
    std::atomic<bool> stopped{false};
    std::atomic<int> sent{0};
    std::thread talker([&] {
        // Past the stop by a few frames, so that refusals are exercised too.
        for (int after = 0; after < 20; ++sent) {
            talk(sent.load());
            if (stopped.load()) ++after;
        }
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return server.packets(kTalkChannel).size() >= 5; }));
    StreamClient_stop(handle);
    stopped = true;
    talker.join();
    StreamClient_destroy(handle);
    handle = nullptr;
    EXPECT_TRUE(server.waitFor(Korvex::StreamApp::RTSP_METHOD_TEARDOWN));
    const std::vector<Packet> packets = server.packets(kTalkChannel);
    ASSERT_GE(packets.size(), 5u);
    EXPECT_LT(packets.size(), static_cast<size_t>(sent.load()));
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(frame(static_cast<int>(i)), packets[i].bytes.substr(12)) << i;
    }
}

}  // namespace
