// What the StreamClient tests against gst-rtsp-server share: callbacks that
// record the states, frames and texts of a session, and a fixture that
// registers the frame parsers, makes and starts a StreamClient handle, and
// at the end stops it and waits until the reactor has freed every session
// and transport.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamapp_streamclient/stream_client.h"
#include "streamsvr_transformat/streamparsecreater.h"
#include "streamsvr_transport/transport.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/wait.h"
#include "testsupport/peer_required.h"

namespace streamclienttest {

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
        // Private frames begin with their format's tag.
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
    // The n-th state code; false at once when the session failed instead.
    bool waitFor(int code, int n = 1) {
        return testsupport::waitUntil([&] { return count(code) >= n || count(STREAM_CLIENT_STATE_FAILED) > 0; }) &&
               count(code) >= n;
    }
    // The texts that begin with prefix (answers: "RTSP/1.0 ...").
    std::vector<std::string> texts(const std::string& prefix) {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<std::string> out;
        for (const std::string& t : m_texts) {
            if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t);
        }
        return out;
    }
    std::vector<std::string> answers(const std::string& prefix) { return texts(prefix); }
    // Forgets what was recorded (between the sessions of one test).
    void clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_states.clear();
        m_texts.clear();
        m_frames = 0;
        m_tagged = 0;
    }
    // The requests the client sent, by their first word.
    std::vector<std::string> sent(const std::string& method) { return texts(method + " "); }

private:
    std::mutex m_lock;
    std::vector<int> m_states;
    std::vector<std::string> m_texts;
    int m_frames = 0;
    int m_tagged = 0;
};

class PeerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveGstRtspServer()) {
            QZ_SKIP_WITHOUT_PEER("gst-rtsp-server bindings missing");
        }
        // What the stream application's registration does for the players.
        Korvex::StreamSvr::initStreamSvrParseCreaterComponent();
        m_before = Korvex::StreamApp::CRtspClientSessionImpl::instances();
    }
    void TearDown() override {
        destroy();
        EXPECT_TRUE(settled()) << "a session or transport outlived the close";
    }
    // A handle whose callbacks record into calls.
    void create(int flag = 0) {
        StreamClientCallbacks cbs{};
        cbs.frameProc = &Calls::onFrame;
        cbs.stateProc = &Calls::onState;
        cbs.flag = flag;
        handle = StreamClient_createWithMsg(&cbs, &calls, &Calls::onText);
        ASSERT_NE(nullptr, handle);
    }
    // Stops and destroys the handle, if there is one.
    void destroy() {
        if (handle == nullptr) return;
        StreamClient_stop(handle);
        StreamClient_destroy(handle);
        handle = nullptr;
    }
    int start(const std::string& url, int connectType = STREAM_CLIENT_CONNECT_TCP) {
        StreamClientStartParam p{};
        std::snprintf(p.url, sizeof p.url, "%s", url.c_str());
        p.connectType = connectType;
        return StreamClient_start(handle, &p);
    }
    int play(float start) {
        StreamClientPlayParam p{};
        p.start = start;
        p.speed = 1.0f;
        return StreamClient_play(handle, &p);
    }
    // Until every session and every transport the reactor holds is freed.
    bool settled() {
        return testsupport::waitUntil([&] {
            return Korvex::StreamApp::CRtspClientSessionImpl::instances() == m_before &&
                   Korvex::StreamSvr::CTransport::liveCount() == m_transports;
        });
    }

    Calls calls;
    StreamClientHandle handle = nullptr;
    int m_before = 0;
    int m_transports = Korvex::StreamSvr::CTransport::liveCount();
};

}  // namespace streamclienttest
