// The Open API controller initialised against the simulator over HTTPS (a
// throw-away CA, signed as the kit signs) with a token from the token
// controller against a second simulator over HTTP, as a login does.
#pragma once

#include <gtest/gtest.h>

#include <QList>

#include <string>
#include <vector>

#include "demo_ctrl/openapi_ctrl.h"
#include "testsupport/demo_test_support.h"
#include "openapisim/https_simulator.h"
#include "openapisim/openapi_simulator.h"

inline const std::string kToken = kTestToken;
// The start of every params object the controller sends.
inline const std::string kTok = "{\"accessToken\":\"" + kToken + "\"";

inline qzsim::SimAnswer reply(const std::string& code, const std::string& data = std::string(), int status = 200)
{
    qzsim::SimAnswer a;
    a.status = status;
    a.code = code;
    a.dataJson = data;
    return a;
}

template <class T>
inline void freeAll(QList<T*>& list)
{
    qDeleteAll(list);
    list.clear();
}

class ApiCtrlSim : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kit_ = new qzsim::HttpsSimulator;
        kitStarted_ = kit_->start("2", kKitSafeCode);
        tokens_ = new qzsim::OpenApiSimulator;
        qzsim::OpenApiSimulator::Options o;
        o.appId = kTestAppId;
        o.appSecret = kTestAppSecret;
        tokens_->setOptions(o);
        tokenPort_ = tokens_->startHttp(0);
    }
    static void TearDownTestSuite()
    {
        delete kit_;
        delete tokens_;
        kit_ = nullptr;
        tokens_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(kitStarted_) << "openssl or the simulator failed";
        ASSERT_GT(tokenPort_, 0);
        g_isInternational = false;
        ctrl_ = OpenApiCtrl::getInstance();
        ctrl_->reset();
        ASSERT_TRUE(login());
        OpenApiInitInfo init;
        init.host = QStringLiteral("127.0.0.1");
        init.port = kit_->port;
        init.caFile = QString::fromStdString(kit_->caFile());
        ctrl_->initOpenApi(&init);
        // The kit asks for the device's information before a request it may
        // answer itself; a platform-2 device leaves them all to the service.
        kit_->sim.setAnswer("/openapi/deviceInfo",
                            reply("0", std::string("{\"platForm\":2,\"keyRule\":1,\"port\":37777,\"userName\":\"admin\","
                                                   "\"ability\":\"\",\"password\":\"") +
                                           kTestOldPassword + "\"}"));
        kit_->sim.clearRequests();
    }
    void TearDown() override { g_isInternational = false; }

    // A token request through the controller, as a login page makes it.
    int requestToken(const qzsim::SimAnswer& answer)
    {
        tokens_->setAnswer("/openapi/accessToken", answer);
        LoginInfo l;
        l.host = QStringLiteral("127.0.0.1");
        l.port = tokenPort_;
        l.appId = kTestAppId;
        l.appSecret = kTestAppSecret;
        QString code, msg;
        return ctrl_->getAccessToken(&l, &code, &msg);
    }
    bool login()
    {
        return requestToken(reply("0", "{\"accessToken\":\"" + kToken + "\"}")) == 0 &&
               ctrl_->getToken() == QString::fromStdString(kToken);
    }
    // Loses the token as a failed token request does.
    void loseToken()
    {
        EXPECT_EQ(-1001, requestToken(reply("TK1004")));
        EXPECT_TRUE(ctrl_->getToken().isEmpty());
    }
    // What the controller sent: the kit's own device look-ups left out.
    static std::vector<qzsim::SimRequest> seen()
    {
        std::vector<qzsim::SimRequest> out;
        for (auto& r : kit_->sim.requests()) {
            if (r.path != "/openapi/deviceInfo") out.push_back(r);
        }
        return out;
    }
    static std::string paramsOf(size_t i) { return seen().at(i).paramsJson; }

    static inline qzsim::HttpsSimulator* kit_ = nullptr;
    static inline bool kitStarted_ = false;
    static inline qzsim::OpenApiSimulator* tokens_ = nullptr;
    static inline int tokenPort_ = -1;
    OpenApiCtrl* ctrl_ = nullptr;
};
