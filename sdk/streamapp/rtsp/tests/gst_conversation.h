// A client conversation over replies captured from the GStreamer RTSP server
// (OPTIONS, DESCRIBE, two SETUPs, PLAY), read from a folder of text files.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "streamapp_rtsp/rtsp_req_parser.h"

namespace Korvex {
namespace StreamApp {

inline std::string fixtureDir() { return std::string(QZ_SOURCE_DIR) + "/sdk/streamapp/rtsp/tests/fixtures"; }

inline MediaRecord media(int track, const char* control, int lower, int first, int second, int packetType = 2) {
    MediaRecord r;
    r.trackIndex = track;
    r.control = control;
    r.transport.lowerTransport = lower;
    r.transport.profile = packetType;
    r.transport.clientFirst = first;
    r.transport.clientSecond = second;
    return r;
}

class GstConversation {
public:
    explicit GstConversation(std::string dir) : m_dir(std::move(dir)) { info.url = "rtsp://127.0.0.1:8554/test"; }

    std::string readReply(const std::string& name) const {
        std::ifstream in(m_dir + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Frames the reply, checks its CSeq and status, and reads it into info.
    int replyTo(int method, uint32_t cseq, const std::string& name) {
        const std::string text = readReply(name);
        EXPECT_FALSE(text.empty()) << name;
        CRtspParser framing;
        RtspMessageHead head = {};
        int length = static_cast<int>(text.size());
        EXPECT_EQ(RTSP_PREPARSE_REPLY, framing.preParse(text.c_str(), length, head));
        EXPECT_EQ(static_cast<int>(text.size()), length);
        EXPECT_EQ(cseq, head.cseq);
        EXPECT_EQ(200, head.status);
        return parser.parseResponse(method, head.cseq, text.c_str(), &info);
    }

    // transport: "tcp" or "udp"; lower and first: the client's Transport.
    void describeAndSetUp(const char* transport, int lower, int first) {
        ASSERT_TRUE(parser.getRequest(0, 1, &info));
        ASSERT_EQ(0, replyTo(0, 1, "gst_options.txt"));
        ASSERT_TRUE(parser.getRequest(1, 2, &info));
        ASSERT_EQ(0, replyTo(1, 2, "gst_describe.txt"));
        info.mediaRecords.push_back(media(0, "stream=0", lower, first, first + 1));
        info.mediaRecords.push_back(media(1, "stream=1", lower, first + 2, first + 3));
        ASSERT_TRUE(parser.getRequest(3, 3, &info));
        ASSERT_EQ(0, replyTo(3, 3, std::string("gst_setup_") + transport + ".txt"));
        ASSERT_TRUE(parser.getRequest(3, 4, &info));
        ASSERT_EQ(0, replyTo(3, 4, std::string("gst_setup2_") + transport + ".txt"));
    }

    CRtspReqParser parser;
    CRtspInfo info;

private:
    std::string m_dir;
};

}  // namespace StreamApp
}  // namespace Korvex
