/*
 * Exercises the client side of RTSP: CRtspReqParser writes request text from a CRtspInfo through
 * getRequest and reads server replies back into it through parseResponse. The CRtspInfo is the
 * state shared by both directions. getRequest notes the method, the CSeq and the next medium to
 * set up, and parseResponse compares CSeqs to tell whether a reply belongs to a request, so a
 * reply check usually starts by building the request. The request tests compare text byte for byte
 * or expect a refusal; the reply tests take short literals or GStreamer replies from fixture
 * files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gst_conversation.h"
#include "testsupport/svrlog_capture.h"
#include "streamapp_rtsp/rtsp_req_parser.h"

namespace Korvex {
namespace StreamApp {
namespace {

const char kUrl[] = "rtsp://127.0.0.1:554/live";

// Turns a refused request (a null RtspText) into the text "<null>", so a refusal can be compared
// with the same string checks as a real request. The call also changes info, because getRequest
// stores the CSeq and moves on through the media.
std::string build(CRtspReqParser& parser, int method, uint32_t cseq, CRtspInfo& info) {
    RtspText text = parser.getRequest(method, cseq, &info);
    return text ? std::string(text.get()) : std::string("<null>");
}

// One row of the request table. The expected text also serves as the trace label when a row fails.
struct RequestCase {
    int method;
    uint32_t cseq;
    const char* text;
};

// One parser and one CRtspInfo serve the whole table, so the rows depend on their order: the two
// SETUP rows take media record 0 and then 1, and the session id appears from PLAY onwards.
TEST(RtspRequest, ByteExactTextForEveryMethod) {
    CRtspReqParser parser;
    CRtspInfo info;
    info.url = kUrl;
    info.userAgent = "qz/1.0";
    // A header kept for one method goes out with that method, while commonHeaders go out with each
    // request in the table, after the method's own headers and just before the blank line.
    addExtraHeader(info.describeRequest.headers, "Require", "www.onvif.org/ver20/backchannel");
    addExtraHeader(info.commonHeaders, "X-Common", "1");
    info.announceRequest.contentType = "application/sdp";
    info.announceRequest.body = "v=0\r\n";
    // The third argument picks the transport and the last two are its number pair. Code 0 gives
    // RTP/AVP/TCP with interleaved=0-1, and code 1 gives RTP/AVP/UDP with client_port=5000-5001.
    // The control text is joined to the URL with a slash, giving /live/trackID=0.
    info.mediaRecords.push_back(media(0, "trackID=0", 0, 0, 1));
    info.mediaRecords.push_back(media(1, "trackID=1", 1, 5000, 5001));
    // The headers a session keeps for one SETUP or for PAUSE go out too.
    addExtraHeader(info.mediaRecords[0].headers, "X-Track", "0");
    addExtraHeader(info.pauseRequest.headers, "X-Pause", "1");
    info.playRequest.speed = 2.0;
    // A negative end leaves the range open, so 10.0 and -1.0 come out as "npt=10.000000-" with
    // nothing after the dash.
    info.playRequest.range.setNpt(RTSP_RANGE_NPT, 10.0, -1.0);
    // The RECORD row expects this header as well as the PLAY row, so a change to how
    // playRequest.headers is written shows up in both texts.
    addExtraHeader(info.playRequest.headers, "X-Play", "p");
    // An override replaces info.url in the request line of its own method. PAUSE, which has no
    // override here, still goes to kUrl.
    info.recordRequest.urlOverride = "rtsp://127.0.0.1:554/rec";
    // For a clock range the two numbers are unused and the start comes from the calendar fields
    // set next. 2024, 1, 2, 3, 4, 5 becomes 20240102T030405Z, with no fraction because the
    // hundredths are 0, and the unset end leaves the range open.
    info.recordRequest.range.setNpt(RTSP_RANGE_CLOCK, 0, 0);
    info.recordRequest.range.clock.start = {2024, 1, 2, 3, 4, 5, 0};
    info.teardownRequest.urlOverride = "rtsp://127.0.0.1:554/live/";
    // Ten characters plus CR and LF make the Content-Length of 12 that the SET_PARAMETER row
    // expects. No content type is set, so the row also pins the default, text/parameters.
    info.parameterRequest.body = "UserCode:7\r\n";

    // The method numbers are the indexes that getRequest and parseResponse take: 0 OPTIONS, 1
    // DESCRIBE, 2 ANNOUNCE, 3 SETUP, 4 PLAY, 5 RECORD, 6 PAUSE, 7 TEARDOWN, 8 SET_PARAMETER.
    // GET_PARAMETER is 9 and is checked after the loop.
    const RequestCase cases[] = {
        {0, 1,
         "OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: qz/1.0\r\nX-Common: 1\r\n\r\n"},
        {1, 2,
         "DESCRIBE rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: qz/1.0\r\nAccept: "
         "application/sdp\r\nRequire: www.onvif.org/ver20/backchannel\r\nX-Common: 1\r\n\r\n"},
        {2, 3,
         "ANNOUNCE rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: qz/1.0\r\nContent-Length: "
         "5\r\nContent-Type: application/sdp\r\nX-Common: 1\r\n\r\nv=0\r\n"},
        {3, 4,
         "SETUP rtsp://127.0.0.1:554/live/trackID=0 RTSP/1.0\r\nCSeq: 4\r\nUser-Agent: qz/1.0\r\nTransport: "
         "RTP/AVP/TCP;unicast;interleaved=0-1;mode=play\r\nX-Track: 0\r\nX-Common: 1\r\n\r\n"},
        {3, 5,
         "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 5\r\nUser-Agent: qz/1.0\r\nTransport: "
         "RTP/AVP/UDP;unicast;client_port=5000-5001;mode=play\r\nX-Common: 1\r\n\r\n"},
        {4, 6,
         "PLAY rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 6\r\nUser-Agent: qz/1.0\r\nSession: S1\r\nSpeed: "
         "2.000\r\nRange: npt=10.000000-\r\nX-Play: p\r\nX-Common: 1\r\n\r\n"},
        {5, 7,
         "RECORD rtsp://127.0.0.1:554/rec RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: qz/1.0\r\nSession: S1\r\nRange: "
         "clock=20240102T030405Z-\r\nX-Play: p\r\nX-Common: 1\r\n\r\n"},
        {6, 8,
         "PAUSE rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 8\r\nUser-Agent: qz/1.0\r\nSession: S1\r\nX-Pause: "
         "1\r\nX-Common: 1\r\n\r\n"},
        {7, 9,
         "TEARDOWN rtsp://127.0.0.1:554/live/ RTSP/1.0\r\nCSeq: 9\r\nUser-Agent: qz/1.0\r\nSession: S1\r\nX-Common: "
         "1\r\n\r\n"},
        {8, 10,
         "SET_PARAMETER rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 10\r\nUser-Agent: qz/1.0\r\nSession: "
         "S1\r\nContent-Length: 12\r\nContent-Type: text/parameters\r\nX-Common: 1\r\n\r\nUserCode:7\r\n"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The id is filled in when the loop reaches PLAY, as it would be after a SETUP reply.
        // Setting it earlier would break the rows before PLAY, which expect no Session line.
        if (c.method == RTSP_METHOD_PLAY) info.sessionId = "S1";
        EXPECT_EQ(c.text, build(parser, c.method, c.cseq, info));
        EXPECT_EQ(c.method, info.lastMethod);
    }
    // The CSeq is kept per method, and for SETUP per media record, so that a later reply can be
    // matched to what was asked. Two SETUP rows leave nextMediaIndex at 2, one past the last
    // record.
    EXPECT_EQ(1u, info.optionsRequest.cseq);
    EXPECT_EQ(2u, info.describeRequest.cseq);
    EXPECT_EQ(4, info.mediaRecords[0].cseq);
    EXPECT_EQ(5, info.mediaRecords[1].cseq);
    EXPECT_EQ(2, info.nextMediaIndex);
    EXPECT_EQ(6u, info.playRequest.cseq);
    EXPECT_EQ(7u, info.recordRequest.cseq);
    EXPECT_EQ(10u, info.parameterRequest.cseq);

    // GET_PARAMETER with no body: only the blank line, no Content-Type.
    info.parameterRequest.body.clear();
    // With the common headers gone, the text below ends right after the Session line, which makes
    // a stray Content-Type or Content-Length visible.
    info.commonHeaders.clear();
    EXPECT_EQ("GET_PARAMETER rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 11\r\nUser-Agent: qz/1.0\r\nSession: S1\r\n\r\n",
              build(parser, 9, 11, info));
    // The buffer is the fixed size: the text ends in NUL, and so does the buffer.
    RtspText raw = parser.getRequest(9, 12, &info);
    ASSERT_TRUE(raw);
    // The index is the length of the expected text, so this byte is the terminator that directly
    // follows the closing blank line.
    EXPECT_EQ('\0', raw[std::strlen("GET_PARAMETER rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 12\r\n"
                                     "User-Agent: qz/1.0\r\nSession: S1\r\n\r\n")]);
    EXPECT_EQ('\0', raw[kRtspTextSize - 1]);
}

// Covers how the SETUP URL is formed from the base URL and a medium's control text, and what
// getRequest does when there is no medium left or the transport code is unknown.
TEST(RtspRequest, SetupUrlsAndLimits) {
    testsupport::SvrLogCapture log;
    CRtspReqParser parser;
    CRtspInfo info;
    info.url = "rtsp://127.0.0.1/live/";
    // There are no media records yet, so there is nothing to set up and SETUP is refused.
    EXPECT_EQ("<null>", build(parser, 3, 1, info));

    // The three records take different routes to a URL. An absolute control is used whole;
    // "stream=1" is appended to a base that already ends in a slash, without a second one; the
    // record with track index -1 is asked for at the base URL and its control text is left out.
    info.mediaRecords.push_back(media(0, "rtsp://127.0.0.1/other/track1", 0, 0, 1));
    info.mediaRecords.push_back(media(1, "stream=1", 0, 2, 3));
    info.mediaRecords.push_back(media(-1, "stream=2", 4, 8000, 8001));
    // Transport code 4 is multicast, which names the destination group, a port pair and the ttl
    // where the unicast forms give interleaved or client_port.
    std::snprintf(info.mediaRecords[2].transport.destination, 128, "239.1.1.1");
    info.mediaRecords[2].transport.ttl = 1;
    EXPECT_EQ(0u, build(parser, 3, 1, info).find("SETUP rtsp://127.0.0.1/other/track1 RTSP/1.0\r\n"));
    EXPECT_EQ(0u, build(parser, 3, 2, info).find("SETUP rtsp://127.0.0.1/live/stream=1 RTSP/1.0\r\n"));
    const std::string multicast = build(parser, 3, 3, info);
    EXPECT_EQ(0u, multicast.find("SETUP rtsp://127.0.0.1/live/ RTSP/1.0\r\n"));
    EXPECT_NE(std::string::npos,
              multicast.find("Transport: RTP/AVP;multicast;destination=239.1.1.1;port=8000-8001;ttl=1\r\n"));
    // Every media set up: no request, nothing read past the records.
    EXPECT_EQ("<null>", build(parser, 3, 4, info));
    // The refused fourth SETUP leaves the index at 3, the number of records, so calling again
    // cannot push it further.
    EXPECT_EQ(3, info.nextMediaIndex);

    CRtspInfo other;
    other.url = "rtsp://127.0.0.1/live";
    // Transport code 7 is not one getRequest knows. The refusal must not use up the record:
    // nextMediaIndex stays at 0, and the same record is set up further down once its code is
    // changed to 0.
    other.mediaRecords.push_back(media(0, "trackID=0", 7, 0, 1));
    EXPECT_EQ("<null>", build(parser, 3, 1, other));
    EXPECT_TRUE(log.contains("get setup request fail! proto is unsupported!\n"));
    EXPECT_EQ(0, other.nextMediaIndex);
    other.mediaRecords[0].transport.lowerTransport = 0;
    // The profile selects the protocol name in the Transport line independently of the lower
    // transport, so the interleaved pair stays 0-1 while the prefix changes.
    other.mediaRecords[0].transport.profile = 9;
    EXPECT_NE(std::string::npos,
              build(parser, 3, 2, other).find("Transport: KX/RTP/TCP;unicast;interleaved=0-1;mode=play\r\n"));

    // Index 10 is one past GET_PARAMETER, the last method that getRequest can write.
    EXPECT_EQ("<null>", build(parser, 10, 1, other));
    EXPECT_TRUE(log.contains("get request fail! method is unsupported!\n"));
    EXPECT_FALSE(parser.getRequest(0, 1, nullptr));
    EXPECT_TRUE(log.contains("RtspInfo is null \n"));
}

// A CR or LF inside a value would end its line early and let the rest pass as another header.
// Values the request needs make getRequest refuse it, whereas an optional extra header is left
// out. Each bad value is cleared before the next check, or belongs to a method that is not built
// again, so one cause is tested at a time.
TEST(RtspRequest, LineBreaksInValuesAreRefused) {
    testsupport::SvrLogCapture log;
    CRtspReqParser parser;
    CRtspInfo info;
    info.url = "rtsp://127.0.0.1/a\r\nX-Injected: 1";
    EXPECT_EQ("<null>", build(parser, 0, 1, info));
    info.url = "rtsp://127.0.0.1/a";
    // A bare LF counts as a line break too, not just the CR LF pair.
    info.userAgent = "agent\nX-Injected: 1";
    EXPECT_EQ("<null>", build(parser, 0, 1, info));
    info.userAgent.clear();
    info.sessionId = "1\r\n";
    EXPECT_EQ("<null>", build(parser, 0, 1, info));
    info.sessionId.clear();
    info.playRequest.urlOverride = "rtsp://127.0.0.1/b\r\n";
    EXPECT_EQ("<null>", build(parser, 4, 1, info));
    info.parameterRequest.contentType = "text/x\r\nX: y";
    // The body has to be non-empty for this check, because a parameter request without a body
    // writes no Content-Type line and the bad value would not come into play.
    info.parameterRequest.body = "a";
    EXPECT_EQ("<null>", build(parser, 8, 1, info));
    // A forged extra header is dropped; the request itself goes out.
    info.commonHeaders.push_back({"X-Bad", "1\r\nX-Injected: 1", 'r'});
    const std::string options = build(parser, 0, 2, info);
    EXPECT_EQ("OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 2\r\n\r\n", options);
}

// The terminating NUL takes one byte of the buffer, so kRtspTextSize - 1 characters is the longest
// request. One more must give no text at all, since a shortened request would still look complete
// to its reader.
TEST(RtspRequest, LongRequestsAreRefusedNeverCut) {
    testsupport::SvrLogCapture log;
    CRtspReqParser parser;
    CRtspInfo info;
    info.url = "rtsp://127.0.0.1/a";
    addExtraHeader(info.optionsRequest.headers, "X-Pad", "");
    // Measuring the request with an empty X-Pad value gives the fixed part. The padding is then
    // the limit minus that length, so the test follows kRtspTextSize if it changes.
    const size_t base = build(parser, 0, 1, info).size();
    info.optionsRequest.headers.front().value.assign(static_cast<size_t>(kRtspTextSize - 1) - base, 'p');
    const std::string longest = build(parser, 0, 1, info);
    EXPECT_EQ(static_cast<size_t>(kRtspTextSize - 1), longest.size());
    // A single extra character crosses the limit and turns the longest accepted request into a
    // refusal.
    info.optionsRequest.headers.front().value += "p";
    EXPECT_EQ("<null>", build(parser, 0, 1, info));
    info.optionsRequest.headers.front().value.clear();
    // The limit covers the body as well as the headers: 40000 bytes do not fit, even though the
    // header lines alone would.
    info.announceRequest.body.assign(40000, 'b');
    EXPECT_EQ("<null>", build(parser, 2, 2, info));
}

// Joins the gtest fixture with GstConversation, so that the tests below can use parser, info,
// describeAndSetUp, replyTo and readReply as their own members. The directory of the reply files
// is passed on construction.
class GstFixtureConversation : public ::testing::Test, public GstConversation {
protected:
    GstFixtureConversation() : GstConversation(fixtureDir()) {}
};

// Follows a whole session over interleaved TCP. The steps build on each other: describeAndSetUp
// leaves the URL, session id and media in info, and PLAY and the keep-alive are written from them.
TEST_F(GstFixtureConversation, OverTcp) {
    describeAndSetUp("tcp", 0, 0);
    EXPECT_EQ(10, info.optionsReply.publicCount);
    // The methods are stored in ascending index order, so a server that offers all ten gives 0 to
    // 9.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(i, info.optionsReply.publicMethods[i]);
    EXPECT_EQ("rtsp://127.0.0.1:8554/test/", info.url);
    EXPECT_EQ("application/sdp", info.describeReply.contentType);
    EXPECT_EQ(697u, info.describeReply.body.size());
    EXPECT_EQ(0u, info.describeReply.body.find("v=0\r\n"));

    ASSERT_EQ(2u, info.setupReplies.size());
    EXPECT_EQ(3, info.setupReplies[0].cseq);
    EXPECT_EQ(0, info.setupReplies[0].transport.lowerTransport);
    EXPECT_EQ(0, info.setupReplies[0].transport.serverFirst);
    EXPECT_EQ(1, info.setupReplies[0].transport.serverSecond);
    // The ssrc in a Transport header is hexadecimal text, and these values need all 32 bits, so a
    // signed type would not hold them.
    EXPECT_EQ(0x79E797F0u, info.setupReplies[0].transport.ssrc);
    EXPECT_EQ(2, info.setupReplies[1].transport.serverFirst);
    EXPECT_EQ(0xD23A9313u, info.setupReplies[1].transport.ssrc);
    EXPECT_EQ(1, info.setupReplies[1].trackIndex);
    EXPECT_EQ("em47_QEOFz0h4Y.7", info.sessionId);
    EXPECT_EQ(30u, info.sessionTimeout);

    // The second SETUP already carried the session.
    info.nextMediaIndex = 1;
    // Moving nextMediaIndex back to 1 makes getRequest write the SETUP of the second medium again,
    // so its text can be inspected here.
    EXPECT_NE(std::string::npos, std::string(parser.getRequest(3, 4, &info).get()).find("Session: em47_QEOFz0h4Y.7\r\n"));

    info.playRequest.range.setNpt(RTSP_RANGE_NPT, 0.0, -1.0);
    const std::string play = parser.getRequest(4, 5, &info).get();
    EXPECT_EQ("PLAY rtsp://127.0.0.1:8554/test/ RTSP/1.0\r\nCSeq: 5\r\nSession: em47_QEOFz0h4Y.7\r\nRange: "
              "npt=0.000000-\r\n\r\n",
              play);
    ASSERT_EQ(0, replyTo(4, 5, "gst_play_tcp.txt"));
    EXPECT_EQ(RTSP_RANGE_NPT, info.playReply.range.kind);
    EXPECT_DOUBLE_EQ(0.0, info.playReply.range.npt.start);
    // An open end reads back as 0.0, although a request marks it with a negative number. Code that
    // takes the range from a reply must not treat this 0.0 as a real end time.
    EXPECT_DOUBLE_EQ(0.0, info.playReply.range.npt.end);
    ASSERT_EQ(2u, info.playReply.rtpInfo.size());
    EXPECT_EQ(0, info.playReply.rtpInfo[0].track);
    EXPECT_EQ(6783, info.playReply.rtpInfo[0].seq);
    EXPECT_EQ(737697821u, info.playReply.rtpInfo[0].rtptime);
    EXPECT_EQ(1, info.playReply.rtpInfo[1].track);
    EXPECT_EQ(27167, info.playReply.rtpInfo[1].seq);
    // This value is above 2147483647, so rtptime has to be parsed and kept as unsigned 32-bit.
    EXPECT_EQ(4005524096u, info.playReply.rtpInfo[1].rtptime);
    bool sawServer = false;
    // The stored value keeps the space that follows the colon, hence the leading blank in the
    // comparison.
    for (const ExtraHeader& h : info.playReply.headers) sawServer |= h.name == "Server" && h.value == " GStreamer RTSP server";
    EXPECT_TRUE(sawServer);

    // The keep-alive: the request names the session, the server's reply
    // does not, and it is taken all the same.
    const std::string keepAlive = parser.getRequest(RTSP_METHOD_GET_PARAMETER, 6, &info).get();
    EXPECT_NE(std::string::npos, keepAlive.find("Session: em47_QEOFz0h4Y.7\r\n"));
    // Confirms that the fixture really has no Session line. Without this, the check that follows
    // could pass without testing the case.
    EXPECT_EQ(std::string::npos, readReply("gst_get_parameter_tcp.txt").find("Session:"));
    ASSERT_EQ(0, replyTo(RTSP_METHOD_GET_PARAMETER, 6, "gst_get_parameter_tcp.txt"));
    EXPECT_TRUE(info.parameterReply.body.empty());
}

TEST_F(GstFixtureConversation, OverUdp) {
    // The client port pair starts at 40000, so the first medium is expected to hold 40000 and
    // 40001.
    describeAndSetUp("udp", 1, 40000);
    ASSERT_EQ(2u, info.setupReplies.size());
    const TransportInfo& t = info.setupReplies[0].transport;
    EXPECT_EQ(1, t.lowerTransport);
    EXPECT_EQ(40000, t.clientFirst);
    EXPECT_EQ(40001, t.clientSecond);
    EXPECT_EQ(52148, t.serverFirst);
    EXPECT_EQ(52149, t.serverSecond);
    EXPECT_STREQ("127.0.0.1", t.source);
    EXPECT_EQ(0xCA18FF33u, t.ssrc);
    EXPECT_EQ(47092, info.setupReplies[1].transport.serverFirst);
    EXPECT_EQ("RH0X-.td_B9wFoB9", info.sessionId);
    EXPECT_EQ(30u, info.sessionTimeout);
    // The text itself is not looked at. The call is needed because it records CSeq 5 for PLAY,
    // which the reply is then matched against.
    ASSERT_TRUE(parser.getRequest(4, 5, &info));
    ASSERT_EQ(0, replyTo(4, 5, "gst_play_udp.txt"));
    ASSERT_EQ(2u, info.playReply.rtpInfo.size());
    EXPECT_EQ(10855, info.playReply.rtpInfo[0].seq);
    EXPECT_EQ(3922173168u, info.playReply.rtpInfo[1].rtptime);
}

// One DESCRIBE reply and what it should lead to. A null reply stands for the over-long Location,
// which the loop puts together itself.
struct ReplyCase {
    const char* name;
    int method;
    const char* reply;
    int result;
    const char* url;  // context URL afterwards
};

// Shows which replies may move info.url. A Location or Content-Base replaces it, and a
// session-level control line wins over Content-Base. A relative base replaces the whole path, so
// "x/" against /a/b gives /x/. A redirect with no target, or with one too long to store, succeeds
// and keeps the old URL.
TEST(RtspReply, DescribeStartLineAndRedirects) {
    const ReplyCase cases[] = {
        {"302 with Location", 1, "RTSP/1.0 302 Moved Temporarily\r\nCSeq: 2\r\nLocation: rtsp://127.0.0.2/new\r\n\r\n", 0,
         "rtsp://127.0.0.2/new"},
        {"301 without Location", 1, "RTSP/1.0 301 Moved Permanently\r\nCSeq: 2\r\n\r\n", 0, "rtsp://127.0.0.1:554/a/b"},
        {"relative Content-Base", 1,
         "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: x/\r\nContent-Length: 3\r\n\r\nv=0", 0,
         "rtsp://127.0.0.1:554/x/"},
        {"Content-Base with a slash", 1,
         "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: /y\r\nContent-Length: 3\r\n\r\nv=0", 0, "rtsp://127.0.0.1:554/y"},
        {"absolute control before the first medium", 1,
         "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1:554/base/\r\nContent-Length: 58\r\n\r\nv=0\r\n"
         "a=control:rtsp://127.0.0.1:554/ctl\r\nm=video 0 RTP/AVP 96\r\n",
         0, "rtsp://127.0.0.1:554/ctl"},
        {"no body", 1, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n", -1, "rtsp://127.0.0.1:554/a/b"},
        {"start line without a status", 1, "RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 3\r\n\r\nv=0", 0,
         "rtsp://127.0.0.1:554/a/b"},
        {"over-long Location is not cut", 1, nullptr, 0, "rtsp://127.0.0.1:554/a/b"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::SvrLogCapture log;
        CRtspReqParser parser;
        CRtspInfo info;
        info.url = "rtsp://127.0.0.1:554/a/b";
        // Records CSeq 2 for DESCRIBE so that the reply below counts as the answer to it.
        ASSERT_TRUE(parser.getRequest(1, 2, &info));
        std::string reply = c.reply != nullptr ? c.reply
                                               : "RTSP/1.0 302 Moved\r\nCSeq: 2\r\nLocation: rtsp://127.0.0.2/" +
                                                     std::string(2000, 'l') + "\r\n\r\n";
        EXPECT_EQ(c.result, parser.parseResponse(1, 2, reply.c_str(), &info));
        EXPECT_EQ(c.url, info.url);
    }
}

TEST(RtspReply, OptionsAndCSeqMatching) {
    CRtspReqParser parser;
    CRtspInfo info;
    info.url = "rtsp://127.0.0.1/a";
    ASSERT_TRUE(parser.getRequest(0, 1, &info));
    testsupport::SvrLogCapture log;
    EXPECT_EQ(-1, parser.parseResponse(0, 1, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: x\r\n\r\n", &info));
    EXPECT_TRUE(log.contains("parse option reply fail! no public info!\n"));
    // A 200 to OPTIONS with no Public line fails before its headers are stored, so the list is
    // still empty when the next reply arrives.
    EXPECT_TRUE(info.optionsReply.headers.empty());
    // Another CSeq only records the headers.
    EXPECT_EQ(0, parser.parseResponse(0, 9, "RTSP/1.0 200 OK\r\nCSeq: 9\r\nServer: x\r\n\r\n", &info));
    EXPECT_EQ(2u, info.optionsReply.headers.size());  // CSeq and Server
    EXPECT_EQ(0, info.optionsReply.publicCount);
    EXPECT_EQ(0, parser.parseResponse(0, 1,
                                      "RTSP/1.0 200 OK\r\nCSeq: 1\r\npublic: teardown, play\r\nRange: "
                                      "clock=20240102T030405.10Z-\r\n\r\n",
                                      &info));
    // Header and method names match in any letter case. The reply lists teardown before play, yet
    // play (4) is stored before teardown (7), because the result is in index order.
    ASSERT_EQ(2, info.optionsReply.publicCount);
    EXPECT_EQ(4, info.optionsReply.publicMethods[0]);
    EXPECT_EQ(7, info.optionsReply.publicMethods[1]);
    EXPECT_EQ(2024, info.optionsReply.clockStart.year);
    EXPECT_EQ(10, info.optionsReply.clockStart.hundredths);
    // Replies are accepted for method indexes 0 to 9, and an unknown index fails with -1 whatever
    // the text says.
    EXPECT_EQ(-1, parser.parseResponse(11, 1, "RTSP/1.0 200 OK\r\n\r\n", &info));
    EXPECT_TRUE(log.contains("unsupport method: 11\n"));
    EXPECT_EQ(-1, parser.parseResponse(0, 1, nullptr, &info));
    EXPECT_TRUE(log.contains("RtspInfo is null !\n"));
}

// Follows a medium through several SETUP replies. The CSeq stored by getRequest links a reply to
// its media record, and what the session already knows takes priority over later replies.
TEST(RtspReply, SetupSessionAndPairs) {
    testsupport::SvrLogCapture log;
    CRtspReqParser parser;
    CRtspInfo info;
    info.url = "rtsp://127.0.0.1/a";
    info.lastMethod = RTSP_METHOD_SETUP;
    info.mediaRecords.push_back(media(0, "trackID=0", 1, 5000, 5001));
    ASSERT_TRUE(parser.getRequest(3, 3, &info));

    // A CSeq of no record changes nothing.
    EXPECT_EQ(0, parser.parseResponse(3, 8, "RTSP/1.0 200 OK\r\nCSeq: 8\r\nTransport: RTP/AVP;client_port=1-2\r\n\r\n", &info));
    EXPECT_TRUE(info.setupReplies.empty());

    // No Session header: no id, the time-out from anywhere in the reply.
    EXPECT_EQ(0, parser.parseResponse(
                     3, 3,
                     "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=6000-6001;server_port=7000-"
                     "7001\r\nX-Keep: timeout=45\r\n\r\n",
                     &info));
    EXPECT_EQ("", info.sessionId);
    EXPECT_EQ(45u, info.sessionTimeout);
    EXPECT_TRUE(log.contains("cli_rtp_channel or cli_rtcp_channel is not same as expected!\n"));
    // The request offered 5000-5001 and the server answered 6000-6001. The difference is logged,
    // but the server's pair is the one the record keeps.
    EXPECT_EQ(6000, info.mediaRecords[0].transport.clientFirst);
    ASSERT_EQ(1u, info.setupReplies.size());
    EXPECT_EQ(0, info.setupReplies[0].trackIndex);
    // The value belonging to this reply stays 0, since it had no Session header, while the
    // session-wide time-out took the 45 from X-Keep.
    EXPECT_EQ(0, info.setupReplies[0].sessionTimeout);

    // A known session id and time-out are kept.
    info.sessionId = "first";
    EXPECT_EQ(0, parser.parseResponse(
                     3, 3, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;client_port=6000-6001\r\nSession: other;timeout=9\r\n\r\n",
                     &info));
    EXPECT_EQ("first", info.sessionId);
    EXPECT_EQ(45u, info.sessionTimeout);

    // A 200 without a usable Transport is a failure, not a zeroed set-up.
    EXPECT_EQ(-1, parser.parseResponse(3, 3, "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", &info));
    // The count is 2 because both accepted replies were appended, although they share CSeq 3. The
    // failed one added nothing.
    EXPECT_EQ(2u, info.setupReplies.size());
}

TEST(RtspReply, ParameterReplyBody) {
    CRtspReqParser parser;
    CRtspInfo info;
    info.url = "rtsp://127.0.0.1/a";
    ASSERT_TRUE(parser.getRequest(9, 4, &info));
    EXPECT_EQ(0, parser.parseResponse(9, 4,
                                      "RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Type: text/parameters\r\nContent-Length: "
                                      "18\r\n\r\nOffLine: File Over",
                                      &info));
    EXPECT_EQ("text/parameters", info.parameterReply.contentType);
    // Content-Length 18 is exactly the length of this text, and the body is kept without a
    // trailing line break.
    EXPECT_EQ("OffLine: File Over", info.parameterReply.body);
    EXPECT_EQ(0, parser.parseResponse(9, 4, "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n", &info));
    // A reply without a body has to empty the field, otherwise the text of the previous reply
    // would be taken for the new one.
    EXPECT_EQ("", info.parameterReply.body);
    EXPECT_EQ(0, parser.parseResponse(6, 4, "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n", &info));
    EXPECT_EQ(0, parser.parseResponse(5, 4, "RTSP/1.0 200 OK\r\nCSeq: 4\r\nX-R: 1\r\n\r\n", &info));
    // The two entries are CSeq and X-R, as the CSeq line is stored along with the other headers.
    EXPECT_EQ(2u, info.recordReply.headers.size());
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
