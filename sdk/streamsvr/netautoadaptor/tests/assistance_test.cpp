// The pacing threads: counts, turns, a thread that ends with its last
// channel and starts again, re-anchoring after a long delay, and the sleep
// while nothing is to send with the kicks that end it.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "netautoadaptor/assistance.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;
using testsupport::waitUntil;

namespace {

const int64_t kUpToDate = std::numeric_limits<int64_t>::max();

// A channel stand-in: reports its state and counts its cycles. With idle
// set it never has anything to send; otherwise it always has.
struct FakeChannel {
    std::atomic<int> state{2};
    std::atomic<int> calls{0};
    std::atomic<bool> idle{false};
    PacingWakePtr wake;
    int cycle(int& s, bool& nothing)
    {
        calls.fetch_add(1);
        s = state.load();
        nothing = idle.load();
        return 0;
    }
    void dump() {}
    int add()
    {
        return CAssistance::addChannel(Memory::TSharedPtr<CStreamChannel>(), CAssistance::CycleProc(&FakeChannel::cycle, this),
                                       CAssistance::DumpProc(&FakeChannel::dump, this), &wake);
    }
};

// A producer's queue: items put, then a kick; each cycle takes them all.
struct QueueChannel {
    std::atomic<int> state{2};
    std::atomic<uint64_t> put{0};
    std::atomic<uint64_t> taken{0};
    PacingWakePtr wake;
    int cycle(int& s, bool& nothing)
    {
        s = state.load();
        taken.store(put.load());
        nothing = true;
        return 0;
    }
    void dump() {}
    int add()
    {
        return CAssistance::addChannel(Memory::TSharedPtr<CStreamChannel>(), CAssistance::CycleProc(&QueueChannel::cycle, this),
                                       CAssistance::DumpProc(&QueueChannel::dump, this), &wake);
    }
};

class AssistanceTest : public testing::Test {
protected:
    ~AssistanceTest() override
    {
        CAssistance::uninit();
        CAssistance::setProcessorCount(0);
        CAssistance::setSlot(10);
    }
};

TEST_F(AssistanceTest, ThreadCountsFromTheProcessorCount)
{
    CAssistance::setProcessorCount(4);
    struct Case {
        int arg;
        int threads;
    } cases[] = {{0, 4}, {-2, 8}, {3, 3}, {1, 1}};
    for (const Case& c : cases) {
        ASSERT_EQ(CAssistance::init(c.arg), 0);
        EXPECT_EQ(CAssistance::threadCount(), c.threads) << c.arg;
        EXPECT_EQ(static_cast<int>(CAssistance::channelCounts().size()), c.threads);
        // A second init changes nothing.
        ASSERT_EQ(CAssistance::init(7), 0);
        EXPECT_EQ(CAssistance::threadCount(), c.threads);
        ASSERT_EQ(CAssistance::uninit(), 0);
        EXPECT_EQ(CAssistance::threadCount(), 0);
    }
}

TEST_F(AssistanceTest, SlotIsClampedUnlessAskedNotTo)
{
    struct Case {
        int slot;
        bool clamp;
        int stored;
    } cases[] = {{0, true, 1}, {-5, true, 1}, {100, true, 40}, {5, true, 5}, {40, true, 40}, {50, false, 50}};
    for (const Case& c : cases) {
        CAssistance::setSlot(c.slot, c.clamp);
        EXPECT_EQ(CAssistance::slot(), c.stored) << c.slot;
    }
}

TEST_F(AssistanceTest, AddingBeforeInitIsRefused)
{
    FakeChannel c;
    EXPECT_EQ(c.add(), -1);
}

TEST_F(AssistanceTest, ChannelsGoToTheThreadsInTurn)
{
    ASSERT_EQ(CAssistance::init(8), 0);
    std::vector<FakeChannel> channels(9);
    std::vector<std::vector<int>> after;
    for (FakeChannel& c : channels) {
        ASSERT_EQ(c.add(), 0);
        after.push_back(CAssistance::channelCounts());
    }
    EXPECT_EQ(after[0], (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(after[1], (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(after[8], (std::vector<int>{2, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_TRUE(waitUntil([&] {
        for (FakeChannel& c : channels) {
            if (c.calls.load() == 0) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_EQ(CAssistance::runningThreads(), 8);
    for (FakeChannel& c : channels) {
        c.state.store(0);
    }
    EXPECT_TRUE(waitUntil([] { return CAssistance::runningThreads() == 0; }));
    EXPECT_EQ(CAssistance::channelCounts(), std::vector<int>(8, 0));
}

TEST_F(AssistanceTest, ThreadEndsWithItsLastChannelAndStartsAgain)
{
    CAssistance::setSlot(1);
    ASSERT_EQ(CAssistance::init(1), 0);
    for (int round = 0; round < 200; ++round) {
        FakeChannel c;
        ASSERT_EQ(c.add(), 0);
        ASSERT_TRUE(waitUntil([&] { return c.calls.load() > 0; })) << round;
        if (round % 2 == 0) {
            c.state.store(0);
            ASSERT_TRUE(waitUntil([] { return CAssistance::channelCounts()[0] == 0; }));
        } else {
            // Closed and replaced at once: the next add may meet the body ending.
            c.state.store(0);
            FakeChannel next;
            ASSERT_TRUE(waitUntil([] { return CAssistance::channelCounts()[0] == 0; }));
            ASSERT_EQ(next.add(), 0);
            ASSERT_TRUE(waitUntil([&] { return next.calls.load() > 0; })) << round;
            next.state.store(0);
            ASSERT_TRUE(waitUntil([] { return CAssistance::channelCounts()[0] == 0; }));
        }
    }
    EXPECT_TRUE(waitUntil([] { return CAssistance::runningThreads() == 0; }));
}

TEST_F(AssistanceTest, LateThreadReanchorsInsteadOfCatchingUp)
{
    Ravud::CTestClock clock;
    CAssistance::setSlot(10);
    ASSERT_EQ(CAssistance::init(1), 0);
    FakeChannel c;
    ASSERT_EQ(c.add(), 0);
    ASSERT_TRUE(waitUntil([&] { return c.calls.load() >= 1; }));
    // The clock stands still: the thread waits for the next boundary.
    testsupport::pauseFor(30);
    const int settled = c.calls.load();
    EXPECT_LE(settled, 2);
    // Ten periods late: the missed cycles run back to back.
    clock.advanceMillis(100);
    ASSERT_TRUE(waitUntil([&] { return c.calls.load() >= settled + 9; }));
    EXPECT_EQ(CAssistance::reanchorCounts()[0], 0u);
    testsupport::pauseFor(30);
    const int afterTen = c.calls.load();
    EXPECT_LE(afterTen, settled + 11);
    // Twenty-five periods late: one cycle, then a new anchor.
    clock.advanceMillis(250);
    ASSERT_TRUE(waitUntil([] { return CAssistance::reanchorCounts()[0] == 1u; }));
    testsupport::pauseFor(30);
    EXPECT_LE(c.calls.load(), afterTen + 2);
    c.state.store(0);
    clock.advanceMillis(20);
    EXPECT_TRUE(waitUntil([] { return CAssistance::runningThreads() == 0; }));
}

TEST_F(AssistanceTest, ThreadSleepsWhileNothingIsToSendAndWakesOnKicks)
{
    Ravud::CTestClock clock;
    CAssistance::setSlot(10);
    ASSERT_EQ(CAssistance::init(1), 0);
    EXPECT_EQ(CAssistance::servedUntil(), kUpToDate);
    FakeChannel a;
    a.idle.store(true);
    ASSERT_EQ(a.add(), 0);
    ASSERT_TRUE(a.wake);
    // One cycle finds nothing: asleep, and as such up to date.
    ASSERT_TRUE(waitUntil([&] { return a.calls.load() >= 1 && CAssistance::servedUntil() == kUpToDate; }));
    const int asleep = a.calls.load();
    clock.advanceMillis(200);
    testsupport::pauseFor(30);
    EXPECT_EQ(a.calls.load(), asleep);
    EXPECT_EQ(CAssistance::servedUntil(), kUpToDate);

    // Kicks wake the thread for one cycle on the next slot boundary, however
    // many came before it.
    // Awake and waiting for the boundary after the clock's reading.
    auto waitingForBoundary = [] {
        const int64_t now = static_cast<int64_t>(Ravud::Clock::monotonicMicros());
        return waitUntil([&] {
            const int64_t s = CAssistance::servedUntil();
            return s >= now && s < now + 10000;
        });
    };
    a.wake->kick();
    a.wake->kick();
    ASSERT_TRUE(waitingForBoundary());
    testsupport::pauseFor(30);
    EXPECT_EQ(a.calls.load(), asleep);
    clock.advanceMillis(10);
    ASSERT_TRUE(waitUntil([&] { return a.calls.load() == asleep + 1; }));
    ASSERT_TRUE(waitUntil([] { return CAssistance::servedUntil() == kUpToDate; }));
    EXPECT_EQ(a.calls.load(), asleep + 1);

    // A channel added to the sleeping thread gets its cycle; one with work
    // keeps the thread on the slot grid: up to date only once the clock's
    // due cycles have run.
    FakeChannel b;
    ASSERT_EQ(b.add(), 0);
    ASSERT_TRUE(waitingForBoundary());
    clock.advanceMillis(10);
    ASSERT_TRUE(waitUntil([&] { return b.calls.load() >= 1; }));
    const int64_t now = static_cast<int64_t>(Ravud::Clock::monotonicMicros());
    ASSERT_TRUE(waitUntil([&] { return CAssistance::servedUntil() >= now; }));
    // A cycle due within a millisecond runs at once, so the thread may be one
    // slot and that millisecond ahead of the clock.
    EXPECT_LT(CAssistance::servedUntil(), now + 10000 + 1000);
    const int before = b.calls.load();
    clock.advanceMillis(50);
    const int64_t later = now + 50000;
    ASSERT_TRUE(waitUntil([&] { return CAssistance::servedUntil() >= later; }));
    EXPECT_GE(b.calls.load(), before + 5);
    EXPECT_LE(b.calls.load(), before + 6);

    // Work done: asleep again; closing kicks the thread, which drops both.
    // The clock moves until the thread's next cycle has come (it may be a
    // millisecond more than a slot ahead, see above).
    b.idle.store(true);
    ASSERT_TRUE(waitUntil([&] {
        clock.advanceMillis(1);
        return CAssistance::servedUntil() == kUpToDate;
    }));
    a.state.store(0);
    b.state.store(0);
    a.wake->kick();
    ASSERT_TRUE(waitingForBoundary());
    clock.advanceMillis(10);
    EXPECT_TRUE(waitUntil([] { return CAssistance::runningThreads() == 0; }));
    EXPECT_EQ(CAssistance::servedUntil(), kUpToDate);
}

TEST_F(AssistanceTest, NoKickIsLostWhileTheThreadFallsAsleep)
{
    CAssistance::setSlot(1);
    ASSERT_EQ(CAssistance::init(2), 0);
    std::vector<QueueChannel> channels(4);
    for (QueueChannel& c : channels) {
        ASSERT_EQ(c.add(), 0);
    }
    // Producers race the threads' decisions to sleep; an item left with a
    // sleeping thread would never be taken.
    std::vector<std::thread> producers;
    std::atomic<bool> failed{false};
    for (QueueChannel& c : channels) {
        producers.emplace_back([&c, &failed] {
            for (int i = 0; i < 1000 && !failed.load(); ++i) {
                const uint64_t n = c.put.fetch_add(1) + 1;
                c.wake->kick();
                if (!waitUntil([&] { return c.taken.load() >= n; })) {
                    failed.store(true);
                }
            }
        });
    }
    for (std::thread& t : producers) {
        t.join();
    }
    EXPECT_FALSE(failed.load());
    for (QueueChannel& c : channels) {
        c.state.store(0);
        c.wake->kick();
    }
    EXPECT_TRUE(waitUntil([] { return CAssistance::runningThreads() == 0; }));
}

TEST_F(AssistanceTest, StopEndsASleepingThread)
{
    ASSERT_EQ(CAssistance::init(1), 0);
    FakeChannel c;
    c.idle.store(true);
    ASSERT_EQ(c.add(), 0);
    ASSERT_TRUE(waitUntil([] { return CAssistance::servedUntil() == kUpToDate; }));
    ASSERT_EQ(CAssistance::runningThreads(), 1);
    EXPECT_EQ(CAssistance::uninit(), 0);
    EXPECT_EQ(CAssistance::runningThreads(), 0);
    // A kick after the thread has gone does nothing.
    c.wake->kick();
}

}  // namespace
