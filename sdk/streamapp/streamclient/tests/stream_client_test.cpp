// The StreamClient face without a server: record layouts, the null-handle
// table, creation, the start refusals, and the wrapper's mapping of session
// notices to state codes (notices posted to it as a session posts them).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streamapp_streamclient/rtsp_client_wrapper.h"
#include "streamapp_streamclient/stream_client.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace {

using namespace Korvex::StreamApp;
using Korvex::VarEdovuradi::CNetHandler;
using Korvex::VarEdovuradi::CNetThread;

// State codes in order of arrival.
struct States {
    static void proc(int code, void* user) { static_cast<States*>(user)->add(code); }
    void add(int code) {
        std::lock_guard<std::mutex> g(lock);
        codes.push_back(code);
    }
    std::vector<int> all() {
        std::lock_guard<std::mutex> g(lock);
        return codes;
    }
    std::mutex lock;
    std::vector<int> codes;
};

// Posts notices the way a session does.
class Poster : public CNetHandler {
public:
    int handle_close(CNetHandler*) override {
        closed = true;
        return 0;
    }
    std::atomic<bool> closed{false};
};

TEST(StreamClientLayout, RecordsKeepTheirSizesAndOffsets) {
    EXPECT_EQ(1048u, sizeof(StreamClientStartParam));
    EXPECT_EQ(1024u, offsetof(StreamClientStartParam, connectType));
    EXPECT_EQ(1028u, offsetof(StreamClientStartParam, socketFd));
    EXPECT_EQ(1032u, offsetof(StreamClientStartParam, playParam));
    EXPECT_EQ(16u, sizeof(StreamClientPlayParam));
    EXPECT_EQ(1044u, sizeof(::StreamClientEncryptParam));
    EXPECT_EQ(1036u, offsetof(::StreamClientEncryptParam, pskLen));
    EXPECT_EQ(1040u, offsetof(::StreamClientEncryptParam, dataUnvarnished));
}

TEST(StreamClientHandle, EveryFunctionRefusesANullHandle) {
    testsupport::SvrLogCapture log;
    StreamClientStartParam start{};
    StreamClientPlayParam play{};
    int out[2] = {7, 7};
    EXPECT_EQ(-1, StreamClient_setUserAgent(nullptr, "ua"));
    EXPECT_EQ(-1, StreamClient_setConnectType(nullptr, "p2p"));
    EXPECT_EQ(-1, StreamClient_setEncryptInfo(nullptr, &start, 4));
    EXPECT_EQ(-1, StreamClient_start(nullptr, &start));
    EXPECT_EQ(-1, StreamClient_getMediaCount(nullptr));
    EXPECT_EQ(-1, StreamClient_getMediaInfo(nullptr, 0, out));
    EXPECT_EQ(-1, StreamClient_enableMedia(nullptr, 0));
    EXPECT_EQ(nullptr, StreamClient_getSdp(nullptr));
    EXPECT_EQ(-1, StreamClient_play(nullptr, &play));
    StreamClient_pause(nullptr);
    StreamClient_sendTalkData(nullptr, out, 8);
    EXPECT_EQ(-1, StreamClient_stop(nullptr));
    StreamClient_destroy(nullptr);
    EXPECT_EQ(13, log.count("handler is null!\n"));
    EXPECT_EQ(7, out[0]) << "nothing written";
}

TEST(StreamClientHandle, CreateNeedsCallbacks) {
    testsupport::SvrLogCapture log;
    EXPECT_EQ(nullptr, StreamClient_create(nullptr, nullptr));
    EXPECT_EQ(nullptr, StreamClient_createWithMsg(nullptr, nullptr, nullptr));
    EXPECT_EQ(2, log.count("param is null!\n"));
    StreamClientCallbacks cbs{};  // both procedures may be null
    StreamClientHandle h = StreamClient_create(&cbs, nullptr);
    ASSERT_NE(nullptr, h);
    StreamClient_destroy(h);
}

TEST(StreamClientHandle, BeforeStartQueriesAnswerMinusOne) {
    testsupport::SvrLogCapture log;
    StreamClientCallbacks cbs{};
    StreamClientHandle h = StreamClient_create(&cbs, nullptr);
    ASSERT_NE(nullptr, h);
    int out[2] = {7, 7};
    StreamClientPlayParam play{};
    play.speed = 1.0f;
    EXPECT_EQ(-1, StreamClient_getMediaCount(h));
    EXPECT_EQ(-1, StreamClient_getMediaInfo(h, 0, out));
    EXPECT_EQ(-1, StreamClient_enableMedia(h, 0));
    EXPECT_EQ(nullptr, StreamClient_getSdp(h));
    EXPECT_TRUE(log.contains("sdpparser is null!\n"));
    EXPECT_EQ(-1, StreamClient_play(h, &play));
    StreamClient_pause(h);
    StreamClient_sendTalkData(h, out, 8);
    EXPECT_EQ(0, StreamClient_setEncryptInfo(h, &play, sizeof play));
    EXPECT_EQ(0, StreamClient_setUserAgent(h, nullptr));
    EXPECT_EQ(0, StreamClient_setConnectType(h, "p2p"));
    EXPECT_EQ(-1, StreamClient_setUserAgent(h, "agent\r\nX-Injected: 1")) << "a text that would forge a header line";
    EXPECT_EQ(-1, StreamClient_setConnectType(h, "p2p\n"));
    EXPECT_EQ(0, StreamClient_stop(h));
    StreamClient_destroy(h);
}

TEST(StreamClientHandle, StartRefusesUnknownConnectTypesAndMasksTheAddress) {
    testsupport::SvrLogCapture log;
    StreamClientCallbacks cbs{};
    StreamClientHandle h = StreamClient_create(&cbs, nullptr);
    ASSERT_NE(nullptr, h);
    StreamClientStartParam p{};
    std::snprintf(p.url, sizeof p.url, "rtsp://admin:hunter2@127.0.0.1:1/live");
    for (int type : {2, 5, 7, -1}) {
        log.clear();
        p.connectType = type;
        EXPECT_EQ(-1, StreamClient_start(h, &p)) << type;
        EXPECT_TRUE(log.contains("param is error!this: ")) << type;
        EXPECT_TRUE(log.contains("start client failed! url: ")) << type;
        EXPECT_FALSE(log.contains("hunter2")) << "the password is never logged";
        EXPECT_EQ(-1, StreamClient_getMediaCount(h)) << "no session is kept";
    }
    EXPECT_EQ(-1, StreamClient_start(h, nullptr));
    StreamClient_stop(h);
    StreamClient_destroy(h);
}

TEST(StreamClientWrapper, NoticesMapToStateCodes) {
    struct Case {
        int msg;
        int param;
        int code;
    } cases[] = {
        {MSG_RTSP_FAIL, static_cast<int>(0x100901F7), 99},
        {MSG_RTSP_FAIL, static_cast<int>(0x110A0005), 7},
        {MSG_RTSP_FAIL, static_cast<int>(0x10090191), 1},
        {MSG_RTSP_FAIL, static_cast<int>(0x110A0004), 1},
        {MSG_RTSP_FAIL, 0, 1},
        {MSG_RTSP_READY, 0, 2},
        {MSG_RTSP_AUTH, 0, 3},
        {MSG_RTSP_PLAY, 0, 4},
        {MSG_RTSP_FINISH, 0, 5},
        {MSG_RTSP_PAUSE, 0, 6},
        {MSG_RTSP_USRMSG, 12, 112},
        {MSG_RTSP_USRMSG, 0, 100},
        {MSG_RTSP_USRMSG, 999, 1099},
        {MSG_RTSP_USRMSG, 1000, -1},
        {MSG_RTSP_REDIRECT, 0, -1},
        {4103, 0, -1},
        {1, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, CRtspClientWrapper::stateCode(c.msg, c.param)) << c.msg << " " << c.param;
    }
}

TEST(StreamClientWrapper, PostedNoticesReachTheStateCallbackUntilClose) {
    ASSERT_EQ(0, CNetThread::CreateThreadPool(4, false));
    States states;
    CRtspClientWrapper* wrapper = new CRtspClientWrapper(nullptr, &States::proc, 0, &states, nullptr);
    Poster* poster = new Poster;
    const int notices[][2] = {
        {MSG_RTSP_READY, 0}, {MSG_RTSP_REDIRECT, 0}, {MSG_RTSP_USRMSG, 12}, {MSG_RTSP_PLAY, 0},
        {MSG_RTSP_FAIL, static_cast<int>(0x100901F7)},
    };
    for (const auto& n : notices) poster->Notify(wrapper->GetID(), n[0], n[1]);
    ASSERT_TRUE(testsupport::waitUntil([&] { return states.all().size() >= 4; }));
    EXPECT_EQ((std::vector<int>{2, 112, 4, 99}), states.all()) << "in order, the redirect not reported";

    wrapper->Close();
    // A late notice after the close reaches nobody.
    poster->Notify(wrapper->GetID(), MSG_RTSP_PLAY, 0);
    poster->Notify(wrapper->GetID(), MSG_RTSP_FAIL, 1);
    testsupport::pauseFor(100);
    EXPECT_EQ(4u, states.all().size());
    wrapper->release();
    poster->Close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return poster->closed.load(); }));
    delete poster;
}

// A state callback that stops the client from inside, as a player does on
// failure.
struct Stopper {
    static void proc(int code, void* user) {
        Stopper* s = static_cast<Stopper*>(user);
        if (s->stopped) {
            ++s->afterStop;
            return;
        }
        s->codes.add();
        if (code == STREAM_CLIENT_STATE_READY) {
            s->wrapper->Close();
            s->stopped = true;
        }
    }
    CRtspClientWrapper* wrapper = nullptr;
    testsupport::Counter codes;
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
};

TEST(StreamClientWrapper, StopFromInsideTheStateCallbackReturns) {
    ASSERT_EQ(0, CNetThread::CreateThreadPool(4, false));
    Stopper stopper;
    stopper.wrapper = new CRtspClientWrapper(nullptr, &Stopper::proc, 0, &stopper, nullptr);
    Poster* poster = new Poster;
    poster->Notify(stopper.wrapper->GetID(), MSG_RTSP_PLAY, 0);
    poster->Notify(stopper.wrapper->GetID(), MSG_RTSP_READY, 0);
    for (int i = 0; i < 20; ++i) poster->Notify(stopper.wrapper->GetID(), MSG_RTSP_PAUSE, 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return stopper.stopped.load(); }));
    EXPECT_EQ(2, stopper.codes.value());
    EXPECT_EQ(0, stopper.afterStop.load());
    stopper.wrapper->release();  // the handle lets go; the reactor frees it
    poster->Close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return poster->closed.load(); }));
    delete poster;
}

// A state callback that holds its thread until the test lets it go.
struct Holder {
    static void proc(int, void* user) {
        Holder* h = static_cast<Holder*>(user);
        h->inside.add();
        h->release.wait();
        h->closeReturnedInside = h->closeReturned.load();
        h->done = true;
    }
    testsupport::Counter inside;
    testsupport::Gate release;
    std::atomic<bool> closeReturned{false};
    std::atomic<bool> closeReturnedInside{true};
    std::atomic<bool> done{false};
};

TEST(StreamClientWrapper, StopFromAnotherThreadWaitsForTheCallbackInFlight) {
    ASSERT_EQ(0, CNetThread::CreateThreadPool(4, false));
    Holder holder;
    CRtspClientWrapper* wrapper = new CRtspClientWrapper(nullptr, &Holder::proc, 0, &holder, nullptr);
    Poster* poster = new Poster;
    poster->Notify(wrapper->GetID(), MSG_RTSP_PLAY, 0);
    ASSERT_TRUE(holder.inside.waitFor(1));
    std::thread closer([&] {
        wrapper->Close();
        holder.closeReturned = true;
    });
    // Give the closer a moment to reach the wait; the check below holds
    // whether or not it got there.
    testsupport::pauseFor(50);
    holder.release.open();
    closer.join();
    EXPECT_TRUE(holder.done.load()) << "stop returned while the callback was still running";
    EXPECT_FALSE(holder.closeReturnedInside.load());
    EXPECT_EQ(1, holder.inside.value());
    wrapper->release();
    poster->Close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return poster->closed.load(); }));
    delete poster;
}

}  // namespace
