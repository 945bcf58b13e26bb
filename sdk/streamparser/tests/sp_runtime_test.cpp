/*
 * Checks the small building blocks of the parser library: a byte array, a re-entrant mutex with
 * its scope lock, a counted pointer and a thread wrapper. The concurrent cases use no fixed
 * delays; they wait on atomics or on the other thread's state, then look at the result. Objects
 * that report their own deletion show when the last pointer let go, and a looping thread shows
 * that Join both asks it to stop and waits.
 */
#include "streamparser/sp_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "streamparser/sp_result.h"
#include "testsupport/wait.h"

using namespace Korvex::StreamParser;

TEST(CSPByteArray, AssignNeedsRoomAndAllocGivesIt)
{
    const uint8_t four[4] = {1, 2, 3, 4};
    const uint8_t eight[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    CSPByteArray array;
    EXPECT_EQ(nullptr, array.Data());
    ASSERT_EQ(SP_OK, array.Assign(four, 4));  // no array yet: allocated on the way
    EXPECT_EQ(4, array.Length());
    // An array that already exists does not grow on Assign: 8 bytes into room for 4 are refused
    // and the old content stays. Alloc has to come first.
    EXPECT_EQ(SP_ERR_ARGUMENT, array.Assign(eight, 8));
    EXPECT_EQ(4, array.Length());
    EXPECT_EQ(0, std::memcmp(four, array.Data(), 4));
    ASSERT_EQ(SP_OK, array.Alloc(8));
    ASSERT_EQ(SP_OK, array.Assign(eight, 8));
    EXPECT_EQ(0, std::memcmp(eight, array.Data(), 8));
    // A shorter key shrinks the length.
    ASSERT_EQ(SP_OK, array.Assign(four, 4));
    EXPECT_EQ(4, array.Length());
    EXPECT_EQ(SP_ERR_ARGUMENT, array.Alloc(-1));
    EXPECT_EQ(SP_ERR_ARGUMENT, array.Assign(nullptr, 2));
}

// The holder may take it again; another thread gets it only after the
// holder's last leave.
TEST(CSPMutex, IsReentrantAndHeldUntilTheLastLeave)
{
    CSPMutex mutex;
    std::atomic<bool> taken{false};
    std::atomic<pid_t> otherId{0};
    std::thread other;
    {
        CSPAutoMutexLock outer(&mutex);
        {
            CSPAutoMutexLock inner(&mutex);
            CSPAutoMutexLock none(nullptr);
        }
        other = std::thread([&] {
            otherId = testsupport::currentThreadId();
            CSPAutoMutexLock lock(&mutex);
            taken = true;
        });
        // The other thread blocks: the inner leave did not free the mutex.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return taken.load() || (otherId != 0 && testsupport::threadSleeps(otherId)); }));
        // The wait ends in either case, so this line tells a blocked thread from one that got the
        // lock.
        EXPECT_FALSE(taken.load());
    }
    // Joined after outer has left its scope; inside it, this thread would hold the mutex that the
    // other needs to finish.
    other.join();
    EXPECT_TRUE(taken.load());
}

namespace {

// The counter lives outside the object, so it can still be read after the delete.
struct Counted {
    explicit Counted(std::atomic<int>* deleted) : m_deleted(deleted) {}
    virtual ~Counted() { ++*m_deleted; }
    std::atomic<int>* m_deleted;
};

struct DerivedCounted : Counted {
    using Counted::Counted;
};

}  // namespace

TEST(CSPSmartPtr, TwoPointersMadeFromOneObjectShareTheCount)
{
    std::atomic<int> deleted{0};
    Counted* raw = new DerivedCounted(&deleted);
    {
        CSPSmartPtr<Counted> first(raw);
        {
            CSPSmartPtr<Counted> second(raw);
            // The second pointer is made from the raw address, not from first, yet joins its count
            // instead of starting another that would delete twice.
            EXPECT_EQ(2, CSPSmartPtr<Counted>::UseCount(raw));
        }
        EXPECT_EQ(0, deleted.load());
        CSPSmartPtr<Counted> copy;
        copy = first;
        copy = copy;
        EXPECT_EQ(2, CSPSmartPtr<Counted>::UseCount(raw));
    }
    EXPECT_EQ(1, deleted.load());
    EXPECT_EQ(0, CSPSmartPtr<Counted>::UseCount(raw));
}

TEST(CSPSmartPtr, AssignmentReleasesTheOldObject)
{
    std::atomic<int> deleted{0};
    CSPSmartPtr<Counted> a(new Counted(&deleted));
    CSPSmartPtr<Counted> b(new Counted(&deleted));
    a = b;
    EXPECT_EQ(1, deleted.load());
    a = CSPSmartPtr<Counted>();
    b = CSPSmartPtr<Counted>();
    EXPECT_EQ(2, deleted.load());
}

TEST(CSPSmartPtr, CountsFromManyThreadsDeleteOnce)
{
    std::atomic<int> deleted{0};
    CSPSmartPtr<Counted> shared(new Counted(&deleted));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([shared] {
            for (int i = 0; i < 2000; ++i) {
                CSPSmartPtr<Counted> local(shared);
                CSPSmartPtr<Counted> other;
                other = local;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, deleted.load());
    shared = CSPSmartPtr<Counted>();
    EXPECT_EQ(1, deleted.load());
}

namespace {

class CLoopThread : public CSPThread {
public:
    // Joins here and not in a base destructor, because Run uses this class's members until it
    // returns.
    ~CLoopThread() override { Join(); }
    std::atomic<int> loops{0};
    std::atomic<int> selfJoin{-1};
    bool joinSelf = false;

protected:
    void Run() override
    {
        if (joinSelf) {
            selfJoin = Join();
            return;
        }
        // Nothing but Join is called to end this loop, so Join has to make IsRunning() false
        // before it waits.
        while (IsRunning()) {
            ++loops;
            std::this_thread::yield();
        }
    }
};

}  // namespace

TEST(CSPThread, JoinBeforeStartAndTwiceReturnsZero)
{
    CLoopThread thread;
    EXPECT_EQ(SP_OK, thread.Join());
    ASSERT_TRUE(thread.Start());
    EXPECT_FALSE(thread.Start());
    // Makes sure Run is going before the join, so that a real loop is stopped.
    while (thread.loops.load() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(SP_OK, thread.Join());
    EXPECT_FALSE(thread.IsStarted());
    EXPECT_EQ(SP_OK, thread.Join());
    // A joined wrapper can run again.
    ASSERT_TRUE(thread.Start());
    EXPECT_EQ(SP_OK, thread.Join());
}

TEST(CSPThread, JoinFromItsOwnThreadIsRefused)
{
    CLoopThread thread;
    thread.joinSelf = true;
    ASSERT_TRUE(thread.Start());
    while (thread.selfJoin.load() == -1) {
        std::this_thread::yield();
    }
    EXPECT_EQ(SP_ERR_ARGUMENT, thread.selfJoin.load());
    EXPECT_EQ(SP_OK, thread.Join());
}
