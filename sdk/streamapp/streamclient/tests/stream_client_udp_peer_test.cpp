// StreamClient with its media over UDP (connect type 1) against
// gst-rtsp-server on 127.0.0.1: socket pairs from the port allocator, frames,
// receiver reports reaching the server, a close that leaves no socket behind.
// (gst-rtsp-server binds a multicast group's ports without sharing them, so a
// multicast client cannot sit beside it on one host; the multicast session is
// tested against the scripted server.)
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamapp_streamclient/stream_client.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr_transport/transport.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace {

using Korvex::StreamApp::CRtspClientSessionImpl;

class Calls {
public:
    static void onState(int code, void* user) {
        Calls* c = static_cast<Calls*>(user);
        std::lock_guard<std::mutex> g(c->m_lock);
        c->m_states.push_back(code);
    }
    static void onFrame(const char* data, int len, void* user) {
        Calls* c = static_cast<Calls*>(user);
        std::lock_guard<std::mutex> g(c->m_lock);
        ++c->m_frames;
        if (len >= 4 && std::memcmp(data, "KXAV", 4) == 0) ++c->m_tagged;
    }
    static void onText(const char* text, void* user) {
        Calls* c = static_cast<Calls*>(user);
        std::lock_guard<std::mutex> g(c->m_lock);
        c->m_texts.push_back(text);
    }
    int frames() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames;
    }
    int tagged() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_tagged;
    }
    int count(int code) {
        std::lock_guard<std::mutex> g(m_lock);
        int n = 0;
        for (int s : m_states) n += s == code ? 1 : 0;
        return n;
    }
    bool waitFor(int code) {
        return testsupport::waitUntil([&] { return count(code) > 0 || count(STREAM_CLIENT_STATE_FAILED) > 0; }) &&
               count(code) > 0;
    }
    // Texts that begin with prefix.
    std::vector<std::string> texts(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<std::string> out;
        for (const std::string& t : m_texts) {
            if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t);
        }
        return out;
    }

private:
    std::mutex m_lock;
    std::vector<int> m_states;
    std::vector<std::string> m_texts;
    int m_frames = 0;
    int m_tagged = 0;
};

// Descriptors open in the process.
int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// The client_port pairs of the Transport lines in texts.
std::vector<std::pair<int, int>> clientPorts(const std::vector<std::string>& texts) {
    std::vector<std::pair<int, int>> out;
    const std::regex re("client_port=([0-9]+)-([0-9]+)");
    for (const std::string& t : texts) {
        std::smatch m;
        if (std::regex_search(t, m, re)) out.emplace_back(std::atoi(m[1].str().c_str()), std::atoi(m[2].str().c_str()));
    }
    return out;
}

class UdpPeerServer {
public:
    bool start(bool multicast) {
        std::vector<std::string> argv = {testsupport::kSystemPython, testsupport::peerScriptDir() + "/gst_rtsp_udp.py"};
        if (multicast) argv.push_back("--multicast");
        if (!m_process.start(argv, testsupport::ChildProcess::kStdout, true)) return false;
        m_port = testsupport::portInLine(m_process.readUntil("port "));
        return m_port > 0;
    }
    std::string url(const std::string& host = "127.0.0.1") const {
        return "rtsp://" + host + ":" + std::to_string(m_port) + "/test";
    }
    // Waits for the server to report an RTCP packet of the stream.
    bool rtcpReached(int stream) { return !m_process.readUntil("rtcp " + std::to_string(stream)).empty(); }
    ~UdpPeerServer() { m_process.closeInput(); }

private:
    testsupport::ChildProcess m_process;
    int m_port = 0;
};

class StreamClientUdpPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveGstRtspServer()) GTEST_SKIP() << "gst-rtsp-server bindings missing";
        Korvex::StreamSvr::initStreamSvrParseCreaterComponent();
        m_before = CRtspClientSessionImpl::instances();
    }
    // Until every session and every transport the reactor holds is freed.
    bool settled() {
        return testsupport::waitUntil([&] {
            return CRtspClientSessionImpl::instances() == m_before &&
                   Korvex::StreamSvr::CTransport::liveCount() == m_transports;
        });
    }
    // One StreamClient session over UDP: played, frames counted, stopped.
    void playOnce(UdpPeerServer& server, bool waitForReport, const std::string& url = std::string()) {
        Calls calls;
        StreamClientCallbacks cbs{};
        cbs.frameProc = &Calls::onFrame;
        cbs.stateProc = &Calls::onState;
        StreamClientHandle handle = StreamClient_createWithMsg(&cbs, &calls, &Calls::onText);
        ASSERT_NE(nullptr, handle);
        StreamClientStartParam p{};
        std::snprintf(p.url, sizeof p.url, "%s", url.empty() ? server.url().c_str() : url.c_str());
        p.connectType = STREAM_CLIENT_CONNECT_UDP;
        ASSERT_EQ(0, StreamClient_start(handle, &p));
        EXPECT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
        EXPECT_EQ(2, StreamClient_getMediaCount(handle));
        StreamClientPlayParam play{};
        play.start = -1.0f;
        play.speed = 1.0f;
        EXPECT_EQ(0, StreamClient_play(handle, &play));
        EXPECT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING));
        // Video at 25 frames a second and audio.
        EXPECT_TRUE(testsupport::waitUntil([&] { return calls.frames() >= 50; })) << calls.frames();
        EXPECT_EQ(calls.frames(), calls.tagged()) << "every frame in the private format";

        const std::vector<std::string> setups = calls.texts("SETUP ");
        ASSERT_EQ(2u, setups.size());
        const std::vector<std::pair<int, int>> offered = clientPorts(setups);
        ASSERT_EQ(2u, offered.size());
        for (const std::string& setup : setups) {
            EXPECT_NE(std::string::npos, setup.find("Transport: RTP/AVP/UDP;unicast;client_port=")) << setup;
        }
        for (const auto& pair : offered) {
            EXPECT_EQ(0, pair.first % 2) << "RTP on an even port";
            EXPECT_EQ(pair.first + 1, pair.second);
            EXPECT_GE(pair.first, 10000) << "a pair of the process's allocator";
        }
        EXPECT_NE(offered[0], offered[1]) << "a pair per medium";
        const std::vector<std::pair<int, int>> answered = clientPorts(calls.texts("RTSP/1.0 200"));
        EXPECT_EQ(offered, answered) << "the server took the offered pairs";
        if (waitForReport) {
            // The media session reports every 5 seconds on each RTCP socket.
            EXPECT_TRUE(server.rtcpReached(0)) << "no receiver report reached the server";
        }
        StreamClient_stop(handle);
        StreamClient_destroy(handle);
        EXPECT_EQ(0, calls.count(STREAM_CLIENT_STATE_FAILED));
    }

    int m_before = 0;
    int m_transports = Korvex::StreamSvr::CTransport::liveCount();
};

TEST_F(StreamClientUdpPeerTest, UdpSessionDeliversFramesAndReportsToTheServer) {
    UdpPeerServer server;
    ASSERT_TRUE(server.start(false));
    playOnce(server, true);
    ASSERT_TRUE(settled()) << "a session or transport outlived the close";
    // A second session opens and frees the same number of sockets: nothing
    // of the first stays open.
    const int descriptors = openDescriptors();
    playOnce(server, false);
    ASSERT_TRUE(settled());
    EXPECT_EQ(descriptors, openDescriptors()) << "sockets left open by a closed session";
}

// The server named by a host name: looked up at the start, the pairs bound
// for the family it resolved to.
TEST_F(StreamClientUdpPeerTest, HostNameServerPlaysOverUdp) {
    UdpPeerServer server;
    ASSERT_TRUE(server.start(false));
    playOnce(server, false, server.url("localhost"));
    ASSERT_TRUE(settled()) << "a session or transport outlived the close";
}

}  // namespace
