// The readers of client credentials: Digest parameters at their boundaries,
// Basic texts from a header or the URL parameter.
#include <gtest/gtest.h>

#include <string>

#include "rtspsvr_auth/auth_params.h"

using namespace Korvex::StreamApp;

namespace {

std::string valueOf(const AuthParams& params, const char* name)
{
    const std::string* value = findAuthParam(params, name);
    return value != nullptr ? *value : std::string("<absent>");
}

TEST(DigestParams, ReadAtParameterBoundaries)
{
    struct Case {
        const char* text;
        const char* name;
        const char* value;
    } cases[] = {
        // The cnonce before the nonce must not be read as the nonce.
        {"Digest cnonce=\"c1\", nonce=\"n1\"", "nonce", "n1"},
        {"Digest cnonce=\"c1\", nonce=\"n1\"", "cnonce", "c1"},
        // A name inside a quoted value is no parameter.
        {"Digest username=\"a, nonce=\\\"x\\\"\", nonce=\"n2\"", "nonce", "n2"},
        {"Digest username=\"a, nonce=\\\"x\\\"\", nonce=\"n2\"", "username", "a, nonce=\"x\""},
        // Bare tokens, names of any case, spaces around '=' and commas.
        {"Digest qop=auth, nc=00000001 ,  NONCE = \"n3\"", "qop", "auth"},
        {"Digest qop=auth, nc=00000001 ,  NONCE = \"n3\"", "nc", "00000001"},
        {"Digest qop=auth, nc=00000001 ,  NONCE = \"n3\"", "nonce", "n3"},
        {"digest realm=\"Login to X\"", "realm", "Login to X"},
        {"Digest uri=\"\"", "uri", ""},
        {"Digest ,, realm=\"r\",", "realm", "r"},
        {"Digest realm=\"r\"", "nonce", "<absent>"},
    };
    for (const Case& c : cases) {
        AuthParams params;
        ASSERT_TRUE(parseDigestParams(c.text, params)) << c.text;
        EXPECT_EQ(valueOf(params, c.name), c.value) << c.text;
    }
}

TEST(DigestParams, RefusedTexts)
{
    const char* refused[] = {
        "Digest nonce=\"open",                                  // no closing quote
        "Digest nonce",                                         // no '='
        "Digest =\"v\"",                                        // no name
        "Digest nonce=\"a\" nonce2=\"b\"",                      // no comma between
        "Digest nonce=\"a\", Nonce=\"b\"",                      // a name twice
        "Digest response=\"r\", method=\"PLAY\", Method=\"DESCRIBE\"",  // a client's own Method
    };
    for (const char* text : refused) {
        AuthParams params;
        EXPECT_FALSE(parseDigestParams(text, params)) << text;
    }
    AuthParams params;
    EXPECT_FALSE(parseDigestParams("Digest realm=\"" + std::string(kMaxCredentials, 'a') + "\"", params));
}

TEST(AuthSchemes, WordTheTextStartsWith)
{
    EXPECT_EQ(authScheme("Basic dTpw"), 1);
    EXPECT_EQ(authScheme("  basic dTpw"), 1);
    EXPECT_EQ(authScheme("authbasic=dTpw&x=1"), 1);
    EXPECT_EQ(authScheme("Digest username=\"basic\""), 2);
    EXPECT_EQ(authScheme("Bearer Basic"), 0);
    EXPECT_EQ(authScheme("Basicx"), 0);
    EXPECT_EQ(authScheme(""), 0);
}

TEST(BasicCredentials, Table)
{
    struct Case {
        const char* text;
        bool ok;
        const char* user;
        const char* password;
    } cases[] = {
        {"Basic YWRtaW46c2VjcmV0", true, "admin", "secret"},   // admin:secret
        {"basic   YWRtaW46c2VjcmV0", true, "admin", "secret"},
        {"Basic YTpiOmM=", true, "a", "b:c"},                  // a:b:c, the second colon kept
        {"Basic YTo=", true, "a", ""},                         // a: (empty password)
        {"Basic Om5vdXNlcg==", true, "", "nouser"},            // :nouser
        {"Basic bm9jb2xvbg==", false, "", ""},                 // nocolon
        {"Basic ", false, "", ""},
        {"Basic !!!!", false, "", ""},
        {"authbasic=YWRtaW46c2VjcmV0&channel=1", true, "admin", "secret"},
        {"authbasic=YWRtaW46c2VjcmV0 RTSP/1.0", true, "admin", "secret"},
        {"AUTHBASIC=YWRtaW46c2VjcmV0", true, "admin", "secret"},
        {"authbasic=&x", false, "", ""},
        {"Digest YWRtaW46c2VjcmV0", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string user = "stale";
        std::string password = "stale";
        EXPECT_EQ(parseBasicCredentials(c.text, user, password), c.ok) << c.text;
        EXPECT_EQ(user, c.user) << c.text;
        EXPECT_EQ(password, c.password) << c.text;
    }
}

TEST(BasicCredentials, LongTextsAreCutNotOverrun)
{
    // 511 Base64 characters at most are read: the rest never reaches the
    // decoder, and a text of that size decodes to less than 1024 bytes.
    std::string user;
    std::string password;
    int decoded = 0;
    EXPECT_FALSE(parseBasicCredentials("Basic " + std::string(5000, 'A'), user, password, &decoded));
    EXPECT_LT(decoded, 1024);
    EXPECT_GT(decoded, 300);
}

}  // namespace
