// Basic and Digest values against the published vectors and against digests
// computed here from their definition, the refusals, and the random client
// nonce.
#include <gtest/gtest.h>

#include <string>

#include "infra/md5.h"
#include "infra/random.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_session/rtsp_client_auth.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamApp {
namespace {

std::string md5(const std::string& text) {
    Utils::CMd5 m;
    m.init();
    m.update(text.data(), text.size());
    char hex[32];
    m.hex(hex);
    return std::string(hex, 32);
}

// The quoted value of name in a header value ("" when absent).
std::string field(const std::string& value, const std::string& name) {
    const std::string pattern = " " + name + "=\"";
    const size_t at = value.find(pattern);
    if (at == std::string::npos) return "";
    const size_t start = at + pattern.size();
    return value.substr(start, value.find('"', start) - start);
}

bool isHex32(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RtspClientAuth, BasicIsTheBase64OfUserColonPassword) {
    CRtspClientAuth auth;
    auth.username = "Aladdin";
    auth.password = "open sesame";
    auth.setChallenge("  basic realm=\"WallyWorld\"");
    EXPECT_EQ(CRtspClientAuth::schemeBasic, auth.scheme());
    std::string value;
    ASSERT_TRUE(auth.getAuthorization(value));
    EXPECT_EQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", value);
}

// RFC 2617 section 3.5: the server offers "auth,auth-int"; the answer uses auth.
TEST(RtspClientAuth, DigestMatchesTheRfc2617Example) {
    CRtspClientAuth auth;
    auth.username = "Mufasa";
    auth.password = "Circle Of Life";
    auth.uri = "/dir/index.html";
    auth.setMethodName("GET");
    auth.setFixedClientNonce("0a4f113b");
    auth.setChallenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    std::string value;
    ASSERT_TRUE(auth.getAuthorization(value));
    EXPECT_EQ(
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "uri=\"/dir/index.html\", response=\"6629fae49393a05397450978507c4ef1\", cnonce=\"0a4f113b\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=\"auth\", nc=\"00000001\"",
        value);
}

// RFC 7616 section 3.9.1, the MD5 case (algorithm named, one qop).
TEST(RtspClientAuth, DigestMatchesTheRfc7616Md5Example) {
    CRtspClientAuth auth;
    auth.username = "Mufasa";
    auth.password = "Circle of Life";
    auth.uri = "/dir/index.html";
    auth.setMethodName("GET");
    auth.setFixedClientNonce("f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    auth.setChallenge(
        "Digest realm=\"http-auth@example.org\", qop=\"auth\", algorithm=\"MD5\", "
        "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
        "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
    std::string value;
    ASSERT_TRUE(auth.getAuthorization(value));
    EXPECT_EQ("8ca523f5e9506fed4657c9700eebdbec", field(value, "response"));
    EXPECT_EQ("MD5", field(value, "algorithm"));
}

struct DigestCase {
    const char* name;
    const char* params;  // after "Digest "
    const char* method;
    const char* uri;
    // The expected response from its definition; cnonce and nc as sent.
    std::string (*expected)(const std::string& cnonce);
    const char* tail;  // what follows response="..." when cnonce is not part of it
};

const std::string kA1 = "u:r:p";

TEST(RtspClientAuth, DigestVariantsFollowTheirDefinitions) {
    const DigestCase cases[] = {
        {"no qop, no algorithm", "realm=\"r\", nonce=\"n\"", "DESCRIBE", "rtsp://h/x",
         [](const std::string&) { return md5(md5(kA1) + ":n:" + md5("DESCRIBE:rtsp://h/x")); }, ""},
        {"opaque only: the list ends with its separator", "realm=\"r\", nonce=\"n\", opaque=\"o\"", "PLAY", "rtsp://h/x",
         [](const std::string&) { return md5(md5(kA1) + ":n:" + md5("PLAY:rtsp://h/x")); }, ", opaque=\"o\", "},
        {"empty uri is /", "realm=\"r\", nonce=\"n\"", "OPTIONS", "",
         [](const std::string&) { return md5(md5(kA1) + ":n:" + md5("OPTIONS:/")); }, ""},
        {"qop auth", "realm=\"r\", nonce=\"n\", qop=\"auth\"", "SETUP", "rtsp://h/x/trackID=0",
         [](const std::string& c) {
             return md5(md5(kA1) + ":n:00000001:" + c + ":auth:" + md5("SETUP:rtsp://h/x/trackID=0"));
         },
         nullptr},
        {"qop auth-int hashes the empty body", "realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "PLAY", "rtsp://h/x",
         [](const std::string& c) {
             return md5(md5(kA1) + ":n:00000001:" + c + ":auth-int:" + md5("PLAY:rtsp://h/x:" + md5("")));
         },
         nullptr},
        {"MD5-sess without qop", "realm=\"r\", nonce=\"n\", algorithm=\"MD5-sess\"", "PLAY", "rtsp://h/x",
         [](const std::string& c) {
             return md5(md5(md5(kA1) + ":n:" + c) + ":n:" + md5("PLAY:rtsp://h/x"));
         },
         nullptr},
        {"md5 in lower case", "realm=\"r\", nonce=\"n\", algorithm=\"md5\"", "PLAY", "rtsp://h/x",
         [](const std::string&) { return md5(md5(kA1) + ":n:" + md5("PLAY:rtsp://h/x")); }, ", algorithm=\"md5\", "},
    };
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRtspClientAuth auth;
        auth.username = "u";
        auth.password = "p";
        auth.uri = c.uri;
        auth.setMethodName(c.method);
        auth.setChallenge(std::string("Digest ") + c.params);
        std::string value;
        ASSERT_TRUE(auth.getAuthorization(value));
        const std::string cnonce = field(value, "cnonce");
        EXPECT_EQ(c.expected(cnonce), field(value, "response"));
        EXPECT_EQ(std::string(c.uri).empty() ? "/" : c.uri, field(value, "uri"));
        if (c.tail != nullptr) {
            EXPECT_TRUE(cnonce.empty());
            EXPECT_EQ(std::string::npos, value.find("nc="));
            const std::string head = "response=\"" + c.expected("") + "\"";
            EXPECT_EQ(head + c.tail, value.substr(value.find("response=")));
        } else {
            EXPECT_TRUE(isHex32(cnonce)) << cnonce;
            EXPECT_EQ("00000001", field(value, "nc"));
            EXPECT_EQ(value.size() - 1, value.rfind('"')) << "nc ends the value";
        }
    }
}

TEST(RtspClientAuth, EachDigestValueDrawsAFreshRandomClientNonce) {
    CRtspClientAuth auth;
    auth.username = "admin";
    auth.password = "secret";
    auth.setMethod(RTSP_METHOD_DESCRIBE);
    auth.setChallenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    std::string first, second;
    ASSERT_TRUE(auth.getAuthorization(first));
    ASSERT_TRUE(auth.getAuthorization(second));
    EXPECT_TRUE(isHex32(field(first, "cnonce")));
    EXPECT_NE(field(first, "cnonce"), field(second, "cnonce"));
    EXPECT_EQ("00000001", field(second, "nc"));
    EXPECT_NE(field(first, "response"), field(second, "response"));
}

TEST(RtspClientAuth, WithoutRandomBytesNoDigestIsMade) {
    CRtspClientAuth auth;
    auth.username = "admin";
    auth.password = "secret";
    auth.setChallenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    Ravud::CRandomBytesFailure failing;
    std::string value;
    EXPECT_FALSE(auth.getAuthorization(value));
}

TEST(RtspClientAuth, RefusalsGiveFalseAndOneWarning) {
    struct Case {
        const char* challenge;
        const char* user;
        const char* line;
    } cases[] = {
        {"Digest realm=\"r\", nonce=\"n\", algorithm=\"SHA-256\"", "u", "invalid auth from algorithm svr:"},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=\"md5-sess\"", "u", "invalid auth from algorithm svr:"},
        {"Digest realm=r, nonce=\"n\"", "u", "invalid auth from svr:"},
        {"Digest realm=\"r\"", "u", "invalid auth from svr:"},
        {"Bearer realm=\"r\"", "u", "WWWAuthenticate info error:"},
        {"", "u", "WWWAuthenticate info error:"},
        {"Digest realm=\"r\", nonce=\"n\"", "", "user info not set, error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge);
        testsupport::SvrLogCapture log;
        CRtspClientAuth auth;
        auth.username = c.user;
        auth.password = "hunter2";
        auth.setChallenge(c.challenge);
        std::string value = "unchanged";
        EXPECT_FALSE(auth.getAuthorization(value));
        EXPECT_EQ(1, log.count(c.line)) << log.all();
        EXPECT_FALSE(log.contains("hunter2"));
    }
}

TEST(RtspClientAuth, MethodIndexOutsideTheTableIsOptions) {
    CRtspClientAuth auth;
    for (int m : {-1, 10, 11, 1000}) {
        auth.setMethod(m);
        EXPECT_EQ("OPTIONS", auth.method()) << m;
    }
    auth.setMethod(RTSP_METHOD_GET_PARAMETER);
    EXPECT_EQ("GET_PARAMETER", auth.method());
}

TEST(RtspClientAuth, PickChallengePrefersDigestOverBasic) {
    struct Case {
        const char* reply;
        bool found;
        const char* challenge;
    } cases[] = {
        {"RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
         "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n",
         true, "Digest realm=\"r\", nonce=\"n\""},
        {"RTSP/1.0 401 Unauthorized\r\nwww-authenticate:Basic realm=\"r\"\r\n\r\n", true, "Basic realm=\"r\""},
        {"RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic realm=\"b\"\r\n\r\n",
         true, "Basic realm=\"b\""},
        {"RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n\r\n", true, "Negotiate"},
        {"RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n\r\nWWW-Authenticate: Digest realm=\"body\"\r\n", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string challenge = "x";
        EXPECT_EQ(c.found, CRtspClientAuth::pickChallenge(c.reply, challenge));
        EXPECT_EQ(c.challenge, challenge);
    }
    std::string challenge;
    EXPECT_FALSE(CRtspClientAuth::pickChallenge(nullptr, challenge));
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
