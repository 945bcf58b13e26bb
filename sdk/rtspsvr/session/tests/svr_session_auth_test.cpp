// The authentication step of a server session: what a client sees at its
// first request, with good and bad credentials of each scheme, through the
// requests ffmpeg and GStreamer really send; the configured type and what
// the request line may change of it; the hook; the mapping of the module's
// results to answers.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "component/client.h"
#include "devicesim/sim_device.h"
#include "devicesim/sim_user_manager.h"
#include "infra/clock.h"
#include "scripted_session.h"
#include "testsupport/digest_answer.h"
#include "testsupport/svrlog_capture.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {
namespace {

using namespace scripted;
using testsupport::base64;
using testsupport::nonceOf;

const char kRealm[] = "Login to SIM0001";
const int O = RTSP_METHOD_OPTIONS, D = RTSP_METHOD_DESCRIBE, T = RTSP_METHOD_TEARDOWN;

qzsim::SimDeviceSpec deviceSpec() {
    qzsim::SimDeviceSpec spec;
    spec.extraDefinition["SerialNumber"] = "SIM0001";
    return spec;
}

RtspSvrConfig authConfig(int type) {
    RtspSvrConfig config;
    config.RtspSvrConfigRtspAuthType = type;
    return config;
}

class SessionAuthTest : public ::testing::Test {
protected:
    SessionAuthTest() : users(kRealm) {
        users.addUser("admin", "secret", {"Monitor_02"});
        users.addUser("onvif", "onvifpw", {}, true);
    }
    void SetUp() override { ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false)); }
    void TearDown() override {
        publishRtspSvrConfig(RtspSvrConfig());
        // Refused logins leave their clients for the framework's idle sweep.
        Ravud::CTestClock clock;
        clock.advanceMillis(301 * 1000);
        Component::CClientInstanceList::instance()->removeIdleClientInstance();
    }
    qzsim::SimDevice device{deviceSpec()};
    qzsim::SimUserManager users;
};

std::string ask(ScriptedSession& s, const std::string& text) {
    const size_t before = s.sentSize();
    s.recv_request(text.data(), static_cast<int>(text.size()));
    EXPECT_TRUE(s.waitSent(static_cast<int>(before) + 1)) << text;
    return s.last();
}

// The values of the answer's WWW-Authenticate lines, in order.
std::vector<std::string> challenges(const std::string& answer) {
    std::vector<std::string> out;
    for (size_t at = answer.find("\r\nWWW-Authenticate: "); at != std::string::npos;
         at = answer.find("\r\nWWW-Authenticate: ", at + 1)) {
        const size_t start = at + 20;
        out.push_back(answer.substr(start, answer.find("\r\n", start) - start));
    }
    return out;
}

std::string withHeader(std::string request, const std::string& line) {
    request.insert(request.size() - 2, line + "\r\n");
    return request;
}

// The URL of a request line.
std::string urlOf(const std::string& request) {
    const size_t start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
}

std::string methodOf(const std::string& request) { return request.substr(0, request.find(' ')); }

std::string digestLine(const std::string& request, const std::string& nonce, const std::string& password = "secret") {
    testsupport::DigestAnswer answer;
    answer.realm = kRealm;
    answer.password = password;
    answer.nonce = nonce;
    answer.uri = urlOf(request);
    answer.method = methodOf(request);
    return "Authorization: " + answer.header();
}

std::string basicLine(const std::string& credentials) { return "Authorization: Basic " + base64(credentials); }

TEST_F(SessionAuthTest, UnsetTypeNeverServes) {
    struct Case {
        int rtspType, onvifType;
        const char* url;
    } cases[] = {
        {kAuthUnset, kAuthUnset, kUrl},
        {kAuthDigest, kAuthUnset, "rtsp://127.0.0.1/cam/realmonitor?channel=1&proto=Onvif"},
    };
    for (const Case& c : cases) {
        RtspSvrConfig config = authConfig(c.rtspType);
        config.RtspSvrConfigOnvifAuthType = c.onvifType;
        publishRtspSvrConfig(config);
        ScriptedSession s;
        testsupport::SvrLogCapture log;
        // Answered (never left waiting), refused, and the session ends.
        EXPECT_EQ(500, statusOf(ask(s, request(O, 1, "", c.url)))) << c.url;
        EXPECT_TRUE(testsupport::waitUntil([&] { return s.exits.load() == 1; }));
        EXPECT_TRUE(log.contains("auth_module is null"));
        EXPECT_EQ(0, s.setupHandled());
    }
}

TEST_F(SessionAuthTest, ChallengeTextsAnd401KeepsTheSession) {
    struct Case {
        int type;
        std::vector<std::string> expected;  // regular expressions, in order
    } cases[] = {
        {kAuthBasic, {"Basic realm=\"VavuzAzaror3\\.0\""}},
        {kAuthDigest, {"Digest realm=\"Login to SIM0001\", nonce=\"[0-9a-f]{32}\""}},
        {kAuthAlter,
         {"Digest realm=\"Login to SIM0001\", nonce=\"[0-9a-f]{32}\"", "Basic realm=\"VavuzAzaror3\\.0\""}},
    };
    for (const Case& c : cases) {
        publishRtspSvrConfig(authConfig(c.type));
        ScriptedSession s;
        for (uint32_t cseq = 1; cseq <= 2; ++cseq) {
            const std::string answer = ask(s, request(D, cseq));
            EXPECT_EQ(401, statusOf(answer)) << answer;
            const std::vector<std::string> got = challenges(answer);
            ASSERT_EQ(c.expected.size(), got.size()) << answer;
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_TRUE(std::regex_match(got[i], std::regex(c.expected[i]))) << got[i];
            }
        }
        EXPECT_EQ(0, s.exits.load());
        EXPECT_EQ(0, s.setupHandled());
    }
    // None asks nothing.
    publishRtspSvrConfig(authConfig(kAuthNone));
    ScriptedSession s;
    const std::string answer = ask(s, request(D, 1));
    EXPECT_EQ(200, statusOf(answer));
    EXPECT_TRUE(challenges(answer).empty());
}

// The recorded ffmpeg and GStreamer requests, each sent again with
// credentials after the first 401, as those clients do.
TEST_F(SessionAuthTest, RecordedClientsWithGoodAndBadCredentials) {
    for (const char* name : {"ffmpeg_tcp.txt", "ffmpeg_udp.txt", "gst_tcp.txt", "gst_udp.txt"}) {
        for (int type : {kAuthDigest, kAuthBasic, kAuthAlter}) {
            for (bool good : {true, false}) {
                SCOPED_TRACE(std::string(name) + " type " + std::to_string(type) + (good ? " good" : " bad"));
                publishRtspSvrConfig(authConfig(type));
                const std::vector<std::string> requests = recordedRequests(name);
                ASSERT_EQ(6u, requests.size());
                ScriptedSession s;
                const std::string first = ask(s, requests[0]);
                ASSERT_EQ(401, statusOf(first)) << first;
                const std::string nonce = nonceOf(challenges(first)[0]);
                std::string session;
                for (std::string request : requests) {
                    // Without a session id a refused client goes no further.
                    if (!good && request.find("Session: ") != std::string::npos) break;
                    const size_t header = request.find("Session: 12345678");
                    if (header != std::string::npos) request.replace(header + 9, 8, session);
                    const std::string password = good ? "secret" : "Secret";
                    request = withHeader(request, type == kAuthBasic ? basicLine("admin:" + password)
                                                                     : digestLine(request, nonce, password));
                    const std::string answer = ask(s, request);
                    if (!good) {
                        // Refused before any handler; the session stays for
                        // the next try until too many failed.
                        EXPECT_EQ(401, statusOf(answer)) << answer;
                        EXPECT_FALSE(challenges(answer).empty());
                        if (s.exits.load() > 0) break;
                        continue;
                    }
                    EXPECT_EQ(200, statusOf(answer)) << request << "\n" << answer;
                    // An authorised session's answers carry no challenge.
                    EXPECT_TRUE(challenges(answer).empty()) << answer;
                    if (request.compare(0, 6, "SETUP ") == 0 && session.empty()) session = sessionOf(answer);
                }
                if (good) {
                    EXPECT_EQ(5, s.rtsp_state());
                    EXPECT_EQ(0, s.exits.load());
                    EXPECT_EQ(5, s.setupHandled());  // DESCRIBE, 2 SETUP, PLAY, TEARDOWN
                } else {
                    EXPECT_EQ(0, s.setupHandled());  // no handler ran: no media
                }
            }
        }
    }
}

TEST_F(SessionAuthTest, TooManyFailedLoginsCloseTheSession) {
    publishRtspSvrConfig(authConfig(kAuthBasic));
    ScriptedSession s;
    EXPECT_EQ(401, statusOf(ask(s, request(D, 1))));
    for (uint32_t cseq = 2; cseq <= 5; ++cseq) {
        EXPECT_EQ(401, statusOf(ask(s, request(D, cseq, "", kUrl, basicLine("admin:guess") + "\r\n"))));
        EXPECT_EQ(0, s.exits.load());
    }
    EXPECT_EQ(401, statusOf(ask(s, request(D, 6, "", kUrl, basicLine("admin:guess") + "\r\n"))));
    EXPECT_TRUE(testsupport::waitUntil([&] { return s.exits.load() == 1; }));
}

TEST_F(SessionAuthTest, SchemeMustFitTheType) {
    struct Case {
        int type;
        bool digest;  // the client answers with Digest, else Basic
        int status;
    } cases[] = {
        {kAuthBasic, true, 401},   // Digest credentials on a Basic entry
        {kAuthDigest, false, 401},  // a Digest entry never takes Basic
        {kAuthAlter, true, 200},
        {kAuthAlter, false, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.digest ? " digest" : " basic"));
        publishRtspSvrConfig(authConfig(c.type));
        ScriptedSession s;
        const std::string first = ask(s, request(D, 1));
        std::string nonce;
        for (const std::string& challenge : challenges(first)) {
            if (nonce.empty()) nonce = nonceOf(challenge);
        }
        const std::string line =
            c.digest ? digestLine(request(D, 2), nonce.empty() ? std::string(32, '0') : nonce)
                     : basicLine("admin:secret");
        testsupport::SvrLogCapture log;
        EXPECT_EQ(c.status, statusOf(ask(s, request(D, 2, "", kUrl, line + "\r\n"))));
        if (c.status == 401) {
            EXPECT_TRUE(log.contains("checkauthtype:0")) << log.all();
            EXPECT_EQ(0, users.loginCount() + users.failedLoginCount());  // never reached the user manager
        }
    }
}

TEST_F(SessionAuthTest, OnlyTheRequestLineChoosesTheEntry) {
    struct Case {
        int rtspType, onvifType;
        std::string url, extra;
        std::vector<std::string> challengeStarts;
        bool weakerWarning;
    } cases[] = {
        // authbasic in the URL: Basic where the entry offers it.
        {kAuthAlter, kAuthUnset, std::string(kUrl) + "&authbasic=x", "", {"Basic "}, false},
        {kAuthAlter, kAuthUnset, kUrl, "X-Note: authbasic=x\r\n", {"Digest ", "Basic "}, false},
        {kAuthDigest, kAuthUnset, std::string(kUrl) + "&authbasic=x", "", {"Digest "}, false},
        // proto=Onvif in the URL selects the ONVIF entry, with a warning
        // when it asks less.
        {kAuthDigest, kAuthBasic, std::string(kUrl) + "&proto=Onvif", "", {"Basic "}, true},
        {kAuthBasic, kAuthDigest, std::string(kUrl) + "&proto=Onvif", "", {"Digest "}, false},
        {kAuthDigest, kAuthBasic, kUrl, "X-Note: proto=Onvif\r\n", {"Digest "}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.extra);
        RtspSvrConfig config = authConfig(c.rtspType);
        config.RtspSvrConfigOnvifAuthType = c.onvifType;
        publishRtspSvrConfig(config);
        testsupport::SvrLogCapture log;
        ScriptedSession s;
        const std::string answer = ask(s, request(D, 1, "", c.url, c.extra));
        EXPECT_EQ(401, statusOf(answer));
        const std::vector<std::string> got = challenges(answer);
        ASSERT_EQ(c.challengeStarts.size(), got.size()) << answer;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(0, got[i].compare(0, c.challengeStarts[i].size(), c.challengeStarts[i])) << got[i];
        }
        EXPECT_EQ(c.weakerWarning, log.contains("weaker auth type")) << log.all();
    }
}

TEST_F(SessionAuthTest, AuthbasicUrlLoginAndOnvifAccounts) {
    RtspSvrConfig config = authConfig(kAuthBasic);
    config.RtspSvrConfigOnvifAuthType = kAuthBasic;
    publishRtspSvrConfig(config);
    {
        ScriptedSession s;
        const std::string url = std::string(kUrl) + "&authbasic=" + base64("admin:secret") + "&x=1";
        EXPECT_EQ(200, statusOf(ask(s, request(D, 1, "", url))));
    }
    {
        // ONVIF accounts answer only on the ONVIF entry.
        ScriptedSession s;
        const std::string url = std::string(kUrl) + "&proto=Onvif";
        EXPECT_EQ(401, statusOf(ask(s, request(D, 1, "", url))));
        EXPECT_EQ(200, statusOf(ask(s, request(D, 2, "", url, basicLine("onvif:onvifpw") + "\r\n"))));
    }
    {
        ScriptedSession s;
        EXPECT_EQ(401, statusOf(ask(s, request(D, 1))));
        EXPECT_EQ(401, statusOf(ask(s, request(D, 2, "", kUrl, basicLine("onvif:onvifpw") + "\r\n"))));
    }
}

TEST_F(SessionAuthTest, TeardownIsNeverChallenged) {
    publishRtspSvrConfig(authConfig(kAuthDigest));
    ScriptedSession s;
    EXPECT_EQ(401, statusOf(ask(s, request(O, 1))));
    EXPECT_EQ(200, statusOf(ask(s, request(T, 2))));
    EXPECT_EQ(1, s.setupHandled());
}

TEST_F(SessionAuthTest, DigestAnswersAreBoundToTheirSessionAndLifetime) {
    Ravud::CTestClock clock;
    RtspSvrConfig config = authConfig(kAuthDigest);
    config.digestNonceSeconds = 30;
    publishRtspSvrConfig(config);
    ScriptedSession a;
    ScriptedSession b;
    const std::string challengeA = challenges(ask(a, request(D, 1)))[0];
    const std::string nonceA = nonceOf(challengeA);
    EXPECT_NE(nonceA, nonceOf(challenges(ask(b, request(D, 1)))[0]));
    // Another connection's nonce does not log in here.
    EXPECT_EQ(401, statusOf(ask(b, request(D, 2, "", kUrl, digestLine(request(D, 2), nonceA) + "\r\n"))));
    // Within its lifetime a 401 repeats the same challenge.
    clock.advanceMillis(29000);
    const std::string again = ask(a, request(D, 2, "", kUrl, digestLine(request(D, 2), nonceA, "wrong") + "\r\n"));
    EXPECT_EQ(401, statusOf(again));
    EXPECT_EQ(challengeA, challenges(again)[0]);
    // After it, the right answer to the old nonce gets a fresh one, stale.
    clock.advanceMillis(1000);
    const std::string stale = ask(a, request(D, 3, "", kUrl, digestLine(request(D, 3), nonceA) + "\r\n"));
    EXPECT_EQ(401, statusOf(stale));
    const std::string fresh = challenges(stale)[0];
    EXPECT_NE(std::string::npos, fresh.find(", stale=\"true\"")) << fresh;
    const std::string nonceFresh = nonceOf(fresh);
    EXPECT_NE(nonceA, nonceFresh);
    EXPECT_EQ(200, statusOf(ask(a, request(D, 4, "", kUrl, digestLine(request(D, 4), nonceFresh) + "\r\n"))));
    EXPECT_EQ(0, a.exits.load());
}

// A module whose results the test sets, made by the configured creator.
class ScriptedModule : public CAuthModule {
public:
    ScriptedModule() : CAuthModule(kAccountDevice) {}
    int getChallenge(AuthChallengePair* pairs, int& count) override {
        pairs[0].name = "WWW-Authenticate";
        pairs[0].value = "Scripted realm=\"x\"";
        count = 1;
        return 1;
    }
    int checkAuth(const char* detail, const char* ip) override {
        lastDetail = detail;
        lastIp = ip;
        return result;
    }
    static int result;
    static std::string lastDetail, lastIp;
};
int ScriptedModule::result = 0;
std::string ScriptedModule::lastDetail, ScriptedModule::lastIp;

IAuthModule* makeScripted(const char*, int* type) {
    return *type == kAuthDigest ? new ScriptedModule : nullptr;
}

TEST_F(SessionAuthTest, ModuleResultsMapToAnswers) {
    struct Case {
        int result, status;
        bool closes;
        const char* log;
    } cases[] = {
        {0, 200, false, nullptr},
        {1, 401, false, nullptr},
        {2, 403, true, "channel auth fail!"},
        {3, 404, true, "channel auth internal error!"},
        {4, 403, true, "device not init"},
        {99, 401, false, "unknown auth check result 99"},  // never an acceptance
        {-7, 401, false, "unknown auth check result -7"},
    };
    RtspSvrConfig config = authConfig(kAuthDigest);
    config.RtspSvrConfigAuthCreateProc = AuthCreateProc(&makeScripted);
    publishRtspSvrConfig(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        ScriptedModule::result = c.result;
        testsupport::SvrLogCapture log;
        ScriptedSession s;
        s.setPeer("::ffff:10.1.2.3", 5000);
        // A created module checks every request, credentials or not.
        const std::string answer = ask(s, request(D, 1, "", kUrl, "Authorization: Digest username=\"u\"\r\n"));
        EXPECT_EQ(c.status, statusOf(answer)) << answer;
        EXPECT_EQ(c.closes ? 1 : 0, s.exits.load());
        EXPECT_EQ(c.status == 401, !challenges(answer).empty()) << answer;
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << log.all();
        }
        EXPECT_EQ("10.1.2.3", ScriptedModule::lastIp);
        EXPECT_EQ("Digest username=\"u\", Method=\"DESCRIBE\"", ScriptedModule::lastDetail);
    }
    // No module from the creator and the unset type: answered 500 and closed.
    config.RtspSvrConfigRtspAuthType = kAuthUnset;
    publishRtspSvrConfig(config);
    ScriptedSession s;
    EXPECT_EQ(500, statusOf(ask(s, request(D, 1))));
    EXPECT_TRUE(testsupport::waitUntil([&] { return s.exits.load() == 1; }));
}

std::string g_hookAddress;
std::string g_hookRequest;
bool g_hookAnswer = false;
bool hook(int* result, const char* request, const char* address, const char* extra) {
    g_hookAddress = address;
    g_hookRequest = request;
    EXPECT_NE(nullptr, result);
    EXPECT_STREQ("", extra);
    return g_hookAnswer;
}

TEST_F(SessionAuthTest, HookExemptsTheSessionWhenItSaysNo) {
    RtspSvrConfig config = authConfig(kAuthDigest);
    config.RtspSvrConfigAuthHookProc = &hook;
    publishRtspSvrConfig(config);
    {
        g_hookAnswer = false;
        testsupport::SvrLogCapture log;
        ScriptedSession s;
        s.setPeer("::ffff:10.1.2.3", 5000);
        for (uint32_t cseq = 1; cseq <= 3; ++cseq) {
            EXPECT_EQ(200, statusOf(ask(s, request(O, cseq))));
        }
        EXPECT_EQ("10.1.2.3", g_hookAddress);
        EXPECT_EQ(0u, g_hookRequest.find("OPTIONS "));
        EXPECT_EQ(1, log.count("authhookproc decide no process authority."));
    }
    {
        g_hookAnswer = true;
        ScriptedSession s;
        s.setPeer("127.0.0.1", 5000);
        EXPECT_EQ(401, statusOf(ask(s, request(O, 1))));
        EXPECT_EQ("127.0.0.1", g_hookAddress);
    }
}

TEST_F(SessionAuthTest, RightsOfTheChannel) {
    // Channel checks need the URL's channel; the map gives it.
    RtspSvrConfig config = authConfig(kAuthBasic);
    config.RtspSvrConfigChannelAuth = true;
    config.RtspSvrConfigUrlMapProc = UrlMapProc([](const char* url, char* out, int size) {
        std::snprintf(out, static_cast<size_t>(size), "%s", url);
        return true;
    });
    publishRtspSvrConfig(config);
    struct Case {
        const char* url;
        int status;
        bool closes;
    } cases[] = {
        {"rtsp://127.0.0.1/cam/realmonitor?channel=2&subtype=0", 200, false},  // Monitor_02 held
        {"rtsp://127.0.0.1/cam/realmonitor?channel=1&subtype=0", 403, true},   // Monitor_01 not
        {"rtsp://127.0.0.1/other", 200, false},  // no channel: nothing to check
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ScriptedSession s;
        EXPECT_EQ(c.status, statusOf(ask(s, request(D, 1, "", c.url, basicLine("admin:secret") + "\r\n"))));
        EXPECT_EQ(c.closes ? 1 : 0, s.exits.load());
    }
}

TEST_F(SessionAuthTest, LogsHoldNoCredentials) {
    testsupport::SvrLogCapture log;
    for (int type : {kAuthDigest, kAuthBasic}) {
        publishRtspSvrConfig(authConfig(type));
        ScriptedSession s;
        const std::string nonce = nonceOf(challenges(ask(s, request(D, 1)))[0]);
        for (const char* password : {"hunter2", "secret"}) {
            const std::string line =
                type == kAuthBasic ? basicLine(std::string("admin:") + password) : digestLine(request(D, 2), nonce, password);
            ask(s, request(D, 2, "", kUrl, line + "\r\n"));
            const std::string all = log.all();
            EXPECT_EQ(std::string::npos, all.find(password)) << all;
            EXPECT_EQ(std::string::npos, all.find(line.substr(15))) << all;
            if (type == kAuthDigest) {
                const std::string response = line.substr(line.find("response=\"") + 10, 32);
                EXPECT_EQ(std::string::npos, all.find(response)) << all;
            }
        }
    }
    EXPECT_TRUE(log.contains("recv req:"));
}

}  // namespace
}  // namespace StreamApp
}  // namespace Korvex
