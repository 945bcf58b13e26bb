#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "infra/error.h"
#include "infra/timer.h"
#include "testsupport/wait.h"

using Korvex::Ravud::CTimer;

namespace {

// Built at load, before the timer manager exists: destroyed at exit after it.
CTimer g_loadTimeTimer("loadtime");
std::atomic<int> g_runs{0};

struct Counter {
    void run(unsigned long) { ++g_runs; }
} g_counter;

// Keeps the timer thread busy while the process exits.
struct Busy {
    void run(unsigned long) { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
} g_busy;

}  // namespace

// At exit the singletons created on first use go first (reverse order of
// creation); objects built at load time, such as a timer, go after them and
// must still end cleanly.
TEST(StartupDeathTest, ExitWithRunningTimersEndsCleanly)
{
    // A fresh process: a forked child would inherit a manager without its thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Korvex::Ravud::setErrorMessage(0x1234, "first use of the error registry");
            g_loadTimeTimer.Start(CTimer::Proc(&Counter::run, &g_counter), 10, 10);
            static CTimer busy("busy");
            busy.Start(CTimer::Proc(&Busy::run, &g_busy), 0, 0);
            testsupport::waitUntil([] { return g_runs.load() >= 3; });
            std::fflush(nullptr);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

// After the timer service was shut down at exit, a late start is refused
// instead of building a second manager.
TEST(StartupDeathTest, StartAfterShutDownIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the manager exists: runs after its shut-down.
            std::atexit([] {
                CTimer late("late");
                std::_Exit(late.Start(CTimer::Proc(&Counter::run, &g_counter), 10, 0) ? 3 : 0);
            });
            static CTimer early("early");
            early.Start(CTimer::Proc(&Counter::run, &g_counter), 10, 10);
            std::exit(5);
        },
        ::testing::ExitedWithCode(0), "");
}
