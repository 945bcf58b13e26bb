// The token controller against the Open API simulator over HTTP: each reply
// kind and what the three operations make of it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "demo_ctrl/token_ctrl.h"
#include "testsupport/demo_test_support.h"
#include "openapisim/openapi_simulator.h"

namespace {

// Gives each test its own simulator on a port the system picks (port 0), and a login with the same
// app id and secret, so that requests signed from login_ verify. The options are set before the
// start.
class TokenSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        qzsim::OpenApiSimulator::Options o;
        o.appId = kTestAppId;
        o.appSecret = kTestAppSecret;
        sim_.setOptions(o);
        const int port = sim_.startHttp(0);
        ASSERT_GT(port, 0);
        login_.host = QStringLiteral("127.0.0.1");
        login_.port = port;
        login_.appId = kTestAppId;
        login_.appSecret = kTestAppSecret;
        login_.account = QStringLiteral("13800000000");
    }
    void TearDown() override { sim_.stop(); }

    qzsim::OpenApiSimulator sim_;
    LoginInfo login_;
};

// The defaults describe a success without data: status 200, code 0, and an id that echoes the
// request's. Each case changes only what it is about.
struct Reply {
    int status = 200;
    std::string code = "0";
    std::string msg = "ok";
    std::string data;
    qzsim::SimAnswer::Id id = qzsim::SimAnswer::Id::Echo;
    bool emptyBody = false;
    std::string rawBody;
};

qzsim::SimAnswer toAnswer(const Reply& r)
{
    qzsim::SimAnswer a;
    a.status = r.status;
    a.code = r.code;
    a.msg = r.msg;
    a.dataJson = r.data;
    a.id = r.id;
    a.emptyBody = r.emptyBody;
    // An empty rawBody means that none was given, which is why an empty body needs the emptyBody
    // flag.
    if (!r.rawBody.empty()) {
        a.hasRawBody = true;
        a.rawBody = r.rawBody;
    }
    return a;
}

struct Outcome {
    int rc;
    QString token, code, msg;
};

struct Operation {
    const char* name;
    const char* path;
    // Also decides which result and parameters are expected. Null has to be tested before a
    // std::string is made of it.
    const char* tokenMember;  // null: the binding
    std::function<Outcome(const LoginInfo*)> run;
};

std::vector<Operation> operations()
{
    return {
        {"getAccessToken", "/openapi/accessToken", "accessToken",
         [](const LoginInfo* l) {
             // The outputs start as "stale", so a call that leaves one untouched fails the checks
             // for empty texts.
             Outcome o{0, QStringLiteral("stale"), QStringLiteral("stale"), QStringLiteral("stale")};
             o.rc = TokenCtrl::getAccessToken(l, &o.token, &o.code, &o.msg);
             return o;
         }},
        {"getUserToken", "/openapi/userTokenByAccount", "userToken",
         [](const LoginInfo* l) {
             Outcome o{0, QStringLiteral("stale"), QStringLiteral("stale"), QStringLiteral("stale")};
             o.rc = TokenCtrl::getUserToken(l, &o.token, &o.code, &o.msg);
             return o;
         }},
        {"userBind", "/openapi/userBindNoVerify", nullptr,
         [](const LoginInfo* l) {
             // The binding yields no token, so this field stays empty and is not compared.
             Outcome o{0, QString(), QStringLiteral("stale"), QStringLiteral("stale")};
             o.rc = TokenCtrl::userBind(l, &o.code, &o.msg);
             return o;
         }},
    };
}

}  // namespace

TEST_F(TokenSim, EachReplyKindGivesItsResult)
{
    struct Case {
        const char* name;
        Reply reply;
        int tokenRc;  // the token kinds
        int bindRc;   // the binding
        const char* code;
        const char* msg;
    };
    // Holds both tokens with different names, so an operation that reads the wrong member is
    // caught.
    const std::string tokenData = std::string("{\"accessToken\":\"") + kTestToken + "\",\"userToken\":\"" +
                                  kTestUserToken + "\"}";
    Reply ok;
    ok.data = tokenData;
    Reply server;
    server.status = 500;
    server.code = "0";
    server.data = tokenData;
    Reply business;
    business.code = "TK1004";
    business.msg = "用户不存在 user missing";
    Reply noData;
    Reply foreignId;
    foreignId.data = tokenData;
    foreignId.id = qzsim::SimAnswer::Id::Wrong;
    Reply empty;
    empty.emptyBody = true;
    Reply notJson;
    notJson.rawBody = "<html>gateway</html>";
    Reply emptyToken;
    emptyToken.data = "{\"accessToken\":\"\",\"userToken\":\"\"}";
    // The status and the reply id weigh more than the body: a 500 with code 0 and good data is
    // still -1000, and so is a foreign id. A body that cannot be used, or a service error, gives
    // -1001, and only the service error fills code and msg. Missing data or an empty token is -1
    // for the token operations but 0 for the binding, which needs no data.
    const Case cases[] = {
        {"200 with code 0", ok, 0, 0, "", ""},
        {"status 500", server, -1000, -1000, "", ""},
        {"business error", business, -1001, -1001, "TK1004", "用户不存在 user missing"},
        {"code 0 without data", noData, -1, 0, "", ""},
        {"foreign reply id", foreignId, -1000, -1000, "", ""},
        {"empty body", empty, -1001, -1001, "", ""},
        {"not JSON", notJson, -1001, -1001, "", ""},
        {"empty token", emptyToken, -1, 0, "", ""},
    };
    for (const auto& c : cases) {
        for (const auto& op : operations()) {
            SCOPED_TRACE(std::string(c.name) + " / " + op.name);
            // Forgets earlier requests, so the count of one below also shows that a failed reply
            // is not retried.
            sim_.clearRequests();
            sim_.setAnswer(op.path, toAnswer(c.reply));
            const Outcome o = op.run(&login_);
            const int expected = op.tokenMember ? c.tokenRc : c.bindRc;
            EXPECT_EQ(expected, o.rc);
            EXPECT_EQ(QString::fromUtf8(c.code), o.code);
            EXPECT_EQ(QString::fromUtf8(c.msg), o.msg);
            if (op.tokenMember) {
                const char* want = std::string(op.tokenMember) == "accessToken" ? kTestToken : kTestUserToken;
                // On a failure the token must be empty, neither the "stale" text nor a token the
                // reply carried, as with status 500.
                EXPECT_EQ(expected == 0 ? QString::fromLatin1(want) : QString(), o.token);
            }
            const auto seen = sim_.requests();
            ASSERT_EQ(1u, seen.size());
            EXPECT_EQ(op.path, seen[0].path);
            EXPECT_TRUE(seen[0].signatureOk) << seen[0].error;
            EXPECT_EQ(kTestAppId, seen[0].appId);
            // The access token call has no parameters of its own and sends the member _nouse
            // instead; the other two send the account.
            if (op.tokenMember && std::string(op.tokenMember) == "accessToken") {
                EXPECT_EQ("{\"_nouse\":0}", seen[0].paramsJson);
            } else {
                EXPECT_EQ("{\"account\":\"13800000000\"}", seen[0].paramsJson);
            }
        }
    }
}

TEST_F(TokenSim, NullLoginAndUnreachableHost)
{
    for (const auto& op : operations()) {
        SCOPED_TRACE(op.name);
        // A null login is refused with -1 and still clears code and msg.
        const Outcome none = op.run(nullptr);
        EXPECT_EQ(-1, none.rc);
        EXPECT_TRUE(none.code.isEmpty() && none.msg.isEmpty());
        // A copy that keeps the old port, where nothing answers once the simulator has stopped. An
        // unreachable host gives the same -1000 as a bad status.
        LoginInfo gone = login_;
        sim_.stop();  // nothing listens on the port any more
        const Outcome failed = op.run(&gone);
        EXPECT_EQ(-1000, failed.rc);
        EXPECT_TRUE(failed.code.isEmpty());
        // The new start may get another port, so login_ has to follow for the next operation.
        login_.port = sim_.startHttp(0);
        ASSERT_GT(login_.port, 0);
    }
    EXPECT_TRUE(sim_.requests().empty());
}

// Both logins share one app id and differ in the secret. The wrong one goes first, so a secret
// kept from the first call would make the second fail.
TEST_F(TokenSim, TwoIdentitiesInTurnEachSignWithTheirOwnSecret)
{
    sim_.setAnswer("/openapi/userBindNoVerify", qzsim::SimAnswer());
    LoginInfo wrong = login_;
    wrong.appSecret = QStringLiteral("another-secret");
    QString code, msg;
    EXPECT_EQ(-1001, TokenCtrl::userBind(&wrong, &code, &msg));
    // The signature is checked before the prepared answer is used, so the success set above does
    // not hide the error. The refused request is still recorded and appears as seen[0].
    EXPECT_EQ(QStringLiteral("10002"), code);  // the simulator's signature error
    EXPECT_EQ(0, TokenCtrl::userBind(&login_, &code, &msg));
    const auto seen = sim_.requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_FALSE(seen[0].signatureOk);
    EXPECT_TRUE(seen[1].signatureOk);
}
