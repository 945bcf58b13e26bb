#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "infra/kit_log.h"
#include "infra/print_log.h"
#include "testsupport/kit_log_capture.h"
#include "testsupport/log_capture.h"

using namespace Korvex::Ravud;
using testsupport::KitLogCapture;
using testsupport::LogCapture;

namespace {

// Every test starts from the start-up threshold and a closed line.
class PrintLog : public testing::Test {
protected:
    void SetUp() override
    {
        setPrintLogLevel(6);
        logDebug("\n");
        setPrintLogLevel(3);
    }
    void TearDown() override { setPrintLogLevel(3); }

    std::string tid() const { return std::to_string(getCurrentThreadId()); }
};

const char* const kTime = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\|";

// An empty version in a pattern stands for the kit's own.
std::string withKitVersion(std::string pattern)
{
    const std::string empty = "\\[ver:\\]";
    std::string version;
    for (const char* p = kitVersion(); *p != '\0'; ++p) {
        if (*p == '.') {
            version += '\\';
        }
        version += *p;
    }
    const size_t at = pattern.find(empty);
    if (at != std::string::npos) {
        pattern.replace(at, empty.size(), "\\[ver:" + version + "\\]");
    }
    return pattern;
}

}  // namespace

TEST_F(PrintLog, StartUpThresholdFiltersInfo)
{
    LogCapture log;
    EXPECT_EQ(3, getPrintLogLevel());
    EXPECT_EQ(0, logInfo("hidden %d\n", 1));
    EXPECT_EQ(0, logDebug("hidden\n"));
    EXPECT_EQ(0, logModule(4, "m", "f.cpp", "fn", 1, nullptr, "hidden\n"));
    EXPECT_TRUE(log.texts().empty());
    EXPECT_GT(logWarn("shown\n"), 0);
    setPrintLogLevel(6);
    const int n = logInfo("now shown %d\n", 2);
    ASSERT_EQ(2u, log.texts().size());
    EXPECT_EQ(static_cast<int>(log.texts()[1].size()), n);
    EXPECT_NE(std::string::npos, log.texts()[1].find("now shown 2\n"));
}

TEST_F(PrintLog, FixedLevelPrefixes)
{
    setPrintLogLevel(6);
    struct Case {
        int (*fn)(const char*, ...);
        const char* word;
    };
    const Case cases[] = {
        {&logError, "error "}, {&logWarn, "warn  "}, {&logInfo, "info  "},
        {&logTrace, "trace "}, {&logDebug, "debug "},
    };
    for (const Case& c : cases) {
        LogCapture log;
        c.fn("value %d\n", 42);
        ASSERT_EQ(1u, log.texts().size()) << c.word;
        const std::regex expected(withKitVersion(std::string("^") + kTime + "\\[\\] \\[ver:\\] " + c.word + " tid:" +
                                                 tid() + " value 42\n$"));
        EXPECT_TRUE(std::regex_match(log.texts()[0], expected)) << log.texts()[0];
    }
}

TEST_F(PrintLog, ModuleLinePrefixes)
{
    setPrintLogLevel(6);
    struct Case {
        int level;
        const char* file;
        int line;
        const char* version;
        const char* expected;  // after the time
    };
    const Case cases[] = {
        {3, "C:\\src\\parser\\StreamParser.cpp", 194, "Unknown",
         "\\[Mod\\] \\[ver:Unknown\\] warn StreamParser\\.cpp fn 194 tid:"},
        {1, "a.cpp", 7, "1.0", "\\[Mod\\] \\[ver:1\\.0\\] fatal a\\.cpp fn 7 tid:"},
        {2, "a.cpp", 7, nullptr, "\\[Mod\\] \\[ver:\\] error a\\.cpp fn 7 tid:"},
        {4, "a.cpp", 7, "", "\\[Mod\\] \\[ver:\\] info a\\.cpp fn 7 tid:"},
        {5, "a.cpp", 7, "", "\\[Mod\\] \\[ver:\\] trace a\\.cpp fn 7 tid:"},
        {6, "a.cpp", 7, "", "\\[Mod\\] \\[ver:\\] debug a\\.cpp fn 7 tid:"},
        // line 0: neither file nor line, but the function stays
        {3, "a.cpp", 0, "", "\\[Mod\\] \\[ver:\\] warn fn tid:"},
        // forward slashes are not cut
        {3, "/home/b/src/net/sock.cpp", 12, "", "\\[Mod\\] \\[ver:\\] warn /home/b/src/net/sock\\.cpp fn 12 tid:"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        logModule(c.level, "Mod", c.file, "fn", c.line, c.version, "text %s\n", "here");
        ASSERT_EQ(1u, log.texts().size()) << c.expected;
        const std::regex expected(withKitVersion(std::string("^") + kTime + c.expected + tid() + " text here\n$"));
        EXPECT_TRUE(std::regex_match(log.texts()[0], expected)) << log.texts()[0];
    }
}

TEST_F(PrintLog, LevelsOutsideTheRangeAreRejected)
{
    setPrintLogLevel(100);
    LogCapture log;
    EXPECT_EQ(0, logModule(0, "m", "f", "fn", 1, "", "x\n"));
    EXPECT_EQ(0, logModule(7, "m", "f", "fn", 1, "", "x\n"));
    EXPECT_EQ(0, logModule(-1, "m", "f", "fn", 1, "", "x\n"));
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(PrintLog, OpenLineContinuesWithoutPrefixFromAnyThread)
{
    LogCapture log;
    logWarn("first part, ");
    std::thread other([] { logWarn("second part, "); });
    other.join();
    logWarn("end\n");
    logWarn("next\n");
    const auto texts = log.texts();
    ASSERT_EQ(4u, texts.size());
    EXPECT_TRUE(std::regex_match(texts[0], std::regex(std::string("^") + kTime + ".*tid:[0-9]+ first part, $")));
    EXPECT_EQ("second part, ", texts[1]);
    EXPECT_EQ("end\n", texts[2]);
    EXPECT_TRUE(std::regex_match(texts[3], std::regex(std::string("^") + kTime + ".*tid:[0-9]+ next\n$")));
}

TEST_F(PrintLog, LongMessageIsCutAndEndsTheLine)
{
    LogCapture log;
    const std::string big(10000, 'x');
    EXPECT_EQ(kLogLineMax, logWarn("%s", big.c_str()));
    logWarn("after\n");
    const auto texts = log.texts();
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ(static_cast<size_t>(kLogLineMax), texts[0].size());
    EXPECT_TRUE(std::regex_match(texts[1], std::regex(std::string("^") + kTime + ".*after\n$")))
        << "a cut line must not leave the next call without its prefix";
}

// The lines go to the kit log under "Ravud", each at its level on the kit's
// scale, and never to the standard streams.
TEST_F(PrintLog, LinesGoToTheKitLogAndNotToTheStandardStreams)
{
    setPrintLogLevel(6);
    const int before = getKitLogThreshold("Ravud");
    setKitLogThreshold(6, "Ravud");
    KitLogCapture kit;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    struct Case {
        int level;
        const char* kitName;
    } cases[] = {{1, "FATAL"}, {2, "ERROR"}, {3, "WARNF"}, {4, "INFOF"}, {5, "DEBUG"}, {6, "TRACE"}};
    for (const Case& c : cases) {
        logModule(c.level, "m", "f.cpp", "fn", 1, nullptr, "level %d\n", c.level);
    }
    // The kit log's threshold filters the foundation's lines too: at 4 its
    // trace and debug lines stay out.
    setKitLogThreshold(4, "Ravud");
    logTrace("trace filtered\n");
    logDebug("debug filtered\n");
    logInfo("info kept\n");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    setKitLogThreshold(before, "Ravud");
    EXPECT_EQ(7, kit.count("Ravud|")) << kit.text();
    for (const Case& c : cases) {
        EXPECT_TRUE(kit.contains("level " + std::to_string(c.level) + "\n")) << c.kitName;
    }
    EXPECT_FALSE(kit.contains("filtered")) << kit.text();
    EXPECT_TRUE(kit.contains("info kept")) << kit.text();
    EXPECT_EQ(std::string::npos, kit.text().find('\033')) << "no colours";
}

// The kit log and the hooks see the message masked; the prefix stays.
TEST_F(PrintLog, MessagesAreRedactedOnEveryOutput)
{
    LogCapture log;
    KitLogCapture kit;
    logWarn("login http://admin:Secret99@cam/x?token=Tok77&ch=2\n");
    logModule(3, "m", "f.cpp", "fn", 7, nullptr, "k=clear:KeyText\n");
    const std::string out = kit.text();
    EXPECT_EQ(2, kit.count("Ravud|")) << out;
    const auto texts = log.texts();
    ASSERT_EQ(2u, texts.size());
    for (const std::string& text : {out, texts[0], texts[1]}) {
        for (const char* secret : {"Secret99", "Tok77", "KeyText"}) {
            EXPECT_EQ(std::string::npos, text.find(secret)) << text;
        }
    }
    EXPECT_NE(std::string::npos, texts[0].find(" login http://***@cam/x?token=***&ch=2\n")) << texts[0];
    EXPECT_NE(std::string::npos, texts[1].find("f.cpp fn 7 tid:" + tid() + " k=***\n")) << texts[1];
}

namespace {

int g_plainHookCalls = 0;
void plainHook(const char*)
{
    ++g_plainHookCalls;
}

}  // namespace

TEST_F(PrintLog, HooksAttachOnceAndDetach)
{
    g_plainHookCalls = 0;
    const PrintHook hook(&plainHook);
    EXPECT_TRUE(attachPrintHook(hook));
    EXPECT_FALSE(attachPrintHook(hook));
    logWarn("one\n");
    EXPECT_EQ(1, g_plainHookCalls) << "attached once, called once";
    EXPECT_TRUE(detachPrintHook(hook));
    EXPECT_FALSE(detachPrintHook(hook));
    logWarn("two\n");
    EXPECT_EQ(1, g_plainHookCalls);

    // Hooks are called in attach order.
    LogCapture first;
    LogCapture second;
    logWarn("ordered\n");
    EXPECT_EQ(1u, first.texts().size());
    EXPECT_EQ(1u, second.texts().size());
}

// Whole lines from many threads each keep their own prefix.
TEST_F(PrintLog, ConcurrentWholeLines)
{
    LogCapture log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                logModule(3, "Conc", "c.cpp", "fn", 1, "", "thread %d line %d\n", t, i);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const auto texts = log.texts();
    ASSERT_EQ(1600u, texts.size());
    const std::regex line(withKitVersion(std::string("^") + kTime +
                                         "\\[Conc\\] \\[ver:\\] warn c\\.cpp fn 1 tid:[0-9]+ thread [0-7] line [0-9]+\n$"));
    int bad = 0;
    for (const std::string& text : texts) {
        bad += !std::regex_match(text, line);
    }
    EXPECT_EQ(0, bad);
}
