#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "infra/mutex.h"
#include "infra/read_write_mutex.h"
#include "infra/recursive_mutex.h"
#include "infra/semaphore.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"

using namespace Korvex::Ravud;
using testsupport::LogCapture;
using testsupport::pauseFor;
using testsupport::waitUntil;

namespace {

// Both re-entrant locks: entered n times by one thread, the lock stays held
// until the n-th leave, and another thread gets in only after that.
template <class Lock>
void checkHeldUntilLastLeave(int depth)
{
    Lock lock;
    for (int i = 0; i < depth; ++i) {
        ASSERT_TRUE(lock.enter());
    }
    std::atomic<bool> otherIn{false};
    std::thread other([&] {
        lock.enter();
        otherIn = true;
        lock.leave();
    });
    for (int i = 0; i < depth - 1; ++i) {
        ASSERT_TRUE(lock.leave());
        pauseFor(30);
        EXPECT_FALSE(otherIn) << "lock free after " << i + 1 << " of " << depth << " leaves";
    }
    ASSERT_TRUE(lock.leave());
    EXPECT_TRUE(waitUntil([&] { return otherIn.load(); }));
    other.join();
}

}  // namespace

TEST(ReentrantLocks, HeldUntilLastLeave)
{
    for (int depth : {1, 2, 3}) {
        SCOPED_TRACE(depth);
        checkHeldUntilLastLeave<CMutex>(depth);
        checkHeldUntilLastLeave<CRecursiveMutex>(depth);
    }
}

TEST(ReentrantLocks, GuardsReleaseAtScopeEnd)
{
    CMutex mutex;
    CRecursiveMutex recursive;
    {
        CGuard outer(mutex);
        CGuard inner(mutex);  // re-entry must not deadlock
        CRecursiveGuard r1(recursive);
        CRecursiveGuard r2(recursive);
    }
    std::atomic<int> entered{0};
    std::thread other([&] {
        CGuard g(mutex);
        CRecursiveGuard r(recursive);
        ++entered;
    });
    other.join();
    EXPECT_EQ(1, entered.load());
}

// Eight threads add to plain counters under each lock; a lock that lets two
// in at once loses updates (and ThreadSanitizer reports the race).
TEST(ReentrantLocks, ExcludeEachOtherUnderLoad)
{
    CMutex mutex;
    CRecursiveMutex recursive;
    long a = 0;
    long b = 0;
    const int kThreads = 8;
    const int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                {
                    CGuard g(mutex);
                    CGuard again(mutex);
                    ++a;
                }
                CRecursiveGuard r(recursive);
                CRecursiveGuard again(recursive);
                ++b;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(kThreads * kRounds, a);
    EXPECT_EQ(kThreads * kRounds, b);
}

TEST(ReadWriteMutex, ReadersShareAndWriterHasPriority)
{
    CReadWriteMutex rw;
    std::atomic<bool> secondIn{false}, releaseSecond{false};
    std::atomic<bool> writerStarted{false}, writerIn{false}, releaseWriter{false};
    std::atomic<bool> lateReaderIn{false};

    ASSERT_TRUE(rw.enterReading());
    std::thread second([&] {
        rw.enterReading();
        secondIn = true;
        waitUntil([&] { return releaseSecond.load(); });
        rw.leave();
    });
    ASSERT_TRUE(waitUntil([&] { return secondIn.load(); })) << "a second reader must enter at once";

    std::thread writer([&] {
        writerStarted = true;
        rw.enterWriting();
        writerIn = true;
        waitUntil([&] { return releaseWriter.load(); });
        rw.leave();
    });
    ASSERT_TRUE(waitUntil([&] { return writerStarted.load(); }));
    pauseFor(200);  // lets the writer take the inner lock and start waiting
    EXPECT_FALSE(writerIn) << "writer entered while readers hold the lock";

    std::thread lateReader([&] {
        rw.enterReading();
        lateReaderIn = true;
        rw.leave();
    });
    pauseFor(100);
    EXPECT_FALSE(lateReaderIn) << "a reader arriving after a waiting writer went first";

    ASSERT_TRUE(rw.leave());
    pauseFor(50);
    EXPECT_FALSE(writerIn) << "writer entered while the second reader is inside";
    releaseSecond = true;
    EXPECT_TRUE(waitUntil([&] { return writerIn.load(); }));
    pauseFor(50);
    EXPECT_FALSE(lateReaderIn) << "reader entered while the writer holds the lock";
    releaseWriter = true;
    EXPECT_TRUE(waitUntil([&] { return lateReaderIn.load(); }));
    second.join();
    writer.join();
    lateReader.join();
}

TEST(ReadWriteMutex, UnbalancedLeaveIsRefusedAndReported)
{
    LogCapture log;
    CReadWriteMutex rw;
    EXPECT_FALSE(rw.leave());
    EXPECT_EQ(1, log.count("No lock, maybe err\n"));

    // Balanced use still works afterwards, and a surplus leave is refused again.
    ASSERT_TRUE(rw.enterReading());
    EXPECT_TRUE(rw.leave());
    ASSERT_TRUE(rw.enterWriting());
    EXPECT_TRUE(rw.leave());
    EXPECT_FALSE(rw.leave());
    EXPECT_EQ(2, log.count("No lock, maybe err\n"));
}

TEST(ReadWriteMutex, DestroyingAHeldLockReportsWithoutBlocking)
{
    struct Case {
        const char* name;
        int readers;
        bool writer;
        const char* expected;
    };
    const Case cases[] = {
        {"two readers", 2, false, "has lock Read count(2), maybe err\n"},
        {"writer", 0, true, "has lock write, maybe err\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto* rw = new CReadWriteMutex;
        for (int i = 0; i < c.readers; ++i) {
            rw->enterReading();
        }
        if (c.writer) {
            rw->enterWriting();
        }
        delete rw;
        EXPECT_EQ(1, log.count(c.expected));
    }
}

// Writers keep two values equal; readers must never see them apart.
TEST(ReadWriteMutex, ReadersNeverSeeAHalfWrite)
{
    CReadWriteMutex rw;
    long first = 0;
    long second = 0;
    std::atomic<int> torn{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                rw.enterReading();
                CReadWriteGuard guard(rw);
                if (first != second) {
                    ++torn;
                }
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                rw.enterWriting();
                CReadWriteGuard guard(rw);
                ++first;
                std::this_thread::yield();
                ++second;
            }
        });
    }
    threads[6].join();
    threads[7].join();
    stop = true;
    for (int t = 0; t < 6; ++t) {
        threads[t].join();
    }
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(4000, first);
}

TEST(Semaphore, CountsAndImmediateWaits)
{
    CSemaphore sem(0);
    EXPECT_EQ(-1, sem.tryPend());
    EXPECT_EQ(-1, sem.pend(0u));
    EXPECT_EQ(0, sem.post());
    EXPECT_EQ(0, sem.tryPend());
    EXPECT_EQ(-1, sem.tryPend());
    EXPECT_EQ(0, sem.post());
    EXPECT_EQ(0, sem.pend(0u)) << "pend(0) takes an available count like tryPend";
    EXPECT_EQ(-1, sem.pend(0u));

    CSemaphore three(3);
    EXPECT_EQ(0, three.pend());
    EXPECT_EQ(0, three.pend(10u));
    EXPECT_EQ(0, three.tryPend());
    EXPECT_EQ(-1, three.tryPend());
}

TEST(Semaphore, RefusesToPassTheMaximum)
{
    CSemaphore full(CSemaphore::kMaxCount);
    EXPECT_EQ(-1, full.post());
    EXPECT_EQ(0, full.tryPend());
    EXPECT_EQ(0, full.post());
    EXPECT_EQ(-1, full.post());
}

TEST(Semaphore, NegativeInitialCountIsEmpty)
{
    CSemaphore sem(-5);
    EXPECT_EQ(-1, sem.tryPend());
    EXPECT_EQ(0, sem.post());
    EXPECT_EQ(0, sem.tryPend());
}

TEST(Semaphore, TimedWaitExpiresAfterItsTime)
{
    CSemaphore sem(0);
    for (unsigned int ms : {1u, 20u, 120u}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, sem.pend(ms));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(ms)) << ms;
    }
}

TEST(Semaphore, PostWakesAWaiter)
{
    CSemaphore sem(0);
    std::atomic<int> unlimited{1}, timed{1};
    std::thread a([&] { unlimited = sem.pend(); });
    std::thread b([&] { timed = sem.pend(60000u); });
    pauseFor(30);
    EXPECT_EQ(0, sem.post());
    EXPECT_EQ(0, sem.post());
    a.join();
    b.join();
    EXPECT_EQ(0, unlimited.load());
    EXPECT_EQ(0, timed.load());
    EXPECT_EQ(-1, sem.tryPend());
}

// Every count posted is taken exactly once across competing threads.
TEST(Semaphore, CountsAreConservedAcrossThreads)
{
    CSemaphore sem(0);
    const int kPerProducer = 5000;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < kPerProducer; ++n) {
                EXPECT_EQ(0, sem.post());
            }
        });
        threads.emplace_back([&] {
            for (int n = 0; n < kPerProducer; ++n) {
                if ((n & 1) ? sem.pend() == 0 : sem.pend(60000u) == 0) {
                    ++taken;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(4 * kPerProducer, taken.load());
    EXPECT_EQ(-1, sem.tryPend());
}
