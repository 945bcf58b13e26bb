/*
 * Drives the SDK log through its C functions, and the foundation and toolkit loggers that feed it,
 * then judges the result by reading back what reached the disk. A typical test picks file name,
 * size limit and mode with log_set_info, prints a few lines and searches the text of the file.
 * Levels and the current sink are shared by the whole process, so the fixture resets the default
 * level, and tests that change it further put it back. The exit test needs a process of its own
 * and runs its body in a death-test child.
 */
#include <dirent.h>

#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/qzopensdk.h"
#include "sdklog/sdk_log.h"
#include "infra/print_log.h"
#include "streamsvr/svrlog.h"
#include "test_dir.h"

namespace {

// Paths in these tests are relative, so they depend on the working directory that the base fixture
// prepares.
class SdkLog : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // The empty module name addresses the default threshold. An earlier test may have left it
        // lower, which would silently drop lines that a later test looks for.
        log_set_level(5, "");
    }
};

// Gives bare entry names in readdir order, which is unspecified, so callers must not rely on it. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    return names;
}

}  // namespace

TEST_F(SdkLog, LineFormat)
{
    // The limit of 1 MiB is far above what the test writes, so no roll-over happens and everything
    // stays in sdk_0.log.
    log_set_info("sdk", 1 << 20, 1);
    // Backslash and slash paths must both shrink to the bare file name. The function name "fn"
    // does not appear in the expected line.
    log_print("src\\api\\Foo.cpp", 12, "fn", SDK_LOG_DEBUG, SDK_LOG_MODULE, "hello %d\r\n", 7);
    log_print("/x/y/Bar.cpp", 3, nullptr, SDK_LOG_FATAL, "LoginManager", "bye\r\n");
    log_print(nullptr, 0, nullptr, SDK_LOG_WARN, "ReporterComponent", "no source\r\n");
    const std::string text = readFile("log/sdk_0.log");
    // The interface layer's tag names this platform and the kit's version.
    const std::string tag = std::string("linux_QZOpenSDK[") + Korvex::Ravud::kitVersion() + "]";
    EXPECT_EQ(tag, SDK_LOG_MODULE);
    EXPECT_TRUE(std::regex_match(Korvex::Ravud::kitVersion(), std::regex(R"(\d+\.\d+\.\d+)")));
    // The tag holds brackets and dots, which a regex would read as operators. Each gets a
    // backslash in front, so "[1.2.3]" becomes "\[1\.2\.3\]"; $& stands for the matched character.
    const std::regex line1(std::regex_replace(tag, std::regex(R"([\[\].])"), R"(\$&)") +
                           R"(\|DEBUG\|\d\d-\d\d \d\d:\d\d:\d\d\|\d+\|<Foo\.cpp:12>hello 7\r\n)");
    const std::regex line2(R"(LoginManager\|FATAL\|\d\d-\d\d \d\d:\d\d:\d\d\|\d+\|<Bar\.cpp:3>bye\r\n)");
    const std::regex line3(R"(ReporterComponent\|WARNF\|\d\d-\d\d \d\d:\d\d:\d\d\|\d+\|no source\r\n)");
    EXPECT_TRUE(std::regex_search(text, line1)) << text;
    EXPECT_TRUE(std::regex_search(text, line2)) << text;
    EXPECT_TRUE(std::regex_search(text, line3)) << text;
}

TEST_F(SdkLog, ModuleThresholds)
{
    log_set_info("sdk", 1 << 20, 1);
    struct Case {
        int defaultLevel;
        int sdkLevel;  // -1: no entry of its own
        int level;
        const char* module;
        // A line is expected when its level is strictly below the threshold of its module:
        // threshold 4 passes level 3 and drops level 4, and threshold 0 drops even level 0.
        bool written;
    } cases[] = {
        {5, -1, 4, SDK_LOG_MODULE, true},  {4, -1, 4, SDK_LOG_MODULE, false}, {4, -1, 3, "Other", true},
        {4, -1, 0, "Other", true},         {4, -1, 4, "Other", false},        {5, 0, 0, SDK_LOG_MODULE, false},
        {5, 0, 4, "Other", true},          {0, 5, 4, SDK_LOG_MODULE, true},   {0, 5, 0, "Other", false},
    };
    int i = 0;
    for (const Case& c : cases) {
        log_set_level(c.defaultLevel, "");
        // Entries survive from one case to the next, so a case without its own entry gives the
        // module the default value instead. For {4, -1, 4} both thresholds are 4 and the line is
        // dropped.
        log_set_level(c.sdkLevel < 0 ? c.defaultLevel : c.sdkLevel, SDK_LOG_MODULE);
        // All cases append to one file, so each needs its own marker. The line end belongs to it
        // and keeps one number from matching the start of a longer one.
        const std::string marker = "case" + std::to_string(i++) + "\r\n";
        log_print(__FILE__, __LINE__, nullptr, c.level, c.module, "%s", marker.c_str());
        // The file is read right after the call with no flush in between, so a line must be
        // visible on disk once log_print returns.
        EXPECT_EQ(c.written, readFile("log/sdk_0.log").find(marker) != std::string::npos) << marker;
    }
    log_set_level(5, "");
    // The module entry outlives this test, so it is raised again for the tests that follow.
    log_set_level(5, SDK_LOG_MODULE);
    EXPECT_EQ(5, log_get_level("never-set"));
}

TEST_F(SdkLog, AlternatingFilesRollOver)
{
    log_set_info("sdk", 100, 1);
    // In this mode the counter names the file to open next: 1 while sdk_0.log is in use, 0 while
    // sdk_1.log is. It is written before the first line is logged.
    EXPECT_EQ("1", readFile("log/logNo"));
    const std::string line(80, 'a');
    // The text alone is 80 + 8 = 88 bytes; tag and time stamp add at least 17 more, so a single
    // line passes the limit of 100.
    log_print(nullptr, 0, nullptr, 0, "M", "%s first\r\n", line.c_str());
    EXPECT_TRUE(exists("log/sdk_0.log"));
    // Crossing the limit does not open the other file yet; that waits for the next line.
    EXPECT_FALSE(exists("log/sdk_1.log"));
    // The file passed 100 bytes: the next line goes into the other file.
    log_print(nullptr, 0, nullptr, 0, "M", "%s second\r\n", line.c_str());
    EXPECT_NE(std::string::npos, readFile("log/sdk_1.log").find("second"));
    EXPECT_EQ("0", readFile("log/logNo"));
    // The second line filled sdk_1.log, so the third returns to sdk_0.log, which must start empty.
    // At most two files of history remain.
    log_print(nullptr, 0, nullptr, 0, "M", "%s third\r\n", line.c_str());
    const std::string zero = readFile("log/sdk_0.log");
    EXPECT_NE(std::string::npos, zero.find("third"));
    EXPECT_EQ(std::string::npos, zero.find("first")) << "sdk_0.log was not truncated";
}

TEST_F(SdkLog, NumberedFilesCountAcrossRestarts)
{
    log_set_info("sdk", 60, 0);
    // Here the counter holds the number of the file in use and counting starts at 1, unlike the
    // alternating mode, where it points at the next file.
    EXPECT_EQ("1", readFile("log/logNo"));
    // 70 characters exceed the limit of 60, so the short line after it opens file 2.
    log_print(nullptr, 0, nullptr, 0, "M", "%s\r\n", std::string(70, 'b').c_str());
    log_print(nullptr, 0, nullptr, 0, "M", "next\r\n");
    EXPECT_EQ("2", readFile("log/logNo"));
    log_set_info("sdk", 60, 0);  // a restart keeps counting
    EXPECT_EQ("3", readFile("log/logNo"));
    // The whole name has to match, which passes over logNo and any other entry in the folder.
    const std::regex name(R"(sdk_(\d)\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)\.log)");
    std::set<std::string> numbers;
    for (const std::string& f : listDir("log")) {
        std::smatch m;
        if (std::regex_match(f, m, name)) {
            numbers.insert(m[1]);
        }
    }
    // A set makes the comparison independent of the listing order.
    EXPECT_EQ((std::set<std::string>{"1", "2", "3"}), numbers);
}

TEST_F(SdkLog, NameWithDirectoriesCreatesThemLevelByLevel)
{
    // A name with directories is taken as the path itself; the default "log" folder must not
    // appear beside it.
    log_set_info("logs/a/sdk", 1000, 1);
    log_print(nullptr, 0, nullptr, 0, "M", "in a subdirectory\r\n");
    EXPECT_NE(std::string::npos, readFile("logs/a/sdk_0.log").find("in a subdirectory"));
    EXPECT_EQ("1", readFile("logs/a/logNo"));
    EXPECT_FALSE(exists("log"));

    // Backslashes count as separators here too, although this platform would accept them as part
    // of a file name.
    log_set_info("win\\dir\\sdk", 1000, 1);
    log_print(nullptr, 0, nullptr, 0, "M", "backslashes\r\n");
    EXPECT_NE(std::string::npos, readFile("win/dir/sdk_0.log").find("backslashes"));
}

TEST_F(SdkLog, OtherModesAndUnopenableFilesWriteNoFile)
{
    log_set_info("sdk", 1000, 2);
    log_print(nullptr, 0, nullptr, 0, "M", "console only\r\n");
    EXPECT_FALSE(exists("log/sdk_0.log"));
    // mkdir fails if the folder already exists, so this also shows that mode 2 created none.
    ASSERT_EQ(0, mkdir("log", 0755));
    ASSERT_EQ(0, mkdir("log/blocked_0.log", 0755));  // a directory where the file should go
    log_set_info("blocked", 1000, 1);
    // There is no file to inspect afterwards: the point is that the call returns although its file
    // cannot be opened.
    log_print(nullptr, 0, nullptr, 0, "M", "still fine\r\n");
}

TEST_F(SdkLog, SetLogInfoDefaults)
{
    // A null name falls back to "QZOpenSdk" and a size of 0 to the default limit checked further
    // down. The first argument becomes the default threshold.
    QZOpenSdk_Utils_SetLogInfo(3, nullptr, 0, 1);
    EXPECT_EQ(3, log_get_level(""));
    log_print(nullptr, 0, nullptr, SDK_LOG_DEBUG, "M", "dropped\r\n");
    // One step below SDK_LOG_INFO, because a line whose level equals the threshold is dropped.
    log_print(nullptr, 0, nullptr, SDK_LOG_INFO - 1, "M", "kept\r\n");
    EXPECT_NE(std::string::npos, readFile("log/QZOpenSdk_0.log").find("kept"));
    EXPECT_EQ(std::string::npos, readFile("log/QZOpenSdk_0.log").find("dropped"));
    log_set_level(5, "");
    // The limit is 10485760 bytes: lines of about 1 KiB roll over after it.
    const std::string chunk(1000, 'c');
    long written = 0;
    // The cap ends the loop if no roll-over ever comes. Only the 1000 payload bytes of each line
    // are counted, so the real file reaches its limit well before the cap.
    while (!exists("log/QZOpenSdk_1.log") && written < 12 * 1024 * 1024) {
        log_print(nullptr, 0, nullptr, 0, "M", "%s\r\n", chunk.c_str());
        written += 1000;
    }
    EXPECT_TRUE(exists("log/QZOpenSdk_1.log"));
    // The first file ends with the line that reached the limit.
    struct stat st;
    ASSERT_EQ(0, stat("log/QZOpenSdk_0.log", &st));
    EXPECT_GE(st.st_size, 10485760);
    // The last line may overshoot the limit by no more than its own length: 1000 characters plus
    // prefix and line end, under 1100.
    EXPECT_LT(st.st_size, 10485760 + 1100);
}

TEST_F(SdkLog, FoundationLinesArriveUnderRavud)
{
    log_set_info("sdk", 1 << 20, 1);
    EXPECT_EQ(6, Korvex::Ravud::getPrintLogLevel());
    Korvex::Ravud::logDebug("foundation line %d\n", 99);
    const std::string text = readFile("log/sdk_0.log");
    const size_t at = text.find("foundation line 99");
    ASSERT_NE(std::string::npos, at) << text;
    // Steps back to the start of the line that holds the match. If it is the first line, rfind
    // gives npos, and adding 1 wraps to 0, the start of the text.
    EXPECT_EQ("Ravud|", text.substr(text.rfind('\n', at) + 1, 6));
}

// Every logger of the kit writes through the one level scale: the level set
// with QZOpenSdk_Utils_SetLogInfo filters the SDK log's own lines, the
// foundation's and the toolkit's alike; nothing reaches the standard streams.
TEST_F(SdkLog, TheSetLevelFiltersEveryLoggerAndNothingReachesTheStandardStreams)
{
    // As the RTSP players set it up: the toolkit's own filter lets DEBUG pass.
    Korvex::StreamSvr::CSvrLog::instance()->setLevel(Korvex::StreamSvr::SVR_LOG_DEBUG);
    // Capturing starts before the first line is logged and spans all three levels, so one stray
    // write at any level fails the test.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    struct Case {
        int level;
        bool debugWritten;
        bool errorWritten;
    } cases[] = {{OpenSDK_LogFatal, false, false}, {OpenSDK_LogWarn, false, true}, {OpenSDK_LogAll, true, true}};
    for (const Case& c : cases) {
        // A folder each: the counter file of a folder picks the file's number.
        const std::string name = "level" + std::to_string(c.level) + "/sdk";
        // Each round replaces both the threshold and the file, so the text read below holds the
        // lines of this level only.
        QZOpenSdk_Utils_SetLogInfo(c.level, name.c_str(), 0, 1);
        log_print(__FILE__, __LINE__, nullptr, SDK_LOG_DEBUG, SDK_LOG_MODULE, "sdk debug\r\n");
        log_print(__FILE__, __LINE__, nullptr, SDK_LOG_ERROR, "LoginManager", "sdk error\r\n");
        Korvex::Ravud::logDebug("foundation debug\n");
        Korvex::Ravud::logTrace("foundation trace\n");
        Korvex::Ravud::logError("foundation error\n");
        SVR_DEBUG("toolkit debug\n");
        SVR_ERR("toolkit error\n");
        const std::string text = readFile(name + "_0.log");
        for (const char* line : {"sdk debug", "foundation debug", "foundation trace", "toolkit debug"}) {
            EXPECT_EQ(c.debugWritten, text.find(line) != std::string::npos) << c.level << " " << line << "\n" << text;
        }
        for (const char* line : {"sdk error", "foundation error", "toolkit error"}) {
            EXPECT_EQ(c.errorWritten, text.find(line) != std::string::npos) << c.level << " " << line << "\n" << text;
        }
    }
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    log_set_level(5, "");
}

TEST_F(SdkLog, SecretsAreMasked)
{
    log_set_info("sdk", 1 << 20, 1);
    // The secrets come in as arguments, so masking has to work on the formatted text and not on
    // the format string.
    log_print(__FILE__, __LINE__, nullptr, 0, "M", "GET https://h/x?accessToken=%s&id=1 rtsp://admin:%s@127.0.0.1\r\n",
              "T0K3N", "pa55");
    Korvex::Ravud::logWarn("psk key=%s\n", "S3CR3T");
    const std::string text = readFile("log/sdk_0.log");
    EXPECT_EQ(std::string::npos, text.find("T0K3N"));
    EXPECT_EQ(std::string::npos, text.find("pa55"));
    EXPECT_EQ(std::string::npos, text.find("S3CR3T"));
    // Only the value is replaced; the parameter name and the parameter after it stay readable.
    EXPECT_NE(std::string::npos, text.find("accessToken=***&id=1"));
}

TEST_F(SdkLog, LongLinesAreCutButKeepTheirLineEnd)
{
    log_set_info("sdk", 1 << 20, 1);
    const std::string longText(3000, 'x');
    log_print("a_rather_long_source_file_name.cpp", 1, nullptr, 0, "M", "%s\r\n", longText.c_str());
    log_print(nullptr, 0, nullptr, 0, "M", "after\r\n");
    const std::string text = readFile("log/sdk_0.log");
    const size_t end = text.find("\r\n");
    ASSERT_NE(std::string::npos, end);
    // The position of the first line end equals the number of characters before it. The tag is not
    // counted in the 2047, while the rest of the prefix is.
    EXPECT_LE(end, static_cast<size_t>(2 + 2047));  // "M|" and at most 2047 characters
    // Right behind the line end the next line must begin with its tag, so the cut neither
    // swallowed the line end nor left a remainder.
    EXPECT_EQ(0u, text.compare(end + 2, 2, "M|"));
}

// Lines from many threads never mix and none is lost across roll-overs.
TEST_F(SdkLog, ConcurrentLinesStayWhole)
{
    // 1600 lines overflow two files of about 4 KiB many times, so roll-overs happen while other
    // threads print. Only the newest lines survive for checking.
    log_set_info("sdk", 4096, 1);
    std::vector<std::thread> threads;
    // Start gate: without it the first threads could finish before the last one is created, and
    // little would overlap.
    std::atomic<bool> go{false};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &go] {
            while (!go.load()) {
            }
            for (int i = 0; i < 200; ++i) {
                log_print(__FILE__, __LINE__, nullptr, 1, "T", "thread %d line %d %s\r\n", t, i,
                          std::string(static_cast<size_t>(i % 50), 'z').c_str());
            }
        });
    }
    std::thread setter([] {
        for (int i = 0; i < 50; ++i) {
            // Changes the level table while the printing threads look theirs up. The module is not
            // theirs, so none of their lines is filtered.
            log_set_level(5, "other");
        }
    });
    go = true;
    for (auto& th : threads) {
        th.join();
    }
    setter.join();
    const std::string text = readFile("log/sdk_0.log") + readFile("log/sdk_1.log");
    const std::regex whole(R"(T\|ERROR\|[^|\r\n]+\|\d+\|<log_test\.cpp:\d+>thread \d line \d+ z*\r\n)");
    std::istringstream in(text);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        // getline removes "\n" but keeps "\r"; adding it back lets the pattern demand the full
        // line end.
        EXPECT_TRUE(std::regex_match(line + "\n", whole)) << line;
        ++lines;
    }
    // Without this an empty file would pass, as the loop would check nothing.
    EXPECT_GT(lines, 0);
}

namespace exitrace {

// One-shot switch: the exchange in holdLine lets a single line be held, and lines logged before it
// is set pass straight through.
std::atomic<bool> armed{false};
std::atomic<bool> inHook{false};
// Releases the held line; set by an exit handler while the process is already shutting down.
std::atomic<bool> managerGone{false};
// A plain pointer, so no static destructor meets a joinable std::thread, which would end the
// process through std::terminate.
std::thread* logger = nullptr;

// Attached before the SDK logger's hook: holds a line between the two hooks
// until the exit handlers have retired the logger.
void holdLine(const char*)
{
    if (!armed.exchange(false)) {
        return;
    }
    inHook = true;
    while (!managerGone) {
        std::this_thread::yield();
    }
}

// Registered before the logger's first use, so it runs after the logger's
// own exit handler.
void afterLoggerExit()
{
    // Must come before the join: the thread spins in holdLine until this is set, so the other
    // order would wait for ever.
    managerGone = true;
    logger->join();
}

}  // namespace exitrace

// A reactor thread may be inside the foundation log's hooks while the
// process exits: the line it carries still reaches a live logger.
TEST(SdkLogExit, LineUnderWayWhileTheLoggerIsRetiredAtExit)
{
    // This style starts the test program afresh for the child, so the logger's first use happens
    // inside the block and the order of the exit handlers holds.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit handlers run in reverse order of registration. The thread is held in holdLine, exit
    // retires the logger, then afterLoggerExit lets the line continue and joins. A crash on the
    // way would give another status than 7.
    EXPECT_EXIT(
        {
            using namespace exitrace;
            Korvex::Ravud::attachPrintHook(Korvex::Ravud::PrintHook(&holdLine));
            std::atexit(afterLoggerExit);
            Korvex::QZCommon::CLogManager::instance();
            logger = new std::thread([] {
                armed = true;
                Korvex::Ravud::logInfo("a line under way at exit\n");
            });
            while (!inHook) {
                std::this_thread::yield();
            }
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}
