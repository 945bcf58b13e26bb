// The pacing threads: counts, turns, a thread that ends with its last
// channel and starts again, and re-anchoring after a long delay.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "infra/clock.h"
#include "netautoadaptor/assistance.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;
using testsupport::waitUntil;

namespace {

// A channel stand-in: reports its state and counts its cycles.
struct FakeChannel {
    std::atomic<int> state{2};
    std::atomic<int> calls{0};
    int cycle(int& s)
    {
        calls.fetch_add(1);
        s = state.load();
        return 0;
    }
    void dump() {}
    int add()
    {
        return CAssistance::addChannel(Memory::TSharedPtr<CStreamChannel>(), CAssistance::CycleProc(&FakeChannel::cycle, this),
                                       CAssistance::DumpProc(&FakeChannel::dump, this));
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

}  // namespace
