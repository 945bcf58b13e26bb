// The net timer on the running reactor: events started, stopped and closed
// from outside, dropped closes delivered by the reactor, and the state rules.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "reactor_test_util.h"
#include "testsupport/log_capture.h"
#include "varedovuradi/net_timer.h"

using namespace Korvex::VarEdovuradi;
using reactortest::nowUs;
using reactortest::waitFor;

namespace {

// Attaches events that count their ticks and closes to timers running on the reactor's pool, while
// the test thread watches the counts through atomics. Tests on the clock fixture move a test clock
// in steps until a condition holds; the others wait for the reactor without moving a clock. An
// event passes through AddEvent, Start, Stop and Close, and its test waits for handle_close before
// the event goes out of scope, because the reactor may call it until then.
class CountingEvent : public CNTimerEvent {
public:
    std::atomic<int> ticks{0};
    std::atomic<int> closes{0};
    // Stays -1 until a close comes; a later mismatch with ticks reveals a callback after the
    // close.
    std::atomic<int> ticksAtClose{-1};

    int handle_timer_event() override {
        ticks++;
        return 0;
    }
    // Kept alive for the test, which deletes it after the close came.
    int handle_close(CNetHandler*) override {
        // Stored before closes goes up, so a test that sees closes == 1 also sees the final value
        // here.
        ticksAtClose = ticks.load();
        closes++;
        return 0;
    }
};

class NetTimerTest : public ::testing::Test {
protected:
    void SetUp() override { reactortest::startPool(); }
};

// The ticks follow a test clock that moves only when the test moves it.
class NetTimerClockTest : public NetTimerTest {
protected:
    bool advanceUntil(const std::function<bool()>& pred, int64_t limitMicros, int64_t stepMicros = 1000) {
        return reactortest::advanceUntil(m_clock, pred, limitMicros, stepMicros);
    }

    // Built with the fixture, before SetUp starts the pool, and destroyed after the test body's
    // locals, so an event may hold a reference to it.
    Korvex::Ravud::CTestClock m_clock;
};

TEST_F(NetTimerClockTest, StartedEventsTickAndStoppedOnesDoNot) {
    CNTimer* timer = CNTimer::Create(10000);
    ASSERT_NE(nullptr, timer);
    CountingEvent a, b;
    timer->AddEvent(&a);
    timer->AddEvent(&b);
    EXPECT_EQ(CNTimerEvent::stateReady, a.GetState());
    a.Start();
    b.Start();
    ASSERT_TRUE(advanceUntil([&] { return a.ticks.load() >= 5 && b.ticks.load() >= 5; }, 10000000));
    b.Stop();
    EXPECT_EQ(CNTimerEvent::stateStopped, b.GetState());
    // A tick in flight may still land; the ticks run one at a time, so two
    // more ticks of a mean it has.
    const int inFlight = a.ticks.load();
    ASSERT_TRUE(advanceUntil([&] { return a.ticks.load() >= inFlight + 2; }, 10000000));
    const int frozen = b.ticks.load();
    const int aBefore = a.ticks.load();
    // Five more ticks of a give the shared timer five chances to call b wrongly, so an unchanged
    // count means something.
    ASSERT_TRUE(advanceUntil([&] { return a.ticks.load() >= aBefore + 5; }, 10000000));
    EXPECT_EQ(frozen, b.ticks.load()) << "a stopped event was called";
    b.Start();
    EXPECT_TRUE(advanceUntil([&] { return b.ticks.load() > frozen; }, 10000000));

    a.Close();
    b.Close();
    ASSERT_TRUE(advanceUntil([&] { return a.closes.load() == 1 && b.closes.load() == 1; }, 1500000, 10000))
        << "closed events were not dropped within the housekeeping interval";
    // 50 ms is five periods of this 10 ms timer, enough for an event wrongly kept after its close
    // to tick again.
    reactortest::advance(m_clock, 50000, 5000);
    EXPECT_EQ(a.ticksAtClose.load(), a.ticks.load()) << "called after its close";
    EXPECT_EQ(1, a.closes.load());
    timer->Close();  // deletes itself
}

TEST_F(NetTimerClockTest, TicksKeepTheirScheduleWhateverTheCallbacksCost) {
    // Each tick costs 5 ms of the clock.
    class Slow : public CountingEvent {
    public:
        explicit Slow(Korvex::Ravud::CTestClock& clock) : m_clock(clock) {}
        std::vector<int64_t> at;
        int handle_timer_event() override {
            // Recorded before the base class raises ticks, so 25 counted ticks guarantee that
            // at[24] exists.
            at.push_back(nowUs());
            m_clock.advanceMicros(5000);
            return CountingEvent::handle_timer_event();
        }

    private:
        Korvex::Ravud::CTestClock& m_clock;
    };
    const int64_t period = 20000;
    Slow e(m_clock);
    CNTimer* timer = CNTimer::Create(period);
    timer->AddEvent(&e);
    e.Start();
    ASSERT_TRUE(advanceUntil([&] { return e.ticks.load() >= 25; }, 20000000));
    e.Stop();
    e.Close();
    // The vector has no lock: it is read only after the close, when no callback should append to
    // it.
    ASSERT_TRUE(advanceUntil([&] { return e.closes.load() == 1; }, 5000000, 10000));
    // Each tick costs 5 ms, yet 24 intervals take about 24 periods, not 24 x 25 ms.
    const int64_t span = e.at[24] - e.at[0];
    // With a 20 ms period the span must lie between 420 and 540 ms, around the ideal 480; adding
    // each callback's 5 ms would give 600 and fail.
    EXPECT_LT(span, 24 * period + 3 * period) << "the schedule drifted with the callbacks' cost";
    EXPECT_GT(span, 24 * period - 3 * period);
    timer->Close();
}

TEST_F(NetTimerTest, AnEventNeverAttachedClosesAtOnce) {
    CountingEvent e;
    e.Close();
    EXPECT_TRUE(waitFor([&] { return e.closes.load() == 1; }, 5000));
    EXPECT_EQ(CNTimerEvent::stateClosed, e.GetState());
}

TEST_F(NetTimerTest, StartAndStopOutOfTurnOnlyLog) {
    CountingEvent e;
    {
        testsupport::LogCapture log;
        e.Start();
        EXPECT_TRUE(log.contains("this timer event not ready for start!")) << log.text();
        // The refused start leaves the state as it was: without AddEvent the event never became
        // ready.
        EXPECT_EQ(CNTimerEvent::stateCreated, e.GetState());
    }
    {
        testsupport::LogCapture log;
        e.Stop();
        EXPECT_TRUE(log.contains("Can't stop a timer event not in running state!")) << log.text();
    }
    e.Close();
    ASSERT_TRUE(waitFor([&] { return e.closes.load() == 1; }, 5000));
}

// Neither event is closed by the test, and b is never started, so the close must reach running and
// merely ready events alike.
TEST_F(NetTimerTest, DeletingTheTimerClosesItsEvents) {
    CNTimer* timer = CNTimer::Create(1000000);
    CountingEvent a, b;
    timer->AddEvent(&a);
    timer->AddEvent(&b);
    a.Start();
    timer->Close();
    EXPECT_TRUE(waitFor([&] { return a.closes.load() == 1 && b.closes.load() == 1; }, 5000));
}

using NetTimerDeathTest = NetTimerTest;

TEST_F(NetTimerDeathTest, StartingAStartedEventIsAProgrammingError) {
    // This style runs the test binary afresh for the child, which then starts its own pool; a
    // plain fork would copy only the calling thread and leave the reactor's threads behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CNTimer* timer = CNTimer::Create(1000000);
            auto* e = new CountingEvent;
            timer->AddEvent(e);
            e->Start();
            e->Start();
        },
        "assertion \\(0\\) failed");
}

}  // namespace
