// The StreamClient face against gst-rtsp-server on 127.0.0.1: the players'
// order over TCP (description, media tables, play without enabling, pause,
// resume, seek) and a talk session on the ONVIF server's audio back channel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

}  // namespace
