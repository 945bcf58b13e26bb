// Children that arm the crash handler and die: one report of the right name,
// mode and content beside the executable, earlier reports of that name gone,
// other files kept.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing report or output shows up as
// a failed find rather than an exception.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Local time in the zone CST-8 (UTC+8, no daylight saving) as the name has it.
std::string stamp(time_t t)
{
    // Adding eight hours and formatting as UTC gives the child's local time without touching this
    // process's own zone: a t of 0 becomes 19700101-080000.
    t += 8 * 3600;
    struct tm tm = {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// time() reads a coarse clock that may lag the one the report's name uses.
time_t preciseNow()
{
    struct timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

// Gives a test a fresh folder holding its own copy of the child, so the files found there can be
// counted exactly. run() crashes that copy and names() lists what is left.
class CrashDump : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qz_crashdump_XXXXXX";
        // mkdtemp writes the chosen name over the X's, which is why tmpl is a writable array and
        // not a pointer to a literal.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        exe_ = dir_ / "crash_child";
        fs::copy_file(QZ_CRASH_CHILD, exe_);
        fs::permissions(exe_, fs::perms::owner_all);
    }
    void TearDown() override
    {
        // The error_code overloads keep a failed permission change or removal from throwing out of
        // the teardown.
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dir_, ec)) {
            fs::permissions(e.path(), fs::perms::owner_all, ec);
        }
        fs::remove_all(dir_, ec);
    }
    void touch(const std::string& name, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
    {
        // Written before the mode is set, since a file made read-only first could not be opened
        // for writing.
        std::ofstream(dir_ / name) << "old";
        fs::permissions(dir_ / name, mode);
    }
    // Runs the child; its pid and wait status.
    pid_t run(const std::string& mode, int* status)
    {
        // These two variables are the child's whole environment. TZ fixes the zone that stamp()
        // assumes, and the sanitizer options let the child's own handlers receive the fault and
        // the abort.
        std::vector<std::string> env = {"TZ=CST-8", "ASAN_OPTIONS=allow_user_segv_handler=1:handle_abort=0"};
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        // posix_spawn needs both arrays to end in a null pointer, and they only borrow the text,
        // so env, path and arg must live until the call returns.
        envp.push_back(nullptr);
        std::string path = exe_.string();
        std::string arg = mode;
        char* argv[] = {path.data(), arg.data(), nullptr};
        pid_t pid = -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // There is no O_TRUNC, so a longer stdout.txt from an earlier run would keep its tail; a
        // test that checks the output removes the file first.
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, (dir_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(0, posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, envp.data()));
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(pid, waitpid(pid, status, 0));
        return pid;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_)) {
            out.push_back(e.path().filename().string());
        }
        return out;
    }

    fs::path dir_;
    fs::path exe_;
};

}  // namespace

TEST_F(CrashDump, EachCrashLeavesOneReportAndOnlyOwnEarlierReportsGo)
{
    const struct {
        const char* mode;
        int signal;
        const char* stdoutLine;
    } cases[] = {
        {"segv", SIGSEGV, "enter my_exception_handle handle\n"},
        {"abort", SIGABRT, "enter my_exception_handle handle\n"},
        {"purevirtual", SIGABRT, "enter purecall_handler handle\n"},
        {"fpe", SIGFPE, "enter my_exception_handle handle\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The files are laid again each round because the child's crash deletes the earlier
        // reports.
        touch("QZOpenSDKCrash.dump-20200101-000000-1.dmp");
        touch("QZOpenSDKCrash.dump-20190101-000000-2.dmp", fs::perms::owner_read);  // read-only
        touch("notes.dmp.txt");
        touch("other.dmp");
        touch("QZOpenSDKCrash.dump.dmp.bak");
        // A folder whose name has the report's prefix and suffix must survive the cleanup as well.
        fs::create_directory(dir_ / "QZOpenSDKCrash.dump-folder.dmp");
        fs::remove(dir_ / "stdout.txt");

        const time_t before = preciseNow();
        int status = 0;
        const pid_t pid = run(c.mode, &status);
        const time_t after = preciseNow();
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
        EXPECT_EQ(c.signal, WTERMSIG(status));

        const std::regex dumpName("QZOpenSDKCrash\\.dump-(\\d{8}-\\d{6})-(\\d+)\\.dmp");
        std::vector<std::string> dumps;
        std::smatch m;
        for (const auto& n : names()) {
            if (std::regex_match(n, m, dumpName)) {
                dumps.push_back(n);
                EXPECT_EQ(std::to_string(pid), m[2].str());
                const std::string when = m[1].str();
                // The stamp has fixed width with the year first, so comparing text compares times.
                EXPECT_TRUE(when >= stamp(before) && when <= stamp(after)) << when;
            }
        }
        ASSERT_EQ(1u, dumps.size());
        struct stat st = {};
        ASSERT_EQ(0, stat((dir_ / dumps[0]).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        const std::string report = readFile(dir_ / dumps[0]);
        EXPECT_NE(std::string::npos, report.find("signal: " + std::to_string(c.signal) + "\n")) << report;
        EXPECT_NE(std::string::npos, report.find("backtrace:\n"));
        EXPECT_NE(std::string::npos, report.find("crash_child"));  // a frame of the program
        EXPECT_NE(std::string::npos, report.find("maps:\n"));
        // The child holds this text in a static buffer, so copying its data memory into the report
        // would fail here.
        EXPECT_EQ(std::string::npos, report.find("AppSecret-in-memory-42"));
        const std::string out = readFile(dir_ / "stdout.txt");
        EXPECT_NE(std::string::npos, out.find(c.stdoutLine)) << out;
        EXPECT_NE(std::string::npos, out.find("DoMiniDump OK...\n")) << out;

        for (const char* kept : {"notes.dmp.txt", "other.dmp", "QZOpenSDKCrash.dump.dmp.bak",
                                 "QZOpenSDKCrash.dump-folder.dmp", "crash_child"}) {
            EXPECT_TRUE(fs::exists(dir_ / kept)) << kept;
        }
        fs::remove(dir_ / dumps[0]);
    }
}

TEST_F(CrashDump, ANextCrashReplacesTheEarlierReport)
{
    int status = 0;
    const pid_t first = run("segv", &status);
    const pid_t second = run("abort", &status);
    std::vector<std::string> dumps;
    for (const auto& n : names()) {
        if (n.rfind("QZOpenSDKCrash.dump-", 0) == 0) {
            dumps.push_back(n);
        }
    }
    ASSERT_EQ(1u, dumps.size());
    EXPECT_NE(std::string::npos, dumps[0].find("-" + std::to_string(second) + ".dmp"));
    EXPECT_EQ(std::string::npos, dumps[0].find("-" + std::to_string(first) + ".dmp"));
}

// A null name becomes a single space, giving a report that starts with " -"; the old report has
// another prefix and so is kept.
TEST_F(CrashDump, ANullNameIsASpaceAndAnUnarmedCrashWritesNothing)
{
    touch("QZOpenSDKCrash.dump-20200101-000000-1.dmp");
    int status = 0;
    run("unarmed", &status);
    // A sanitizer may catch the fault and exit, while a plain build dies by the signal, so either
    // ending is accepted.
    EXPECT_TRUE(WIFSIGNALED(status) || WIFEXITED(status));
    EXPECT_TRUE(fs::exists(dir_ / "QZOpenSDKCrash.dump-20200101-000000-1.dmp"));
    EXPECT_EQ(3u, names().size());  // the program, its output, the old report; nothing new

    const pid_t pid = run("nullname", &status);
    ASSERT_TRUE(WIFSIGNALED(status));
    bool found = false;
    for (const auto& n : names()) {
        found = found || (n.rfind(" -", 0) == 0 && n.find("-" + std::to_string(pid) + ".dmp") != std::string::npos);
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(fs::exists(dir_ / "QZOpenSDKCrash.dump-20200101-000000-1.dmp"));
}
