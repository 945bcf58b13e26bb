// The gst-rtsp-server launcher: it reports an ephemeral port, answers a
// DESCRIBE sent over a plain TCP socket with 200 and an SDP, and is gone once
// the test stops it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testsupport/gst_rtsp_server.h"
#include "testsupport/net.h"
#include "testsupport/peer_required.h"

namespace {

// A connected TCP socket to 127.0.0.1:port, or -1.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // One condition covers both failures: a socket that could not be made skips connect, and one
    // that could not connect is closed below.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// Sends one request and reads the reply's head and its Content-Length body.
std::string roundTrip(int fd, const std::string& request)
{
    // A partial send counts as failure and gives an empty reply, which the callers' status line
    // checks reject.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::string();
    }
    std::string reply;
    // npos stands for a length not yet known, so the loop keeps reading until the head is
    // complete. The wait limit applies to each read afresh, not to the whole reply.
    size_t want = std::string::npos;
    while (reply.size() < want && testsupport::waitReadable(fd, 60000)) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        reply.append(buf, static_cast<size_t>(n));
        // Searches the whole reply again, since the blank line that ends the head may be split
        // between two reads.
        const size_t head = reply.find("\r\n\r\n");
        if (head != std::string::npos && want == std::string::npos) {
            size_t length = 0;
            const size_t at = reply.find("Content-Length:");
            // A match past the head belongs to the body and is ignored. Without the header the
            // length stays 0 and the reply ends with its head.
            if (at != std::string::npos && at < head) {
                length = std::strtoul(reply.c_str() + at + 15, nullptr, 10);
            }
            // The 4 covers the blank line's \r\n\r\n. With head at 200 and a Content-Length of
            // 460, reading stops once 664 bytes are in.
            want = head + 4 + length;
        }
    }
    return reply;
}

// Checks for the server bindings before each test. A skip or fatal failure in SetUp keeps the test
// body from running.
class GstRtspServerPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::haveGstRtspServer()) {
            QZ_SKIP_WITHOUT_PEER("no GStreamer RTSP server bindings for " << testsupport::kSystemPython);
        }
    }

    std::string describe(const testsupport::GstRtspServer& server)
    {
        // Uses EXPECT and a separate return because the ASSERT macros need a function that returns
        // void.
        const int fd = connectTo(server.port());
        EXPECT_GE(fd, 0);
        if (fd < 0) {
            return std::string();
        }
        const std::string reply =
            roundTrip(fd, "DESCRIBE " + server.url() + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
        ::close(fd);
        return reply;
    }
};

TEST_F(GstRtspServerPeer, AnswersDescribeWithSdpAndStops)
{
    testsupport::GstRtspServer server;
    ASSERT_TRUE(server.start());
    ASSERT_GT(server.port(), 0);
    EXPECT_EQ("rtsp://127.0.0.1:" + std::to_string(server.port()) + "/test", server.url());

    const std::string reply = describe(server);
    // Position 0 means that the reply starts with the status line, not merely that it contains it.
    EXPECT_EQ(0u, reply.find("RTSP/1.0 200 OK\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find("CSeq: 1\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find("Content-Type: application/sdp")) << reply;
    const std::string sdp = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(0u, sdp.find("v=0")) << sdp;
    // The media port is 0 because in RTSP the transport is agreed later, in SETUP. Payload type 96
    // is dynamic and needs the rtpmap line checked next, while 8 is the static number for PCMA.
    EXPECT_NE(std::string::npos, sdp.find("m=video 0 RTP/AVP 96")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("a=rtpmap:96 H264/90000")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("m=audio 0 RTP/AVP 8")) << sdp;

    // Saved before stop, so the last check does not depend on what port() returns afterwards.
    const int port = server.port();
    server.stop();
    EXPECT_EQ(-1, connectTo(port)) << "the server still listens after stop";
}

TEST_F(GstRtspServerPeer, SavpProfileCarriesMikey)
{
    testsupport::GstRtspServer server;
    testsupport::GstRtspServer::Options options;
    // With savp set, the SDP must name the RTP/SAVP profile and carry the MIKEY key data in a
    // key-mgmt attribute. describe takes its address from server.url(), so the changed mount is
    // exercised too.
    options.savp = true;
    options.mount = "/secure";
    ASSERT_TRUE(server.start(options));
    const std::string reply = describe(server);
    EXPECT_EQ(0u, reply.find("RTSP/1.0 200 OK\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find("m=video 0 RTP/SAVP 96")) << reply;
    EXPECT_NE(std::string::npos, reply.find("a=key-mgmt:mikey ")) << reply;
}

TEST_F(GstRtspServerPeer, UnknownMountIsNotFound)
{
    testsupport::GstRtspServer server;
    ASSERT_TRUE(server.start());
    const int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    // The URL is written out by hand because server.url() names the mount that exists.
    const std::string reply =
        roundTrip(fd, "DESCRIBE rtsp://127.0.0.1:" + std::to_string(server.port()) + "/none RTSP/1.0\r\nCSeq: 7\r\n\r\n");
    ::close(fd);
    EXPECT_EQ(0u, reply.find("RTSP/1.0 404 Not Found\r\n")) << reply;
}

}  // namespace
