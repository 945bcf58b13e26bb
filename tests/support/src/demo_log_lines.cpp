// The log captured for every test of the demo's controllers and pages, and
// the check that no line holds a secret.
#include <QtGlobal>

#include <cstdlib>

#include "demo_ctrl/demo_records.h"
#include "testsupport/demo_test_support.h"

// Gathers the demo's own log and Qt's messages in one LogLines, and after each test searches them
// for the test secrets. Each line is stored twice: take() empties one list, while the other keeps
// growing for the search. installDemoTestLog() connects both sources and the check.
LogLines& LogLines::get()
{
    // Never deleted, so a message logged while statics are being destroyed still finds a live
    // object.
    static auto* lines = new LogLines;
    return *lines;
}

void LogLines::add(const std::string& line)
{
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
    every_.push_back(line);
}

std::vector<std::string> LogLines::take()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
}

std::vector<std::string> LogLines::all() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return every_;
}

void expectNoSecretInLog()
{
    // all() returns a copy, so the search runs without the lock. A line with a secret stays stored
    // and fails later tests too.
    for (const std::string& line : LogLines::get().all()) {
        for (const char* secret : {kTestAppSecret, kTestToken, kTestUserToken, kTestOldPassword, kTestNewPassword,
                                   kTestBindCode}) {
            EXPECT_EQ(std::string::npos, line.find(secret)) << "log line holds a secret: " << line;
        }
    }
}

namespace {

void qtMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    LogLines::get().add(text.toStdString());
}

class SecretCheck : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { expectNoSecretInLog(); }
};

}  // namespace

void installDemoTestLog()
{
    setDemoLogSink([](const char* line) { LogLines::get().add(line); });
    qInstallMessageHandler(qtMessage);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SecretCheck);
}
