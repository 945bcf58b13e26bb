/*
 * Checks the tick driver with real threads: callbacks that end themselves, detaching, restarting,
 * an owner that deletes itself inside its tick, and a stop during a running pass. The tests wait
 * for conditions, such as another callback's call count, instead of sleeping for fixed times. A
 * counting callback object serves most of them; the ownership and stop tests bring their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "p2p_reactor/nat_event_driver.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;
using Korvex::Ravud::CTestClock;

namespace {

struct Ticker {
    std::atomic<int> calls{0};
    // Number of the call that returns false; -1 means it keeps going. With 1, the first call
    // compares 1 < 1 and so asks to stop.
    std::atomic<int> stopAfter{-1};
    std::atomic<uint64_t> lastNow{0};
    bool tick(uint64_t now)
    {
        lastNow = now;
        const int n = ++calls;
        return stopAfter < 0 || n < stopAfter;
    }
    // Built anew on each call, yet the results compare equal, which is what lets detach find the
    // entry attached earlier.
    CNATEventDriver::TickProc proc() { return CNATEventDriver::TickProc(&Ticker::tick, this); }
};

TEST(NatEventDriver, CallbackThatStopsAtOnceRunsOnce)
{
    auto driver = CNATEventDriver::create();
    Ticker once;
    once.stopAfter = 1;
    Ticker keeper;
    driver->attach(once.proc());
    // Attached after the other, so each keeper call comes after that entry's turn in the same
    // pass.
    driver->attach(keeper.proc());
    ASSERT_TRUE(driver->start());
    // Many passes after the first.
    ASSERT_TRUE(testsupport::waitUntil([&] { return keeper.calls >= 5; }));
    EXPECT_EQ(1, once.calls.load());
    // The finished entry is no longer counted; only the keeper is left.
    EXPECT_EQ(1, driver->count());
    driver->stop();
    const int seen = keeper.calls;
    EXPECT_LE(seen, keeper.calls.load());
    EXPECT_TRUE(driver->start());
    // Entries survive a stop, so the new thread goes on calling the keeper without another attach.
    ASSERT_TRUE(testsupport::waitUntil([&] { return keeper.calls > seen; }));
}

TEST(NatEventDriver, TicksCarryTheKitClock)
{
    CTestClock clock;
    clock.setMonotonicMillis(5000000);
    auto driver = CNATEventDriver::create();
    Ticker t;
    driver->attach(t.proc());
    ASSERT_TRUE(driver->start());
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.lastNow == 5000000u; }));
    // The fake clock stands still until moved: 5000000 + 1234 is the value the next ticks must
    // carry.
    clock.advanceMillis(1234);
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.lastNow == 5001234u; }));
    // Stopped here because t is declared after the driver and so is destroyed before it.
    driver->stop();
}

TEST(NatEventDriver, DetachFromAnotherThreadStopsTheCalls)
{
    auto driver = CNATEventDriver::create();
    Ticker t;
    driver->attach(t.proc());
    ASSERT_TRUE(driver->start());
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.calls >= 1; }));
    driver->detach(t.proc());
    // attach waits for the pass in which the detach may have landed.
    Ticker marker;
    driver->attach(marker.proc());
    ASSERT_TRUE(testsupport::waitUntil([&] { return marker.calls >= 2; }));
    const int seen = t.calls;
    // At least one whole pass lies between the two readings, so an entry still attached would have
    // been called again.
    ASSERT_TRUE(testsupport::waitUntil([&] { return marker.calls >= 4; }));
    EXPECT_EQ(seen, t.calls.load());
    EXPECT_EQ(1, driver->count());
}

// An owner that drops itself, with its driver, from inside its own tick, as
// a component whose result handler destroys it.
struct SelfDestroyingOwner {
    std::shared_ptr<CNATEventDriver> driver = CNATEventDriver::create();
    std::atomic<bool>* gone;
    explicit SelfDestroyingOwner(std::atomic<bool>* flag) : gone(flag)
    {
        driver->attach(CNATEventDriver::TickProc(&SelfDestroyingOwner::tick, this));
    }
    // Runs on the driver's thread, so stop() only cancels the loop. The member's release
    // afterwards puts the driver on the orphan list.
    ~SelfDestroyingOwner()
    {
        driver->detach(CNATEventDriver::TickProc(&SelfDestroyingOwner::tick, this));
        driver->stop();
    }
    bool tick(uint64_t)
    {
        // Copied to the stack first, since the member is gone after the delete.
        std::atomic<bool>* flag = gone;
        delete this;
        flag->store(true);
        return true;
    }
};

TEST(NatEventDriver, OwnerDestroyedFromItsOwnTick)
{
    // Clears what earlier tests may have left, so that the count below can be exactly 1.
    CNATEventDriver::reapOrphans();
    std::atomic<bool> gone{false};
    auto* owner = new SelfDestroyingOwner(&gone);
    // start() holds the driver's lock while it creates the thread, so the tick cannot delete the
    // owner before then. The owner must not be touched after this line.
    ASSERT_TRUE(owner->driver->start());
    ASSERT_TRUE(testsupport::waitUntil([&] { return gone.load(); }));
    // The driver is joined and freed from this thread.
    int reaped = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        reaped += CNATEventDriver::reapOrphans();
        return reaped == 1;
    }));
}

TEST(NatEventDriver, StopWaitsForTheRunningPass)
{
    auto driver = CNATEventDriver::create();
    testsupport::Gate gate;
    std::atomic<bool> passEnded{false};
    struct Slow {
        testsupport::Gate* gate;
        std::atomic<bool>* ended;
        bool tick(uint64_t)
        {
            // Keeps the pass open until the opener has seen the main thread asleep.
            gate->wait();
            *ended = true;
            return false;
        }
    } slow{&gate, &passEnded};
    driver->attach(CNATEventDriver::TickProc(&Slow::tick, &slow));
    ASSERT_TRUE(driver->start());
    ASSERT_TRUE(gate.waitForWaiters(1));
    const pid_t self = testsupport::currentThreadId();
    std::thread opener([&] {
        // Opened once stop() is blocked in its wait.
        testsupport::waitUntil([&] { return testsupport::threadSleeps(self); });
        gate.open();
    });
    driver->stop();
    // A stop() that returned early would find this still false. The join below also puts the main
    // thread to sleep, so the opener would finish even then.
    EXPECT_TRUE(passEnded.load());
    opener.join();
}

}  // namespace
