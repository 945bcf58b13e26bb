/*
 * Tests how messages are built, parsed and signed, and the helpers for time, XML and ids beneath
 * that. The builder is compared with complete expected texts, so header order and line ends count
 * as well. The parser is fed whole, cut and malformed buffers and judged by its return value: the
 * message size, -1 for a bad message or -2 for a body that is still incomplete. Digests are
 * recomputed with the openssl tool. Realm, TZ, clock and random source are process-wide, so a test
 * that changes one has to put it back or keep the object that replaces it in its own scope.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <string>

#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_client/p2p_message.h"

using namespace Korvex::Nyx;

namespace {

// Fills the buffer with 0x7f first, so a byte that the builder counts but does not write shows up
// in the comparison. A negative result becomes a marker text that no message can equal.
std::string build(const P2PMessage& m, int size = kP2PMessageMax)
{
    std::string buffer(static_cast<size_t>(size), '\x7f');
    int n = buildP2PMessage(&m, &buffer[0], size);
    return n < 0 ? std::string("<fail>") : buffer.substr(0, static_cast<size_t>(n));
}

// The builder leaves out headers whose field is empty, so a message must start zeroed; leftover
// bytes would appear as headers.
P2PMessage blank()
{
    P2PMessage m;
    std::memset(&m, 0, sizeof(m));
    return m;
}

// A body brings both content headers, and Content-Type is written even when its value is empty.
// The length counts the whole XML text: 6 + 8 + 13 + 9 + 7 = 43. The version header is set by
// initP2PRequest, as the request here names none.
TEST(P2PMessageBuild, GoldenKxpostWithBodyAndEmptyContentType)
{
    P2PRequest request;
    request.cseq = 7;
    request.method = P2P_KXPOST;
    request.url = "/relay/start/tok";
    request.body["Client"] = "10.0.0.2:4000";
    P2PMessage m;
    std::string bodyText;
    ASSERT_TRUE(initP2PRequest(request, m, bodyText, 0));
    EXPECT_EQ(build(m), "KXPOST /relay/start/tok HTTP/1.1\r\n"
                        "X-Version: 6.0.0\r\n"
                        "CSeq: 7\r\n"
                        "Content-Type: \r\n"
                        "Content-Length: 43\r\n"
                        "\r\n"
                        "<body><Client>10.0.0.2:4000</Client></body>");
}

// Without a body a KXPOST still states a length of 0, while a KXGET has no content header at all.
// A negative CSeq is written with its sign. The second message fills the optional fields to fix
// their order.
TEST(P2PMessageBuild, GoldenKxpostWithoutBodyAndKxget)
{
    P2PMessage post = blank();
    post.method = P2P_KXPOST;
    std::strcpy(post.url, "/x");
    post.cseq = -5;
    EXPECT_EQ(build(post), "KXPOST /x HTTP/1.1\r\nCSeq: -5\r\nContent-Length: 0\r\n\r\n");

    P2PMessage get = blank();
    get.method = 42;  // anything unknown writes KXGET
    std::strcpy(get.url, "/probe/p2psrv");
    std::strcpy(get.host, "h");
    std::strcpy(get.protocolTag, "1");
    std::strcpy(get.date, "d");
    std::strcpy(get.version, "6.0.0");
    get.cseq = 12;
    EXPECT_EQ(build(get), "KXGET /probe/p2psrv HTTP/1.1\r\nHost: h\r\nX-WLPV: 1\r\nDate: d\r\nX-Version: 6.0.0\r\n"
                          "CSeq: 12\r\n\r\n");
}

TEST(P2PMessageBuild, GoldenAuthenticatedRequestAndReplies)
{
    P2PMessage m = blank();
    m.method = P2P_GET;
    std::strcpy(m.url, "/probe/p2psrv");
    m.cseq = 1;
    // The flag means different things by direction: in a request it adds the Authorization and
    // X-WSSE lines, in a reply the WWW-Authenticate line and a Date.
    m.wssePresent = 1;
    std::strcpy(m.username, "alice");
    std::strcpy(m.passwordDigest, "DIGEST");
    std::strcpy(m.nonce, "-17");
    std::strcpy(m.created, "2026-03-01T04:00:05Z");
    std::strcpy(m.digestRealm, "never");
    std::string text = build(m);
    EXPECT_EQ(text, "GET /probe/p2psrv HTTP/1.1\r\nCSeq: 1\r\n"
                    "Authorization: WSSE profile=\"UsernameToken\"\r\n"
                    "X-WSSE: UsernameToken Username=\"alice\", PasswordDigest=\"DIGEST\", Nonce=\"-17\", "
                    "Created=\"2026-03-01T04:00:05Z\"\r\n\r\n");
    EXPECT_EQ(text.find("never"), std::string::npos) << "the realm is never sent";

    P2PMessage reply = blank();
    reply.method = P2P_RESPONSE;
    reply.status = 401;
    std::strcpy(reply.reason, "Unauthorized");
    reply.cseq = 5;
    reply.wssePresent = 1;
    // In a reply with wssePresent set, created supplies the Date header; the date field is empty
    // here.
    std::strcpy(reply.created, "2026-03-01T04:00:05Z");
    EXPECT_EQ(build(reply), "HTTP/1.1 401 Unauthorized\r\nCSeq: 5\r\n"
                            "WWW-Authenticate: WSSE realm=\"wenlor\", profile=\"UsernameToken\"\r\n"
                            "Date: 2026-03-01T04:00:05Z\r\n\r\n");

    P2PMessage ok = blank();
    ok.method = P2P_RESPONSE;
    ok.status = 200;
    std::strcpy(ok.reason, "OK");
    ok.cseq = 9;
    std::strcpy(ok.contentType, "text/xml");
    const char* body = "<body><US>:37777</US></body>";
    ok.body = body;
    ok.contentLength = static_cast<int>(std::strlen(body));
    EXPECT_EQ(build(ok), std::string("HTTP/1.1 200 OK\r\nCSeq: 9\r\nContent-Type: text/xml\r\nContent-Length: 28\r\n\r\n") +
                             body);
}

TEST(P2PMessageBuild, RefusesWhatDoesNotFit)
{
    P2PMessage m = blank();
    m.method = P2P_KXPOST;
    std::strcpy(m.url, "/x");
    std::string body(100, 'b');
    m.body = body.c_str();
    m.contentLength = 100;
    std::string whole = build(m);
    ASSERT_NE(whole, "<fail>");
    char buffer[512];
    // The buffer must have room for one byte more than the message, for the terminator. A size
    // equal to the message therefore fails, and the next one up returns the length without that
    // byte.
    EXPECT_EQ(buildP2PMessage(&m, buffer, static_cast<int>(whole.size())), -1);
    EXPECT_EQ(buildP2PMessage(&m, buffer, static_cast<int>(whole.size()) + 1), static_cast<int>(whole.size()));
    EXPECT_EQ(buildP2PMessage(nullptr, buffer, 10), -1);
    EXPECT_EQ(buildP2PMessage(&m, nullptr, 10), -1);
    EXPECT_EQ(buildP2PMessage(&m, buffer, 0), -1);
}

TEST(P2PMessageParse, Table)
{
    // A row with expected 0 is compared with whole instead, the number of bytes the message takes
    // up; a negative expected value is compared as it is.
    struct Case {
        const char* name;
        std::string text;
        int expected;  // 0: the whole size below
        int whole;
    };
    // This header has 47 bytes and announces 5 more. With abc the parser reports -2, so a caller
    // could wait for the rest; with abcdeNEXT it returns 52 and leaves the 4 bytes of the next
    // message alone. The small letters show that header names match in either case.
    const std::string head = "HTTP/1.1 200 OK\r\nCSeq: 3\r\ncontent-length: 5\r\n\r\n";
    const Case cases[] = {
        {"three of five body bytes", head + "abc", -2, 0},
        {"whole with trailing bytes", head + "abcdeNEXT", 0, static_cast<int>(head.size()) + 5},
        {"no CR LF", "HTTP/1.1 200 OK", -1, 0},
        {"LF only", "HTTP/1.1 200 OK\n\n", -1, 0},
        {"header without end", "HTTP/1.1 200 OK\r\nCSeq: 1\r\n", -1, 0},
        {"one blank", "HTTP/1.1 200\r\n\r\n", -1, 0},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", -1, 0},
        {"plus sign", "HTTP/1.1 200 OK\r\nContent-Length: +1\r\n\r\nx", -1, 0},
        {"hex length", "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", -1, 0},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", -1, 0},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", -1, 0},
        {"past the buffer", "HTTP/1.1 200 OK\r\nContent-Length: 8190\r\n\r\n", -1, 0},
        {"no body", "KXGET /a HTTP/1.1\r\n\r\n", 0, 21},
    };
    // A header that lacks its closing blank line gives -1, not -2: the code for incomplete is kept
    // for the body. Lengths with a sign, in hex, without digits or out of range are refused rather
    // than read in part.
    for (const Case& c : cases) {
        P2PMessage m;
        int r = parseP2PMessage(&m, c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(r, c.expected == 0 ? c.whole : c.expected) << c.name;
    }
    P2PMessage m;
    EXPECT_EQ(parseP2PMessage(nullptr, "x", 1), -1);
    EXPECT_EQ(parseP2PMessage(&m, nullptr, 1), -1);
    EXPECT_EQ(parseP2PMessage(&m, "x\r\n", 0), -1);
}

TEST(P2PMessageParse, FieldsOfRequestsAndReplies)
{
    const std::string reply =
        "HTTP/1.1 401 Not Authorized Here\r\nCSEQ: -42\r\nDate: 2026-03-01T04:00:05Z\r\nHOST: srv\r\n"
        "X-WLPV: 2\r\nx-version: 6.0.0\r\nContent-Type: text/xml\r\nWWW-Authenticate: WSSE realm=\"wenlor\"\r\n"
        "Content-Length: 4\r\n\r\nbody";
    P2PMessage m;
    ASSERT_EQ(parseP2PMessage(&m, reply.data(), static_cast<int>(reply.size())), static_cast<int>(reply.size()));
    EXPECT_EQ(m.method, P2P_RESPONSE);
    EXPECT_EQ(m.status, 401);
    EXPECT_STREQ(m.reason, "Not Authorized Here");
    EXPECT_EQ(m.cseq, -42);
    EXPECT_STREQ(m.date, "2026-03-01T04:00:05Z");
    EXPECT_STREQ(m.host, "srv");
    EXPECT_STREQ(m.protocolTag, "2");
    EXPECT_STREQ(m.version, "6.0.0");
    EXPECT_STREQ(m.contentType, "text/xml");
    // WWW-Authenticate alone does not set the flag, although its value begins with WSSE.
    EXPECT_EQ(m.wssePresent, 0);
    // The header length includes the blank line, so the 4 bytes of the body are what is left of
    // the text.
    EXPECT_EQ(m.headerLength, static_cast<int>(reply.size()) - 4);
    EXPECT_EQ(std::string(m.body, 4), "body");

    // A word that is GET or KXGET, or a beginning of one of them such as G or KX, reads as
    // P2P_KXGET. GETS is longer than GET and matches neither, so it falls to P2P_KXPOST like the
    // remaining words.
    struct MethodCase {
        const char* word;
        int method;
    };
    for (const MethodCase& c : {MethodCase{"GET", P2P_KXGET}, MethodCase{"KXGET", P2P_KXGET}, MethodCase{"KX", P2P_KXGET},
                                MethodCase{"G", P2P_KXGET}, MethodCase{"KXPOST", P2P_KXPOST},
                                MethodCase{"POST", P2P_KXPOST}, MethodCase{"GETS", P2P_KXPOST}}) {
        std::string text = std::string(c.word) + " /u HTTP/1.1\r\n\r\n";
        ASSERT_GT(parseP2PMessage(&m, text.data(), static_cast<int>(text.size())), 0) << c.word;
        EXPECT_EQ(m.method, c.method) << c.word;
        EXPECT_STREQ(m.url, "/u");
    }

    // Long values are cut to their field, never written past it.
    std::string longUrl(600, 'u');
    std::string text = "KXGET " + longUrl + " HTTP/1.1\r\nHost: " + std::string(100, 'h') + "\r\n\r\n";
    ASSERT_GT(parseP2PMessage(&m, text.data(), static_cast<int>(text.size())), 0);
    // One byte of each field is kept for the terminator: 600 characters are cut to 255 and 100 to
    // 31. The parse still succeeds.
    EXPECT_EQ(std::strlen(m.url), 255u);
    EXPECT_EQ(std::strlen(m.host), 31u);
}

TEST(P2PMessageParse, WsseHeader)
{
    const std::string text =
        "KXGET /probe/p2psrv HTTP/1.1\r\nCSeq: 1\r\nAuthorization: WSSE profile=\"UsernameToken\"\r\n"
        "x-wsse: UsernameToken username=\"bob\", PasswordDigest=\"abc=\", Nonce=\"-77\", Created=\"2026-03-01T04:00:05Z\"\r\n\r\n";
    P2PMessage m;
    ASSERT_GT(parseP2PMessage(&m, text.data(), static_cast<int>(text.size())), 0);
    EXPECT_EQ(m.wssePresent, 1);
    EXPECT_STREQ(m.username, "bob");
    EXPECT_STREQ(m.passwordDigest, "abc=");
    EXPECT_STREQ(m.nonce, "-77");
    EXPECT_STREQ(m.created, "2026-03-01T04:00:05Z");

    P2PMessage four;
    std::memset(&four, 0, sizeof(four));
    // A complete value has five words, UsernameToken and four pairs. Four words or six are refused
    // before a field is written, so a caller never sees half of the credentials.
    EXPECT_EQ(parseWsseHeader("UsernameToken Username=\"a\", Nonce=\"1\", Created=\"2\"", &four), -1);
    EXPECT_STREQ(four.username, "") << "nothing is set from a value of four words";
    EXPECT_EQ(parseWsseHeader("a b c d e f", &four), -1);
}

// Computes base64 of the SHA-1 with outside tools, so the expected value does not come from the
// code under test. The input goes through a temporary file and not the command line, so the shell
// has no chance to interpret its characters. Failure gives an empty string.
std::string opensslDigest(const std::string& input)
{
    char path[] = "/tmp/p2p_digest_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return "";
    }
    if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        close(fd);
        return "";
    }
    close(fd);
    std::string command = std::string("openssl dgst -sha1 -binary < ") + path + " | base64";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[128];
    while (pipe != nullptr && std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    if (pipe != nullptr) {
        pclose(pipe);
    }
    unlink(path);
    // base64 ends its output with a line break, which is not part of the digest.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

TEST(P2PWsse, DigestEqualsOpenssl)
{
    setP2PDigestRealm("abcde");
    // The digestText is what follows nonce and created in the hashed input. For alice it is realm,
    // user and password joined by colons; for a user name with a backslash it is the password
    // alone.
    struct Case {
        const char* user;
        const char* password;
        std::string digestText;
    };
    const Case cases[] = {{"alice", "s3cret", "abcde:alice:s3cret"},
                          {"dom\\alice", "s3cret", "s3cret"},
                          {"", "", "abcde::"}};
    for (const Case& c : cases) {
        P2PRequest request;
        request.url = "/probe/p2psrv";
        request.needAuth = true;
        request.user = c.user;
        request.password = c.password;
        P2PMessage m;
        std::string body;
        ASSERT_TRUE(initP2PRequest(request, m, body, 0));
        // A SHA-1 has 20 bytes, and base64 turns those into 28 characters.
        ASSERT_EQ(std::strlen(m.passwordDigest), 28u);
        std::string expected = opensslDigest(std::string(m.nonce) + m.created + c.digestText);
        // Tells a missing or failing tool apart from a wrong digest.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(m.passwordDigest, expected) << c.user;
        EXPECT_EQ(std::string(m.username), c.user);
    }
    // The realm is shared by the whole process, so the tests that follow need it set back.
    setP2PDigestRealm("qzp2p");
}

TEST(P2PWsse, NoncesComeFromTheSystemGeneratorOrTheRequestFails)
{
    P2PRequest request;
    request.url = "/probe/p2psrv";
    request.needAuth = true;
    request.user = "u";
    P2PMessage a;
    P2PMessage b;
    std::string body;
    ASSERT_TRUE(initP2PRequest(request, a, body, 0));
    ASSERT_TRUE(initP2PRequest(request, b, body, 0));
    EXPECT_STRNE(a.nonce, b.nonce);
    // While this object is in scope the random source fails. The request must then fail too,
    // rather than go out with a nonce from elsewhere.
    Korvex::Ravud::CRandomBytesFailure failing;
    EXPECT_FALSE(initP2PRequest(request, a, body, 0));
}

TEST(P2PWsse, CreatedFollowsTheClockAndTheOffset)
{
    Korvex::Ravud::CTestClock clock;
    clock.setWallSeconds(1772337605 + 100);
    P2PRequest request;
    request.url = "/x";
    request.needAuth = true;
    P2PMessage m;
    std::string body;
    // A positive offset means that the client's clock is ahead, so it is subtracted: 1772337705 -
    // 100 = 1772337605, which is 04:00:05 UTC.
    ASSERT_TRUE(initP2PRequest(request, m, body, 100));
    EXPECT_STREQ(m.created, "2026-03-01T04:00:05Z");
}

// TZ belongs to the whole process, and the C library takes up a change when tzset is called.
// TearDown goes back to UTC so that no other test runs in a foreign zone.
class ZoneTest : public ::testing::Test {
protected:
    void useZone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    void TearDown() override { useZone("UTC0"); }
};

TEST_F(ZoneTest, FormatCreatedAndParseServerTime)
{
    struct Case {
        const char* tz;
        const char* text;
    };
    const int64_t t = 1772337605;  // 2026-03-01 04:00:05 UTC
    // POSIX zone strings count westward, so -8 stands for eight hours ahead of UTC: 04:00:05
    // becomes 12:00:05. With 3:30 the same moment is 00:30:05. UTC itself is written as Z and not
    // as +00:00.
    const Case cases[] = {{"UTC0", "2026-03-01T04:00:05Z"},
                          {"<+08>-8", "2026-03-01T12:00:05+08:00"},
                          {"<-0330>3:30", "2026-03-01T00:30:05-03:30"}};
    for (const Case& c : cases) {
        useZone(c.tz);
        char buffer[32];
        formatCreated(buffer, sizeof(buffer), t);
        EXPECT_STREQ(buffer, c.text) << c.tz;
        // The server's time reads the same in every zone of the reader.
        for (const Case& other : cases) {
            EXPECT_EQ(parseServerTime(other.text), t) << c.tz << " reading " << other.text;
        }
    }
    EXPECT_EQ(parseServerTime("2026-03-01T04:00:05"), 0) << "19 characters";
    // The offset counts only in its form with a colon. Without it the clock reading is taken as
    // UTC, so the result is t and not eight hours earlier. A text that is too short gives 0, the
    // value for failure.
    EXPECT_EQ(parseServerTime("2026-03-01T04:00:05+0800"), t) << "another rest changes nothing";
    EXPECT_EQ(parseServerTime(nullptr), 0);
}

TEST(P2PXml, BodyEscapedAndRawKey)
{
    P2PKeys body;
    body["b"] = "x<y>&\"'";
    body["a"] = "1";
    // The keys were added as b, a and come out sorted, which keeps the text the same for the same
    // content.
    EXPECT_EQ(buildXmlBody(body), "<body><a>1</a><b>x&lt;y&gt;&amp;&quot;&apos;</b></body>");
    P2PKeys keys;
    // Goes through builder and parser together: without escaping, the value would close its own
    // element and bring in a US key.
    onXmlParse(buildXmlBody({{"Token", "</Token><US>evil"}}).c_str(), keys);
    EXPECT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys["Token"], "</Token><US>evil") << "an escaped value stays a value";
    // The value of the first pair becomes the body as it stands, neither escaped nor wrapped, and
    // z is left out.
    EXPECT_EQ(buildXmlBody({{"", "raw <text>"}, {"z", "1"}}), "raw <text>");
    EXPECT_EQ(buildXmlBody({}), "");
}

TEST(P2PXml, ReplyKeys)
{
    P2PKeys keys;
    onXmlParse("<body><US>:37777</US><Unknown>1</Unknown><US>second</US><Token></Token>"
               "<SoleAgentToken>t</SoleAgentToken></body>",
               keys);
    // Three keys remain of five elements: Unknown is not a name the parser keeps, and the second
    // US is ignored. An element without text is still stored.
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys["US"], ":37777") << "the first element of a name";
    EXPECT_EQ(keys["Token"], "");
    EXPECT_EQ(keys["SoleAgentToken"], "t");

    keys.clear();
    onXmlParse("<Body><US>x</US></Body>", keys);
    EXPECT_TRUE(keys.empty()) << "the root is matched exactly";
    // An element that is never closed yields no key. Null and empty input leave the map as it was.
    onXmlParse("<body><US>", keys);
    EXPECT_TRUE(keys.empty());
    onXmlParse(nullptr, keys);
    onXmlParse("", keys);
    EXPECT_TRUE(keys.empty());

    onXmlParse(("<body><Agent>" + std::string(3000, 'a') + "</Agent></body>").c_str(), keys);
    // Long values are cut to 1023 characters, and the key is kept.
    EXPECT_EQ(keys["Agent"].size(), 1023u);
}

TEST(P2PIds, DeviceIdsThatMayGoIntoAUrl)
{
    EXPECT_TRUE(isValidDeviceId("4J01234PAZ1A2B3"));
    // A slash would add a path segment to the URL and a line break would begin a new header; tab
    // and 0x7f are refused as control characters.
    for (const char* bad : {"", "a b", "a/b", "a\r\nX-Evil: 1", "a\tb", "a\x7f"}) {
        EXPECT_FALSE(isValidDeviceId(bad)) << bad;
    }
}

TEST(P2PIds, RandomIdsAndSequence)
{
    int first = nextSequence();
    // Holds because nothing else draws a number between the two calls.
    EXPECT_EQ(nextSequence(), first + 1);
    EXPECT_NE(makeRandomId(), makeRandomId());
}

}  // namespace
