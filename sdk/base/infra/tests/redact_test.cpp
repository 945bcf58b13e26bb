#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "infra/redact.h"

using Korvex::Ravud::redactText;
using Korvex::Ravud::redactUrl;

TEST(Redact, Table)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        // URL userinfo.
        {"rtsp://admin:tb5820@127.0.0.1:554/live", "rtsp://***@127.0.0.1:554/live"},
        {"open rtsp://u:p@h/x and http://v:q@k:80", "open rtsp://***@h/x and http://***@k:80"},
        {"rtsp://127.0.0.1:554/a@b", "rtsp://127.0.0.1:554/a@b"},  // '@' in the path is no userinfo
        // Unescaped '?', '#' or '@' in a password: masked up to the last '@'
        // before the path, where the kit splits the credentials.
        {"rtsp://admin:p?ss#w@rd@10.0.0.2:554/live", "rtsp://***@10.0.0.2:554/live"},
        {"rtsp://admin:pw?@h", "rtsp://***@h"},
        {"http://h?x=1&mail=a@b", "http://***@b"},  // errs on the safe side
        {"http://host/path?x=1", "http://host/path?x=1"},
        // Secret query and form parameters.
        {"https://h/openapi/x?deviceId=S1&token=abc123&channelId=0",
         "https://h/openapi/x?deviceId=S1&token=***&channelId=0"},
        {"/p?accessToken=t.1-2&sign=0a0b&appKey=k9", "/p?accessToken=***&sign=***&appKey=***"},
        {"user=admin password=hunter2 pwd=x", "user=admin password=*** pwd=***"},
        {"PASSWORD=Upper;next=1", "PASSWORD=***;next=1"},
        {"a?safeCode=wplk&b=2", "a?safeCode=***&b=2"},
        {"keyframe=1", "keyframe=***"},  // errs on the safe side
        {"channel=1&streamType=0", "channel=1&streamType=0"},
        // JSON members.
        {"{\"Sn\":\"S1\",\"Pwd\":\"secret\",\"Port\":554}", "{\"Sn\":\"S1\",\"Pwd\":\"***\",\"Port\":554}"},
        {"{\"accessToken\" : \"tok\\\"en\", \"id\":1}", "{\"accessToken\" : \"***\", \"id\":1}"},
        {"{\"key\": 12345}", "{\"key\": ***}"},
        {"{\"name\":\"key\"}", "{\"name\":\"key\"}"},
        // Headers.
        {"DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Digest username=\"a\", response=\"f\"\r\n\r\n",
         "DESCRIBE rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\nAuthorization: ***\r\n\r\n"},
        {"proxy-authorization: Basic dXNlcjpwYXNz", "proxy-authorization: ***"},
        {"X-WSSE: UsernameToken Username=\"a\", PasswordDigest=\"b\"", "X-WSSE: ***"},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\""},
        // SDP key lines.
        {"v=0\r\nk=base64:c2VjcmV0\r\nm=video 0 RTP/AVP 96\r\n", "v=0\r\nk=***\r\nm=video 0 RTP/AVP 96\r\n"},
        {"a=rtpmap:96 H264/90000\na=key-mgmt:mikey AQAFgP8AAA\na=control:t1",
         "a=rtpmap:96 H264/90000\na=key-mgmt:***\na=control:t1"},
        // Nothing to mask.
        {"", ""},
        {"plain text: 1=2, k = 3", "plain text: 1=2, k = 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, redactText(c.in)) << c.in;
        char buf[512];
        EXPECT_EQ(std::strlen(c.out), redactText(c.in, buf, sizeof(buf))) << c.in;
        EXPECT_STREQ(c.out, buf) << c.in;
    }
    EXPECT_EQ("rtsp://***@h/x?key=***", redactUrl("rtsp://a:b@h/x?key=zz"));
}

TEST(Redact, FixedBufferIsCutAndTerminated)
{
    char buf[8];
    std::memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(7u, redactText("token=abcdefgh&x=1", buf, sizeof(buf)));
    EXPECT_STREQ("token=*", buf);
    EXPECT_EQ(0u, redactText("abc", buf, 0));
    EXPECT_EQ('t', buf[0]);
    EXPECT_EQ(0u, redactText(nullptr, buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
}

// Text cut in the middle of a masked construct never leaks the rest.
TEST(Redact, UnterminatedConstructs)
{
    EXPECT_EQ("rtsp://***@", redactText("rtsp://user:pass@"));
    EXPECT_EQ("{\"pwd\":\"***\"", redactText("{\"pwd\":\"abc"));
    EXPECT_EQ("token=***", redactText("token="));
    EXPECT_EQ("k=***", redactText("k="));
}
