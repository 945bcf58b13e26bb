/*
 * Exercises the server side of RTSP: CRtspRspParser reads a client's request into a CRtspInfo with
 * parseRequestHeaders and writes replies from it with getReply, buildStatusLine and buildError.
 * parseRequestHeaders returns the RTSP status to answer with, where 200 means the request was
 * accepted. The CRtspInfo carries the session id, media records and setup replies from one request
 * to the next, so a SETUP has to succeed, or the session id be set by hand, before PLAY and the
 * other session methods are accepted. Replies are then written from the same context.
 */
#include <gtest/gtest.h>

#include <string>

#include "infra/random.h"
#include "testsupport/svrlog_capture.h"
#include "streamapp_rtsp/rtsp_rsp_parser.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Gives "<null>" when getReply refuses, so that a refusal can be compared like any other reply
// text.
std::string reply(CRtspRspParser& parser, int status, uint32_t cseq, int method, CRtspInfo& info) {
    RtspText text = parser.getReply(status, cseq, method, &info);
    return text ? std::string(text.get()) : std::string("<null>");
}

// Ends the request with the blank line, so each header passed in needs its own CR LF. A caller can
// add a body by putting a blank line and the body at the end of headers; the CR LF added here then
// lies beyond Content-Length.
std::string request(const char* method, const char* url, uint32_t cseq, const std::string& headers) {
    return std::string(method) + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

// The number of known codes below 1000 equals the length of the list, and each listed code has a
// text. Together this proves that the table holds exactly these 44 codes, so adding one means
// changing both the list and the count.
TEST(RtspServerReply, StatusTable) {
    const int codes[] = {100, 200, 201, 250, 300, 301, 302, 303, 304, 305, 400, 401, 402, 403, 404,
                         405, 406, 407, 408, 410, 411, 412, 413, 414, 415, 451, 452, 453, 454, 455,
                         456, 457, 458, 459, 460, 461, 462, 500, 501, 502, 503, 504, 505, 551};
    int known = 0;
    for (int code = 0; code < 1000; ++code) known += getRtspStatusText(code) != nullptr;
    EXPECT_EQ(44, known);
    for (int code : codes) EXPECT_NE(nullptr, getRtspStatusText(code)) << code;
    EXPECT_STREQ("Session Not Found", getRtspStatusText(454));
    EXPECT_STREQ("Unsupported transport", getRtspStatusText(461));
    EXPECT_STREQ("Option not supported", getRtspStatusText(551));

    testsupport::SvrLogCapture log;
    CRtspRspParser parser;
    CRtspInfo info;
    // A status missing from the table has no reason phrase, so none of the three builders returns
    // a reply for it.
    EXPECT_EQ("<null>", reply(parser, 299, 1, 0, info));
    EXPECT_TRUE(log.contains("status_code is no supported!\n"));
    EXPECT_FALSE(parser.buildStatusLine(999, 1, &info));
    EXPECT_FALSE(parser.buildError(299, 1, &info));
}

// One context is filled step by step, and later replies contain what earlier steps set, such as
// the session id. Spacing and header order are part of what is compared, including the two spaces
// after the first "Server:".
TEST(RtspServerReply, ByteExactReplies) {
    CRtspRspParser parser;
    CRtspInfo info;
    info.userAgent = "qz server";
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer:  qz server\r\nServer: Rtsp Server/3.0\r\nPublic: OPTIONS, DESCRIBE, "
              "ANNOUNCE, SETUP, PLAY, RECORD, PAUSE, TEARDOWN, SET_PARAMETER, GET_PARAMETER\r\n\r\n",
              reply(parser, 200, 1, 0, info));
    // Once the clock start is set, a Range line appears ahead of Public; the reply before it, with
    // no start, had none.
    info.optionsReply.clockStart = {2024, 1, 2, 3, 4, 5, 0};
    addExtraHeader(info.optionsReply.headers, "X-Opt", "1");
    EXPECT_NE(std::string::npos,
              reply(parser, 200, 1, 0, info).find("Range: clock=20240102T030405Z-\r\nPublic: OPTIONS,"));
    EXPECT_NE(std::string::npos, reply(parser, 200, 1, 0, info).find("\r\nX-Opt: 1\r\n\r\n"));

    info.userAgent.clear();
    // The URL has no final slash, but the Content-Base in the reply adds one, so that relative
    // track names resolve below /live/.
    info.url = "rtsp://127.0.0.1/live";
    info.describeReply.contentType = "application/sdp";
    info.describeReply.body = "v=0\r\n";
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 2\r\nx-Accept-Dynamic-Rate: 1\r\nContent-Base: rtsp://127.0.0.1/live/\r\n"
              "Cache-Control: must-revalidate\r\nContent-Length: 5\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n",
              reply(parser, 200, 2, 1, info));

    info.sessionId = "77";
    SetupReply setup;
    // Same CSeq as the one passed to getReply below, which ties this entry to the SETUP being
    // answered.
    setup.cseq = 3;
    setup.sessionTimeout = 60;
    setup.transport.lowerTransport = RTSP_TRANSPORT_TCP;
    setup.transport.profile = RTSP_PROFILE_RTP;
    setup.transport.serverFirst = 0;
    setup.transport.serverSecond = 1;
    // Written as eight hexadecimal digits with leading zeros, so 0x1234 becomes 00001234.
    setup.transport.ssrc = 0x1234;
    info.setupReplies.push_back(setup);
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 77;timeout=60\r\nTransport: "
              "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=00001234\r\nx-Dynamic-Rate: 1\r\n\r\n",
              reply(parser, 200, 3, 3, info));
    // A time-out of -1 means none was given, and the Session line then carries just the id.
    info.setupReplies[0].sessionTimeout = -1;
    EXPECT_NE(std::string::npos, reply(parser, 200, 3, 3, info).find("Session: 77\r\n"));

    info.playReply.range.setNpt(RTSP_RANGE_NPT, 5.0, -1.0);
    // The members are track, rtptime and seq, in that order, while the header prints seq before
    // rtptime: {0, 1000, 7} gives "trackID=0;seq=7;rtptime=1000".
    info.playReply.rtpInfo.push_back({0, 1000, 7});
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 77\r\nRange: npt=5.000000-\r\nRTP-Info: "
              "url=trackID=0;seq=7;rtptime=1000\r\n\r\n",
              reply(parser, 200, 4, 4, info));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 77\r\n\r\n", reply(parser, 200, 5, 6, info));
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 6\r\nSession: 77\r\n\r\n", reply(parser, 200, 6, 7, info));
    info.parameterReply.body = "a: 1\r\n";
    EXPECT_EQ("RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: 77\r\nContent-Length: 6\r\nContent-Type: text/parameters\r\n\r\n"
              "a: 1\r\n",
              reply(parser, 200, 7, 9, info));
}

// Covers the replies getReply will not write and the short forms used for redirects and errors.
TEST(RtspServerReply, RefusalsAndStatusLines) {
    testsupport::SvrLogCapture log;
    CRtspRspParser parser;
    CRtspInfo info;
    info.url = "rtsp://127.0.0.2/moved";
    // No SETUP has been parsed, so there is no entry to take a Transport line from and a 200
    // cannot be written.
    EXPECT_EQ("<null>", reply(parser, 200, 9, 3, info));
    EXPECT_TRUE(log.contains("get setup reply fail, setup request parser fail!\n"));
    // The server side has no reply for ANNOUNCE (2) or RECORD (5), although the client side can
    // send both.
    EXPECT_EQ("<null>", reply(parser, 200, 1, 2, info));
    EXPECT_EQ("<null>", reply(parser, 200, 1, 5, info));
    EXPECT_TRUE(log.contains("get reply fail! method is unsupported!\n"));

    // The redirect takes its target from info.url. The 405 below, built from the same context, has
    // no Location.
    EXPECT_EQ("RTSP/1.0 302 Moved Temporarily\r\nCSeq: 4\r\nLocation:rtsp://127.0.0.2/moved\r\n\r\n",
              std::string(parser.buildStatusLine(302, 4, &info).get()));
    EXPECT_EQ("RTSP/1.0 405 Method Not Allowed\r\nCSeq: 4\r\n\r\n",
              std::string(parser.buildStatusLine(405, 4, &info).get()));
    addExtraHeader(info.commonHeaders, "X-Common", "c");
    EXPECT_EQ("RTSP/1.0 454 Session Not Found\r\nCSeq: 4\r\nX-Common: c\r\n\r\n",
              std::string(parser.buildError(454, 4, &info).get()));

    // Values that would forge header lines give no reply.
    info.url = "rtsp://127.0.0.2/x\r\nX-Injected: 1";
    EXPECT_FALSE(parser.buildStatusLine(302, 4, &info));
    // The URL is put right first, so the refusal that follows can come only from the line break in
    // userAgent.
    info.url = "rtsp://127.0.0.2/x";
    info.userAgent = "srv\r\nX-Injected: 1";
    EXPECT_FALSE(parser.buildError(500, 4, &info));
}

// Checks which request URLs are accepted and stored. The rows share one context: the scheme may be
// in capitals, a comma ends the URL, and the rejected "/live" must leave the URL stored by the row
// before it.
TEST(RtspServerRequest, DescribeAndUrls) {
    CRtspRspParser parser;
    CRtspInfo info;
    struct {
        const char* line;
        int status;
        const char* url;
    } cases[] = {
        {"DESCRIBE rtsp://127.0.0.1/live RTSP/1.0", 200, "rtsp://127.0.0.1/live"},
        {"DESCRIBE RTSP://127.0.0.1/a,b RTSP/1.0", 200, "RTSP://127.0.0.1/a"},
        {"DESCRIBE /live RTSP/1.0", 503, "RTSP://127.0.0.1/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string text = std::string(c.line) + "\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
        EXPECT_EQ(c.status, parser.parseRequestHeaders(2, text.c_str(), 1, &info));
        EXPECT_EQ(c.url, info.url);
    }
    EXPECT_EQ(2u, info.describeRequest.cseq);
    EXPECT_FALSE(info.describeRequest.headers.empty());
    const std::string longUrl = "DESCRIBE rtsp://127.0.0.1/" + std::string(2000, 'u') + " RTSP/1.0\r\nCSeq: 3\r\n\r\n";
    // A URL too long to store is turned down with 503, the same status as one without the rtsp
    // scheme, and is not shortened.
    EXPECT_EQ(503, parser.parseRequestHeaders(3, longUrl.c_str(), 1, &info));
    EXPECT_EQ(454, parser.parseRequestHeaders(3, nullptr, 1, &info));
    // Index 10 is no method at all and ANNOUNCE is one the server does not take. Both give 551.
    EXPECT_EQ(551, parser.parseRequestHeaders(3, "X\r\n\r\n", 10, &info));
    EXPECT_EQ(551, parser.parseRequestHeaders(3, request("ANNOUNCE", "rtsp://127.0.0.1/a", 3, "").c_str(), 2, &info));
    // OPTIONS may ask about the server as a whole with "*", whereas PLAY and TEARDOWN need a real
    // URL and answer 404.
    EXPECT_EQ(200, parser.parseRequestHeaders(4, request("OPTIONS", "*", 4, "").c_str(), 0, &info));
    EXPECT_EQ(4u, info.optionsRequest.cseq);
}

// Takes one context from refused SETUPs to an established session. The first accepted SETUP
// creates the session id, and from then on a request without that id gets 454.
TEST(RtspServerRequest, SetupSessionsAndKeyManagement) {
    testsupport::SvrLogCapture log;
    CRtspRspParser parser;
    CRtspInfo info;
    const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    // "RTP/TCP" is not a transport the parser knows, which is answered with 461 before any session
    // exists.
    EXPECT_EQ(461, parser.parseRequestHeaders(
                       1, request("SETUP", "rtsp://127.0.0.1/a/trackID=0", 1, "Transport: RTP/TCP;unicast\r\n").c_str(),
                       3, &info));
    EXPECT_EQ(400, parser.parseRequestHeaders(
                       2,
                       request("SETUP", "rtsp://127.0.0.1/a/trackID=0", 2,
                               tcp + "KeyMgmt: prot=other; data=AAA\r\nAuthorization: Basic c2VjcmV0OnB3\r\n")
                           .c_str(),
                       3, &info));
    EXPECT_TRUE(log.contains("can't find proto value,client invalid setup request:"));
    // The refused request is written to the log, so this makes sure that the credentials in its
    // Authorization header are not.
    EXPECT_FALSE(log.contains("c2VjcmV0OnB3"));
    EXPECT_TRUE(info.sessionId.empty());

    ASSERT_EQ(200, parser.parseRequestHeaders(
                       3, request("SETUP", "rtsp://127.0.0.1/a/trackID=1", 3, tcp + "keymgmt: prot=mikey; data=AAA\r\n").c_str(),
                       3, &info));
    const std::string session = info.sessionId;
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(std::string::npos, session.find_first_not_of("0123456789"));
    ASSERT_EQ(1u, info.mediaRecords.size());
    // The track index comes from the end of the URL: trackID=1 gives 1, and the later /a/x, which
    // names no track, gives -1.
    EXPECT_EQ(1, info.mediaRecords[0].trackIndex);
    // The header name matches in any letter case. The value prot=mikey is what gets this SETUP
    // through, where prot=other was refused with 400.
    EXPECT_TRUE(info.mediaRecords[0].keyManagement);
    ASSERT_EQ(1u, info.setupReplies.size());
    EXPECT_EQ(-1, info.setupReplies[0].sessionTimeout);

    // Later requests must carry the session.
    EXPECT_EQ(454, parser.parseRequestHeaders(4, request("SETUP", "rtsp://127.0.0.1/a/trackID=2", 4, tcp).c_str(), 3, &info));
    const std::string withSession = "Session: " + session + "\r\n";
    ASSERT_EQ(200, parser.parseRequestHeaders(
                       5, request("SETUP", "rtsp://127.0.0.1/a/x", 5, withSession + tcp).c_str(), 3, &info));
    EXPECT_EQ(session, info.sessionId);
    EXPECT_EQ(-1, info.mediaRecords[1].trackIndex);
    // Each medium gets an SSRC of its own, even within one session.
    EXPECT_NE(info.setupReplies[0].transport.ssrc, info.setupReplies[1].transport.ssrc);
    for (const char* method : {"TEARDOWN", "GET_PARAMETER", "SET_PARAMETER", "PLAY", "PAUSE"}) {
        // Maps the method name to the index parseRequestHeaders expects. PAUSE is the remaining
        // case, 6.
        const int index = std::string(method) == "TEARDOWN" ? 7 : std::string(method) == "GET_PARAMETER" ? 9
                          : std::string(method) == "SET_PARAMETER"                                        ? 8
                          : std::string(method) == "PLAY"                                                 ? 4
                                                                                                          : 6;
        EXPECT_EQ(454, parser.parseRequestHeaders(6, request(method, "rtsp://127.0.0.1/a", 6, "").c_str(), index, &info))
            << method;
    }
    // CSeq 3 was the first accepted SETUP. Its time-out is -1, so the id is followed directly by
    // the line end.
    const std::string setupReply = reply(parser, 200, 3, 3, info);
    EXPECT_NE(std::string::npos, setupReply.find("Session: " + session + "\r\n"));

    // Session ids are not derived from the clock: two contexts differ.
    CRtspInfo other;
    ASSERT_EQ(200, parser.parseRequestHeaders(1, request("SETUP", "rtsp://127.0.0.1/a", 1, tcp).c_str(), 3, &other));
    EXPECT_NE(session, other.sessionId);
}

// Without the system's random source no session id or SSRC is made up.
TEST(RtspServerRequest, SetupFailsWhenTheRandomSourceFails) {
    testsupport::SvrLogCapture log;
    CRtspRspParser parser;
    CRtspInfo info;
    const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    {
        // Random bytes fail for as long as this object lives. The braces end its life before the
        // second SETUP, which must then succeed with the same parser and context.
        Korvex::Ravud::CRandomBytesFailure failing;
        EXPECT_EQ(500, parser.parseRequestHeaders(1, request("SETUP", "rtsp://127.0.0.1/a/trackID=0", 1, tcp).c_str(),
                                                  3, &info));
    }
    EXPECT_TRUE(log.contains("no random value for the session"));
    // A failed SETUP must leave nothing behind. A leftover session id would make the retry below,
    // which sends no Session header, end in 454.
    EXPECT_TRUE(info.sessionId.empty());
    EXPECT_TRUE(info.mediaRecords.empty());
    EXPECT_TRUE(info.setupReplies.empty());
    EXPECT_EQ(200, parser.parseRequestHeaders(2, request("SETUP", "rtsp://127.0.0.1/a/trackID=0", 2, tcp).c_str(), 3,
                                              &info));
    EXPECT_FALSE(info.sessionId.empty());
}

TEST(RtspServerRequest, PlayRangeAndRates) {
    CRtspRspParser parser;
    CRtspInfo info;
    // Setting the id by hand replaces a SETUP; the requests below carry the matching "Session: 9".
    info.sessionId = "9";
    ASSERT_EQ(200, parser.parseRequestHeaders(
                       4, request("PLAY", "rtsp://127.0.0.1/a", 4, "Session: 9\r\nRange: npt=5-\r\nSpeed: full\r\n").c_str(), 4,
                       &info));
    EXPECT_EQ(4u, info.playRequest.cseq);
    // "full" is not a number, so the speed stays 0.0 and the request is still accepted.
    EXPECT_DOUBLE_EQ(0.0, info.playRequest.speed);
    EXPECT_DOUBLE_EQ(5.0, info.playRequest.range.npt.start);
    // An open end is stored as 0.0, so the number alone cannot tell "5-" from an end at zero. The
    // reply check below shows that the open form is still remembered.
    EXPECT_DOUBLE_EQ(0.0, info.playRequest.range.npt.end);
    // The reply keeps an open end open.
    EXPECT_NE(std::string::npos, reply(parser, 200, 4, 4, info).find("Range: npt=5.000000-\r\n"));

    ASSERT_EQ(200, parser.parseRequestHeaders(
                       5, request("PLAY", "rtsp://127.0.0.1/a", 5, "Session: 9\r\nRange: npt=1-2\r\nScale: 2\r\n").c_str(), 4,
                       &info));
    // Scale is stored in the same field as Speed; mode 1 goes with the Scale header here.
    EXPECT_DOUBLE_EQ(2.0, info.playRequest.speed);
    EXPECT_EQ(1, info.playRequest.mode);
    EXPECT_NE(std::string::npos, reply(parser, 200, 5, 4, info).find("Range: npt=1.000000-2.000000\r\n"));

    EXPECT_EQ(404, parser.parseRequestHeaders(6, "PLAY * RTSP/1.0\r\nCSeq: 6\r\nSession: 9\r\n\r\n", 4, &info));
    EXPECT_EQ(404, parser.parseRequestHeaders(6, "TEARDOWN * RTSP/1.0\r\nCSeq: 6\r\nSession: 9\r\n\r\n", 7, &info));
    ASSERT_EQ(200, parser.parseRequestHeaders(
                       7, request("GET_PARAMETER", "rtsp://127.0.0.1/a", 7,
                                  "Session: 9\r\nContent-Type: text/parameters\r\nContent-Length: 8\r\n\r\nposition")
                              .c_str(),
                       9, &info));
    EXPECT_EQ(7u, info.parameterRequest.cseq);
    EXPECT_EQ("text/parameters", info.parameterRequest.contentType);
    // Content-Length 8 covers just "position", so the CR LF that request() appends after it does
    // not end up in the body.
    EXPECT_EQ("position", info.parameterRequest.body);
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
