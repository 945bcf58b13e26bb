// A client of the engine against an in-process Open API simulator on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "openapi/qzopenapi_kinds.h"
#include "openapisim/openapi_simulator.h"

constexpr const char kAppId[] = "app-test";
constexpr const char kAppSecret[] = "secret-Do-Not-Print-7f3a";

class SimFixture : public ::testing::Test {
protected:
    // The simulator starts first because the client needs the port it was given. Both sides get
    // the same id and secret, so that the simulator can accept the client's signatures.
    void SetUp() override {
        qzsim::OpenApiSimulator::Options o;
        o.appId = kAppId;
        o.appSecret = kAppSecret;
        sim_.setOptions(o);
        port_ = sim_.startHttp(0);
        ASSERT_GT(port_, 0);
        QZOpenApi::qzopenapi_set_app_id(kAppId);
        QZOpenApi::qzopenapi_set_app_secret(kAppSecret);
        client_ = QZOpenApi::qzopenapi_client_create("127.0.0.1", port_);
        ASSERT_NE(nullptr, client_);
    }
    // The client is destroyed while the simulator it points at is still running.
    void TearDown() override {
        QZOpenApi::qzopenapi_client_destroy(client_);
        sim_.stop();
    }
    // Builds a reply from its code and raw JSON data; without the second argument dataJson is
    // empty.
    static qzsim::SimAnswer answer(const std::string& code, const std::string& data = std::string()) {
        qzsim::SimAnswer a;
        a.code = code;
        a.dataJson = data;
        return a;
    }

    qzsim::OpenApiSimulator sim_;
    // Stays -1 until the simulator is listening.
    int port_ = -1;
    QZOpenApi::qzopenapi_client* client_ = nullptr;
};
