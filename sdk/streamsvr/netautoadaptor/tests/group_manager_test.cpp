// The group manager: arbitration, one execution per adjuster with the
// newest request, cancellation that waits, and the worker's life.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "infra/print_log.h"
#include "netautoadaptor/encode_adjust.h"
#include "netautoadaptor/group_manager.h"
#include "naa_test_util.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"

using namespace Korvex;
using namespace Korvex::NetAutoAdaptor;
using testsupport::waitUntil;

namespace {

// An adjuster with a set fidelity that records what the worker executes.
class FakeAdjust : public CEncodeAdjust {
public:
    FakeAdjust(int channel, int stream, int uid, int fidelity)
        : CEncodeAdjust(&m_opts), m_opts(naatest::userInfo(channel, stream, uid)), m_fidelity(fidelity)
    {
    }
    int fidelity() override { return m_fidelity.load(); }
    bool executeAdjust(const AdjustRequest& request) override
    {
        // Set before the spin on hold, so a test that sees running as true knows the worker is
        // inside this call and stays there until hold is cleared.
        running.store(true);
        while (hold.load()) {
            std::this_thread::yield();
        }
        {
            // The worker appends here while a test thread polls executions(), so both sides take
            // the same lock. The push also comes before running goes false, so an adjuster seen as
            // finished has already recorded its request.
            std::lock_guard<std::mutex> g(lock);
            executed.push_back(request);
        }
        running.store(false);
        return true;
    }
    bool join() { return CGroupManager::instance()->join(m_opts, this); }
    bool leave() { return CGroupManager::instance()->leave(m_opts, this); }
    bool test(uint32_t method)
    {
        // Value-initialised, so fields other than method are zero and the answer depends on the
        // method and the fidelities in the groups.
        AdjustRequest r{};
        r.method = method;
        return CGroupManager::instance()->testAdjust(m_opts, this, r);
    }
    void post(uint32_t bandwidth)
    {
        AdjustRequest r{};
        r.method = 1;
        r.bandwidth = bandwidth;
        CGroupManager::instance()->postAdjust(m_opts, this, r);
    }
    size_t executions()
    {
        std::lock_guard<std::mutex> g(lock);
        return executed.size();
    }

    CSharedOptions m_opts;
    std::atomic<int> m_fidelity;
    std::atomic<bool> hold{false};
    std::atomic<bool> running{false};
    std::mutex lock;
    std::vector<AdjustRequest> executed;
};

TEST(GroupManager, SourceKeysCollideByDesign)
{
    // Stream 1 of channel 5 gives 5 + 1 * 65536 = 65541, which is also the key of channel 65541
    // with stream 0. Such a pair counts as one source.
    EXPECT_EQ(CGroupManager::sourceKey(5, 1), CGroupManager::sourceKey(65541, 0));
    EXPECT_EQ(CGroupManager::sourceKey(5, 1), 65541u);
}

TEST(GroupManager, WorkerLivesWhileASourceGroupExists)
{
    CGroupManager* m = CGroupManager::instance();
    LogLevel.store(0x1);
    Ravud::setPrintLogLevel(4);
    testsupport::LogCapture log;
    // a and b share source 1:0, while a and c share uid 1. The three joins therefore make two
    // source groups, {a, b} and {c}, and two uid groups, {a, c} and {b}.
    FakeAdjust a(1, 0, 1, 50), b(1, 0, 2, 50), c(2, 0, 1, 50);
    EXPECT_FALSE(m->workerRunning());
    ASSERT_TRUE(a.join());
    EXPECT_TRUE(m->workerRunning());
    EXPECT_TRUE(log.contains("Create Thread for encode adjust.")) << log.text();
    ASSERT_TRUE(b.join());
    ASSERT_TRUE(c.join());
    EXPECT_EQ(m->sourceGroupCount(), 2);
    EXPECT_EQ(m->uidGroupCount(), 2);
    EXPECT_TRUE(a.leave());
    EXPECT_TRUE(c.leave());
    // b still holds source 1:0 after a and c have gone, so the worker must go on. Only b's leave
    // empties the last source group and stops it.
    EXPECT_TRUE(m->workerRunning());
    EXPECT_TRUE(b.leave());
    EXPECT_FALSE(m->workerRunning());
    EXPECT_TRUE(log.contains("Destroy Thread for encode adjust.")) << log.text();
    EXPECT_FALSE(b.leave());  // in no group
    // And again: the worker starts with the next first group.
    ASSERT_TRUE(a.join());
    EXPECT_TRUE(m->workerRunning());
    a.post(100);
    // A post only queues the request for the worker. Without this wait the leave below could come
    // before the request has run.
    EXPECT_TRUE(waitUntil([&] { return a.executions() == 1; }));
    EXPECT_TRUE(a.leave());
    EXPECT_FALSE(m->workerRunning());
    Ravud::setPrintLogLevel(3);
    LogLevel.store(0x11);
    testsupport::LogCapture nulls;
    EXPECT_FALSE(m->join(a.m_opts, nullptr));
    EXPECT_FALSE(m->leave(a.m_opts, nullptr));
    EXPECT_EQ(nulls.count("ea != NULL field."), 2);
}

TEST(GroupManager, ArbitrationTable)
{
    // Same source (channel 3, stream 0), two consumers; and a second stream
    // of consumer 7.
    FakeAdjust low(3, 0, 7, 20), high(3, 0, 8, 60), other(4, 0, 7, 40);
    // After these joins source 3:0 holds fidelities 20 and 60 and source 4:0 holds 40, while uid 7
    // holds 20 and 40 and uid 8 holds 60. An increase (method 2) is weighed in both groups of the
    // asker: high passes in uid 8, where it is alone, but fails on its source because 60 is above
    // 20.
    ASSERT_TRUE(low.join());
    ASSERT_TRUE(high.join());
    ASSERT_TRUE(other.join());
    struct Case {
        FakeAdjust* ea;
        uint32_t method;
        bool allowed;
    } cases[] = {
        {&low, 1, true},     // decreases always pass
        {&high, 1, true},
        {&low, 2, true},     // the lowest in its uid group and its source
        {&high, 2, false},   // the higher one of the shared source
        {&other, 2, false},  // 40 is above 20 in uid group 7
        {&low, 3, false},    // restore: the source is shared
        {&other, 3, true},   // alone on its source
        {&high, 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ea->test(c.method), c.allowed) << c.ea->fidelity() << " method " << c.method;
    }
    // Fidelity 0 passes the increase rule whatever the others hold.
    high.m_fidelity.store(0);
    EXPECT_TRUE(high.test(2));
    EXPECT_TRUE(low.leave());
    EXPECT_TRUE(high.leave());
    EXPECT_TRUE(other.leave());
    testsupport::LogCapture log;
    // With its groups gone even a decrease is refused, because the lookup of the uid group fails
    // before any rule could allow it.
    EXPECT_FALSE(low.test(1));
    EXPECT_TRUE(log.contains("Uid group for channel:3, stream:0, uid:7, is inexistent.")) << log.text();
}

TEST(GroupManager, ThreePostsOneExecutionWithTheNewest)
{
    FakeAdjust blocker(9, 0, 1, 50), a(10, 0, 1, 50);
    ASSERT_TRUE(blocker.join());
    ASSERT_TRUE(a.join());
    blocker.hold.store(true);
    blocker.post(1);
    // The worker must be stuck inside blocker before a gets its posts. Otherwise it could execute
    // the 100 before the 200 and 300 arrive, and the requests would not merge into one.
    ASSERT_TRUE(waitUntil([&] { return blocker.running.load(); }));
    a.post(100);
    a.post(200);
    a.post(300);
    blocker.hold.store(false);
    ASSERT_TRUE(waitUntil([&] { return a.executions() == 1; }));
    // The wait above ends at the first execution. The pause gives a surplus second one time to
    // show up before the count is checked again.
    testsupport::pauseFor(20);
    EXPECT_EQ(a.executions(), 1u);
    EXPECT_EQ(a.executed[0].bandwidth, 300u);
    EXPECT_TRUE(a.leave());
    EXPECT_TRUE(blocker.leave());
}

TEST(GroupManager, CancelWaitsForTheRunningExecutionAndDropsThePending)
{
    FakeAdjust a(11, 0, 1, 50);
    ASSERT_TRUE(a.join());
    a.hold.store(true);
    a.post(1);
    ASSERT_TRUE(waitUntil([&] { return a.running.load(); }));
    a.post(2);  // pending behind the running one
    std::atomic<bool> cancelled{false};
    // The cancel blocks until the held execution ends, and this test is what releases it. Called
    // on the test's own thread it would never return, hence the separate thread.
    std::thread t([&] {
        CGroupManager::instance()->cancelAdjust(a.m_opts, &a);
        cancelled.store(true);
    });
    // The cancel has withdrawn the pending request and now waits for the
    // running one, which is still held.
    ASSERT_TRUE(waitUntil([&] { return !CGroupManager::instance()->hasPending(&a); }));
    // Nothing is pending any more, yet hold is still set, so a cancel that had returned by now
    // would not have waited for the running execution.
    EXPECT_FALSE(cancelled.load());
    a.hold.store(false);
    t.join();
    // The one execution is the request with bandwidth 1. The request with bandwidth 2 was
    // withdrawn and must not run even after the hold is lifted.
    EXPECT_EQ(a.executions(), 1u);
    testsupport::pauseFor(20);
    EXPECT_EQ(a.executions(), 1u);
    EXPECT_TRUE(a.leave());
}

TEST(GroupManager, JoinsAndLeavesRaceWithPostsWithoutDeadlock)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 300; ++round) {
                // Each thread has its own channel and uid, so no group is shared between threads.
                // What they contend for is the manager and its worker, which may stop and start
                // again whenever the last group goes.
                FakeAdjust ea(20 + i, 0, i, round % 100);
                ASSERT_TRUE(ea.join());
                ea.post(static_cast<uint32_t>(round));
                if (round % 2 == 0) {
                    CGroupManager::instance()->cancelAdjust(ea.m_opts, &ea);
                }
                // ea lives for one round only, so the worker must be done with it before the round
                // ends. Even rounds cancel twice, which also covers a cancel that finds nothing
                // left to withdraw.
                CGroupManager::instance()->cancelAdjust(ea.m_opts, &ea);
                ASSERT_TRUE(ea.leave());
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_TRUE(waitUntil([] { return !CGroupManager::instance()->workerRunning(); }));
    EXPECT_EQ(CGroupManager::instance()->sourceGroupCount(), 0);
}

}  // namespace
