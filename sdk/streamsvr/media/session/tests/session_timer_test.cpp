// The session timer: tick arithmetic driven directly, stop waiting for a
// running procedure, and ticks from the shared one-second timer on a test
// clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "streamsvr_mediasession/session_timer.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"

namespace Korvex {
namespace StreamSvr {
namespace {

class SessionTimerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, VarEdovuradi::CNetThread::CreateThreadPool(4, false)); }
    testsupport::SvrLogCapture quiet{Korvex::StreamSvr::SVR_LOG_ERR};
};

struct Runs {
    void run() { ++count; }
    std::atomic<int> count{0};
};

// Calls handle_timer_event n times; the ticks (1-based) on which the
// procedure ran.
std::vector<int> tick(CSessionTimer* timer, Runs& runs, int n, int first = 1) {
    std::vector<int> ran;
    for (int t = first; t < first + n; ++t) {
        const int before = runs.count;
        EXPECT_EQ(0, timer->handle_timer_event());
        if (runs.count != before) ran.push_back(t);
    }
    return ran;
}

TEST_F(SessionTimerTest, TickArithmetic) {
    // The clock stands still, so the shared timer adds no tick of its own.
    Ravud::CTestClock clock;
    CSessionTimer* timer = CSessionTimer::create();
    ASSERT_NE(nullptr, timer);
    Runs runs;
    timer->start(5, CSessionTimer::Procedure(&Runs::run, &runs));
    EXPECT_EQ((std::vector<int>{5, 10, 15}), tick(timer, runs, 15));
    EXPECT_EQ(0, timer->tickCount());
    EXPECT_EQ(5, timer->period());
    timer->close();
}

TEST_F(SessionTimerTest, RestartAfterStop) {
    Ravud::CTestClock clock;
    CSessionTimer* timer = CSessionTimer::create();
    ASSERT_NE(nullptr, timer);
    Runs runs;
    timer->start(5, CSessionTimer::Procedure(&Runs::run, &runs));
    tick(timer, runs, 3);
    timer->stop();
    timer->start(5, CSessionTimer::Procedure(&Runs::run, &runs));
    EXPECT_EQ((std::vector<int>{2, 7}), tick(timer, runs, 7));
    // A shorter period than the count reached runs at the next tick.
    tick(timer, runs, 4);
    timer->start(2, CSessionTimer::Procedure(&Runs::run, &runs));
    EXPECT_EQ((std::vector<int>{1, 3}), tick(timer, runs, 3));
    timer->close();
}

// A procedure in progress holds stop back; none runs after stop returned.
TEST_F(SessionTimerTest, StopWaitsForARunningProcedure) {
    Ravud::CTestClock clock;
    CSessionTimer* timer = CSessionTimer::create();
    ASSERT_NE(nullptr, timer);
    struct Blocking {
        void run() {
            entered.add();
            release.wait();
            ++finished;
        }
        testsupport::Counter entered;
        testsupport::Gate release;
        std::atomic<int> finished{0};
    } blocking;
    timer->start(1, CSessionTimer::Procedure(&Blocking::run, &blocking));
    std::thread ticker([&] { timer->handle_timer_event(); });
    ASSERT_TRUE(blocking.entered.waitFor(1));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        timer->stop();
        stopped = true;
    });
    testsupport::pauseFor(50);
    EXPECT_FALSE(stopped.load()) << "stop returned while the procedure ran";
    blocking.release.open();
    ticker.join();
    stopper.join();
    EXPECT_EQ(1, blocking.finished.load());
    timer->handle_timer_event();
    EXPECT_EQ(1, blocking.entered.value()) << "called after stop";
    timer->close();
}

TEST_F(SessionTimerTest, SharedTimerTicksOncePerSecond) {
    Ravud::CTestClock clock;
    CSessionTimer* timer = CSessionTimer::create();
    ASSERT_NE(nullptr, timer);
    VarEdovuradi::CNTimer* shared = CSessionTimer::sharedTimer();
    ASSERT_NE(nullptr, shared);
    CSessionTimer* second = CSessionTimer::create();
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(shared, CSessionTimer::sharedTimer());
    Runs runs;
    timer->start(1, CSessionTimer::Procedure(&Runs::run, &runs));
    for (int i = 0; i < 20 && runs.count < 3; ++i) {
        const int before = runs.count;
        // In small steps, so that a reactor thread still in a wait it began
        // before the clock moved sees the due tick soon.
        ASSERT_TRUE(testsupport::waitUntil([&] {
            clock.advanceMillis(20);
            return runs.count > before;
        })) << "no tick";
    }
    EXPECT_GE(runs.count.load(), 3);
    timer->stop();
    const int atStop = runs.count;
    clock.advanceMillis(3000);
    testsupport::pauseFor(50);
    EXPECT_EQ(atStop, runs.count.load());
    timer->close();
    second->close();
}

}  // namespace
}  // namespace StreamSvr
}  // namespace Korvex
