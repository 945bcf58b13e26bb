/*
 * Checks how an RTSP Transport header is read into a TransportInfo and written back out as a
 * client's request or a server's reply. Two tables drive most of it: one pairs header text with
 * the expected fields, the other pairs field values with the exact text of both forms. Further
 * tests cover the log lines of refused input, a written reply that is read again, and the parsing
 * of a host literal. The writing tests start from one shared set of field values; no state passes
 * from one test to another.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testsupport/svrlog_capture.h"
#include "streamapp_rtsp/rtsp_transport.h"

namespace Korvex {
namespace StreamApp {
namespace {

// One header to read and the fields it must give. When result is -1 the remaining columns are
// placeholders, since the loop goes on to the next row before comparing them.
struct ReadCase {
    const char* name;
    const char* headers;  // header lines after the start line
    const char* contextUrl;
    int result;
    int profile;
    int lower;
    // An interleaved pair fills both sides, so interleaved=2-3 gives 2, 3, 2, 3. A multicast port
    // pair goes to the client side and leaves the server side 0. A pair that is present but not
    // numeric gives -1 throughout and the read still succeeds, which keeps it distinct from an
    // absent pair.
    int serverFirst, serverSecond, clientFirst, clientSecond;
    const char* source;
    // Holds numeric addresses; a host name such as group.example leaves it empty without failing
    // the read.
    const char* destination;
    int ttl;
    uint32_t ssrc;
};

TEST(RtspTransportRead, Table) {
    const ReadCase cases[] = {
        {"interleaved", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n", "", 0, 2, 0, 2, 3, 2, 3, "", "", 0, 0},
        {"private RTP profile", "Transport: KX/RTP/TCP;unicast;interleaved=0-1\r\n", "", 0, 5, 0, 0, 1, 0, 1, "", "",
         0, 0},
        {"private profile", "Transport: KX/AVP/TCP;unicast;interleaved=0-1\r\n", "", 0, 0, 0, 0, 1, 0, 1, "", "", 0,
         0},
        {"profile needs one space after the colon", "Transport:KX/AVP/TCP;unicast;interleaved=0-1\r\n", "", 0, 2, 0,
         0, 1, 0, 1, "", "", 0, 0},
        {"UDP takes the source from the URL", "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001\r\n",
         "rtsp://127.0.0.1:554/a", 0, 2, 1, 6000, 6001, 5000, 5001, "127.0.0.1", "", 0, 0},
        {"UDP parameters in another order",
         "Transport: RTP/AVP;server_port=6000-6001;unicast;client_port=5000-5001\r\n", "rtsp://[::1]/a", 0, 2, 1, 6000,
         6001, 5000, 5001, "::1", "", 0, 0},
        {"KXTP with a source", "Transport: RTP/AVP/KXTP;unicast;source=10.0.0.2;server_port=7000-7001\r\n",
         "rtsp://127.0.0.1/a", 0, 2, 2, 7000, 7001, 0, 0, "10.0.0.2", "", 0, 0},
        {"multicast", "Transport: RTP/AVP;multicast;destination=239.1.1.1;port=8000-8001;ttl=16\r\n", "", 0, 2, 4, 0,
         0, 8000, 8001, "", "239.1.1.1", 16, 0},
        {"multicast with client_port", "Transport: RTP/AVP;multicast;client_port=9000-9001\r\n", "", 0, 2, 4, 0, 0,
         9000, 9001, "", "", 0, 0},
        {"hexadecimal ssrc", "Transport: RTP/AVP;unicast;client_port=40000-40001;server_port=52148-52149;ssrc=CA18FF33;"
                             "mode=\"PLAY\"\r\n",
         "", 0, 2, 1, 52148, 52149, 40000, 40001, "", "", 0, 0xCA18FF33u},
        {"TCP without AVP is refused", "Transport: RTP/TCP;unicast;interleaved=0-1\r\n", "", -1, 0, 0, 0, 0, 0, 0, "",
         "", 0, 0},
        {"no header", "Session: 1\r\n", "", -1, 0, 0, 0, 0, 0, 0, "", "", 0, 0},
        {"pair that does not read", "Transport: RTP/AVP/TCP;interleaved=x-y\r\n", "", 0, 2, 0, -1, -1, -1, -1, "", "",
         0, 0},
        {"destination that is a name", "Transport: RTP/AVP;multicast;destination=group.example;port=1-2\r\n", "", 0,
         2, 4, 0, 0, 1, 2, "", "", 0, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::SvrLogCapture log;
        // Each row's headers end with their own CRLF, so the one added here is the blank line that
        // closes the header block.
        const std::string message = std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\n") + c.headers + "\r\n";
        CStrParser scanner(message.c_str());
        TransportInfo info;
        // A wrong result ends the whole test, so later rows do not run; the field checks below let
        // the loop continue.
        ASSERT_EQ(c.result, getTransport(scanner, nullptr, info, c.contextUrl));
        if (c.result < 0) continue;
        EXPECT_EQ(c.profile, info.profile);
        EXPECT_EQ(c.lower, info.lowerTransport);
        // The multicast flag has no column of its own: it must be 1 exactly when the lower
        // transport is 4.
        EXPECT_EQ(c.lower == 4 ? 1 : 0, info.multicast);
        EXPECT_EQ(c.serverFirst, info.serverFirst);
        EXPECT_EQ(c.serverSecond, info.serverSecond);
        EXPECT_EQ(c.clientFirst, info.clientFirst);
        EXPECT_EQ(c.clientSecond, info.clientSecond);
        EXPECT_STREQ(c.source, info.source);
        EXPECT_STREQ(c.destination, info.destination);
        EXPECT_EQ(c.ttl, info.ttl);
        EXPECT_EQ(c.ssrc, info.ssrc);
    }
}

// Both refusals return -1, so the log text is what tells a missing header from an unsupported
// protocol.
TEST(RtspTransportRead, RefusalsAreLogged) {
    testsupport::SvrLogCapture log;
    CStrParser none("RTSP/1.0 200 OK\r\n\r\n");
    TransportInfo info;
    EXPECT_EQ(-1, getTransport(none, nullptr, info, ""));
    EXPECT_TRUE(log.contains("Get transport fail, no Transport info!\n"));
    CStrParser odd("RTSP/1.0 200 OK\r\nTransport: RAW/UDP\r\n\r\n");
    EXPECT_EQ(-1, getTransport(odd, nullptr, info, ""));
    EXPECT_TRUE(log.contains("Get transport fail, proto is unsupport!\n"));
}

// Server and client pairs differ so that a swapped side shows in the output, and the small ssrc
// 0xAB shows the padding to eight hex digits, 000000AB. Source and destination start empty.
TransportInfo makeInfo(int lower, int profile) {
    TransportInfo info = {};
    info.lowerTransport = lower;
    info.profile = profile;
    info.serverFirst = 6000;
    info.serverSecond = 6001;
    info.clientFirst = 5000;
    info.clientSecond = 5001;
    info.ttl = 8;
    info.ssrc = 0xAB;
    return info;
}

struct FormCase {
    int lower;
    int profile;
    const char* destination;
    // With 0, the multicast request still writes the pair, port=5000-0, while the reply shortens
    // it to port=5000.
    int clientSecond;  // -1: keep 5001
    const char* request;
    const char* reply;
};

// For interleaved transports the request carries the client pair and the reply the server pair.
// Profiles 5 and 9 are mirrored: 9 writes KX/RTP/TCP in the request and RTP/AVP/TCP in the reply,
// 5 the reverse. A multicast request without a destination falls back to client_port and omits the
// ttl.
TEST(RtspTransportWrite, RequestAndReplyForms) {
    const FormCase cases[] = {
        {0, 2, "", -1, "Transport: RTP/AVP/TCP;unicast;interleaved=5000-5001;mode=play\r\n",
         "Transport: RTP/AVP/TCP;unicast;interleaved=6000-6001;ssrc=000000AB\r\n"},
        {3, 0, "", -1, "Transport: KX/AVP/TCP;unicast;interleaved=5000-5001;mode=play\r\n",
         "Transport: KX/AVP/TCP;unicast;interleaved=6000-6001;ssrc=000000AB\r\n"},
        {0, 9, "", -1, "Transport: KX/RTP/TCP;unicast;interleaved=5000-5001;mode=play\r\n",
         "Transport: RTP/AVP/TCP;unicast;interleaved=6000-6001;ssrc=000000AB\r\n"},
        {0, 5, "", -1, "Transport: RTP/AVP/TCP;unicast;interleaved=5000-5001;mode=play\r\n",
         "Transport: KX/RTP/TCP;unicast;interleaved=6000-6001;ssrc=000000AB\r\n"},
        {1, 2, "", -1, "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001;mode=play\r\n",
         "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=6000-6001;ssrc=000000AB\r\n"},
        {2, 2, "", -1, "Transport: RTP/AVP/KXTP;unicast\r\n",
         "Transport: RTP/AVP/KXTP;unicast;source=127.0.0.1;server_port=6000-6001;ssrc=000000AB\r\n"},
        {4, 2, "239.1.1.1", -1, "Transport: RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001;ttl=8\r\n",
         "Transport: RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001;ttl=8;ssrc=000000AB\r\n"},
        {4, 2, "239.1.1.1", 0, "Transport: RTP/AVP;multicast;destination=239.1.1.1;port=5000-0;ttl=8\r\n",
         "Transport: RTP/AVP;multicast;destination=239.1.1.1;port=5000;ttl=8;ssrc=000000AB\r\n"},
        {4, 2, "", -1, "Transport: RTP/AVP;multicast;client_port=5000-5001\r\n",
         "Transport: RTP/AVP;multicast;destination=;port=5000-5001;ttl=8;ssrc=000000AB\r\n"},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.request);
        TransportInfo info = makeInfo(c.lower, c.profile);
        std::snprintf(info.destination, sizeof info.destination, "%s", c.destination);
        // Among these rows, the source appears in the KXTP reply alone.
        std::snprintf(info.source, sizeof info.source, "127.0.0.1");
        if (c.clientSecond >= 0) info.clientSecond = c.clientSecond;
        std::string request, reply;
        EXPECT_EQ(0, appendTransportRequest(request, info, "play"));
        EXPECT_EQ(c.request, request);
        EXPECT_EQ(0, appendTransportReply(reply, info, nullptr));
        EXPECT_EQ(c.reply, reply);
    }
    testsupport::SvrLogCapture log;
    // Lower transport 7 has no written form. Both writers must refuse it before appending, so the
    // caller's string stays empty.
    TransportInfo bad = makeInfo(7, 2);
    std::string out;
    EXPECT_EQ(-1, appendTransportRequest(out, bad, "play"));
    EXPECT_EQ(-1, appendTransportReply(out, bad, nullptr));
    EXPECT_EQ("", out);
    EXPECT_TRUE(log.contains("Get setup reply fail, Unsupported transport \n"));
}

// The reply is appended after text already in the string, then closed with a blank line and
// parsed. This also reads the RTP/AVP/UDP spelling, which the read table lacks, and checks that
// the ssrc is hexadecimal in both directions.
TEST(RtspTransportWrite, ReplyFormReadsBack) {
    TransportInfo info = makeInfo(1, 2);
    std::string text = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
    ASSERT_EQ(0, appendTransportReply(text, info, nullptr));
    text += "\r\n";
    CStrParser scanner(text.c_str());
    TransportInfo back;
    ASSERT_EQ(0, getTransport(scanner, nullptr, back, "rtsp://127.0.0.1/a"));
    EXPECT_EQ(info.serverFirst, back.serverFirst);
    EXPECT_EQ(info.clientSecond, back.clientSecond);
    EXPECT_EQ(info.ssrc, back.ssrc);
}

TEST(RtspTransportRead, HostFromText) {
    char host[128];
    // The return value counts the characters consumed, including leading space, brackets and the
    // separator: 8 + 1 = 9 here, and 1 + 5 + 1 = 7 for the bracketed address below.
    EXPECT_EQ(9, getHostFromText(host, "10.0.0.2;port=1"));
    EXPECT_STREQ("10.0.0.2", host);
    EXPECT_EQ(7, getHostFromText(host, " [::1];x"));
    EXPECT_STREQ("::1", host);
    // The buffer still holds "::1" from the previous call, so the empty result shows that a name
    // clears it.
    getHostFromText(host, "name.example,x");
    EXPECT_STREQ("", host);
    getHostFromText(host, "");
    EXPECT_STREQ("", host);
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
