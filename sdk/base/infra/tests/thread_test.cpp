/*
 * Exercises the thread classes through start, refused start, cancel, destroy, restart and
 * self-deletion, and checks per-thread slots. The bodies override threadProc, or are bound to a
 * CThreadLite, and hand results back through atomics and semaphores. A test waits for a post or
 * polls a condition before it reads what a body wrote. Refused calls are checked by return value
 * and, in several tests, by the exact text in a LogCapture, which has to exist before the call
 * that logs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "infra/semaphore.h"
#include "infra/thread.h"
#include "infra/thread_specific.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"

using namespace Korvex::Ravud;
using testsupport::LogCapture;
using testsupport::pauseFor;
using testsupport::waitUntil;

namespace {

// Loops until asked to stop; counts its runs.
class LoopThread : public CThread {
public:
    explicit LoopThread(const char* name = "loop") : CThread(name, 64, 0, 0) {}
    // Stops the thread while runs, bodyId and started still exist; left to the base destructor,
    // the body could touch members that are already gone.
    ~LoopThread() override { DestroyThread(); }

    void threadProc() override
    {
        // The id and the run count are written before the post, so a test that has pended on
        // started reads the values of the current run.
        bodyId = getCurrentThreadId();
        ++runs;
        started.post();
        while (looping()) {
            sleep(1);
        }
    }

    std::atomic<int> runs{0};
    std::atomic<int> bodyId{0};
    // Starts at zero and gets one post per run, so one pend matches one start, across restarts
    // too.
    CSemaphore started{0};
};

}  // namespace

TEST(Thread, CreateOnARunningThreadIsRefused)
{
    LogCapture log;
    LoopThread t("busy");
    ASSERT_TRUE(t.CreateThread());
    ASSERT_EQ(0, t.started.pend(10000u));
    EXPECT_FALSE(t.CreateThread());
    EXPECT_EQ(1, log.count("CThread::CreateThread() thread 'busy' is still running!\n"));
    EXPECT_TRUE(t.looping()) << "the running thread is unaffected";
    // Still one run: the refused call started no second body on the same object.
    EXPECT_EQ(1, t.runs.load());
    EXPECT_TRUE(t.DestroyThread());
}

TEST(Thread, DestroyInTheWrongStateIsRefused)
{
    LogCapture log;
    LoopThread t("idle");
    // Destroying a thread that was never created is reported as "has exited"; a repeated destroy
    // after a successful one gets a different message, "has been destroyed".
    EXPECT_FALSE(t.DestroyThread());
    EXPECT_EQ(1, log.count("CThread::DestroyThread() thread 'idle' has exited!\n"));

    ASSERT_TRUE(t.CreateThread());
    EXPECT_TRUE(t.DestroyThread());
    EXPECT_TRUE(t.isThreadOver()) << "DestroyThread waits for the body";
    EXPECT_FALSE(t.DestroyThread());
    EXPECT_EQ(1, log.count("CThread::DestroyThread() thread 'idle' has been destroyed!\n"));
}

TEST(Thread, DiagnosticLinesNameFileObjectAndThread)
{
    LogCapture log;
    LoopThread t("diag");
    // Cancelling a thread that was never created is refused, which yields exactly one diagnostic
    // line to take apart.
    t.cancelThread();
    char expected[128];
    // The text stops at the colon, so the check holds wherever in thread.cpp the message is
    // issued.
    snprintf(expected, sizeof(expected), "[thread.cpp:");
    ASSERT_EQ(1u, log.texts().size());
    const std::string text = log.texts()[0];
    EXPECT_NE(std::string::npos, text.find(expected)) << text;
    // The tid expected here is the caller's, as the object has no thread of its own.
    snprintf(expected, sizeof(expected), "this:%p tid:%d, CThread::cancelThread() thread 'diag' not exist!\n",
             static_cast<void*>(&t), getCurrentThreadId());
    EXPECT_NE(std::string::npos, text.find(expected)) << text;
}

TEST(Thread, RestartsAfterDestroy)
{
    LoopThread t;
    EXPECT_EQ(-1, t.getThreadID());
    for (int run = 1; run <= 3; ++run) {
        ASSERT_TRUE(t.CreateThread()) << run;
        ASSERT_EQ(0, t.started.pend(10000u));
        EXPECT_EQ(run, t.runs.load());
        // Polled, so the test does not rely on the object's id being set by the time the body
        // posts.
        EXPECT_TRUE(waitUntil([&] { return t.getThreadID() == t.bodyId.load(); }));
        EXPECT_NE(getCurrentThreadId(), t.getThreadID());
        EXPECT_TRUE(t.DestroyThread());
    }
}

TEST(Thread, RestartsAfterTheBodyReturnedByItself)
{
    struct Once : CThread {
        Once() : CThread("once") {}
        ~Once() override { DestroyThread(); }
        void threadProc() override { ++runs; }
        std::atomic<int> runs{0};
    } t;
    ASSERT_TRUE(t.CreateThread());
    ASSERT_TRUE(waitUntil([&] { return t.isThreadOver(); }));
    // No DestroyThread comes in between: a body that has returned by itself is enough for a new
    // start.
    ASSERT_TRUE(t.CreateThread());
    // The count shows that the second body ran, isThreadOver that it also returned; the count
    // alone would be reached while the body is still active.
    ASSERT_TRUE(waitUntil([&] { return t.runs.load() == 2 && t.isThreadOver(); }));
}

TEST(Thread, CancelReturnsAtOnceAndOverTurnsTrueWhenTheBodyReturns)
{
    struct Lingering : CThread {
        Lingering() : CThread("linger") {}
        ~Lingering() override { DestroyThread(); }
        void threadProc() override
        {
            started.post();
            while (looping()) {
                sleep(1);
            }
            leftLoop = true;
            // Holds the body between leaving its loop and returning, the state in which it is
            // cancelled but not yet over.
            release.pend();
        }
        CSemaphore started{0}, release{0};
        std::atomic<bool> leftLoop{false};
    } t;
    LogCapture log;
    ASSERT_TRUE(t.CreateThread());
    ASSERT_EQ(0, t.started.pend(10000u));
    EXPECT_FALSE(t.isThreadOver());
    EXPECT_TRUE(t.cancelThread());
    EXPECT_FALSE(t.looping());
    ASSERT_TRUE(waitUntil([&] { return t.leftLoop.load(); }));
    // Gives isThreadOver time to turn true too early, which the next check would then catch.
    pauseFor(30);
    EXPECT_FALSE(t.isThreadOver()) << "the body has not returned yet";
    // A second cancel is refused as "not exist" although the body is still blocked in
    // release.pend.
    EXPECT_FALSE(t.cancelThread());
    EXPECT_EQ(1, log.count("CThread::cancelThread() thread 'linger' not exist!\n"));
    // Without this post the body would never return and isThreadOver would stay false.
    t.release.post();
    EXPECT_TRUE(waitUntil([&] { return t.isThreadOver(); }));
}

TEST(Thread, DestroyFromItsOwnThreadDoesNotWait)
{
    struct SelfStop : CThread {
        SelfStop() : CThread("self") {}
        ~SelfStop() override { DestroyThread(); }
        void threadProc() override
        {
            // Waiting here would be the thread waiting for its own end, so the call has to report
            // success at once and merely clear looping.
            result = DestroyThread();
            stillLooping = looping();
        }
        // An int rather than a bool, so that -1 (never reached) differs from 0 (refused) and 1
        // (accepted).
        std::atomic<int> result{-1};
        std::atomic<bool> stillLooping{true};
    } t;
    ASSERT_TRUE(t.CreateThread());
    ASSERT_TRUE(waitUntil([&] { return t.isThreadOver(); }));
    EXPECT_EQ(1, t.result.load());
    EXPECT_FALSE(t.stillLooping.load());
}

TEST(Thread, NamesAreCutOrDefaulted)
{
    // Forty characters are cut to 31. A null name becomes "Nonamed", but an empty one stays empty.
    // The loop expects the same from the constructor and from setThreadName.
    const std::string forty(40, 'n');
    struct Case {
        const char* name;
        std::string expected;
    };
    const Case cases[] = {
        {forty.c_str(), std::string(31, 'n')},
        {nullptr, "Nonamed"},
        {"", ""},
        {"Release Thread", "Release Thread"},
    };
    for (const Case& c : cases) {
        LoopThread t(c.name);
        EXPECT_EQ(c.expected, t.getThreadName());
        LoopThread renamed("x");
        renamed.setThreadName(c.name);
        EXPECT_EQ(c.expected, renamed.getThreadName());
    }
}

TEST(Thread, PriorityLevels)
{
    struct Case {
        int policy, priority, level;
    };
    // The rows sit on the edges of the bands. Under policy 0, priorities up to 5 give 15, 6 to 59
    // give 2, 60 to 63 give 1, 64 to 68 give 0, 69 to 72 give -1, 73 to 126 give -2, and 127 or
    // more gives -15. Under policy 1 the rows all give 15, whatever the priority.
    const Case cases[] = {
        {0, 64, 0},   {0, 1, 15},   {0, 127, -15}, {0, 5, 15},   {0, 6, 2},    {0, 59, 2},
        {0, 60, 1},   {0, 63, 1},   {0, 68, 0},    {0, 69, -1},  {0, 72, -1},  {0, 73, -2},
        {0, 126, -2}, {0, 200, -15}, {0, -5, 15},  {1, 64, 15},  {1, 127, 15}, {1, 1, 15},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.level, CThread::priorityLevel(c.policy, c.priority))
            << "policy " << c.policy << " priority " << c.priority;
    }
}

TEST(Thread, EveryPriorityStarts)
{
    // With policy 0 these map to levels 15, 2, 0, -2 and -15. The test asks that the thread starts
    // and runs, not that the level took effect.
    for (int priority : {1, 6, 64, 73, 127}) {
        for (int policy : {0, 1}) {
            struct Quick : CThread {
                Quick(int priority, int policy) : CThread("prio", priority, policy, 0) {}
                ~Quick() override { DestroyThread(); }
                void threadProc() override { ran = true; }
                std::atomic<bool> ran{false};
            } t(priority, policy);
            ASSERT_TRUE(t.CreateThread()) << priority << "/" << policy;
            EXPECT_TRUE(waitUntil([&] { return t.ran.load(); }));
        }
    }
}

TEST(Thread, SmallStackSizeIsRaisedToTheMinimum)
{
    struct Small : CThread {
        Small() : CThread("small", 64, 0, 1) {}
        ~Small() override { DestroyThread(); }
        void threadProc() override { ran = true; }
        std::atomic<bool> ran{false};
    } t;
    ASSERT_TRUE(t.CreateThread());
    EXPECT_TRUE(waitUntil([&] { return t.ran.load(); }));
}

namespace {

struct LiteOwner {
    void run(CThreadLite& self)
    {
        seen = &self;
        started.post();
        while (self.looping()) {
            CThread::sleep(1);
        }
        // Set as the last step, so reading true right after the delete shows that the destructor
        // waited for the body to leave its loop.
        finished = true;
    }
    std::atomic<CThreadLite*> seen{nullptr};
    std::atomic<bool> finished{false};
    CSemaphore started{0};
};

}  // namespace

TEST(ThreadLite, RunsTheBoundProcedureWithItself)
{
    // Has to outlive the CThreadLite, whose running body uses these members until it ends.
    LiteOwner owner;
    auto* lite = new CThreadLite(CThreadLite::ThreadProc(&LiteOwner::run, &owner), "lite");
    ASSERT_TRUE(lite->CreateThread());
    ASSERT_EQ(0, owner.started.pend(10000u));
    EXPECT_EQ(lite, owner.seen.load());
    delete lite;  // stops the running thread and waits for it
    EXPECT_TRUE(owner.finished.load());
}

TEST(ThreadSpecific, EachThreadSeesItsOwnValue)
{
    CThreadSpecific slot;
    ASSERT_TRUE(slot.valid());
    // A non-null start value, never dereferenced, so the null seen afterwards must have been
    // written by getValue.
    void* value = reinterpret_cast<void*>(1);
    EXPECT_TRUE(slot.getValue(value));
    EXPECT_EQ(nullptr, value) << "never set in this thread";

    int marks[8];
    std::atomic<int> wrong{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            void* before = &marks[0];
            if (!slot.getValue(before) || before != nullptr) {
                ++wrong;
            }
            slot.setValue(&marks[i]);
            ++ready;
            // A meeting point: all eight threads have stored their value before one reads back. If
            // they ran one after another, a slot shared by all threads could pass unnoticed.
            waitUntil([&] { return ready.load() == 8; });
            void* after = nullptr;
            if (!slot.getValue(after) || after != &marks[i]) {
                ++wrong;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, wrong.load());
    EXPECT_TRUE(slot.getValue(value));
    EXPECT_EQ(nullptr, value);
}

// Restarting from the finishing body itself would wait for itself for ever.
TEST(Thread, CreateFromItsOwnFinishingBodyIsRefused)
{
    struct Restarter : CThread {
        Restarter() : CThread("restarter") {}
        ~Restarter() override { DestroyThread(); }
        void threadProc() override
        {
            // Ends looping while the body is still running, so CreateThread must refuse because
            // the body has not returned, not because the loop is active.
            cancelThread();
            restarted = CreateThread() ? 1 : 0;
        }
        std::atomic<int> restarted{-1};
    } t;
    LogCapture log;
    ASSERT_TRUE(t.CreateThread());
    ASSERT_TRUE(waitUntil([&] { return t.isThreadOver(); }));
    EXPECT_EQ(0, t.restarted.load());
    EXPECT_EQ(1, log.count("CThread::CreateThread() thread 'restarter' is still running!\n"));
}

// An object deleted by its own body: the body finishes on its own and frees
// what is left (AddressSanitizer checks that nothing is touched after).
TEST(Thread, DeletedFromItsOwnBody)
{
    // Static, because the body posts to it after its own object has been deleted, when a member
    // would be gone.
    static CSemaphore done(0);
    struct SelfDeleting : CThread {
        SelfDeleting() : CThread("selfdel") {}
        void threadProc() override
        {
            delete this;
            done.post();
        }
    };
    LogCapture log;
    // On the heap because the body deletes it; once the thread is started, the test must not use t
    // again.
    auto* t = new SelfDeleting;
    ASSERT_TRUE(t->CreateThread());
    ASSERT_EQ(0, done.pend(10000u));
    EXPECT_TRUE(waitUntil([&] { return log.contains("destroyed from its own thread"); }));
    pauseFor(50);  // lets the body's thread finish before the process may end
}
