/*
 * Runs small counting tasks on pools of worker threads and checks how tasks are spread, repeated,
 * dropped and stopped. A worker calls its tasks again and again until one returns false or is
 * removed. Most checks wait for a condition, because the workers run alongside the test. The pools
 * are declared before the objects their tasks point to, so those objects die first and must be out
 * of the pool, or the pool stopped, by the end of a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "p2p_link/proxy_thread_pool.h"
#include "testsupport/wait.h"

using namespace Korvex::Nyx;

namespace {

// A channel's task: counts its runs, keeps running while keep is set.
struct Channel {
    // Atomic because a worker writes the count while the test thread reads it.
    std::atomic<int> runs{0};
    std::atomic<bool> keep{true};
    CProxyThreadPool* removeFrom = nullptr;
    bool tick()
    {
        ++runs;
        if (removeFrom != nullptr) {
            // Called on the worker's own thread in the middle of its pass, so removal must not
            // wait for that pass to end.
            removeFrom->removeTask(task());
        }
        return keep;
    }
    // Builds a new task object on each call; removal still finds the earlier one because tasks
    // with the same method and object compare equal.
    ProxyTask task() { return ProxyTask(&Channel::tick, this); }
};

TEST(ProxyThreadPool, NewTaskGoesToTheLeastLoadedLowestWorker)
{
    CProxyThreadPool pool(3);
    ASSERT_EQ(pool.workerCount(), 3);
    std::vector<std::unique_ptr<Channel>> channels;
    for (int i = 0; i < 5; ++i) {
        channels.emplace_back(new Channel());
    }
    // 0,1,2 by ties, then 0 again: loads 2, 1, 1.
    for (int i = 0; i < 4; ++i) {
        pool.addTask(channels[static_cast<size_t>(i)]->task());
    }
    EXPECT_EQ(pool.taskCount(0), 2);
    EXPECT_EQ(pool.taskCount(1), 1);
    EXPECT_EQ(pool.taskCount(2), 1);
    // Workers 1 and 2 tie at one task, and the lower index wins, which gives 2, 2, 1.
    pool.addTask(channels[4]->task());
    EXPECT_EQ(pool.taskCount(0), 2);
    EXPECT_EQ(pool.taskCount(1), 2);
    EXPECT_EQ(pool.taskCount(2), 1);
    for (const std::unique_ptr<Channel>& channel : channels) {
        EXPECT_TRUE(testsupport::waitUntil([&] { return channel->runs > 2; }));
    }
    // Stopped here because the channels are destroyed before the pool.
    pool.stop();
}

TEST(ProxyThreadPool, RemovingAnAbsentTaskChangesNothing)
{
    CProxyThreadPool pool(2);
    Channel held;
    Channel absent;
    pool.addTask(held.task());
    EXPECT_FALSE(pool.removeTask(absent.task()));
    EXPECT_EQ(pool.taskCount(0) + pool.taskCount(1), 1);
    EXPECT_TRUE(pool.removeTask(held.task()));
    EXPECT_FALSE(pool.removeTask(held.task()));
    EXPECT_EQ(pool.taskCount(0) + pool.taskCount(1), 0);
}

TEST(ProxyThreadPool, ATaskThatReturnsFalseIsDropped)
{
    CProxyThreadPool pool(1);
    Channel channel;
    channel.keep = false;
    pool.addTask(channel.task());
    ASSERT_TRUE(testsupport::waitUntil([&] { return pool.taskCount(0) == 0; }));
    // Dropped after its first run, so there is nothing left to remove.
    EXPECT_EQ(channel.runs, 1);
    EXPECT_FALSE(pool.removeTask(channel.task()));
}

TEST(ProxyThreadPool, ATaskMayRemoveItselfFromItsPass)
{
    CProxyThreadPool pool(1);
    Channel self;
    Channel other;
    self.removeFrom = &pool;
    pool.addTask(self.task());
    pool.addTask(other.task());
    ASSERT_TRUE(testsupport::waitUntil([&] { return pool.taskCount(0) == 1 && other.runs > 1; }));
    // The task returned true after removing itself, yet it must not be put back.
    EXPECT_EQ(self.runs, 1);
    EXPECT_FALSE(pool.removeTask(self.task()));
    EXPECT_TRUE(pool.removeTask(other.task()));
}

TEST(ProxyThreadPool, NoTaskRunsAfterStop)
{
    std::unique_ptr<CProxyThreadPool> pool(new CProxyThreadPool(2));
    Channel a;
    Channel b;
    pool->addTask(a.task());
    pool->addTask(b.task());
    ASSERT_TRUE(testsupport::waitUntil([&] { return a.runs > 0 && b.runs > 0; }));
    pool->stop();
    // Read after stop has returned; a worker still running would push the counts past these
    // values.
    int runsA = a.runs;
    int runsB = b.runs;
    pool.reset();
    EXPECT_EQ(a.runs, runsA);
    EXPECT_EQ(b.runs, runsB);
}

TEST(ProxyThreadPool, TheProcessPoolKeepsItsFirstSize)
{
    CProxyThreadPool* first = CProxyThreadPool::instance(1);
    // The size counts only on the first call, so 4 is ignored. The check relies on no earlier use
    // of the shared pool with another size in this process.
    CProxyThreadPool* second = CProxyThreadPool::instance(4);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->workerCount(), 1);
    Channel channel;
    second->addTask(channel.task());
    EXPECT_TRUE(testsupport::waitUntil([&] { return channel.runs > 0; }));
    // The shared pool outlives this test, so the task must go before its channel does.
    EXPECT_TRUE(second->removeTask(channel.task()));
}

}  // namespace
