/*
 * Checks the WSSE header value and its building blocks against an independent reference, the
 * openssl command. Most tests ask the shared manager for a whole value, pick single fields out of
 * it with member() and recompute the digest from those fields. Clock and random source are
 * replaced by objects that live for one test, which makes times exact and a generator failure
 * repeatable. The last test covers the curl write helper instead.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "infra/clock.h"
#include "infra/random.h"
#include "testsupport/files.h"
#include "webutil/curl_util.h"
#include "webutil/wsse_token.h"

using Korvex::QZCommon::CWsseManager;
using Korvex::QZCommon::CWsseToken;
using Korvex::QZCommon::WsseInfo;

namespace {

// Base64(SHA-1(text)) by the openssl command, the reference.
std::string opensslDigest(const std::string& text)
{
    testsupport::TempDir dir;
    // An empty result can never equal a 28-character digest, so a missing directory shows up as a
    // failed comparison.
    if (!dir.make("wsse")) return "";
    // The text travels through a file, so spaces, quotes and non-ASCII bytes in it never pass
    // through the shell.
    testsupport::writeFile(dir.path() / "in", std::vector<uint8_t>(text.begin(), text.end()));
    // -binary hands on the 20 raw digest bytes rather than hex text, and -A keeps the Base64 on
    // one line.
    std::string out = testsupport::capture("openssl dgst -sha1 -binary '" + (dir.path() / "in").string() +
                                           "' | openssl base64 -A");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Returns the quoted text after name=, or "<missing>", so that an absent field is not mistaken for
// an empty one.
std::string member(const std::string& value, const std::string& name)
{
    std::smatch m;
    const std::regex re(name + "=\"([^\"]*)\"");
    return std::regex_search(value, m, re) ? m[1].str() : std::string("<missing>");
}

}  // namespace

TEST(WsseToken, PasswordDigestEqualsOpensslOverNonceCreatedPassword)
{
    const struct {
        const char* nonce;
        const char* created;
        const char* password;
    } cases[] = {
        {"abcDEF0123456789abcDEF0123456789", "2016-12-01T08:30:00Z", "secret"},
        {"n", "c", ""},
        {"", "", "p\xc3\xa4ssw\xc3\xb6rd with spaces"},
    };
    for (const auto& c : cases) {
        const std::string ours = CWsseToken::passwordDigest(c.nonce, c.created, c.password);
        // 20 digest bytes fill 7 groups of 3, the last one padded, and 7 * 4 gives 28 characters.
        EXPECT_EQ(ours.size(), 28u);
        EXPECT_EQ(ours, opensslDigest(std::string(c.nonce) + c.created + c.password)) << c.nonce;
    }
}

TEST(WsseToken, ValueCarriesUserDigestNonceAndCreatedInTheServiceForm)
{
    WsseInfo info;
    info.username = "alice";
    info.password = "pw";
    info.digestType = 1;
    // Nonce and created time are left empty here, so the manager has to generate both.
    const std::string value = CWsseManager::instance()->getWsseInfo(info);
    ASSERT_FALSE(value.empty());
    EXPECT_TRUE(std::regex_match(value, std::regex("UsernameToken Username=\"alice\", PasswordDigest=\"[A-Za-z0-9+/=]{28}\", "
                                                   "Nonce=\"[a-zA-Z0-9]{32}\", Created=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"")))
        << value;
    // Recomputing from the nonce and time read back out of the value shows that the fields sent
    // are the ones that were hashed.
    EXPECT_EQ(member(value, "PasswordDigest"),
              opensslDigest(member(value, "Nonce") + member(value, "Created") + "pw"));
}

TEST(WsseToken, TwoValuesInOneSecondShareCreatedButNotNonceOrDigest)
{
    Korvex::Ravud::CTestClock clock;  // both in the same second
    WsseInfo a{"u", "p", "", "", 1, ""};
    WsseInfo b{"u", "p", "", "", 1, ""};
    const std::string va = CWsseManager::instance()->getWsseInfo(a);
    const std::string vb = CWsseManager::instance()->getWsseInfo(b);
    EXPECT_EQ(member(va, "Created"), member(vb, "Created"));
    EXPECT_NE(member(va, "Nonce"), member(vb, "Nonce"));
    // User, password and time are equal, so only the nonce can make the digests differ.
    EXPECT_NE(member(va, "PasswordDigest"), member(vb, "PasswordDigest"));
}

TEST(WsseToken, CreatedIsUtcWithTheOffsetAndEndsInZ)
{
    // The start time is given in microseconds: 1480581000 seconds times 1000000.
    Korvex::Ravud::CTestClock clock(1000000, 1480581000LL * 1000000);  // 2016-12-01T08:30:00Z
    CWsseToken token;
    EXPECT_EQ(token.createdTime(), "2016-12-01T08:30:00Z");
    // The offset counts in seconds and is added to the clock: 08:30:00 less 30 gives 08:29:30.
    token.setTimeOffset(-30);
    EXPECT_EQ(token.createdTime(), "2016-12-01T08:29:30Z");
}

TEST(WsseToken, NonceCharactersCoverTheWholeAlphabetOnly)
{
    std::string all;
    for (int i = 0; i < 200; ++i) all += CWsseToken::createNonce();
    EXPECT_EQ(all.size(), 200u * 32u);
    EXPECT_EQ(all.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
    // 6400 draws over 62 symbols: each shows up.
    for (char c : std::string("azAZ09")) EXPECT_NE(all.find(c), std::string::npos) << c;
}

TEST(WsseToken, DeviceFormIsTwoDigestsAndDeterministicForGivenNonceAndCreated)
{
    // A nonce and time supplied by the caller are used as given, which is what makes this form
    // repeatable; type 2 also takes the device id.
    WsseInfo a{"admin", "pass", "NONCE", "2020-01-01T00:00:00Z", 2, "DEV1"};
    WsseInfo b = a;
    const std::string va = CWsseManager::instance()->getWsseInfo(a);
    const std::string vb = CWsseManager::instance()->getWsseInfo(b);
    EXPECT_EQ(va, vb);
    const std::string digest = member(va, "PasswordDigest");
    // Two digests of 28 characters each. This has to be an ASSERT, since substr(28) below throws
    // on a shorter text.
    ASSERT_EQ(digest.size(), 56u);
    // The second half is the standard digest over the upper-case MD5 hex of
    // user, realm prefix, device id, ':' and password.
    const std::string pwd32 = CWsseToken::md5Hex("admin" + CWsseToken::loginRealmPrefix() + "DEV1:pass");
    EXPECT_EQ(digest.substr(28), opensslDigest("NONCE2020-01-01T00:00:00Z" + pwd32));
    // printf '%s' adds no newline, which would change the hash, and cut drops the file name column
    // that -r prints.
    std::string md5 = testsupport::capture("printf '%s' 'admin" + CWsseToken::loginRealmPrefix() +
                                           "DEV1:pass' | openssl md5 -r | cut -c1-32");
    // openssl prints lower-case hex while md5Hex gives upper case. The cast matters because
    // toupper is undefined for negative char values.
    for (auto& ch : md5) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(pwd32, md5.substr(0, 32));
}

TEST(WsseToken, RefusesWhatWouldChangeTheHeaderOrOverflowIt)
{
    // A line break would start a new header line, a quote would end the Username field early, and
    // 1000 characters are too long. The 800 accepted below place the length limit between the two.
    const std::string refused[] = {"bad\r\nX-Injected: 1", "quote\"d", std::string(1000, 'u')};
    for (const auto& user : refused) {
        WsseInfo info{user, "p", "", "", 1, ""};
        EXPECT_EQ(CWsseManager::instance()->getWsseInfo(info), "") << user.substr(0, 20);
    }
    WsseInfo longest{std::string(800, 'u'), "p", "", "", 1, ""};
    EXPECT_FALSE(CWsseManager::instance()->getWsseInfo(longest).empty());
}

TEST(WsseToken, NoValueWithoutTheSystemGenerator)
{
    Korvex::Ravud::CRandomBytesFailure failing;
    WsseInfo info{"u", "p", "", "", 1, ""};
    // The failure has to surface as an empty value, not as a header with an empty or predictable
    // nonce.
    EXPECT_EQ(CWsseManager::instance()->getWsseInfo(info), "");
    EXPECT_EQ(CWsseToken::createNonce(), "");
}

TEST(WriteToString, AppendsBlocksAndEndsOnMissingData)
{
    std::string text;
    char block[] = "abcdef";
    // The byte count is size times count: 2 * 3 appends "abcdef", then 1 * 2 appends "ab".
    EXPECT_EQ(Korvex::QZCommon::writeToString(block, 2, 3, &text), 6u);
    EXPECT_EQ(Korvex::QZCommon::writeToString(block, 1, 2, &text), 2u);
    EXPECT_EQ(text, "abcdefab");
    // libcurl aborts a transfer when its write hook takes fewer bytes than offered, so 0 for a
    // missing block or target ends it.
    EXPECT_EQ(Korvex::QZCommon::writeToString(nullptr, 1, 2, &text), 0u);
    EXPECT_EQ(Korvex::QZCommon::writeToString(block, 1, 2, nullptr), 0u);
    EXPECT_TRUE(Korvex::QZCommon::curlGlobalInitOnce());
}
