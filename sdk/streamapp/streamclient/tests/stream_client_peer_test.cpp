// The StreamClient face against gst-rtsp-server on 127.0.0.1: the players'
// order over TCP (description, media tables, play without enabling, pause,
// resume, seek) and a talk session on the ONVIF server's audio back channel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "peer_fixture.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace {

using StreamClientPeerTest = streamclienttest::PeerFixture;

TEST_F(StreamClientPeerTest, TcpSessionPlaysPausesResumesAndSeeks) {
    testsupport::GstRtspServer server;
    testsupport::GstRtspServer::Options options;
    // A stream that is not live, so that the server can seek in it.
    options.launch =
        "( videotestsrc ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc tune=zerolatency "
        "! rtph264pay name=pay0 pt=96 audiotestsrc ! alawenc ! rtppcmapay name=pay1 pt=8 )";
    ASSERT_TRUE(server.start(options));
    create(0);
    ASSERT_EQ(0, start(server.url()));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
    EXPECT_EQ(2, StreamClient_getMediaCount(handle));
    int out[2] = {-1, -1};
    ASSERT_EQ(0, StreamClient_getMediaInfo(handle, 0, out));
    EXPECT_EQ(0, out[0]) << "video";
    ASSERT_EQ(0, StreamClient_getMediaInfo(handle, 1, out));
    EXPECT_EQ(1, out[0]) << "audio";
    ASSERT_EQ(0, StreamClient_getMediaInfo(handle, 2, out));
    EXPECT_EQ(3, out[0]);
    EXPECT_EQ(3, out[1]);
    ASSERT_NE(nullptr, StreamClient_getSdp(handle));
    EXPECT_NE(nullptr, std::strstr(StreamClient_getSdp(handle), "H264/90000"));

    ASSERT_EQ(0, play(-1.0f));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING));
    EXPECT_EQ(2u, calls.sent("SETUP").size()) << "every medium set up before PLAY";
    // Video at 25 frames a second and audio: a second's worth arrives.
    EXPECT_TRUE(testsupport::waitUntil([&] { return calls.frames() >= 50; })) << calls.frames();
    EXPECT_EQ(calls.frames(), calls.tagged()) << "every frame in the private format";
    StreamClient_pause(handle);
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PAUSED));
    ASSERT_EQ(0, play(-1.0f));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING, 2));
    StreamClient_pause(handle);
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PAUSED, 2));
    ASSERT_EQ(0, play(10.0f));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING, 3));
    const std::vector<std::string> plays = calls.sent("PLAY");
    ASSERT_EQ(3u, plays.size());
    EXPECT_EQ(std::string::npos, plays[1].find("Range:")) << plays[1];
    EXPECT_NE(std::string::npos, plays[2].find("Range: npt=10.000000-\r\n")) << plays[2];
    EXPECT_EQ(0, calls.count(STREAM_CLIENT_STATE_FAILED));
}

TEST_F(StreamClientPeerTest, BackChannelIsAskedForWithDescribe) {
    testsupport::ChildProcess server;
    ASSERT_TRUE(server.start({testsupport::kSystemPython, testsupport::peerScriptDir() + "/gst_onvif_backchannel.py"},
                             testsupport::ChildProcess::kStdout, true));
    const int port = testsupport::portInLine(server.readUntil("port "));
    ASSERT_GT(port, 0) << server.output();
    create(STREAM_CLIENT_FLAG_BACK_CHANNEL);
    ASSERT_EQ(0, start("rtsp://127.0.0.1:" + std::to_string(port) + "/test"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return calls.answers("RTSP/1.0 200 OK").size() >= 2; }));
    const std::vector<std::string> describes = calls.sent("DESCRIBE");
    ASSERT_EQ(1u, describes.size());
    EXPECT_NE(std::string::npos, describes[0].find("Require: www.onvif.org/ver20/backchannel\r\n"));
    // The server took the requirement: its description holds the back
    // channel, an audio medium it receives.
    const std::vector<std::string> answers = calls.answers("RTSP/1.0 200 OK");
    const std::string& description = answers[1];
    EXPECT_NE(std::string::npos, description.find("a=sendonly")) << description;
    size_t media = 0;
    for (size_t at = description.find("\nm="); at != std::string::npos; at = description.find("\nm=", at + 1)) ++media;
    EXPECT_EQ(3u, media) << description;
    for (const char* method : {"SETUP", "PLAY"}) {
        for (const std::string& t : calls.sent(method)) EXPECT_EQ(std::string::npos, t.find("Require:")) << t;
    }
    server.closeInput();
}

// The back channel's totals as the server's talk sink counted them: buffers
// and bytes; -1 when the line is missing.
std::pair<long, long> talkTotals(const std::string& line) {
    long buffers = -1;
    long bytes = -1;
    if (std::sscanf(line.c_str(), "talk %ld %ld", &buffers, &bytes) != 2) return {-1, -1};
    return {buffers, bytes};
}

class BackChannelTalk : public StreamClientPeerTest, public ::testing::WithParamInterface<int> {};

// A talker's order on the ONVIF server: the back channel asked for with
// DESCRIBE only, every medium set up (the back channel as one we send),
// PLAY, then G.711 frames that the server's back-channel pipeline receives
// whole. What is sent before the PLAY answer and after the stop is refused.
TEST_P(BackChannelTalk, TalkFramesReachTheServersBackChannel) {
    testsupport::ChildProcess server;
    ASSERT_TRUE(server.start({testsupport::kSystemPython, testsupport::peerScriptDir() + "/gst_onvif_backchannel.py"},
                             testsupport::ChildProcess::kStdout, true));
    const int port = testsupport::portInLine(server.readUntil("port "));
    ASSERT_GT(port, 0) << server.output();
    create(STREAM_CLIENT_FLAG_BACK_CHANNEL);
    ASSERT_EQ(0, start("rtsp://127.0.0.1:" + std::to_string(port) + "/test", GetParam()));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
    ASSERT_EQ(3, StreamClient_getMediaCount(handle));

    // 20 ms of 8 kHz G.711 per frame; a different size before PLAY, so that
    // a frame let through then would show in the byte total.
    const std::vector<char> early(100, 0x11);
    StreamClient_sendTalkData(handle, early.data(), static_cast<int>(early.size()));
    ASSERT_EQ(0, play(-1.0f));
    ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING));
    EXPECT_EQ(3u, calls.sent("SETUP").size());
    for (const char* method : {"OPTIONS", "SETUP", "PLAY"}) {
        for (const std::string& t : calls.sent(method)) EXPECT_EQ(std::string::npos, t.find("Require:")) << t;
    }
    ASSERT_EQ(1u, calls.sent("DESCRIBE").size());
    EXPECT_NE(std::string::npos, calls.sent("DESCRIBE")[0].find("Require: www.onvif.org/ver20/backchannel\r\n"));
    // The back channel is the medium the server only receives; its control
    // URL is among those set up.
    const std::string description(StreamClient_getSdp(handle));
    const size_t sendonly = description.find("a=sendonly");
    ASSERT_NE(std::string::npos, sendonly) << description;
    const size_t medium = description.rfind("\nm=", sendonly);
    const size_t next = description.find("\nm=", sendonly);
    const size_t control = description.find("a=control:", medium);
    ASSERT_TRUE(control != std::string::npos && control < next) << description;
    const size_t controlEnd = description.find_first_of("\r\n", control);
    const std::string track = description.substr(control + 10, controlEnd - control - 10);
    int backChannelSetups = 0;
    for (const std::string& t : calls.sent("SETUP")) {
        backChannelSetups += t.substr(0, t.find("\r\n")).find(track) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(1, backChannelSetups) << track;

    const int kFrames = 50;
    const int kFrameBytes = 160;
    for (int i = 0; i < kFrames; ++i) {
        const std::vector<char> frame(kFrameBytes, static_cast<char>(0x55 + i));
        StreamClient_sendTalkData(handle, frame.data(), kFrameBytes);
    }
    const std::string last = server.readUntil("talk " + std::to_string(kFrames) + " ");
    ASSERT_FALSE(last.empty()) << server.output();
    const std::pair<long, long> totals = talkTotals(last);
    EXPECT_EQ(kFrames, totals.first);
    EXPECT_EQ(static_cast<long>(kFrames) * kFrameBytes, totals.second) << server.output();

    StreamClient_stop(handle);
    const std::vector<char> late(kFrameBytes, 0x22);
    StreamClient_sendTalkData(handle, late.data(), kFrameBytes);
    StreamClient_destroy(handle);
    handle = nullptr;
    ASSERT_TRUE(settled());
    // The server saw the TEARDOWN after the last frame it counted; nothing
    // sent after the stop came through.
    server.closeInput();
    EXPECT_EQ(0, server.wait());
    EXPECT_EQ(std::string::npos, server.output().find("talk " + std::to_string(kFrames + 1) + " ")) << server.output();
}

INSTANTIATE_TEST_SUITE_P(ConnectTypes, BackChannelTalk,
                         ::testing::Values(STREAM_CLIENT_CONNECT_TCP, STREAM_CLIENT_CONNECT_UDP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == STREAM_CLIENT_CONNECT_TCP ? std::string("Tcp") : std::string("Udp");
                         });

}  // namespace
