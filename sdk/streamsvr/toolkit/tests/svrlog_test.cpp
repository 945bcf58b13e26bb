#include "streamsvr/svrlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "infra/kit_log.h"
#include "testsupport/kit_log_capture.h"

using namespace Korvex::StreamSvr;
namespace fs = std::filesystem;

namespace {

std::mutex g_linesLock;
std::vector<std::string> g_lines;

void capture(const char* line)
{
    std::lock_guard<std::mutex> guard(g_linesLock);
    g_lines.push_back(line);
}

std::vector<std::string> takeLines()
{
    std::lock_guard<std::mutex> guard(g_linesLock);
    std::vector<std::string> out;
    out.swap(g_lines);
    return out;
}

// Moves the test clock to local 2024-01-<day> 01:02:03.
void setLocalDay(Korvex::Ravud::CTestClock& clock, int day)
{
    struct tm local = {};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 0;
    local.tm_mday = day;
    local.tm_hour = 1;
    local.tm_min = 2;
    local.tm_sec = 3;
    local.tm_isdst = -1;
    clock.setWallSeconds(static_cast<int64_t>(mktime(&local)));
}

std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SvrLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = CSvrLog::instance();
        log->setConsoleOutput(false);
        log->setDebuggerOutput(false);
        log->setLevel(SVR_LOG_INFO);
        log->setFilePrefix(nullptr);
        log->setFileSizeLimit(CSvrLog::kFileSizeDefault);
        log->setHook(SvrLogHook(&capture));
        setLocalDay(clock, 1);
        takeLines();
    }
    void TearDown() override
    {
        log->setHook(SvrLogHook());
        log->setFilePrefix(nullptr);
        log->setModuleLevel("RTSP", -1);
        log->setConsoleOutput(true);
    }
    CSvrLog* log = nullptr;
    Korvex::Ravud::CTestClock clock;
};

TEST_F(SvrLogTest, ThresholdDropsBelowAndAlwaysPassesCircuit)
{
    struct Case {
        int threshold;
        int level;
        bool printed;
    } cases[] = {
        {SVR_LOG_INFO, SVR_LOG_DEBUG, false}, {SVR_LOG_INFO, SVR_LOG_CIRCUIT, true},
        {SVR_LOG_INFO, SVR_LOG_INFO, true},   {SVR_LOG_INFO, SVR_LOG_ERR, true},
        {SVR_LOG_DEBUG, SVR_LOG_DEBUG, true}, {SVR_LOG_DEBUG, SVR_LOG_NONE, false},
        {SVR_LOG_ERR, SVR_LOG_WARN, false},   {SVR_LOG_ERR, SVR_LOG_CIRCUIT, true},
    };
    for (const Case& c : cases) {
        log->setLevel(c.threshold);
        svr_log_print(log, "x.cpp", 1, "", c.level, "m\n");
        EXPECT_EQ(takeLines().size(), c.printed ? 1u : 0u)
            << "threshold " << c.threshold << " level " << c.level;
    }
}

TEST_F(SvrLogTest, LineLayout)
{
    svr_log_print(log, "C:\\src/media\\deep/sdpparser.cpp", 77, "", SVR_LOG_ERR, "value %d\n", 5);
    svr_log_print(log, "/abs/path/file.cpp", 3, nullptr, SVR_LOG_CIRCUIT, "c");
    svr_log_print(log, "noslash.cpp", 9, "RTSP", SVR_LOG_WARN, "w");
    std::vector<std::string> lines = takeLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "|01:02:03|[][sdpparser.cpp:77]|ERR value 5\n");
    EXPECT_EQ(lines[1], "|01:02:03|[][file.cpp:3]|CIRCUIT c");
    EXPECT_EQ(lines[2], "|01:02:03|[RTSP][noslash.cpp:9]|WARN w");
}

TEST_F(SvrLogTest, ObjectPartOnlyWithObjectAndThreadId)
{
    int object = 0;
    svr_log_print_obj(log, &object, 0, "a.cpp", 1, "", SVR_LOG_INFO, "x");
    svr_log_print_obj(log, nullptr, 12, "a.cpp", 1, "", SVR_LOG_INFO, "x");
    svr_log_print_obj(log, &object, 12, "a.cpp", 1, "", SVR_LOG_INFO, "x");
    std::vector<std::string> lines = takeLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "|01:02:03|[][a.cpp:1]|INFO x");
    EXPECT_EQ(lines[1], "|01:02:03|[][a.cpp:1]|INFO x");
    char expected[128];
    snprintf(expected, sizeof(expected), "|01:02:03|[][a.cpp:1]|INFO [%p], tid:12, x",
             static_cast<void*>(&object));
    EXPECT_EQ(lines[2], expected);
}

TEST_F(SvrLogTest, LongMessageIsCutToTheLineSize)
{
    std::string big(10000, 'q');
    svr_log_print(log, "a.cpp", 1, "", SVR_LOG_ERR, "%s", big.c_str());
    std::vector<std::string> lines = takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), static_cast<size_t>(CSvrLog::kLineMax));
    EXPECT_EQ(lines[0].back(), 'q');
}

TEST_F(SvrLogTest, ModuleLevelReplacesTheThreshold)
{
    ASSERT_EQ(log->setModuleLevel("RTSP", SVR_LOG_ERR), 0);
    svr_log_print(log, "a.cpp", 1, "RTSP", SVR_LOG_WARN, "dropped");
    svr_log_print(log, "a.cpp", 1, "RTSP", SVR_LOG_ERR, "kept");
    svr_log_print(log, "a.cpp", 1, "OTHER", SVR_LOG_WARN, "global");
    ASSERT_EQ(log->setModuleLevel("RTSP", SVR_LOG_DEBUG), 0);
    svr_log_print(log, "a.cpp", 1, "RTSP", SVR_LOG_DEBUG, "below global, kept");
    std::vector<std::string> lines = takeLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("kept"), std::string::npos);
    EXPECT_NE(lines[1].find("global"), std::string::npos);
    EXPECT_NE(lines[2].find("below global"), std::string::npos);
    EXPECT_EQ(log->setModuleLevel("", 3), -1);
}

// The console of this log is the kit log: one line there per line here, at
// the kit's level, with the kit's stamp in front; the debugger setting writes
// nothing; the program's standard streams see nothing.
TEST_F(SvrLogTest, ConsoleIsTheKitLogAndNothingReachesTheStandardStreams)
{
    log->setHook(SvrLogHook());
    log->setConsoleOutput(true);
    log->setDebuggerOutput(true);
    testsupport::KitLogCapture kit;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    svr_log_print(log, "a.cpp", 1, "", SVR_LOG_INFO, "both\n");
    svr_log_print(log, "a.cpp", 2, "", SVR_LOG_ERR, "bad\n");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    const std::regex expected(
        "RTSP\\|INFOF\\|01-0\\d 01:02:03\\|\\d+\\|\\|01:02:03\\|\\[\\]\\[a\\.cpp:1\\]\\|INFO both\n"
        "RTSP\\|ERROR\\|01-0\\d 01:02:03\\|\\d+\\|\\|01:02:03\\|\\[\\]\\[a\\.cpp:2\\]\\|ERR bad\n");
    EXPECT_TRUE(std::regex_match(kit.text(), expected)) << kit.text();

    // Off: nothing reaches the kit log.
    log->setConsoleOutput(false);
    kit.clear();
    svr_log_print(log, "a.cpp", 1, "", SVR_LOG_ERR, "quiet\n");
    EXPECT_EQ("", kit.text());
}

class SvrLogFileTest : public SvrLogTest {
protected:
    void SetUp() override
    {
        SvrLogTest::SetUp();
        char tmpl[] = "/tmp/svrlogXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        prefix = (dir / "media").string();
    }
    void TearDown() override
    {
        SvrLogTest::TearDown();
        fs::remove_all(dir);
    }
    fs::path dir;
    std::string prefix;
};

TEST_F(SvrLogFileTest, WithoutSizeLimitTheDateChangesTheFile)
{
    log->setFileSizeLimit(0);
    log->setFilePrefix(prefix.c_str());
    svr_log_print(log, "a.cpp", 1, "", SVR_LOG_INFO, "day one\n");
    setLocalDay(clock, 2);
    svr_log_print(log, "a.cpp", 2, "", SVR_LOG_INFO, "day two\n");
    EXPECT_EQ(readFile(dir / "media-2024-01-01.log"), "|01:02:03|[][a.cpp:1]|INFO day one\n");
    EXPECT_EQ(readFile(dir / "media-2024-01-02.log"), "|01:02:03|[][a.cpp:2]|INFO day two\n");
}

TEST_F(SvrLogFileTest, WithSizeLimitTheFileRollsToBackup)
{
    log->setFileSizeLimit(1000);
    log->setFilePrefix(prefix.c_str());
    const std::string chunk(200, 'a');
    for (int i = 0; i < 6; ++i) {
        svr_log_print(log, "a.cpp", 1, "", SVR_LOG_INFO, "%s\n", chunk.c_str());
    }
    // Six lines of ~227 bytes: the sixth saw more than 1000 bytes and rolled.
    EXPECT_TRUE(fs::exists(dir / "media-2024-01-01_bak.log"));
    const std::string current = readFile(dir / "media-2024-01-01.log");
    EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);
    const std::string backup = readFile(dir / "media-2024-01-01_bak.log");
    EXPECT_EQ(std::count(backup.begin(), backup.end(), '\n'), 5);

    // The date does not change the file while a size limit is set; the next
    // roll-over after midnight names the backup with today's date.
    setLocalDay(clock, 2);
    svr_log_print(log, "a.cpp", 1, "", SVR_LOG_INFO, "%s\n", chunk.c_str());
    EXPECT_FALSE(fs::exists(dir / "media-2024-01-02.log"));
    for (int i = 0; i < 5; ++i) {
        svr_log_print(log, "a.cpp", 1, "", SVR_LOG_INFO, "%s\n", chunk.c_str());
    }
    EXPECT_TRUE(fs::exists(dir / "media-2024-01-02_bak.log"));
    EXPECT_TRUE(fs::exists(dir / "media-2024-01-02.log"));
    EXPECT_FALSE(fs::exists(dir / "media-2024-01-01.log"));
}

TEST_F(SvrLogFileTest, UnwritablePrefixLeavesOtherOutputsWorking)
{
    const std::string bad = (dir / "missing" / "sub" / "media").string();
    log->setFilePrefix(bad.c_str());
    svr_log_print(log, "a.cpp", 1, "", SVR_LOG_INFO, "still hooked\n");
    EXPECT_EQ(takeLines().size(), 1u);
}

// Secrets in a printed URL, request or SDP never reach any output: the
// console, the debugger side, the file and the hook all get the masked text.
TEST_F(SvrLogFileTest, EveryOutputIsRedacted)
{
    struct Case {
        const char* message;
        const char* secret;
        const char* kept;
    } cases[] = {
        {"open rtsp://admin:Hunter2@10.0.0.5:554/live\n", "Hunter2", "@10.0.0.5:554/live"},
        {"GET /api?token=TopSecretTok&ch=1\n", "TopSecretTok", "&ch=1"},
        {"setup key=00112233aabbccdd done\n", "00112233aabbccdd", "done"},
        {"Authorization: Digest username=\"u\", response=\"RespHash\"\n", "RespHash", "Authorization:"},
        {"v=0\r\nk=clear:PlainKeyText\r\na=key-mgmt:mikey AQEFgMIKEYblob\r\nm=video 0 RTP/AVP 96\r\n",
         "PlainKeyText", "m=video 0 RTP/AVP 96"},
        {"v=0\r\na=key-mgmt:mikey AQEFgMIKEYblob\r\n", "AQEFgMIKEYblob", "a=key-mgmt:"},
    };
    log->setFilePrefix(prefix.c_str());
    log->setConsoleOutput(true);
    log->setDebuggerOutput(true);
    for (const Case& c : cases) {
        takeLines();
        testsupport::KitLogCapture kit;
        svr_log_print(log, "a.cpp", 1, "RTSP", SVR_LOG_ERR, "%s", c.message);
        const std::vector<std::string> hooked = takeLines();
        ASSERT_EQ(hooked.size(), 1u) << c.message;
        const std::string outputs[] = {kit.text(), hooked[0]};
        for (const std::string& o : outputs) {
            EXPECT_EQ(o.find(c.secret), std::string::npos) << o;
            EXPECT_NE(o.find(c.kept), std::string::npos) << o;
            EXPECT_NE(o.find("***"), std::string::npos) << o;
            EXPECT_NE(o.find("|01:02:03|[RTSP][a.cpp:1]|ERR "), std::string::npos) << o;
        }
        EXPECT_EQ(hooked[0].rfind("|01:02:03|[RTSP][a.cpp:1]|ERR ", 0), 0u) << hooked[0];
    }
    const std::string file = readFile(dir / "media-2024-01-01.log");
    EXPECT_NE(file.find("rtsp://***@10.0.0.5:554/live"), std::string::npos) << file;
    for (const Case& c : cases) {
        EXPECT_EQ(file.find(c.secret), std::string::npos) << file;
        EXPECT_NE(file.find(c.kept), std::string::npos) << file;
    }
}

// Lines from many threads while another thread changes the settings and the
// hook: every line that passes reaches the hook whole.
TEST_F(SvrLogTest, ConcurrentLinesAndSettings)
{
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop) {
            log->setLevel(SVR_LOG_INFO);
            log->setHook(SvrLogHook(&capture));
            log->setModuleLevel("X", SVR_LOG_INFO);
            log->setModuleLevel("X", -1);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                svr_log_print(log, "a.cpp", t, "X", SVR_LOG_WARN, "line %d\n", i);
            }
        });
    }
    for (std::thread& w : writers) {
        w.join();
    }
    stop = true;
    changer.join();
    std::vector<std::string> lines = takeLines();
    EXPECT_EQ(lines.size(), 6u * 500u);
    for (const std::string& l : lines) {
        EXPECT_EQ(l.back(), '\n');
    }
}


// Whoever removes the hook may destroy the hook's object at once: a call that
// took the old hook has ended when setHook returns, while other threads log.
struct SlowSink {
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    void onLine(const char*)
    {
        calls++;
        for (int i = 0; i < 20; ++i) {
            std::this_thread::yield();
        }
        if (removed) {
            late++;
        }
    }
};

TEST_F(SvrLogTest, NoCallOfARemovedHookRunsAfterSetHookReturns)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            while (!stop) {
                svr_log_print(log, "a.cpp", 1, "X", SVR_LOG_WARN, "line\n");
            }
        });
    }
    int late = 0;
    for (int round = 0; round < 30 && late == 0; ++round) {
        SlowSink sink;
        log->setHook(SvrLogHook(&SlowSink::onLine, &sink));
        while (sink.calls == 0) {
            std::this_thread::yield();
        }
        log->setHook(SvrLogHook());
        sink.removed = true;
        const int before = sink.calls;
        for (int i = 0; i < 100; ++i) {
            std::this_thread::yield();
        }
        late += sink.late;
        EXPECT_EQ(before, sink.calls.load()) << "the removed hook was called again";
    }
    stop = true;
    for (std::thread& w : writers) {
        w.join();
    }
    EXPECT_EQ(late, 0);
}

// A hook may replace the hook from inside a call without waiting for itself.
TEST_F(SvrLogTest, HookMayReplaceItselfFromInsideACall)
{
    static CSvrLog* target = nullptr;
    target = log;
    struct Once {
        static void onLine(const char*) { target->setHook(SvrLogHook(&capture)); }
    };
    log->setHook(SvrLogHook(&Once::onLine));
    svr_log_print(log, "a.cpp", 1, "X", SVR_LOG_WARN, "first\n");
    svr_log_print(log, "a.cpp", 2, "X", SVR_LOG_WARN, "second\n");
    std::vector<std::string> lines = takeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("second"), std::string::npos);
}


// Threads of the reactor may log while the process exits, after the exit
// handlers registered before the log was first used have begun to run.
void logAtExit()
{
    SVR_ERR("closing a transport during exit\n");
}

TEST(SvrLogExit, LogStillUsableDuringExitHandlers)
{
    // A fresh process, where this body is the first user of the log.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(logAtExit);
            CSvrLog::instance()->setConsoleOutput(false);
            SVR_ERR("first use\n");
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
