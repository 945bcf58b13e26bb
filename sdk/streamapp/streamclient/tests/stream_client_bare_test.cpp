// A bare C user of the StreamClient face: no registration call of its own
// before the first handle. Two handles started at once from two threads
// (the kit registers what sessions need on first use, once): one plays RTP,
// one the maker's private frames, both reach the frame callback. This suite
// runs in an executable of its own, so nothing else has registered first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client_frames.h"
#include "testsupport/scripted_server.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamapp_streamclient/stream_client.h"
#include "testsupport/wait.h"

namespace {

using rtspclienttest::ScriptedServer;
using streamclienttest::Frames;

struct User {
    static void onState(int code, void* user) {
        User* u = static_cast<User*>(user);
        if (code == STREAM_CLIENT_STATE_READY) u->ready = true;
        if (code == STREAM_CLIENT_STATE_PLAYING) u->playing = true;
        if (code == STREAM_CLIENT_STATE_FAILED) u->failed = true;
    }
    static void onFrame(const char* data, int len, void* user) { static_cast<User*>(user)->frames.add(data, len); }
    std::atomic<bool> ready{false};
    std::atomic<bool> playing{false};
    std::atomic<bool> failed{false};
    Frames frames;
};

// Created and started as a C program would, then played once ready.
StreamClientHandle startPlaying(User& user, const std::string& url, int connectType) {
    StreamClientCallbacks cbs{};
    cbs.frameProc = &User::onFrame;
    cbs.stateProc = &User::onState;
    StreamClientHandle h = StreamClient_create(&cbs, &user);
    if (h == nullptr) return nullptr;
    StreamClientStartParam p{};
    std::snprintf(p.url, sizeof p.url, "%s", url.c_str());
    p.connectType = connectType;
    if (StreamClient_start(h, &p) != 0 || !testsupport::waitUntil([&] { return user.ready || user.failed; }) ||
        user.failed) {
        return h;
    }
    StreamClientPlayParam play{};
    play.start = -1.0f;
    play.speed = 1.0f;
    StreamClient_play(h, &play);
    return h;
}

TEST(StreamClientBare, RtpAndPrivateFrameSessionsPlayWithoutARegistrationCall) {
    // The default zone, named: with TZ unset glibc re-reads the zone on every
    // tzset() the log's clock makes, under a lock the thread checker cannot
    // see. Set before any thread runs.
    ::setenv("TZ", ":/etc/localtime", 0);
    ScriptedServer rtpServer;
    ASSERT_TRUE(rtpServer.start());
    ScriptedServer kxServer;
    kxServer.setSdp(rtspclienttest::twoMediaSdp("a=packetization-supported:KX\r\n"));
    ASSERT_TRUE(kxServer.start());
    User rtpUser;
    User kxUser;
    StreamClientHandle rtpHandle = nullptr;
    StreamClientHandle kxHandle = nullptr;
    // The first use of the kit on two threads at once.
    std::thread a([&] { rtpHandle = startPlaying(rtpUser, rtpServer.url(), STREAM_CLIENT_CONNECT_TCP_RTP); });
    std::thread b([&] { kxHandle = startPlaying(kxUser, kxServer.url(), STREAM_CLIENT_CONNECT_TCP); });
    a.join();
    b.join();
    ASSERT_NE(nullptr, rtpHandle);
    ASSERT_NE(nullptr, kxHandle);
    EXPECT_TRUE(testsupport::waitUntil([&] { return rtpUser.playing && kxUser.playing; }));
    EXPECT_FALSE(rtpUser.failed);
    EXPECT_FALSE(kxUser.failed);

    std::string pictures;
    for (uint16_t i = 0; i < 3; ++i) {
        pictures += rtspclienttest::interleavedPicture(0, static_cast<uint16_t>(100 + i), 3600u * (i + 1));
    }
    ASSERT_TRUE(rtpServer.send(pictures));
    const std::string frame = streamclienttest::privateFrame('I', 5000, 3);
    ASSERT_TRUE(kxServer.send(streamclienttest::interleavedFrame(0, frame)));

    EXPECT_TRUE(testsupport::waitUntil([&] { return rtpUser.frames.frames().size() >= 3; }))
        << rtpUser.frames.frames().size() << " RTP pictures arrived";
    EXPECT_TRUE(testsupport::waitUntil([&] { return kxUser.frames.frames().size() >= 1; }));
    StreamClient_stop(rtpHandle);
    StreamClient_destroy(rtpHandle);
    StreamClient_stop(kxHandle);
    StreamClient_destroy(kxHandle);
    const std::vector<std::string> kx = kxUser.frames.frames();
    ASSERT_EQ(1u, kx.size());
    EXPECT_TRUE(frame == kx[0]) << "the private frame arrives as sent";
    for (const std::string& f : rtpUser.frames.frames()) {
        EXPECT_EQ(0, f.compare(0, 4, "KXAV")) << "RTP pictures arrive as private frames";
    }
    EXPECT_TRUE(testsupport::waitUntil([] { return Korvex::StreamApp::CRtspClientSessionImpl::instances() == 0; }));
}

}  // namespace
