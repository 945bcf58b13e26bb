// What every controller test shares: a Qt event loop, the captured log lines
// (the demo log and Qt's debug output) and the secrets they must never hold.
#pragma once

#include <gtest/gtest.h>

#include <QString>

#include <mutex>
#include <string>
#include <vector>

constexpr const char kTestAppId[] = "demo-app-7";
constexpr const char kTestAppSecret[] = "AppSecret-never-logged-91";
constexpr const char kTestToken[] = "at.TokenValue-never-logged-55";
constexpr const char kTestUserToken[] = "ut.UserToken-never-logged-66";
constexpr const char kTestOldPassword[] = "OldPass-never-logged-1";
constexpr const char kTestNewPassword[] = "NewPass-never-logged-2";
constexpr const char kTestBindCode[] = "BindCode-never-logged-3";
// The kit signs its requests as client type "2" with this safe code (set in
// the environment before the kit starts).
constexpr const char kKitSafeCode[] = "dmts";

class LogLines {
public:
    static LogLines& get();
    void add(const std::string& line);
    std::vector<std::string> take();
    std::vector<std::string> all() const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;  // since the last take
    std::vector<std::string> every_;  // the whole run
};

// Fails the test when a captured line holds a secret of the table above.
void expectNoSecretInLog();
// Takes the demo log and Qt's messages into LogLines and checks them after
// every test. Call after InitGoogleTest.
void installDemoTestLog();
