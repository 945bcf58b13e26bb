// The kit's Open API object initialised against the simulator over HTTPS
// with a throw-away CA, the login and report managers replaced by the
// recording fake (unless API_SIM_REAL_LOGIN is defined: then the kit's own). Each test starts uninitialised-then-initialised with empty
// caches and a fresh re-fetch rule.
#ifndef API_TESTS_API_SIM_FIXTURE_H
#define API_TESTS_API_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "api/qzopensdk.h"
#ifndef API_SIM_REAL_LOGIN
#include "login_report_fake.h"
#endif
#include "openapisim/https_simulator.h"
#include "p2p_authorize.h"
#include "qzopensdk_inside.h"
#include "sdk_settings.h"

class ApiSim : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        https_ = new qzsim::HttpsSimulator;
        // The kit signs as client type "2" with the safe code.
        started_ = https_->start(kOpenApiClientType, SdkSettings().safeCode);
    }
    static void TearDownTestSuite()
    {
        QZOpenSDK_Api_UninitOpenApi();
        delete https_;
        https_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(started_) << "openssl or the simulator failed";
        QZOpenSDK_Api_UninitOpenApi();
        https_->sim.clearRequests();
        QZOpenSDK_Inside::clearDeviceCache();
        P2PAuthorizeCondition::reset();
#ifndef API_SIM_REAL_LOGIN
        qzfake::reset();
#endif
        QZOpenSDK_Api_InitOpenApi("127.0.0.1", https_->port, https_->caFile().c_str());
    }
    void TearDown() override { QZOpenSDK_Api_UninitOpenApi(); }

    static qzsim::SimAnswer answer(const std::string& code, const std::string& data = std::string())
    {
        qzsim::SimAnswer a;
        a.code = code;
        a.dataJson = data;
        return a;
    }
    static size_t requestCount() { return https_->sim.requests().size(); }

    static qzsim::HttpsSimulator* https_;
    static bool started_;
};

#endif
