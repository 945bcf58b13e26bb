/*
 * Tests CRtspParser in the order a message passes through it. preParse finds where one message
 * ends in the received bytes, classifies it and stores it for getBuffer; the static readers then
 * take numbers, headers, the session id, the body or the server address out of a text. The header
 * readers share a CStrParser whose position moves with each successful lookup, so a test calls
 * Reset() before looking for something further up. Cases sit mainly in tables, where SCOPED_TRACE
 * names the failing row. Refusals are also checked through the log line they leave.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/svrlog_capture.h"
#include "streamapp_rtsp/rtsp_parser.h"

namespace Korvex {
namespace StreamApp {
namespace {

// Markers for lengthAfter. They are negative so that they can't be mistaken for a byte count, and
// are turned into a real length when the case runs.
const int kUnchanged = -2;
const int kWhole = -3;

// The result is 0 for a request, 1 for a reply, 2 when more bytes are needed and 3 when the text
// is refused. A method or status of -1 means that preParse left the preset value alone.
struct PreParseCase {
    const char* name;
    std::string text;
    int length;  // -1: the text's length
    int result;
    int lengthAfter;  // kUnchanged, kWhole or a count
    int method;
    uint32_t cseq;
    int status;
};

// The length goes in as the bytes at hand and comes out as the message's own size, so in the first
// row the trailing "GET_PARAM" is left for the next call. When the body is short by two bytes it
// comes out as the full size to wait for, and when the blank line is missing it is 0, as the size
// isn't known yet. A refused message may still have filled part of the head: a reply without a
// status number reports method 10 and its CSeq.
TEST(RtspPreParse, Table) {
    const std::string options = "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 7\r\n\r\n";
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 4\r\n\r\nabcd";
    // In the last row the size 39 is spelled out because a plain literal would stop at the NUL.
    // The NUL sits after the CRLF of the CSeq line, so the text ends there, no blank line is seen
    // and the answer is 2.
    const PreParseCase cases[] = {
        {"request without body ends at the blank line", options + "GET_PARAM", -1, 0,
         static_cast<int>(options.size()), 0, 7, -1},
        {"reply with its body", reply, -1, 1, static_cast<int>(reply.size()), 10, 3, 200},
        {"body promised but missing", reply.substr(0, reply.size() - 2), -1, 2, static_cast<int>(reply.size()), -1,
         0, -1},
        {"header not complete", "RTSP/1.0 200 OK\r\nCSeq: 3\r\n", -1, 2, 0, -1, 0, -1},
        {"no CSeq", "PLAY rtsp://127.0.0.1/a RTSP/1.0\r\nSession: 1\r\n\r\n", -1, 3, kWhole, -1, 0, -1},
        {"lower-case reply", "rtsp/1.0 404 Not Found\r\ncseq: 9\r\n\r\n", -1, 1, kWhole, 10, 9, 404},
        {"reply without a number after the space", "RTSP/1.0 OK\r\nCSeq: 1\r\n\r\n", -1, 3, kWhole, 10, 1, -1},
        {"reply without a space", "RTSP/1.0\r\nCSeq: 1\r\n\r\n", -1, 3, kWhole, 10, 1, -1},
        {"unknown method", "HELLO rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 1\r\n\r\n", -1, 3, kWhole, -1, 1, -1},
        {"SET_PARAMETER is not SETUP", "SET_PARAMETER rtsp://h RTSP/1.0\r\nCSeq: 2\r\n\r\n", -1, 0, kWhole, 8, 2, -1},
        {"negative Content-Length", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: -5\r\n\r\n", -1, 3, kUnchanged, -1, 0,
         -1},
        {"Content-Length that does not read", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: many\r\n\r\n", -1, 3,
         kUnchanged, -1, 0, -1},
        {"Content-Length that can never fit", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 2147483647\r\n\r\n",
         -1, 3, kUnchanged, -1, 0, -1},
        {"NUL ends the text", std::string("OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\0\r\n", 39), -1, 2, 0, -1, 0,
         -1},
    };
    for (const PreParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRtspParser parser;
        // Preset to -1 so that a method or status which was not recognised can be told from a real
        // 0, the number of OPTIONS.
        RtspMessageHead head = {-1, 0, -1};
        int length = c.length < 0 ? static_cast<int>(c.text.size()) : c.length;
        const int before = length;
        EXPECT_EQ(c.result, parser.preParse(c.text.data(), length, head));
        const int expected = c.lengthAfter == kUnchanged ? before
                             : c.lengthAfter == kWhole ? static_cast<int>(c.text.size())
                                                       : c.lengthAfter;
        EXPECT_EQ(expected, length);
        EXPECT_EQ(c.method, head.method);
        EXPECT_EQ(c.cseq, head.cseq);
        EXPECT_EQ(c.status, head.status);
    }
}

// Builds a valid OPTIONS request of exactly total bytes by stretching the X-Pad value; the 4 is
// the closing CRLF CRLF. The fixed part is 53 bytes, so 65539 gives 65482 x's. total must be at
// least 57, or the unsigned subtraction wraps.
std::string paddedOptions(size_t total) {
    std::string head = "OPTIONS rtsp://127.0.0.1/a RTSP/1.0\r\nCSeq: 5\r\nX-Pad: ";
    std::string text = head + std::string(total - head.size() - 4, 'x') + "\r\n\r\n";
    return text;
}

// Pins the size limit from both sides: 65539 bytes are accepted and 65540 refused. Reading the
// stored copy back shows that the longest message was kept whole and not cut.
TEST(RtspPreParse, LongestMessageIsAcceptedAndOneMoreRefused) {
    testsupport::SvrLogCapture log;
    CRtspParser parser;
    RtspMessageHead head = {};
    std::string text = paddedOptions(65539);
    int length = static_cast<int>(text.size());
    EXPECT_EQ(0, parser.preParse(text.c_str(), length, head));
    EXPECT_EQ(65539, length);
    std::string stored;
    ASSERT_EQ(0, parser.getBuffer(stored));
    EXPECT_EQ(text, stored);

    text = paddedOptions(65540);
    length = static_cast<int>(text.size());
    EXPECT_EQ(3, parser.preParse(text.c_str(), length, head));
    EXPECT_TRUE(log.contains("preParse fail, message is too long.\n"));
}

// A null text is refused whatever length is claimed, and nothing is stored, so getBuffer on the
// same parser still finds an empty buffer and fails.
TEST(RtspPreParse, NullTextAndEmptyBuffer) {
    testsupport::SvrLogCapture log;
    CRtspParser parser;
    RtspMessageHead head = {};
    int length = 10;
    EXPECT_EQ(3, parser.preParse(nullptr, length, head));
    EXPECT_TRUE(log.contains("preParse fail, invalid parameter.\n"));
    std::string out;
    EXPECT_EQ(-1, parser.getBuffer(out));
    EXPECT_TRUE(log.contains("get buffer failed, buf len=0\n"));
}

// One parser reads a 68-byte message and then one of 28 bytes. The stored text must be the second
// alone; bytes left from the first would show up behind it.
TEST(RtspPreParse, ShorterMessageAfterLongerOneIsReadAlone) {
    CRtspParser parser;
    RtspMessageHead head = {};
    std::string first = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 20\r\n\r\n01234567890123456789";
    int length = static_cast<int>(first.size());
    ASSERT_EQ(1, parser.preParse(first.c_str(), length, head));
    std::string second = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
    length = static_cast<int>(second.size());
    ASSERT_EQ(1, parser.preParse(second.c_str(), length, head));
    std::string stored;
    parser.getBuffer(stored);
    EXPECT_EQ(second, stored);
}

// next is the expected return value: the token's length plus one, which is the index just behind
// the delimiter. It is the same sum when no delimiter follows: "12.5" gives 5, one past the
// terminating NUL, so a caller must check for the end of the text before reading on.
struct NumberCase {
    const char* text;
    const char* delimiters;
    int next;
    int32_t asInt;
    uint32_t asUint;
    double asDouble;
};

// Reading starts at the first digit or at a '-' before it, so "x-7" gives -7 and ".5" gives 5 even
// as a double. Integers stop at the point, and the unsigned form drops the sign. A token without
// digits gives -1, which is all bits set when unsigned. Too large a number keeps its low 32 bits:
// 99999999999 becomes 1215752191.
TEST(RtspNumber, Table) {
    const NumberCase cases[] = {
        {"-12\r\n", "\r\n", 4, -12, 12u, -12.0},
        {"42;x", ";", 3, 42, 42u, 42.0},
        {".5-", "-", 3, 5, 5u, 5.0},
        {"12.5", ";", 5, 12, 12u, 12.5},
        {"abc;", ";", 4, -1, 0xFFFFFFFFu, -1.0},
        {"x-7", ";", 4, -7, 7u, -7.0},
        {"99999999999", ";", 12, static_cast<int32_t>(static_cast<uint32_t>(99999999999ull)),
         static_cast<uint32_t>(99999999999ull), 99999999999.0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t i = 0;
        uint32_t u = 0;
        double d = 0;
        EXPECT_EQ(c.next, CRtspParser::getNumber(c.delimiters, i, c.text));
        CRtspParser::getNumber(c.delimiters, u, c.text);
        CRtspParser::getNumber(c.delimiters, d, c.text);
        EXPECT_EQ(c.asInt, i);
        EXPECT_EQ(c.asUint, u);
        EXPECT_DOUBLE_EQ(c.asDouble, d);
    }
    // An empty token leaves the value alone.
    int32_t kept = 77;
    EXPECT_EQ(1, CRtspParser::getNumber(";", kept, ";5"));
    EXPECT_EQ(77, kept);
    uint16_t seq = 0;
    // 65536 is one more than 16 bits hold and wraps to 0.
    CRtspParser::getNumber(";", seq, "65536;");
    EXPECT_EQ(0, seq);
    int64_t big = 0;
    CRtspParser::getNumber(";", big, "-9000000000;");
    EXPECT_EQ(-9000000000ll, big);
}

// Leading blanks are skipped and the text is split at '-'. The two variables start at 9 to show
// what gets written.
TEST(RtspNumber, Pairs) {
    int32_t a = 9, b = 9;
    EXPECT_EQ(0, CRtspParser::getNumberPair("  2-3;x", a, b));
    EXPECT_EQ(2, a);
    EXPECT_EQ(3, b);
    // Without a '-' the call returns -1, yet it has written both values: the first number is taken
    // and the second set to 0.
    EXPECT_EQ(-1, CRtspParser::getNumberPair("8000", a, b));
    EXPECT_EQ(8000, a);
    EXPECT_EQ(0, b);
    double s = 1, e = 1;
    // An open end counts as success and reads as 0, so the caller can't tell "10-" from "10-0" by
    // the values.
    EXPECT_EQ(0, CRtspParser::getNumberPair("10-", s, e));
    EXPECT_DOUBLE_EQ(10.0, s);
    EXPECT_DOUBLE_EQ(0.0, e);
    int64_t x = 0, y = 0;
    EXPECT_EQ(0, CRtspParser::getNumberPair("100-5000000000\r\n", x, y));
    EXPECT_EQ(100, x);
    EXPECT_EQ(5000000000ll, y);
}

TEST(RtspHeaders, ValueLookup) {
    CStrParser scanner("RTSP/1.0 200 OK\r\nX-Note: the cseq: 1 is here\r\ncSeQ:\t 17  \r\nEmpty:\r\n\r\n");
    char value[8];
    // The return value is the full length, 19, although the 8-byte buffer takes 7 characters and
    // the NUL. A caller can compare the two to notice a cut value.
    EXPECT_EQ(19, CRtspParser::getHeaderValue(scanner, "X-Note:", value, sizeof value));
    EXPECT_STREQ("the cse", value);
    // Names are looked for at line starts only (case-insensitively): a
    // name inside another header's value is not a header.
    scanner.Reset();
    uint32_t cseq = 0;
    EXPECT_EQ(0, CRtspParser::getHeaderNumber(scanner, "CSeq:", cseq));
    EXPECT_EQ(17u, cseq);
    // The scanner already stands behind the CSeq line, so a second lookup fails until it is reset.
    EXPECT_EQ(-1, CRtspParser::getHeaderNumber(scanner, "CSeq:", cseq));
    scanner.Reset();
    // An empty value returns 0 and a missing header -1, so the two stay distinct even though
    // neither gives any text.
    EXPECT_EQ(0, CRtspParser::getHeaderValue(scanner, "Empty:", value, sizeof value));
    EXPECT_STREQ("", value);
    EXPECT_EQ(-1, CRtspParser::getHeaderValue(scanner, "Missing:", value, sizeof value));
    // Text that is no header name is found anywhere; its value runs on to
    // the line's end, and the scanner moves behind it.
    scanner.Reset();
    EXPECT_EQ(11, CRtspParser::getHeaderValue(scanner, "THE cseq", value, sizeof value));
    EXPECT_STREQ(": 1 is ", value);
    EXPECT_EQ(0, CRtspParser::getHeaderNumber(scanner, "CSeq:", cseq));
    EXPECT_EQ(17u, cseq);
    EXPECT_EQ(-1, CRtspParser::getHeaderValue(scanner, "the cseq", value, sizeof value));
}

// A reply's body (here an SDP) never answers a header lookup, whatever it
// holds; the headers before it still read.
TEST(RtspHeaders, LookupStaysInTheHeaderSection) {
    // Several of these body lines would pass for headers by their form, and CSeq and Content-Type
    // contradict the real ones above, so a lookup that strayed past the blank line would give a
    // visibly wrong value.
    const std::string sdp =
        "v=0\r\nRange: npt=5-9\r\nSession: 99\r\nCSeq: 8\r\nContent-Type: text/plain\r\na=range:npt=now-\r\n";
    const std::string text = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Type: application/sdp\r\nContent-Length: " +
                             std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    char value[64];
    // The last two entries aren't plain names at a line start: one carries its own line break and
    // the other is SDP text. Both must stop at the blank line as well.
    const char* absent[] = {"Range:", "Session:", "\r\nRange: ", "a=range:"};
    for (const char* name : absent) {
        SCOPED_TRACE(name);
        CStrParser scanner(text.c_str());
        EXPECT_EQ(-1, CRtspParser::getHeaderValue(scanner, name, value, sizeof value));
    }
    CStrParser scanner(text.c_str());
    uint32_t cseq = 0;
    EXPECT_EQ(0, CRtspParser::getHeaderNumber(scanner, "cseq:", cseq));
    EXPECT_EQ(3u, cseq);
    std::string type;
    std::string body;
    // Goes on with the same scanner after the CSeq lookup, without a reset, because both content
    // headers come later in the text.
    EXPECT_EQ(0, CRtspParser::getContent(scanner, type, body));
    EXPECT_EQ("application/sdp", type);
    EXPECT_EQ(sdp, body);
    char session[CRtspParser::kSessionSize];
    EXPECT_EQ(-1, CRtspParser::checkSession(text.c_str(), "99"));
    scanner.Reset();
    EXPECT_EQ(-1, CRtspParser::getSession(scanner, session));
}

struct SessionCase {
    const char* header;
    int result;
    const char* id;
};

// The id ends at the first ';', ',' or blank, so parameters such as timeout don't become part of
// it, while '_' and '.' are kept. The space after the colon is optional.
TEST(RtspHeaders, SessionTable) {
    const SessionCase cases[] = {
        {"Session: 12345678;timeout=60\r\n", 0, "12345678"},
        {"Session:abc def\r\n", 0, "abc"},
        {"Session: a,b\r\n", 0, "a"},
        {"Session: em47_QEOFz0h4Y.7\r\n", 0, "em47_QEOFz0h4Y.7"},
        {"X-Other: 1\r\n", -1, ""},
    };
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.header);
        std::string text = std::string("RTSP/1.0 200 OK\r\nCSeq: 1\r\n") + c.header + "\r\n";
        CStrParser scanner(text.c_str());
        char id[CRtspParser::kSessionSize] = "";
        EXPECT_EQ(c.result, CRtspParser::getSession(scanner, id));
        if (c.result == 0) {
            EXPECT_STREQ(c.id, id);
        }
    }
    // After the read the scanner stands over the Session value only.
    CStrParser scanner("RTSP/1.0 200 OK\r\nSession: 7;timeout=30\r\nX-timeout=99\r\n\r\n");
    char id[CRtspParser::kSessionSize];
    ASSERT_EQ(0, CRtspParser::getSession(scanner, id));
    EXPECT_STREQ("7;timeout=30", scanner.GetText());

    // With an empty expected id, a request without a Session header is accepted. Once an id is
    // expected the header must be there and match exactly, including case.
    EXPECT_EQ(0, CRtspParser::checkSession("PLAY x RTSP/1.0\r\n\r\n", ""));
    EXPECT_EQ(0, CRtspParser::checkSession("PLAY x RTSP/1.0\r\nSession: ab;timeout=5\r\n\r\n", "ab"));
    EXPECT_EQ(-1, CRtspParser::checkSession("PLAY x RTSP/1.0\r\nSession: AB\r\n\r\n", "ab"));
    EXPECT_EQ(-1, CRtspParser::checkSession("PLAY x RTSP/1.0\r\n\r\n", "ab"));
}

// Content-Length decides how much body is taken: with 3, the CRLF after "v=0" stays out. It is
// limited by the text that is really there.
TEST(RtspHeaders, ContentNeverReadsPastTheText) {
    std::string type, body;
    CStrParser full("RTSP/1.0 200 OK\r\nContent-Type: application/sdp\r\nContent-Length: 3\r\n\r\nv=0\r\n");
    EXPECT_EQ(0, CRtspParser::getContent(full, type, body));
    EXPECT_EQ("application/sdp", type);
    EXPECT_EQ("v=0", body);

    // The length promises more than there is: only what is there is taken.
    const char text[] = "RTSP/1.0 200 OK\r\nContent-Length: 4000\r\n\r\nshort";
    // The copy fills its heap block to the last byte, NUL included, so a read past the end leaves
    // the allocation, where a memory checker can see it.
    std::unique_ptr<char[]> exact(new char[sizeof text]);
    std::memcpy(exact.get(), text, sizeof text);
    CStrParser shortBody(exact.get());
    EXPECT_EQ(0, CRtspParser::getContent(shortBody, type, body));
    EXPECT_EQ("short", body);
    // type still held "application/sdp" from the call before; a message without Content-Type must
    // clear it.
    EXPECT_EQ("", type);

    CStrParser none("RTSP/1.0 200 OK\r\nContent-Type: text/x\r\n\r\n");
    // A body can't be read without a Content-Length, with a negative one, or when no blank line
    // marks where it starts; each gives -1.
    EXPECT_EQ(-1, CRtspParser::getContent(none, type, body));
    CStrParser negative("RTSP/1.0 200 OK\r\nContent-Length: -3\r\n\r\nabc");
    EXPECT_EQ(-1, CRtspParser::getContent(negative, type, body));
    CStrParser noBlank("RTSP/1.0 200 OK\r\nContent-Length: 3\r\nabc");
    EXPECT_EQ(-1, CRtspParser::getContent(noBlank, type, body));
}

// ip and port are compared only when result is 0, logLine only when it is -1, hence the null there
// in the successful rows.
struct UrlCase {
    const char* url;
    int result;
    const char* ip;
    int port;
    const char* logLine;
};

// Takes address literals only; a host name fails with iptype -1, and so does a host with
// credentials in front. The scheme is matched without regard to case, brackets around an IPv6
// address are removed, and a missing port becomes 554. A port that is no number or does not fit in
// 16 bits fails the whole call.
TEST(RtspHeaders, IpPortFromUrlTable) {
    const UrlCase cases[] = {
        {"rtsp://127.0.0.1/live", 0, "127.0.0.1", 554, nullptr},
        {"RTSP://127.0.0.1:8554/live", 0, "127.0.0.1", 8554, nullptr},
        {"rtsps://127.0.0.1:322/live", 0, "127.0.0.1", 322, nullptr},
        {"rtsp://[::1]:8554/a", 0, "::1", 8554, nullptr},
        {"rtsp://[::1]/a", 0, "::1", 554, nullptr},
        {"rtsp://camera.example/a", -1, "", 0, "iptype = -1 \n"},
        {"rtsp://user:pw@127.0.0.1/a", -1, "", 0, "iptype = -1 \n"},
        {"http://127.0.0.1/a", -1, "", 0, "only support rtsp protocol !\n"},
        {"rtsp://", -1, "", 0, "parse ip failed\n"},
        {"rtsp://127.0.0.1:x/a", -1, "", 0, "get ip port failed for iptype(4)\n"},
        {"rtsp://127.0.0.1:70000/a", -1, "", 0, "get ip port failed for iptype(4)\n"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        // A new capture for each row, so that a line logged by an earlier row can't satisfy this
        // one.
        testsupport::SvrLogCapture log;
        RtspHostPort out;
        EXPECT_EQ(c.result, CRtspParser::getIpPortFromUrl(c.url, nullptr, out));
        VarEdovuradi::CSockAddrStorage addr;
        // The second overload fills a socket address instead of text; running both on each row
        // keeps their results in step.
        EXPECT_EQ(c.result, CRtspParser::getIpPortFromUrl(c.url, nullptr, addr));
        if (c.result == 0) {
            EXPECT_STREQ(c.ip, out.ip);
            EXPECT_EQ(c.port, out.port);
            char ip[64] = "";
            ASSERT_NE(nullptr, addr.GetIpStr(ip, sizeof ip));
            EXPECT_STREQ(c.ip, ip);
            EXPECT_EQ(c.port, addr.GetPort());
        } else {
            EXPECT_TRUE(log.contains(c.logLine)) << log.all();
        }
    }
}

// Names are looked up for a start (IPv4 first); literals read as above. The
// names are the resolver's own: "localhost" and a name under ".invalid",
// which never resolves.
TEST(RtspHeaders, ResolveUrlHostTable) {
    // The host may be ended by '/', ':', '?' or the end of the text. In the two port failures the
    // log says iptype(-1) and not 4, because the host there is a name and not an address literal.
    const UrlCase cases[] = {
        {"rtsp://127.0.0.1/live", 0, "127.0.0.1", 554, nullptr},
        {"rtsp://[::1]:8554/a", 0, "::1", 8554, nullptr},
        {"rtsp://localhost:8554/live", 0, "127.0.0.1", 8554, nullptr},
        {"rtsp://localhost/live", 0, "127.0.0.1", 554, nullptr},
        {"rtsp://LocalHost", 0, "127.0.0.1", 554, nullptr},
        {"rtsp://localhost?x=1", 0, "127.0.0.1", 554, nullptr},
        {"rtsp://name.invalid/live", -1, "", 0, "iptype = -1 \n"},
        {"rtsp://name.invalid:8554/live", -1, "", 0, "iptype = -1 \n"},
        // No name to look up: credentials left in front, a malformed
        // literal, characters no host name has.
        {"rtsp://user:pw@localhost/a", -1, "", 0, "iptype = -1 \n"},
        {"rtsp://user@localhost/a", -1, "", 0, "iptype = -1 \n"},
        {"rtsp://300.1.2.3/a", -1, "", 0, "iptype = -1 \n"},
        {"rtsp://local!host/a", -1, "", 0, "iptype = -1 \n"},
        {"rtsp://localhost:x/a", -1, "", 0, "get ip port failed for iptype(-1)\n"},
        {"rtsp://localhost:70000/a", -1, "", 0, "get ip port failed for iptype(-1)\n"},
        {"http://localhost/a", -1, "", 0, "only support rtsp protocol !\n"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        testsupport::SvrLogCapture log;
        VarEdovuradi::CSockAddrStorage addr;
        // Stops the test on a mismatch, since addr is only worth reading after a successful call.
        ASSERT_EQ(c.result, CRtspParser::resolveUrlHost(c.url, nullptr, addr)) << log.all();
        if (c.result == 0) {
            char ip[64] = "";
            ASSERT_NE(nullptr, addr.GetIpStr(ip, sizeof ip));
            EXPECT_STREQ(c.ip, ip);
            EXPECT_EQ(c.port, addr.GetPort());
        } else {
            EXPECT_TRUE(log.contains(c.logLine)) << log.all();
        }
    }
    // A name longer than any the resolver takes is not asked for.
    testsupport::SvrLogCapture log;
    VarEdovuradi::CSockAddrStorage addr;
    // A DNS name has at most 253 characters in text form, so 254 is the shortest that is too long.
    const std::string longName = "rtsp://" + std::string(254, 'a') + "/live";
    EXPECT_EQ(-1, CRtspParser::resolveUrlHost(longName.c_str(), nullptr, addr));
    EXPECT_TRUE(log.contains("iptype = -1 \n"));
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
