// The authentication modules against the device's user manager (the
// simulated one, which keeps only digests of the passwords): challenge
// texts, Digest answers computed independently (OpenSSL, the RFCs' vectors,
// curl and Python), nonce lifetime and replay, Basic texts, rights, and the
// user manager's refusals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "component/client.h"
#include "devicesim/sim_device.h"
#include "devicesim/sim_user_manager.h"
#include "infra/clock.h"
#include "infra/random.h"
#include "rtspsvr_auth/auth_module.h"
#include "testsupport/digest_answer.h"
#include "testsupport/peer_required.h"
#include "testsupport/process.h"
#include "testsupport/svrlog_capture.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
using testsupport::base64;
using testsupport::evpMd5;
using testsupport::nonceOf;

namespace {

// The text is "Login to " followed by the serial number that deviceSpec() sets, so the two change
// together. The realm is hashed into the user manager's digests and into the client's answers; if
// they differ, no Digest login succeeds.
const char kRealm[] = "Login to SIM0001";
// The module types of createAuthModule.
enum { kAuthNone = 0, kAuthBasic = 1, kAuthDigest = 2, kAuthAlter = 3 };

// The credentials as the session hands them over: the header's value and
// the session's Method last.
struct DigestAnswer : testsupport::DigestAnswer {
    // Tests that set nothing but the nonce rely on the base's defaults: user admin with the right
    // password, method DESCRIBE and count 00000001.
    DigestAnswer()
    {
        realm = kRealm;
        uri = "rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0";
    }
    // The method is part of what the response hashes, so a module handed another word here
    // computes a different digest and refuses the answer.
    std::string detail() const { return header() + ", Method=\"" + method + "\""; }
};

// Returns the value of the first challenge, which for the alternating module is the Digest one.
// The count goes in as the room in the array and comes back as the number of pairs filled. The
// checks are EXPECT because gtest's ASSERT needs a void function; with no pair the caller gets an
// empty string.
std::string challengeOf(IAuthModule& module)
{
    AuthChallengePair pairs[IAuthModule::kMaxChallenges];
    int count = IAuthModule::kMaxChallenges;
    EXPECT_EQ(module.getChallenge(pairs, count), 1);
    EXPECT_GE(count, 1);
    return count >= 1 ? pairs[0].value : std::string();
}

// A module is given back through its own destroy(), not through delete. unique_ptr skips the
// deleter for a null pointer, so a type the factory refuses needs no special care.
struct ModuleDeleter {
    void operator()(IAuthModule* m) const { m->destroy(); }
};
typedef std::unique_ptr<IAuthModule, ModuleDeleter> ModulePtr;

// Channel 0 with URL type 0 is asked of the user manager as "Monitor_01", the right that the
// fixture's three users all hold, so a refusal in a test using these defaults comes from the login
// and not from the rights.
ModulePtr makeModule(int type, int account = kAccountDevice)
{
    ModulePtr module(createAuthModule(type, account));
    if (module) {
        module->setChannelInfo(true, 0, 0, nullptr);  // live view of channel 0
    }
    return module;
}

// A refused login leaves its client in the framework's list until the
// idle sweep, 300 s later; the sweep runs here on the test clock.
void sweepRefusedClients()
{
    Ravud::CTestClock clock;
    // One second beyond the limit, so the clients count as idle whether the sweep compares with
    // "greater" or "greater or equal".
    clock.advanceMillis(301 * 1000);
    Component::CClientInstanceList::instance()->removeIdleClientInstance();
}

qzsim::SimDeviceSpec deviceSpec()
{
    qzsim::SimDeviceSpec spec;
    spec.extraDefinition["SerialNumber"] = "SIM0001";
    return spec;
}

// Members are built in the order declared, so the simulated device with its serial number stands
// before the user manager and outlives it.
class AuthModules : public ::testing::Test {
protected:
    AuthModules() : users(kRealm)
    {
        // The rights cover live view of channel 0 and, for admin, playback of channel 3: the
        // number in the name is the channel plus one. The password with colons tests where Basic
        // texts are split, and the last argument puts a user among the ONVIF accounts.
        users.addUser("admin", "secret", {"Monitor_01", "Replay_04"});
        users.addUser("viewer", "pw:with:colons", {"Monitor_01"});
        users.addUser("onvif", "onvifpw", {"Monitor_01"}, true);
    }
    // The destructor's body runs before the members are destroyed, so the sweep still finds the
    // device and the user manager in place.
    ~AuthModules() override { sweepRefusedClients(); }
    qzsim::SimDevice device{deviceSpec()};
    qzsim::SimUserManager users;
};

// A result of 1 means the client must authenticate, 0 that it need not. The module without
// authentication still fills one pair, with an empty value. regex_match has to cover the whole
// text, so a first Digest challenge carrying any further parameter, such as stale, would fail.
TEST_F(AuthModules, ChallengeTexts)
{
    const char kDigest[] = "Digest realm=\"Login to SIM0001\", nonce=\"[0-9a-f]{32}\"";
    const char kBasic[] = "Basic realm=\"VavuzAzaror3\\.0\"";
    struct Case {
        int type, room, result;
        std::vector<std::string> values;  // regular expressions, in order
    } cases[] = {
        {kAuthNone, 3, 0, {""}},  // 0: no authentication required
        {kAuthBasic, 3, 1, {kBasic}},
        {kAuthDigest, 3, 1, {kDigest}},
        {kAuthAlter, 3, 1, {kDigest, kBasic}},
        {kAuthAlter, 1, 1, {kDigest}},  // room for one: the Digest challenge
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.room));
        ModulePtr module = makeModule(c.type);
        AuthChallengePair pairs[3];
        int count = c.room;
        EXPECT_EQ(module->getChallenge(pairs, count), c.result);
        // Fatal, because the loop below uses the returned count to index the expected values.
        ASSERT_EQ(static_cast<size_t>(count), c.values.size());
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(pairs[i].name, "WWW-Authenticate");
            EXPECT_TRUE(std::regex_match(pairs[i].value, std::regex(c.values[i]))) << pairs[i].value;
        }
    }
}

// A plain TEST, since the fixture's device would supply a serial number. Without one the realm is
// the bare prefix, trailing space included.
TEST(DigestRealm, WithoutDeviceText)
{
    qzsim::SimDeviceSpec spec;
    spec.withMagicBox = false;
    qzsim::SimDevice bare(spec);
    EXPECT_EQ(CDigestAuth::deviceRealm(), "Login to ");
}

// Types 0 to 3 and accounts 0 and 1 are the valid ranges. The cases step just outside each end, 4
// and -1 for the type, 2 and -1 for the account, and expect a null pointer.
TEST_F(AuthModules, FactoryTypes)
{
    struct Case {
        int type, account;
        bool made;
    } cases[] = {{0, 1, true}, {1, 1, true}, {2, 0, true}, {3, 0, true}, {4, 1, false},
                 {-1, 1, false}, {2, 2, false}, {2, -1, false}};
    for (const Case& c : cases) {
        ModulePtr module(createAuthModule(c.type, c.account));
        EXPECT_EQ(module != nullptr, c.made) << c.type << "/" << c.account;
    }
}

// Each round sends a wrong password first and then the right one with the same nonce, so a failed
// try must not use the nonce up. Without a qop there is no count to raise, and the second answer
// differs from the first in its response alone.
TEST_F(AuthModules, DigestAgreesWithIndependentMd5)
{
    for (const char* qop : {"", "auth", "auth-int"}) {
        SCOPED_TRACE(std::string("qop ") + qop);
        ModulePtr digest = makeModule(kAuthDigest);
        DigestAnswer answer;
        answer.qop = qop;
        answer.nonce = nonceOf(challengeOf(*digest));
        ASSERT_EQ(answer.nonce.size(), 32u);
        DigestAnswer wrong = answer;
        wrong.password = "Secret";
        EXPECT_EQ(digest->checkAuth(wrong.detail().c_str(), "127.0.0.1"), kAuthChallenge);
        if (!answer.qop.empty()) {
            answer.nc = "00000002";  // the count must grow past the failed try
        }
        EXPECT_EQ(digest->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthAccepted);
        // With qop "auth" this is "00000002:", the cnonce and ":auth:", the middle part of the
        // text a Digest response hashes. Without a qop there is no such part to expect.
        const std::string expected = answer.qop.empty() ? "" : answer.nc + ":" + answer.cnonce + ":" + answer.qop + ":";
        EXPECT_EQ(static_cast<CDigestAuth&>(*digest).authorityInfo().compare(0, expected.size(), expected), 0);
    }
    EXPECT_EQ(users.rightsAsked().back(), "Monitor_01");
}

// Each case spoils one thing in an answer that is otherwise right, all on one module and one
// nonce. The good answer accepted after the table shows that the nonce was still valid and that
// the refusals came from the changes.
TEST_F(AuthModules, DigestRefusals)
{
    ModulePtr digest = makeModule(kAuthDigest);
    DigestAnswer good;
    good.nonce = nonceOf(challengeOf(*digest));
    // The lambdas run on the spot and work on copies, leaving the good answer as it was. In the
    // case with the client's own Method, substr(7) drops the leading "Digest " so that the added
    // parameter stands first and the session's Method still ends the text.
    struct Case {
        const char* what;
        std::string detail;
    } cases[] = {
        {"other nonce", [&] { DigestAnswer a = good; a.nonce = std::string(32, 'a'); return a.detail(); }()},
        {"other method", [&] {
             DigestAnswer a = good;
             std::string d = a.detail();
             // rfind picks the last DESCRIBE, the word that detail() appended for the session. The
             // response was hashed over DESCRIBE, so it cannot match for PLAY.
             return d.replace(d.rfind("DESCRIBE"), 8, "PLAY");
         }()},
        {"client's own Method before the session's",
         "Digest Method=\"DESCRIBE\", " + good.detail().substr(7)},
        {"unknown user", [&] { DigestAnswer a = good; a.user = "nobody"; return a.detail(); }()},
        {"MD5-sess", good.detail() + ", algorithm=MD5-sess"},
        {"unterminated", good.detail() + ", opaque=\"x"},
        {"qop without nc", [&] {
             DigestAnswer a = good;
             a.qop = "auth";
             std::string d = a.detail();
             // The count is still there but loses its fixed form of eight hexadecimal digits: the
             // 11 characters "nc=00000001" become "nc=1".
             return d.replace(d.find("nc=00000001"), 11, "nc=1");
         }()},
        {"no response", "Digest username=\"admin\", nonce=\"" + good.nonce + "\", Method=\"DESCRIBE\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(digest->checkAuth(c.detail.c_str(), "127.0.0.1"), kAuthChallenge) << c.what;
    }
    // Keys absent from this check are not taken from an earlier one: a
    // good answer, then one that leaves out the uri.
    EXPECT_EQ(digest->checkAuth(good.detail().c_str(), "127.0.0.1"), kAuthAccepted);
    std::string noUri = good.detail();
    // Cuts from "uri=" up to "response=", which relies on the header writing the uri ahead of the
    // response. If the module kept the uri of the check before, this text would be accepted.
    noUri.erase(noUri.find("uri="), noUri.find("response=") - noUri.find("uri="));
    EXPECT_EQ(digest->checkAuth(noUri.c_str(), "127.0.0.1"), kAuthChallenge);
}

// The first count need not be 1; from then on each accepted one must be higher than the last. Here
// 5 passes, 5 again and 4 are refused, and 0000000A passes, the digits being hexadecimal and A
// being ten.
TEST_F(AuthModules, NonceCountMustGrow)
{
    ModulePtr digest = makeModule(kAuthDigest);
    DigestAnswer answer;
    answer.qop = "auth";
    answer.nonce = nonceOf(challengeOf(*digest));
    answer.nc = "00000005";
    EXPECT_EQ(digest->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthAccepted);
    EXPECT_EQ(digest->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthChallenge);  // replayed
    answer.nc = "00000004";
    EXPECT_EQ(digest->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthChallenge);
    answer.nc = "0000000A";
    EXPECT_EQ(digest->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthAccepted);
}

// The steps on the test clock are: nonce given at 0 s, same challenge at 59 s, expired at 60 s.
// The clock is created before the modules so that the nonce's age is measured on it from the
// start.
TEST_F(AuthModules, NonceIsRandomBoundToItsModuleAndRepeatedUntilItExpires)
{
    Ravud::CTestClock clock;
    ModulePtr first = makeModule(kAuthDigest);
    ModulePtr second = makeModule(kAuthDigest);
    const std::string challenge = challengeOf(*first);
    const std::string nonce = nonceOf(challenge);
    EXPECT_NE(nonce, nonceOf(challengeOf(*second)));
    // Within its lifetime the same challenge comes again.
    clock.advanceMillis(59000);
    EXPECT_EQ(challengeOf(*first), challenge);

    DigestAnswer answer;
    answer.nonce = nonce;
    // Another connection's module never gave this nonce.
    EXPECT_EQ(second->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthChallenge);
    // A foreign nonce is a plain refusal, not an expiry. Reporting it as expired would tell a
    // client that its credentials were fine and only the nonce was old.
    EXPECT_FALSE(second->challengeExpired());

    // 59000 + 1000 ms is exactly the default lifetime of 60 s, so a nonce whose age equals the
    // lifetime is already too old.
    clock.advanceMillis(1000);
    EXPECT_EQ(first->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthChallenge);
    EXPECT_TRUE(first->challengeExpired());
    const std::string fresh = challengeOf(*first);
    EXPECT_NE(nonceOf(fresh), nonce);
    // stale="true" lets a client answer the new nonce with the password it already has, without
    // asking its user again.
    EXPECT_NE(fresh.find(", stale=\"true\""), std::string::npos) << fresh;
    // The old answer stays refused; one for the fresh nonce passes.
    EXPECT_EQ(first->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthChallenge);
    // Once the fresh nonce has replaced it, the old one is treated like any nonce the module does
    // not know, so expiry is no longer reported.
    EXPECT_FALSE(first->challengeExpired());
    answer.nonce = nonceOf(fresh);
    EXPECT_EQ(first->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthAccepted);
}

// The lifetime is given in seconds: 5 here, with the clock moved by 5000 ms to land exactly on the
// limit.
TEST_F(AuthModules, SetLifetime)
{
    Ravud::CTestClock clock;
    ModulePtr digest = makeModule(kAuthDigest);
    digest->setChallengeLifetime(5);
    DigestAnswer answer;
    answer.nonce = nonceOf(challengeOf(*digest));
    clock.advanceMillis(5000);
    EXPECT_EQ(digest->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthChallenge);
    EXPECT_TRUE(digest->challengeExpired());
}

TEST_F(AuthModules, NoChallengeWithoutRandomBytes)
{
    ModulePtr digest = makeModule(kAuthDigest);
    {
        // The failure is confined to this block. getChallenge() is called directly because
        // challengeOf() expects at least one pair.
        Ravud::CRandomBytesFailure failing;
        AuthChallengePair pairs[3];
        int count = 3;
        // Still "authenticate", with nothing a client could answer.
        EXPECT_EQ(digest->getChallenge(pairs, count), 1);
        EXPECT_EQ(count, 0);
    }
    // The module holds no nonce at this point, so a bare comparison of two empty strings would
    // match; the answer must be refused all the same.
    DigestAnswer answer;  // an empty nonce is no nonce
    EXPECT_EQ(digest->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthChallenge);
}

// The split falls at the first colon: "viewer:pw:with:colons" gives the user viewer and the
// password "pw:with:colons". The "authbasic=" form comes from a URL, where the credentials end at
// the next "&". Passwords are compared with regard to case.
TEST_F(AuthModules, BasicTexts)
{
    struct Case {
        std::string detail;
        int result;
    } cases[] = {
        {"Basic " + base64("admin:secret"), kAuthAccepted},
        {"Basic " + base64("admin:wrong"), kAuthChallenge},
        {"Basic " + base64("viewer:pw:with:colons"), kAuthAccepted},  // the password keeps its colons
        {"Basic " + base64("admin"), kAuthChallenge},                  // no colon
        {"authbasic=" + base64("admin:secret") + "&channel=1", kAuthAccepted},
        {"authbasic=" + base64("admin:secreT") + "&channel=1", kAuthChallenge},
        {"", kAuthChallenge},
    };
    for (const Case& c : cases) {
        // A new module for each text, so credentials stored by an earlier case cannot influence
        // the next.
        ModulePtr basic = makeModule(kAuthBasic);
        EXPECT_EQ(basic->checkAuth(c.detail.c_str(), "127.0.0.1"), c.result) << c.detail;
    }
}

// The credentials are the right ones, so the refusal comes from the login type alone.
// parseRequest() has to run before checkAuth(), as it is what reads logintype from the request
// line.
TEST_F(AuthModules, LdapLoginRefused)
{
    ModulePtr basic = makeModule(kAuthBasic);
    const std::string request = "DESCRIBE rtsp://127.0.0.1/live?channel=1&logintype=LDAP RTSP/1.0\r\n\r\n";
    basic->parseRequest(request.c_str(), static_cast<int>(request.size()));
    EXPECT_EQ(static_cast<CBasicAuth&>(*basic).loginType(), 3);
    EXPECT_EQ(basic->checkAuth(("Basic " + base64("admin:secret")).c_str(), "127.0.0.1"), kAuthChallenge);
}

// The right's name is made from the URL type, 0 for Monitor and 1 for Replay, and the channel plus
// one in two digits: type 1 with channel 3 asks for "Replay_04". A null name means that the user
// manager must not be asked, either because checking is off or because the type or channel has no
// right to name. Basic and Digest must give the same results.
TEST_F(AuthModules, RightsPerChannelAndUrlType)
{
    struct Case {
        bool check;
        int urlType, channel;
        const char* asked;
        int result;
    } cases[] = {
        {true, 0, 0, "Monitor_01", kAuthAccepted},
        {true, 1, 3, "Replay_04", kAuthAccepted},
        {true, 0, 1, "Monitor_02", kAuthNoRight},
        {true, 1, 0, "Replay_01", kAuthNoRight},
        {true, 0, -1, nullptr, kAuthNotCheckable},
        {true, 2, 0, nullptr, kAuthNotCheckable},
        {false, 0, 7, nullptr, kAuthAccepted},
    };
    for (const Case& c : cases) {
        for (int type : {kAuthBasic, kAuthDigest}) {
            SCOPED_TRACE(std::to_string(type) + " " + std::to_string(c.urlType) + "/" + std::to_string(c.channel));
            ModulePtr module = makeModule(type);
            module->setChannelInfo(c.check, c.urlType, c.channel, nullptr);
            // The list of questions grows over the whole test, as the user manager is shared by
            // all cases, so each round compares with the length before its own login.
            const size_t askedBefore = users.rightsAsked().size();
            std::string detail = "Basic " + base64("admin:secret");
            if (type == kAuthDigest) {
                DigestAnswer answer;
                answer.nonce = nonceOf(challengeOf(*module));
                detail = answer.detail();
            }
            EXPECT_EQ(module->checkAuth(detail.c_str(), "127.0.0.1"), c.result);
            const std::vector<std::string> asked = users.rightsAsked();
            if (c.asked == nullptr) {
                EXPECT_EQ(asked.size(), askedBefore);
            } else {
                // Fatal, because back() below needs a question to have been recorded.
                ASSERT_EQ(asked.size(), askedBefore + 1);
                EXPECT_EQ(asked.back(), c.asked);
            }
        }
    }
}

// Right credentials do not help while the device is uninitialised, and the result is a code of its
// own instead of another challenge. The Digest module still hands out its challenge in this state.
TEST_F(AuthModules, DeviceNotInitialised)
{
    users.setInitialised(false);
    ModulePtr basic = makeModule(kAuthBasic);
    EXPECT_EQ(basic->checkAuth(("Basic " + base64("admin:secret")).c_str(), "127.0.0.1"), kAuthNotInitialised);
    ModulePtr digest = makeModule(kAuthDigest);
    DigestAnswer answer;
    answer.nonce = nonceOf(challengeOf(*digest));
    EXPECT_EQ(digest->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthNotInitialised);
}

// The account kind given to the factory decides which users a module knows, although both kinds
// live in one user manager: the same text is accepted by one module and refused by the other, in
// both directions.
TEST_F(AuthModules, OnvifAccountsAreApart)
{
    ModulePtr onvif = makeModule(kAuthBasic, kAccountOnvif);
    ModulePtr device = makeModule(kAuthBasic, kAccountDevice);
    const std::string onvifUser = "Basic " + base64("onvif:onvifpw");
    EXPECT_EQ(onvif->checkAuth(onvifUser.c_str(), "127.0.0.1"), kAuthAccepted);
    EXPECT_EQ(device->checkAuth(onvifUser.c_str(), "127.0.0.1"), kAuthChallenge);
    EXPECT_EQ(onvif->checkAuth(("Basic " + base64("admin:secret")).c_str(), "127.0.0.1"), kAuthChallenge);

    ModulePtr onvifDigest = makeModule(kAuthDigest, kAccountOnvif);
    DigestAnswer answer;
    answer.user = "onvif";
    answer.password = "onvifpw";
    answer.nonce = nonceOf(challengeOf(*onvifDigest));
    EXPECT_EQ(onvifDigest->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthAccepted);
}

TEST_F(AuthModules, AlterFollowsTheSchemeTheClientChose)
{
    users.addUser("basic", "pw", {"Monitor_01"});
    ModulePtr alter = makeModule(kAuthAlter);
    // The cast is right because the factory made this module as kAuthAlter; the reference is valid
    // as long as the owning pointer is.
    CAlterAuth& a = static_cast<CAlterAuth&>(*alter);
    const std::string challenge = challengeOf(*alter);
    // A Digest answer of the user "basic" is a Digest answer.
    DigestAnswer answer;
    answer.user = "basic";
    answer.password = "pw";
    answer.nonce = nonceOf(challenge);
    EXPECT_EQ(alter->checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthAccepted);
    EXPECT_EQ(a.lastScheme(), 2);
    // reChallenge() goes to the scheme that the last check used, here Digest.
    EXPECT_EQ(alter->reChallenge(), kAuthAccepted);

    // The scheme's word is matched without regard to case, and a client may change from Digest to
    // Basic on the same module.
    EXPECT_EQ(alter->checkAuth(("basic " + base64("admin:secret")).c_str(), "127.0.0.1"), kAuthAccepted);
    EXPECT_EQ(a.lastScheme(), 1);

    EXPECT_EQ(alter->checkAuth("Bearer abc", "127.0.0.1"), kAuthChallenge);
    EXPECT_EQ(a.lastScheme(), 0);
    // After a scheme the module does not handle there is nothing to repeat: it must not fall back
    // on the Basic login accepted just before.
    EXPECT_EQ(alter->reChallenge(), kAuthChallenge);
}

// reChallenge() takes no credentials; it repeats the login with those of the last checkAuth(). It
// must ask the user manager again and not return a remembered result, which removing the user at
// the end brings out.
TEST_F(AuthModules, ReChallengeChecksTheStoredCredentialsAgain)
{
    Ravud::CTestClock clock;
    ModulePtr basic = makeModule(kAuthBasic);
    EXPECT_EQ(basic->reChallenge(), kAuthChallenge);  // nothing stored yet
    EXPECT_EQ(basic->checkAuth(("Basic " + base64("admin:secret")).c_str(), "10.1.2.3"), kAuthAccepted);
    EXPECT_EQ(basic->reChallenge(), kAuthAccepted);

    ModulePtr digest = makeModule(kAuthDigest);
    DigestAnswer answer;
    answer.qop = "auth";
    answer.nonce = nonceOf(challengeOf(*digest));
    EXPECT_EQ(digest->checkAuth(answer.detail().c_str(), "10.1.2.3"), kAuthAccepted);
    // Neither the count nor the nonce's age bars the server's own check.
    clock.advanceMillis(3600 * 1000);
    EXPECT_EQ(digest->reChallenge(), kAuthAccepted);

    users.removeUser("admin");
    EXPECT_EQ(basic->reChallenge(), kAuthChallenge);
    EXPECT_EQ(digest->reChallenge(), kAuthChallenge);
    EXPECT_EQ(users.liveClients(), 0);  // every login's client was released
}

// The word "hunter2" stands in each place a secret can arrive: a Basic password, a Basic text
// without a colon, an unknown scheme's token and a Digest password. It is no user's password, so
// the paths taken are refusals and parse failures, and the results are of no interest here.
TEST_F(AuthModules, LogsHoldNoSecrets)
{
    testsupport::SvrLogCapture capture;
    // Kept for the search below, because the Base64 text is the password in another spelling and
    // must stay out of the log too.
    const std::string basicText = base64("admin:hunter2");
    ModulePtr basic = makeModule(kAuthBasic);
    basic->checkAuth(("Basic " + basicText).c_str(), "127.0.0.1");
    basic->checkAuth(("Basic " + base64("nocolonhunter2")).c_str(), "127.0.0.1");
    basic->reChallenge();
    ModulePtr alter = makeModule(kAuthAlter);
    alter->checkAuth("Bearer hunter2", "127.0.0.1");
    ModulePtr digest = makeModule(kAuthDigest);
    DigestAnswer answer;
    answer.password = "hunter2";
    answer.nonce = nonceOf(challengeOf(*digest));
    digest->checkAuth(answer.detail().c_str(), "127.0.0.1");
    digest->checkAuth((answer.detail() + ", opaque=\"x").c_str(), "127.0.0.1");
    const std::string all = capture.all();
    // Without this an empty capture would satisfy the searches that follow.
    EXPECT_FALSE(all.empty());
    EXPECT_EQ(all.find("hunter2"), std::string::npos);
    EXPECT_EQ(all.find(basicText), std::string::npos);
    EXPECT_EQ(all.find(answer.response()), std::string::npos);
}

// A Digest module whose nonce a test chooses: the RFCs' examples.
class FixedNonceDigest : public CDigestAuth {
public:
    // Rights checking is turned off because the examples' user is added with an empty list of
    // rights. The adopted nonce takes the place of the random one that getChallenge() would make.
    explicit FixedNonceDigest(const std::string& nonce) : CDigestAuth(kAccountDevice)
    {
        setChannelInfo(false, 0, 0, nullptr);
        adoptNonce(nonce);
    }
};

TEST(DigestVectors, Rfc2617AndRfc7616Examples)
{
    struct Vector {
        const char* rfc;
        const char* realm;
        const char* password;
        const char* nonce;
        const char* cnonce;
        const char* response;
    } vectors[] = {
        // RFC 2617 section 3.5.
        {"2617", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b",
         "6629fae49393a05397450978507c4ef1"},
        // RFC 7616 section 3.9.1, MD5.
        {"7616", "http-auth@example.org", "Circle of Life", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "8ca523f5e9506fed4657c9700eebdbec"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.rfc);
        // One user manager for each vector, as the stored digests depend on the realm and the two
        // examples use different ones.
        qzsim::SimUserManager users(v.realm);
        users.addUser("Mufasa", v.password, {});
        DigestAnswer answer;
        answer.user = "Mufasa";
        answer.password = v.password;
        answer.realm = v.realm;
        answer.nonce = v.nonce;
        answer.uri = "/dir/index.html";
        answer.method = "GET";
        answer.qop = "auth";
        answer.cnonce = v.cnonce;
        // Checked before the module is asked: if this fails, the helper or the inputs are at fault
        // and the module's result below says nothing.
        EXPECT_EQ(answer.response(), v.response);  // our independent computation agrees with the RFC
        FixedNonceDigest digest(v.nonce);
        EXPECT_EQ(digest.checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthAccepted);
        // The count is raised so that the refusal can come from the password alone, which differs
        // from both examples in its capital letters.
        answer.nc = "00000002";
        answer.password = "circle of life";
        EXPECT_EQ(digest.checkAuth(answer.detail().c_str(), "127.0.0.1"), kAuthChallenge);
    }
    // These tests run without the fixture, whose destructor would otherwise do the sweep after the
    // refused logins.
    sweepRefusedClients();
}

// Python's hashlib computes the answer to a live challenge.
TEST_F(AuthModules, PythonHashlibAnswersAreAccepted)
{
    if (!testsupport::haveProgram("python3")) {
        QZ_SKIP_WITHOUT_PEER("python3 not installed");
    }
    for (const char* qop : {"", "auth"}) {
        SCOPED_TRACE(qop);
        ModulePtr digest = makeModule(kAuthDigest);
        DigestAnswer answer;
        answer.qop = qop;
        answer.nonce = nonceOf(challengeOf(*digest));
        // The script hashes user, realm and password, then method and uri, and joins the two
        // digests with the nonce; count, cnonce and qop go in between only when a qop is given.
        const std::string script =
            "import hashlib,sys\n"
            "h=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
            "u,r,p,n,m,uri,qop,nc,cn=sys.argv[1:10]\n"
            "ha1=h(u+':'+r+':'+p); ha2=h(m+':'+uri)\n"
            "print('response', h(':'.join([ha1,n,nc,cn,qop,ha2])) if qop else h(':'.join([ha1,n,ha2])))\n";
        testsupport::ChildProcess python;
        // The order of the arguments must match the unpacking in the script, nine values from
        // argv[1] on. An empty qop is still passed, as an empty argument, to keep the others in
        // place.
        ASSERT_TRUE(python.start({"python3", "-c", script, answer.user, answer.realm, answer.password, answer.nonce,
                                  answer.method, answer.uri, answer.qop, answer.nc, answer.cnonce}));
        const std::string line = python.readUntil("response ");
        ASSERT_FALSE(line.empty());
        // "response " is 9 characters long and an MD5 digest is 32 hexadecimal digits.
        const std::string response = line.substr(line.find("response ") + 9, 32);
        EXPECT_EQ(response, answer.response());
        std::string detail = answer.detail();
        // Python's digits are put into the text, so it is Python's result that the module judges
        // even if the comparison above has failed.
        detail.replace(detail.find(answer.response()), 32, response);
        EXPECT_EQ(digest->checkAuth(detail.c_str(), "127.0.0.1"), kAuthAccepted);
    }
}

// curl answers our challenge over HTTP on 127.0.0.1; its Authorization
// header goes to the module as the RTSP session would hand it over.
class OneShotHttpChallenger {
public:
    // The address leaves the port at 0, so the system picks a free one and getsockname() reads it
    // back. If a step fails m_port stays 0, which the test checks. The socket is listening before
    // the constructor returns, so curl can connect at once.
    explicit OneShotHttpChallenger(const std::string& challenge) : m_challenge(challenge)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(m_listen, 4) == 0 &&
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            m_port = ntohs(addr.sin_port);
        }
        // Started in the body, not in the initialiser list: m_authorization is declared after
        // m_thread, and serve() uses it from its first step.
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes a blocked accept() fail on Linux, so serve() can
    // return and join() ends even if no client ever connected.
    ~OneShotHttpChallenger()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }
    int port() const { return m_port; }
    std::string authorization() const { return m_authorization; }

private:
    // Reads byte by byte so that nothing beyond the blank line is taken: the next request on the
    // same connection stays in the socket. If the peer closes, what has arrived so far is
    // returned, and an empty string ends the caller's loop.
    static std::string readHead(int fd)
    {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) {
            head += c;
        }
        return head;
    }
    void serve()
    {
        // Until a request carries credentials (curl may open a new
        // connection for its second request).
        for (int served = 0; served < 4 && m_authorization.empty();) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            // One connection may carry several requests. The 401 announces an empty body with
            // Content-Length: 0, so curl can see where the reply ends and send its second request
            // on the same connection.
            for (std::string head = readHead(fd); !head.empty(); head = readHead(fd), ++served) {
                const size_t at = head.find("\r\nAuthorization: ");
                std::string reply;
                if (at == std::string::npos) {
                    reply = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + m_challenge +
                            "\r\nContent-Length: 0\r\n\r\n";
                } else {
                    // 17 is the length of the text searched for: the line break's 2 characters and
                    // the 15 of "Authorization: ".
                    const size_t start = at + 17;
                    // Stored before the reply is sent, so the value is complete by the time curl
                    // has its 200 and exits.
                    m_authorization = head.substr(start, head.find("\r\n", start) - start);
                    reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                }
                (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                if (!m_authorization.empty()) {
                    break;
                }
            }
            ::close(fd);
        }
    }

    std::string m_challenge;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::string m_authorization;
};

TEST_F(AuthModules, CurlDigestAnswersAreAccepted)
{
    if (!testsupport::haveProgram("curl")) {
        QZ_SKIP_WITHOUT_PEER("curl not installed");
    }
    // The small server answers 200 to whatever credentials arrive, so curl ends normally with the
    // wrong password too; the verdict comes from the module alone.
    struct Case {
        const char* password;
        int result;
    } cases[] = {{"secret", kAuthAccepted}, {"Secret", kAuthChallenge}};
    for (const Case& c : cases) {
        ModulePtr digest = makeModule(kAuthDigest);
        // With checking on, this URL type and channel would give kAuthNotCheckable. Turning it off
        // leaves just the login to be judged.
        digest->setChannelInfo(false, 2, -1, nullptr);
        std::string authorization;
        {
            // The challenge must come from the module that later checks the answer, since a nonce
            // is good only there. The block ends the server, and with it its thread, once the
            // header has been copied out.
            OneShotHttpChallenger server(challengeOf(*digest));
            ASSERT_NE(server.port(), 0);
            testsupport::ChildProcess curl;
            ASSERT_TRUE(curl.start({"curl", "-s", "-o", "/dev/null", "--digest", "-u",
                                    std::string("admin:") + c.password,
                                    "http://127.0.0.1:" + std::to_string(server.port()) + "/cam/realmonitor"}));
            // Waiting for curl comes before reading the header, which the server's thread fills in
            // while curl runs.
            EXPECT_EQ(curl.wait(), 0);
            authorization = server.authorization();
        }
        ASSERT_EQ(authorization.compare(0, 7, "Digest "), 0) << authorization;
        // curl hashed GET into its response, so the Method appended in the session's place must be
        // GET as well.
        const std::string detail = authorization + ", Method=\"GET\"";
        EXPECT_EQ(digest->checkAuth(detail.c_str(), "127.0.0.1"), c.result) << c.password;
    }
}

}  // namespace
