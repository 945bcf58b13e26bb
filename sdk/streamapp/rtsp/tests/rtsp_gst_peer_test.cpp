// Replies of a GStreamer RTSP server on 127.0.0.1, captured afresh by the
// capture script, read the same way as the committed fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "gst_conversation.h"
#include "testsupport/gst_rtsp_server.h"
#include "testsupport/peer_required.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Gives each test its own temporary directory of freshly captured replies. When the peer is absent
// or mkdtemp fails, m_dir stays empty, and that is what TearDown goes by, since gtest runs
// TearDown even after a skipped or failed SetUp.
class GstLiveConversation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveGstRtspServer()) {
            QZ_SKIP_WITHOUT_PEER("no GStreamer RTSP server bindings");
        }
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/rtsp_gst_XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(dir));
        m_dir = dir;
        testsupport::ChildProcess capture;
        ASSERT_TRUE(capture.start(
            {testsupport::kSystemPython, testsupport::peerScriptDir() + "/capture_gst_replies.py", m_dir},
            testsupport::ChildProcess::kInherit));
        // The capture has to end with status 0 before a test body runs, because the tests read the
        // files it leaves in m_dir.
        ASSERT_EQ(0, capture.wait(std::chrono::minutes(2)));
    }
    void TearDown() override {
        if (!m_dir.empty()) std::system(("rm -rf " + m_dir).c_str());
    }

    std::string m_dir;
};

TEST_F(GstLiveConversation, TcpAndUdpRepliesFillTheContext) {
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        const bool tcp = std::string(transport) == "tcp";
        GstConversation c(m_dir);
        // The second argument is the lower transport the SETUP replies must show (0 for TCP, 1 for
        // UDP), the third the first client channel or port. Each track takes a pair, so the second
        // track starts at 0 + 2 = 2 or 40000 + 2 = 40002.
        c.describeAndSetUp(transport, tcp ? 0 : 1, tcp ? 0 : 40000);
        EXPECT_EQ("rtsp://127.0.0.1:8554/test/", c.info.url);
        EXPECT_EQ(10, c.info.optionsReply.publicCount);
        EXPECT_EQ("application/sdp", c.info.describeReply.contentType);
        EXPECT_NE(std::string::npos, c.info.describeReply.body.find("a=control:stream=1"));
        ASSERT_EQ(2u, c.info.setupReplies.size());
        EXPECT_EQ(tcp ? 0 : 1, c.info.setupReplies[0].transport.lowerTransport);
        EXPECT_EQ(tcp ? 2 : 40002, c.info.setupReplies[1].transport.clientFirst);
        // The server picks its own UDP ports, so only their presence can be checked.
        if (!tcp) {
            EXPECT_GT(c.info.setupReplies[0].transport.serverFirst, 0);
        }
        EXPECT_FALSE(c.info.sessionId.empty());
        EXPECT_EQ(30u, c.info.sessionTimeout);
        // Method 4 is the PLAY and 5 its sequence number; the reply is then read with the same
        // pair.
        ASSERT_TRUE(c.parser.getRequest(4, 5, &c.info));
        ASSERT_EQ(0, c.replyTo(4, 5, std::string("gst_play_") + transport + ".txt"));
        EXPECT_EQ(RTSP_RANGE_NPT, c.info.playReply.range.kind);
        ASSERT_EQ(2u, c.info.playReply.rtpInfo.size());
        EXPECT_EQ(0, c.info.playReply.rtpInfo[0].track);
        EXPECT_EQ(1, c.info.playReply.rtpInfo[1].track);
        // The keep-alive's reply carries no Session header and is taken.
        ASSERT_TRUE(c.parser.getRequest(RTSP_METHOD_GET_PARAMETER, 6, &c.info));
        const std::string name = std::string("gst_get_parameter_") + transport + ".txt";
        EXPECT_EQ(std::string::npos, c.readReply(name).find("Session:"));
        EXPECT_EQ(0, c.replyTo(RTSP_METHOD_GET_PARAMETER, 6, name));
    }
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
