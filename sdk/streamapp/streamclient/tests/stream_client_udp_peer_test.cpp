// StreamClient with its media over UDP (connect type 1) against
// gst-rtsp-server on 127.0.0.1: socket pairs from the port allocator, frames,
// receiver reports reaching the server, a close that leaves no socket behind.
// (gst-rtsp-server binds a multicast group's ports without sharing them, so a
// multicast client cannot sit beside it on one host; the multicast session is
// tested against the scripted server.)
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "peer_fixture.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/process.h"
#include "testsupport/wait.h"

namespace {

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

class StreamClientUdpPeerTest : public streamclienttest::PeerFixture {
protected:
    // One StreamClient session over UDP: played, frames counted, stopped.
    void playOnce(UdpPeerServer& server, bool waitForReport, const std::string& url = std::string()) {
        calls.clear();
        create();
        ASSERT_EQ(0, start(url.empty() ? server.url() : url, STREAM_CLIENT_CONNECT_UDP));
        EXPECT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
        EXPECT_EQ(2, StreamClient_getMediaCount(handle));
        EXPECT_EQ(0, play(-1.0f));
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
        destroy();
        EXPECT_EQ(0, calls.count(STREAM_CLIENT_STATE_FAILED));
    }
};

TEST_F(StreamClientUdpPeerTest, UdpSessionDeliversFramesAndReportsToTheServer) {
    UdpPeerServer server;
    ASSERT_TRUE(server.start(false));
    playOnce(server, true);
    ASSERT_TRUE(settled()) << "a session or transport outlived the close";
    // A second session opens and frees its sockets: the process holds no
    // more descriptors than before it. (One of the first session may still
    // be on its way to closing when the count is taken, so fewer is fine.)
    const int descriptors = openDescriptors();
    playOnce(server, false);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(testsupport::waitUntil([&] { return openDescriptors() <= descriptors; }))
        << "sockets left open by a closed session: " << openDescriptors() << " > " << descriptors;
}

// A session that authenticated ends at the server when the client stops,
// over TCP and UDP: the TEARDOWN carries the credentials. (Over UDP the server
// has nothing else to go by: refused, the TEARDOWN would leave the session
// until the server's time-out.)
TEST_F(StreamClientUdpPeerTest, DigestSessionEndsAtTheServerWhenTheClientStops) {
    for (const int connectType : {STREAM_CLIENT_CONNECT_UDP, STREAM_CLIENT_CONNECT_TCP}) {
        SCOPED_TRACE(connectType);
        testsupport::GstRtspServer server;
        testsupport::GstRtspServer::Options options;
        options.authMethods = "digest";
        options.authUser = "viewer";
        options.authPassword = "pa55word";
        options.reportSessions = true;
        ASSERT_TRUE(server.start(options));
        calls.clear();
        create();
        ASSERT_EQ(0, start("rtsp://viewer:pa55word@127.0.0.1:" + std::to_string(server.port()) + "/test",
                           connectType));
        ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_READY));
        ASSERT_EQ(0, play(-1.0f));
        ASSERT_TRUE(calls.waitFor(STREAM_CLIENT_STATE_PLAYING));
        ASSERT_TRUE(testsupport::waitUntil([&] { return calls.frames() >= 10; })) << calls.frames();
        ASSERT_EQ("sessions 1", server.waitOutput("sessions 1"));
        destroy();
        // The server took the TEARDOWN (a refused one is answered 401 before it
        // reaches the session), and holds no session.
        EXPECT_EQ("teardown", server.waitOutput("teardown", std::chrono::seconds(10)));
        EXPECT_EQ("sessions 0", server.waitOutput("sessions 0", std::chrono::seconds(10)));
        EXPECT_EQ(0, calls.count(STREAM_CLIENT_STATE_FAILED));
        ASSERT_TRUE(settled());
    }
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
