/*
 * Lets failing assertions and a refused thread priority run in child processes, while the parent
 * checks how each child ends. The assertion cases match the child's error output against regular
 * expressions, hence the escaped stars, brackets and dots. The priority case expects a normal exit
 * with code 0 instead, and its child reports a failed step through an exit code of its own.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "infra/print_log.h"
#include "infra/semaphore.h"
#include "infra/thread.h"
#include "infra/time.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"

using namespace Korvex::Ravud;

TEST(AssertionDeathTest, PrintsTheConditionAndEnds)
{
    EXPECT_DEATH(assertionFailed("m_internal", "Korvex::Ravud::CReadWriteMutex::CReadWriteMutex()",
                                 "read_write_mutex.cpp", 23),
                 "\\*\\*\\*\\*\\* Internal Program Error - assertion \\(m_internal\\) failed in "
                 "Korvex::Ravud::CReadWriteMutex::CReadWriteMutex\\(\\): read_write_mutex\\.cpp\\(23\\)\n"
                 "m_internal: ");
    // With a message the text follows the location on the same line; the form above starts a
    // second line with the condition.
    EXPECT_DEATH(assertionFailedWithMessage("buf", "no room", "void f()", "time.cpp", 7),
                 "\\*\\*\\*\\*\\* Internal Program Error - assertion \\(buf\\) failed in void f\\(\\): "
                 "time\\.cpp\\(7\\): no room\n");
}

namespace {

int checkedHalf(int value)
{
    RAVUD_ASSERT(value % 2 == 0);
    return value / 2;
}

}  // namespace

TEST(AssertionDeathTest, MacroNamesTheFunctionAndLine)
{
    EXPECT_EQ(2, checkedHalf(4));
    // 3 % 2 is 1, so the condition fails. The line is matched as digits only, so moving
    // checkedHalf does not break the test, but {anonymous} is GCC's spelling of the unnamed
    // namespace.
    EXPECT_DEATH(checkedHalf(3),
                 "assertion \\(value % 2 == 0\\) failed in int \\{anonymous\\}::checkedHalf\\(int\\): "
                 ".*death_test\\.cpp\\([0-9]+\\)");
}

TEST(AssertionDeathTest, NullFormatBufferEnds)
{
    const CTime t;
    EXPECT_DEATH(t.format(nullptr, "yyyy", 0), "assertion \\(buf\\) failed");
}

TEST(AssertionDeathTest, FormatsThatGiveNoDateOrderEnd)
{
    const CTime t;
    char buf[64];
    EXPECT_DEATH(t.format(buf, sizeof(buf), "yyyy-dd-MM", CTime::fmtDateOrder),
                 "assertion \\(order >= 0\\) failed");
    EXPECT_DEATH(CTime::setFormatString("HH:mm:ss"), "assertion \\(separator != 0\\) failed");
    EXPECT_DEATH(CTime::setFormatString("yy-dd-MM"), "assertion \\(order >= 0\\) failed");
}

namespace {

struct Urgent : CThread {
    Urgent() : CThread("urgent", 1, 0, 0) {}
    // Has to happen here: once the base destructor runs, ran and the threadProc override are
    // already gone.
    ~Urgent() override { DestroyThread(); }
    void threadProc() override { ran.post(); }
    CSemaphore ran{0};
};

// Runs in a child process: drops the right to raise priorities, then starts
// two threads of the highest priority. Exits 0 when both ran and the refusal
// was logged exactly once.
[[noreturn]] void startUrgentThreadsWithoutPrivilege()
{
    struct rlimit noRaise = {0, 0};
    setrlimit(RLIMIT_NICE, &noRaise);
    // Root is not bound by the limit, so the child must also leave user id 0, which drops its
    // capabilities.
    if (getuid() == 0 && setuid(65534) != 0) {
        _exit(10);
    }
    testsupport::LogCapture log;
    Urgent first;
    Urgent second;
    if (!first.CreateThread() || !second.CreateThread()) {
        _exit(11);
    }
    if (first.ran.pend(10000u) != 0 || second.ran.pend(10000u) != 0) {
        _exit(12);
    }
    testsupport::waitUntil([&] { return first.isThreadOver() && second.isThreadOver(); });
    _exit(log.count("priority level 15 refused") == 1 ? 0 : 13);
}

}  // namespace

// Without the privilege to raise priorities, high-priority threads still
// start; the refusal is logged once, not once per thread.
TEST(ThreadPriorityDeathTest, RefusedPriorityStillStartsTheThread)
{
    EXPECT_EXIT(startUrgentThreadsWithoutPrivilege(), testing::ExitedWithCode(0), "");
}
