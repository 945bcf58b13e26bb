// The demo log line: its format, what writes nothing, and where long texts
// are cut (ASan sees any overread).
#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "demo_ctrl/demo_records.h"
#include "testsupport/demo_test_support.h"

namespace {

// One row is one call of printLogMessage(). The pointers may be null on purpose, as refusing them
// is part of what is tested.
struct LogCase {
    const char* name;
    const char* tag;
    const char* file;
    int line;
    const char* function;
    const char* format;
    std::string arg;
    std::string expected;  // empty: nothing written
};

// The first take() throws away lines left from before, so the second holds only what this call
// wrote. No line comes back as an empty string, which is how the refused rows state their
// expectation.
std::string logOnce(const LogCase& c)
{
    LogLines::get().take();
    printLogMessage(c.tag, c.file, c.line, c.function, c.format, c.arg.c_str());
    const auto lines = LogLines::get().take();
    EXPECT_LE(lines.size(), 1u) << c.name;
    return lines.empty() ? std::string() : lines[0];
}

}  // namespace

TEST(DemoLog, LinesFollowTheFormatOrAreNotWritten)
{
    // Must outlive the table, because a row keeps only a pointer to the function name.
    const std::string longFunction(1500, 'F');
    const std::string longMessage(3000, 'm');
    // Two of these make a message of 1000, below the message cut at 1023, so only the line limit
    // acts: 12 + 1500 + 2 + 1000 = 2514 characters are cut to 2047, which leaves 533 of the x's.
    const std::string fiveHundred(500, 'x');
    // The rows for 0 and -3 belong together: a zero line number is refused, a negative one is not.
    const LogCase cases[] = {
        {"plain", "QZ_OPENSDK_DEMO", "token_ctrl.cpp", 57, "TokenCtrl::userBind", "%s\n", "userBind success",
         "QZ_OPENSDK_DEMO|<token_ctrl.cpp:57>[TokenCtrl::userBind] userBind success\n"},
        {"keeps the message's own ending", "T", "f.cpp", 1, "g", "%s", "no newline", "T|<f.cpp:1>[g] no newline"},
        {"negative line is written", "T", "f.cpp", -3, "g", "%s\n", "x", "T|<f.cpp:-3>[g] x\n"},
        {"line 0", "T", "f.cpp", 0, "g", "%s\n", "x", ""},
        {"null tag", nullptr, "f.cpp", 1, "g", "%s\n", "x", ""},
        {"null file", "T", nullptr, 1, "g", "%s\n", "x", ""},
        {"null function", "T", "f.cpp", 1, nullptr, "%s\n", "x", ""},
        {"null format", "T", "f.cpp", 1, "g", nullptr, "x", ""},
        {"message cut at 1023", "T", "f.cpp", 1, "g", "%s", longMessage,
         "T|<f.cpp:1>[g] " + std::string(1023, 'm')},
        {"line cut at 2047", "T", "f.cpp", 1, longFunction.c_str(), "%s", fiveHundred + fiveHundred,
         ("T|<f.cpp:1>[" + longFunction + "] " + fiveHundred + fiveHundred).substr(0, 2047)},
        {"exactly 1023 is kept whole", "T", "f.cpp", 1, "g", "%s", std::string(1023, 'k'),
         "T|<f.cpp:1>[g] " + std::string(1023, 'k')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, logOnce(c)) << c.name;
    }
}

// Both orders of mixed slashes are tried, so a search that prefers one kind would fail one of the
// first two checks.
TEST(DemoLog, BaseNameIsAfterTheLastSlashOfEitherKind)
{
    EXPECT_STREQ("c.cpp", demoBaseName("a/b\\c.cpp"));
    EXPECT_STREQ("c.cpp", demoBaseName("a\\b/c.cpp"));
    EXPECT_STREQ("c.cpp", demoBaseName("c.cpp"));
    EXPECT_STREQ("", demoBaseName("dir/"));
    EXPECT_EQ(nullptr, demoBaseName(nullptr));
}

TEST(DemoLog, WithoutASinkTheLineGoesToStandardError)
{
    int fds[2];
    // Non-blocking, because the write end is still open at the read: without it, a missing line
    // would hang the test.
    ASSERT_EQ(0, pipe2(fds, O_NONBLOCK));
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    setDemoLogSink(nullptr);
    dup2(fds[1], STDERR_FILENO);
    printLogMessage("T", "f.cpp", 9, "g", "to %s\n", "stderr");
    // Standard error is put back before the last check, so a failure message does not vanish into
    // the pipe.
    dup2(saved, STDERR_FILENO);
    close(saved);
    // Later tests read their lines from LogLines, so the collecting sink has to return.
    setDemoLogSink([](const char* line) { LogLines::get().add(line); });
    char buf[256] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ("T|<f.cpp:9>[g] to stderr\n", std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
}

TEST(DemoRecords, FreshRecordsHoldTheirDefaults)
{
    const DeviceChannelInfo channel(QStringLiteral("SN42"));
    // A new channel takes the constructor's text as its key.
    EXPECT_EQ(QStringLiteral("SN42"), channel.decryptKey);
    EXPECT_FALSE(channel.channelOnline);
    EXPECT_EQ(-1, RecordInfo().listIndex);
    EXPECT_EQ(0, OpenApiInitInfo().port);
    EXPECT_EQ(10, AlarmQueryInfo().count);
    EXPECT_EQ(QStringLiteral("move"), PtzCommand().operation);
}
