// The opener of RTSP over HTTP: the GET and POST that ffmpeg sends
// (-rtsp_transport http, committed as fixtures), partial headers, the
// refusals and the full buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "infra/base64.h"
#include "streamapp_session/http_parser.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamApp {
namespace {

std::string fixture(const char* name) {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/sdk/streamapp/session/tests/fixtures/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string base64(const std::string& text) {
    std::string out(static_cast<size_t>(Utils::base64EncodeLen(static_cast<int>(text.size()))), '\0');
    Utils::base64Encode(&out[0], text.data(), static_cast<int>(text.size()));
    out.resize(std::strlen(out.c_str()));
    return out;
}

TEST(HttpParser, FfmpegTunnelOpenersShareOneCookie) {
    const std::string get = fixture("ffmpeg_tunnel_get.txt");
    const std::string post = fixture("ffmpeg_tunnel_post.txt");
    ASSERT_FALSE(get.empty());
    ASSERT_FALSE(post.empty());

    CHttpParser getParser;
    ASSERT_EQ(static_cast<int>(get.size()), getParser.append(get.data(), static_cast<int>(get.size())));
    EXPECT_EQ(CHttpParser::kParsed, getParser.parse());
    EXPECT_EQ("GET", getParser.method());
    EXPECT_EQ(0, getParser.length());

    CHttpParser postParser;
    ASSERT_EQ(static_cast<int>(post.size()), postParser.append(post.data(), static_cast<int>(post.size())));
    EXPECT_EQ(CHttpParser::kParsed, postParser.parse());
    EXPECT_EQ("POST", postParser.method());
    EXPECT_FALSE(getParser.sessionCookie().empty());
    EXPECT_EQ(getParser.sessionCookie(), postParser.sessionCookie());
    // The first RTSP request follows the header, in Base64.
    const std::string body = post.substr(post.find("\r\n\r\n") + 4);
    ASSERT_EQ(static_cast<int>(body.size()), postParser.length());
    EXPECT_EQ(body, std::string(postParser.data(), static_cast<size_t>(postParser.length())));
}

TEST(HttpParser, HeaderArrivingInChunksParsesOnceComplete) {
    const std::string get = fixture("ffmpeg_tunnel_get.txt");
    ASSERT_GT(get.size(), 10u);
    CHttpParser parser;
    size_t fed = 0;
    int result = CHttpParser::kIncomplete;
    while (fed < get.size()) {
        const size_t n = std::min<size_t>(7, get.size() - fed);
        ASSERT_EQ(static_cast<int>(n), parser.append(get.data() + fed, static_cast<int>(n)));
        fed += n;
        result = parser.parse();
        if (fed < get.size()) {
            ASSERT_EQ(CHttpParser::kIncomplete, result) << fed;
            EXPECT_EQ(static_cast<int>(fed), parser.length()) << "kept for the next bytes";
        }
    }
    EXPECT_EQ(CHttpParser::kParsed, result);
}

TEST(HttpParser, ResultsTable) {
    struct Case {
        const char* text;
        int result;
        const char* method;
        const char* cookie;
        const char* rest;
    } cases[] = {
        {"GET /x HTTP/1.0\r\nx-sessioncookie: abc\r\n\r\n", 0, "GET", "abc", ""},
        {"POST /x HTTP/1.0\r\nx-sessioncookie: abc\r\nContent-Length: 32767\r\n\r\nT1BU", 0, "POST", "abc", "T1BU"},
        {"GET /x HTTP/1.0\r\nX-Sessioncookie: abc\r\n\r\n", 2, "GET", "", nullptr},
        {"GET /x HTTP/1.0\r\nx-sessioncookie:abc\r\n\r\n", 2, "GET", "", nullptr},
        {"PUT /x HTTP/1.0\r\nx-sessioncookie: abc\r\n\r\n", -1, "", "", nullptr},
        {"get /x HTTP/1.0\r\nx-sessioncookie: abc\r\n\r\n", -1, "", "", nullptr},
        {"GET /x HTTP/1.0\r\nx-sessioncookie: abc\r\n", 1, "", "", nullptr},
        {"", 1, "", "", nullptr},
        {"GET /x HTTP/1.0\r\nx-sessioncookie: \r\n\r\n", 0, "GET", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CHttpParser parser;
        const int n = static_cast<int>(std::strlen(c.text));
        parser.append(c.text, n);
        EXPECT_EQ(c.result, parser.parse());
        EXPECT_EQ(c.method, parser.method());
        EXPECT_EQ(c.cookie, parser.sessionCookie());
        if (c.rest != nullptr) {
            EXPECT_EQ(c.rest, std::string(parser.data(), static_cast<size_t>(parser.length())));
            EXPECT_EQ('\0', parser.data()[parser.length()]) << "the rest of the buffer is zeroed";
        } else {
            EXPECT_EQ(n, parser.length()) << "unchanged for more bytes";
            EXPECT_EQ(0, std::memcmp(c.text, parser.data(), static_cast<size_t>(n)));
        }
    }
}

TEST(HttpParser, HeaderEndingAtTheBufferEndLeavesNothingAndLogsNoRequest) {
    std::string text = "GET /x HTTP/1.0\r\nx-sessioncookie: c\r\nX-Pad: ";
    text += std::string(CHttpParser::kBufferSize - text.size() - 4, 'p');
    text += "\r\n\r\n";
    ASSERT_EQ(static_cast<size_t>(CHttpParser::kBufferSize), text.size());
    testsupport::SvrLogCapture log;
    CHttpParser parser;
    ASSERT_EQ(CHttpParser::kBufferSize, parser.append(text.data(), static_cast<int>(text.size())));
    int size = -5;
    EXPECT_EQ(nullptr, parser.getFreeSpace(size));
    EXPECT_EQ(-5, size);
    EXPECT_TRUE(log.saw("insufficient buffer"));
    EXPECT_EQ(-1, parser.addLength(1));
    EXPECT_EQ(CHttpParser::kParsed, parser.parse());
    EXPECT_EQ(0, parser.length());
    EXPECT_EQ("c", parser.sessionCookie());
    EXPECT_FALSE(log.saw("Rtsp Request recved"));
    ASSERT_NE(nullptr, parser.getFreeSpace(size));
    EXPECT_EQ(CHttpParser::kBufferSize, size);
}

TEST(HttpParser, FullBufferWithoutHeaderEndStaysIncomplete) {
    CHttpParser parser;
    const std::string junk(CHttpParser::kBufferSize + 100, 'G');
    EXPECT_EQ(CHttpParser::kBufferSize, parser.append(junk.data(), static_cast<int>(junk.size())));
    EXPECT_EQ(CHttpParser::kIncomplete, parser.parse());
    EXPECT_EQ(-1, parser.addLength(-1));
}

TEST(HttpParser, FirstRequestIsLoggedWithItsCredentialsMasked) {
    const std::string request =
        "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic YWRtaW46aHVudGVyMg==\r\n\r\n";
    for (const std::string& method : {std::string("GET"), std::string("POST")}) {
        SCOPED_TRACE(method);
        testsupport::SvrLogCapture log;
        const std::string body = method == "POST" ? base64(request) : request;
        const std::string text = method + " /x HTTP/1.0\r\nx-sessioncookie: k\r\n\r\n" + body;
        CHttpParser parser;
        parser.append(text.data(), static_cast<int>(text.size()));
        ASSERT_EQ(CHttpParser::kParsed, parser.parse());
        EXPECT_EQ(body, std::string(parser.data(), static_cast<size_t>(parser.length())));
        EXPECT_TRUE(log.contains("Rtsp Request recved in first GET:")) << log.all();
        EXPECT_TRUE(log.contains("OPTIONS rtsp://127.0.0.1/x")) << log.all();
        EXPECT_FALSE(log.contains("YWRtaW46aHVudGVyMg")) << log.all();
        EXPECT_FALSE(log.contains(base64(request).substr(40, 40))) << log.all();
    }
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
