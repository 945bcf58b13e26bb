#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/clock.h"
#include "infra/print_log.h"
#include "infra/thread.h"
#include "infra/time.h"
#include "infra/timer.h"
#include "timer_internal.h"

using Korvex::Ravud::CRecursiveGuard;
using Korvex::Ravud::CTestClock;
using Korvex::Ravud::CTime;
using Korvex::Ravud::CTimer;
using Korvex::Ravud::TimerManagerInternal;

namespace {

uint64_t nowMs()
{
    return CTime::getCurrentMilliSecond();
}

// Waits (generously) until pred holds; false when it never does.
template <class Pred>
bool waitFor(Pred pred, int ms = 10000)
{
    for (int waited = 0; waited < ms; waited += 5) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Records the start and end of each callback and how many run at once.
class Probe {
public:
    void onTimer(unsigned long param)
    {
        const int active = ++m_active;
        int seen = m_maxActive.load();
        while (active > seen && !m_maxActive.compare_exchange_weak(seen, active)) {
        }
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_starts.push_back(nowMs());
            m_params.push_back(param);
        }
        --m_active;
        ++m_runs;
    }

    CTimer::Proc proc() { return CTimer::Proc(&Probe::onTimer, this); }
    int runs() const { return m_runs.load(); }
    int maxActive() const { return m_maxActive.load(); }
    std::vector<uint64_t> starts()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_starts;
    }
    std::vector<unsigned long> params()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_params;
    }

private:
    std::atomic<int> m_active{0};
    std::atomic<int> m_maxActive{0};
    std::atomic<int> m_runs{0};
    std::mutex m_mutex;
    std::vector<uint64_t> m_starts;
    std::vector<unsigned long> m_params;
};

// The timers run on a test clock: time moves only when the test says so.
class TimerOnTestClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_manager = TimerManagerInternal::instance();
        ASSERT_NE(nullptr, m_manager);
        settle();
    }

    // Waits until the manager has ticked at the clock's reading and every
    // callback it handed out has returned.
    void settle()
    {
        ASSERT_TRUE(waitFor([&] {
            CRecursiveGuard guard(m_manager->lock());
            return m_manager->currentTime() >= m_clock.monotonicMillis() && m_manager->busyCount() == 0;
        }));
    }
    // Moves the clock in ticks of at most 10 ms, settling after each.
    void step(uint64_t ms)
    {
        while (ms > 0) {
            const uint64_t tick = std::min<uint64_t>(ms, 10);
            m_clock.advanceMillis(tick);
            ms -= tick;
            settle();
        }
    }
    // Moves the clock without waiting for running callbacks.
    void stepWhileBusy(uint64_t ms)
    {
        m_clock.advanceMillis(ms);
        ASSERT_TRUE(waitFor([&] {
            CRecursiveGuard guard(m_manager->lock());
            return m_manager->currentTime() >= m_clock.monotonicMillis();
        }));
    }

    CTestClock m_clock;
    TimerManagerInternal* m_manager = nullptr;
};

}  // namespace

TEST_F(TimerOnTestClock, OneShotRunsOnceAfterItsDelay)
{
    Probe probe;
    CTimer timer("oneshot");
    const uint64_t start = nowMs();
    ASSERT_TRUE(timer.Start(probe.proc(), 100, 0, 42));
    EXPECT_TRUE(timer.isStarted());
    step(99);
    EXPECT_EQ(0, probe.runs());
    EXPECT_TRUE(timer.isStarted());
    // The manager dispatches on the first tick after the due time.
    step(11);
    ASSERT_TRUE(waitFor([&] { return probe.runs() == 1; }));
    EXPECT_GE(probe.starts()[0] - start, 100u);
    step(300);
    EXPECT_EQ(1, probe.runs());
    EXPECT_EQ(42u, probe.params()[0]);
    EXPECT_FALSE(timer.isStarted());
    EXPECT_FALSE(timer.stopWithoutWait(false));
}

TEST_F(TimerOnTestClock, PeriodicRunsNeverOverlapAndSkipBusyPeriods)
{
    // Each run takes 120 ms of the clock: the callback holds until the test
    // has moved the clock on.
    std::atomic<int> runs{0};
    std::atomic<int> active{0};
    std::atomic<int> maxActive{0};
    std::atomic<bool> hold{true};
    struct Busy {
        std::atomic<int>* runs;
        std::atomic<int>* active;
        std::atomic<int>* maxActive;
        std::atomic<bool>* hold;
        void run(unsigned long)
        {
            const int now = ++*active;
            int seen = maxActive->load();
            while (now > seen && !maxActive->compare_exchange_weak(seen, now)) {
            }
            ++*runs;
            while (hold->load()) {
                sleepMs(1);
            }
            --*active;
        }
    } busy{&runs, &active, &maxActive, &hold};
    CTimer timer("busy");
    const uint64_t start = nowMs();
    ASSERT_TRUE(timer.Start(CTimer::Proc(&Busy::run, &busy), 50, 50));
    for (int cycle = 0; cycle < 8; ++cycle) {
        hold = true;
        // Due at 50, 100, 150, ...: the first tick past a due time runs it.
        while (runs.load() == cycle) {
            stepWhileBusy(10);
            ASSERT_LT(nowMs() - start, 10000u) << "the timer stopped running";
        }
        ASSERT_TRUE(waitFor([&] { return active.load() == 1; }));
        // 120 ms inside the callback: the periods that fall due are skipped.
        for (int i = 0; i < 12; ++i) {
            stepWhileBusy(10);
        }
        hold = false;
        settle();
    }
    timer.Stop();
    const uint64_t elapsed = nowMs() - start;
    EXPECT_EQ(1, maxActive.load());
    EXPECT_GE(runs.load(), 2);
    // Each run takes 120 ms and skipped periods are not made up.
    EXPECT_LE(runs.load(), static_cast<int>(elapsed / 120) + 1);
    const int before = runs.load();
    step(200);
    EXPECT_EQ(before, runs.load());
}

TEST(Timer, NextDueStaysOnThePeriodGrid)
{
    const struct {
        uint64_t due, now;
        uint32_t period;
        uint64_t next;
    } cases[] = {
        {1000, 1000, 100, 1100}, {1000, 1005, 100, 1100}, {1000, 1099, 100, 1100},
        {1000, 1100, 100, 1200}, {1000, 2050, 100, 2100}, {1000, 2000, 100, 2100},
        {1000, 900, 100, 1000},  {0, 1234567, 7, 1234569},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.next, TimerManagerInternal::nextDue(c.due, c.now, c.period)) << c.due << " " << c.now;
    }
}

// The manager misses a second of ticks (the process was stopped, or the
// machine slept); the periodic timer resumes on its grid without running the
// missed periods back to back.
TEST_F(TimerOnTestClock, PeriodicTimerDoesNotCatchUpAfterSuspension)
{
    Probe probe;
    CTimer timer("suspended");
    ASSERT_TRUE(timer.Start(probe.proc(), 100, 100));
    step(250);
    ASSERT_EQ(2, probe.runs());

    // The clock jumps a second between two ticks.
    m_clock.advanceMillis(1000);
    settle();
    step(600);
    timer.Stop();

    const std::vector<uint64_t> starts = probe.starts();
    size_t gapEnd = 0;
    uint64_t gap = 0;
    for (size_t i = 1; i < starts.size(); ++i) {
        if (starts[i] - starts[i - 1] > gap) {
            gap = starts[i] - starts[i - 1];
            gapEnd = i;
        }
    }
    ASSERT_GE(gap, 900u) << "the clock did not jump";
    int burst = 0;
    for (size_t i = gapEnd; i < starts.size(); ++i) {
        if (starts[i] - starts[gapEnd] < 250) {
            ++burst;
        }
    }
    // On the grid: runs at +0, +100, +200 at most; catching up would run the
    // ten missed periods one tick apart.
    EXPECT_LE(burst, 4);
    EXPECT_GE(burst, 2);
}

TEST(Timer, EqualDueTimesRunInReverseStartOrder)
{
    Probe probe;
    CTimer first("first");
    CTimer second("second");
    CTimer later("later");
    TimerManagerInternal* manager = TimerManagerInternal::instance();
    ASSERT_NE(nullptr, manager);
    {
        // Under the manager's lock both starts see the same clock reading.
        CRecursiveGuard guard(manager->lock());
        ASSERT_TRUE(later.Start(probe.proc(), 5000, 0));
        ASSERT_TRUE(first.Start(probe.proc(), 3000, 0));
        ASSERT_TRUE(second.Start(probe.proc(), 3000, 0));
        const std::vector<std::string> order = manager->dueNames();
        std::vector<std::string> ours;
        for (const std::string& name : order) {
            if (name == "first" || name == "second" || name == "later") {
                ours.push_back(name);
            }
        }
        EXPECT_EQ((std::vector<std::string>{"second", "first", "later"}), ours);
    }
}

TEST_F(TimerOnTestClock, StartOnAStartedTimerReschedules)
{
    Probe probe;
    CTimer timer("resched");
    ASSERT_TRUE(timer.Start(probe.proc(), 60000, 0, 1));
    ASSERT_TRUE(timer.Start(probe.proc(), 50, 0, 2));
    step(60);
    ASSERT_TRUE(waitFor([&] { return probe.runs() == 1; }));
    EXPECT_EQ(std::vector<unsigned long>{2}, probe.params());
    EXPECT_FALSE(timer.isStarted());
}

// With delay 0 the run is handed to a pool thread by Start itself: it runs
// even while the manager thread cannot tick.
TEST(Timer, StartWithDelayZeroDispatchesAtOnce)
{
    Probe probe;
    CTimer timer("now");
    TimerManagerInternal* manager = TimerManagerInternal::instance();
    {
        CRecursiveGuard guard(manager->lock());
        ASSERT_TRUE(timer.Start(probe.proc(), 0, 0));
        EXPECT_TRUE(waitFor([&] { return probe.runs() == 1; }));
    }
    timer.Stop();
}

TEST(Timer, OverlappingDispatchIsRefused)
{
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    struct Blocker {
        std::atomic<bool>* release;
        std::atomic<int>* runs;
        void run(unsigned long)
        {
            ++*runs;
            while (!release->load()) {
                sleepMs(2);
            }
        }
    } blocker{&release, &runs};
    CTimer timer("overlap");
    ASSERT_TRUE(timer.Start(CTimer::Proc(&Blocker::run, &blocker), 0, 0));
    ASSERT_TRUE(waitFor([&] { return runs.load() == 1; }));
    EXPECT_FALSE(timer.Start(CTimer::Proc(&Blocker::run, &blocker), 0, 0));
    release = true;
    timer.Stop();
    EXPECT_EQ(1, runs.load());
}

TEST(Timer, StopFromInsideTheCallbackDoesNotWait)
{
    struct SelfStopper {
        CTimer* timer = nullptr;
        std::atomic<bool> stopped{false};
        void run(unsigned long)
        {
            timer->Stop();
            stopped = true;
        }
    } stopper;
    CTimer timer("selfstop");
    stopper.timer = &timer;
    ASSERT_TRUE(timer.Start(CTimer::Proc(&SelfStopper::run, &stopper), 10, 10));
    ASSERT_TRUE(waitFor([&] { return stopper.stopped.load(); }));
    EXPECT_FALSE(timer.isStarted());
}

TEST(Timer, StopFromAnotherThreadWaitsForTheCallback)
{
    struct Slow {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<bool> left{false};
        void run(unsigned long)
        {
            entered = true;
            while (!release.load()) {
                sleepMs(2);
            }
            left = true;
        }
    } slow;
    // Stop says when it starts to wait; only then is the callback let go.
    struct StopWatch {
        std::atomic<bool> waiting{false};
        void onText(const char* text)
        {
            if (std::strstr(text, "CTimer::Stop 'slow' wait callback exit!") != nullptr) {
                waiting = true;
            }
        }
    } watch;
    const Korvex::Ravud::PrintHook hook(&StopWatch::onText, &watch);
    const int level = Korvex::Ravud::getPrintLogLevel();
    Korvex::Ravud::setPrintLogLevel(6);
    Korvex::Ravud::attachPrintHook(hook);
    CTimer timer("slow");
    ASSERT_TRUE(timer.Start(CTimer::Proc(&Slow::run, &slow), 10, 0));
    ASSERT_TRUE(waitFor([&] { return slow.entered.load(); }));
    std::thread releaser([&] {
        waitFor([&] { return watch.waiting.load(); });
        slow.release = true;
    });
    EXPECT_TRUE(timer.Stop());
    EXPECT_TRUE(slow.left.load());
    EXPECT_TRUE(watch.waiting.load());
    releaser.join();
    Korvex::Ravud::detachPrintHook(hook);
    Korvex::Ravud::setPrintLogLevel(level);
}

TEST_F(TimerOnTestClock, StopWithoutWaitCallNow)
{
    Probe oneShot;
    CTimer a("callnow");
    ASSERT_TRUE(a.Start(oneShot.proc(), 60000, 0));
    EXPECT_TRUE(a.stopWithoutWait(true));
    EXPECT_TRUE(waitFor([&] { return oneShot.runs() == 1; }));
    EXPECT_FALSE(a.isStarted());

    Probe periodic;
    CTimer b("periodic");
    ASSERT_TRUE(b.Start(periodic.proc(), 60000, 100));
    EXPECT_TRUE(b.stopWithoutWait(true));
    step(200);
    EXPECT_EQ(0, periodic.runs());
    EXPECT_FALSE(b.stopWithoutWait(true));
}

// A callback may delete its own timer; the record lives until it returns.
TEST(Timer, DeletedFromItsOwnCallback)
{
    struct SelfDelete {
        CTimer* timer = nullptr;
        std::atomic<bool> done{false};
        void run(unsigned long)
        {
            delete timer;
            done = true;
        }
    } self;
    self.timer = new CTimer("selfdelete");
    ASSERT_TRUE(self.timer->Start(CTimer::Proc(&SelfDelete::run, &self), 10, 10));
    ASSERT_TRUE(waitFor([&] { return self.done.load(); }));
    // The pool thread frees the record once the callback has returned.
    TimerManagerInternal* manager = TimerManagerInternal::instance();
    ASSERT_TRUE(waitFor([&] { return manager->busyCount() == 0; }));
}

// Many timers from several threads; pool threads are reused.
TEST(Timer, ConcurrentStartsAndStops)
{
    Probe probe;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&probe, t] {
            for (int i = 0; i < 50; ++i) {
                CTimer timer("worker");
                timer.Start(probe.proc(), static_cast<unsigned>(i % 3), (i % 2) ? 10 : 0, t);
                if (i % 4 == 0) {
                    sleepMs(15);
                }
                timer.Stop();
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_GT(probe.runs(), 0);
    EXPECT_GT(TimerManagerInternal::instance()->idleCount(), 0);
}
