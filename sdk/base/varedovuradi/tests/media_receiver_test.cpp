// Polled receivers on their receive handlers, with fake transports that
// record each pass: assignment by load, the staggered 20 ms schedule, stop,
// start and close from any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "infra/thread_id.h"
#include "reactor_test_util.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/debug_command.h"
#include "varedovuradi/media_receiver.h"

using namespace Korvex::VarEdovuradi;
using reactortest::waitFor;

namespace {

// What a fake transport saw; outlives the transport (the reactor deletes it).
struct Record {
    std::atomic<int> passes{0};
    std::atomic<int> closed{0};
    // Passes in progress at this moment. A pass that finds it above 0 on entry ran into another
    // one and counts an overlap.
    std::atomic<int> busy{0};
    std::atomic<int> overlaps{0};
    // Guards threads and times; the counters are atomic and are read without it.
    std::mutex lock;
    std::set<int> threads;
    std::vector<int64_t> times;
};

class FakeTransport : public CMediaStreamReceiver {
public:
    FakeTransport(CMediaRecvHandlerSet* set, std::shared_ptr<Record> rec) : CMediaStreamReceiver(set), m_rec(rec) {}

    int handle_stream_input() override {
        // fetch_add returns the value before the addition: 0 for a pass that runs alone, 1 for one
        // that starts while another is still inside.
        if (m_rec->busy.fetch_add(1) != 0) m_rec->overlaps++;
        {
            std::lock_guard<std::mutex> g(m_rec->lock);
            m_rec->threads.insert(Korvex::Ravud::getCurrentThreadId());
            m_rec->times.push_back(static_cast<int64_t>(Korvex::Ravud::Clock::monotonicMicros()));
        }
        // Counted after the thread and the time are stored, so a test that has seen the count
        // finds both in the lists.
        m_rec->passes++;
        m_rec->busy--;
        return 0;
    }
    int handle_close(CNetHandler*) override {
        m_rec->closed++;
        // The transport deletes itself here, so a test must not touch it after Close(). The shared
        // Record stays with the test and still shows that the close happened.
        delete this;
        return 0;
    }

private:
    std::shared_ptr<Record> m_rec;
};

struct Fake {
    std::shared_ptr<Record> rec = std::make_shared<Record>();
    FakeTransport* t = nullptr;
};

class MediaReceiverTest : public ::testing::Test {
protected:
    void SetUp() override { reactortest::startPool(); }

    Fake make(CMediaRecvHandlerSet* set) {
        Fake f;
        f.t = new FakeTransport(set, f.rec);
        return f;
    }
};

TEST_F(MediaReceiverTest, ReceiversGoToTheHandlerWithTheFewestLowestIndexFirst) {
    auto* set = new CMediaRecvHandlerSet(4);
    std::vector<Fake> fakes;
    // The first four receivers find empty handlers and take 0 to 3 in turn. Then all hold one, so
    // the tie goes to the lowest index: the fifth joins handler 0 and the sixth handler 1.
    for (int i = 0; i < 6; ++i) {
        fakes.push_back(make(set));
        fakes.back().t->StartReceive(0, 1.0f);
    }
    const uint32_t expected[4] = {2, 2, 1, 1};
    for (uint32_t h = 0; h < 4; ++h) EXPECT_EQ(expected[h], set->Handler(h)->ReceiverCount()) << "handler " << h;
    const uint32_t owner[6] = {0, 1, 2, 3, 0, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(set->Handler(owner[i]), fakes[i].t->GetHandler()) << "receiver " << i;

    // Every receiver is polled, each on its handler's one thread, never two
    // passes of one receiver at once; the two of handler 0 share a thread.
    for (auto& f : fakes) ASSERT_TRUE(waitFor([&] { return f.rec->passes.load() >= 3; }, 60000));
    for (auto& f : fakes) {
        std::lock_guard<std::mutex> g(f.rec->lock);
        EXPECT_EQ(1u, f.rec->threads.size());
        EXPECT_EQ(0, f.rec->overlaps.load());
    }
    {
        // A pass locks just its own record, so holding two of these locks at once cannot end in a
        // deadlock with the handler threads.
        std::lock_guard<std::mutex> g0(fakes[0].rec->lock), g4(fakes[4].rec->lock);
        EXPECT_EQ(fakes[0].rec->threads, fakes[4].rec->threads);
    }

    // A receiver stopped and started again keeps its handler; while stopped
    // it is skipped.
    CMediaRecvHandler* h = fakes[2].t->GetHandler();
    fakes[2].t->StopReceive();
    // The handler's own pass count shows that its loop went on; without it, a receiver that is not
    // polled could also mean a loop that stands still.
    const uint64_t handlerPasses = h->PassCount();
    const int before = fakes[2].rec->passes.load();
    ASSERT_TRUE(waitFor([&] { return h->PassCount() >= handlerPasses + 3; }, 60000));
    // One more pass is allowed, because a pass may have been under way when the receiver was
    // stopped.
    EXPECT_LE(fakes[2].rec->passes.load(), before + 1) << "a stopped receiver was still polled";
    fakes[2].t->StartReceive(0, 1.0f);
    EXPECT_EQ(h, fakes[2].t->GetHandler());
    // Still 1: starting again does not enter the receiver in the handler's list a second time.
    EXPECT_EQ(1u, h->ReceiverCount());
    const int resumed = fakes[2].rec->passes.load();
    EXPECT_TRUE(waitFor([&] { return fakes[2].rec->passes.load() > resumed; }, 60000));
    for (auto& f : fakes) f.t->Close();
    for (auto& f : fakes) EXPECT_TRUE(waitFor([&] { return f.rec->closed.load() == 1; }, 60000));
}

TEST_F(MediaReceiverTest, StateChangesOutOfOrderOnlyLog) {
    auto* set = new CMediaRecvHandlerSet(2);
    Fake f = make(set);
    testsupport::LogCapture log;
    f.t->StopReceive();
    EXPECT_EQ(1, log.count("Can't stop a receiver not in running state!"));
    EXPECT_EQ(CMediaStreamReceiver::stateIdle, f.t->GetState());
    // At speed 2.0 the offset of 5000 is dropped and reads 0, while the speed itself is kept.
    f.t->StartReceive(5000, 2.0f);
    EXPECT_EQ(0, f.t->GetStartOffset()) << "the offset is only kept at normal speed";
    EXPECT_EQ(2.0f, f.t->GetSpeed());
    // Starting a running receiver is logged, but the new offset is taken over all the same. The
    // count over both handlers then shows that it was not added twice.
    f.t->StartReceive(7000, 1.0f);
    EXPECT_EQ(1, log.count("this receiver already started!"));
    EXPECT_EQ(7000, f.t->GetStartOffset());
    EXPECT_EQ(1u, set->Handler(0)->ReceiverCount() + set->Handler(1)->ReceiverCount());
    f.t->Close();
    EXPECT_TRUE(waitFor([&] { return f.rec->closed.load() == 1; }, 60000));
}

TEST_F(MediaReceiverTest, ClosedReceiversAreDroppedAndTheLoopEndsWithTheLast) {
    auto* set = new CMediaRecvHandlerSet(1);
    CMediaRecvHandler* h = set->Handler(0);

    // Never started: closed at once, without any handler.
    Fake idle = make(set);
    idle.t->Close();
    EXPECT_TRUE(waitFor([&] { return idle.rec->closed.load() == 1; }, 60000));
    EXPECT_EQ(0, idle.rec->passes.load());
    EXPECT_FALSE(h->IsRunning());

    Fake a = make(set), b = make(set);
    a.t->StartReceive(0, 1.0f);
    b.t->StartReceive(0, 1.0f);
    EXPECT_TRUE(h->IsRunning());
    // Waiting for a first pass makes sure that b is really being polled when it is closed, and so
    // goes the way through the handler's loop.
    ASSERT_TRUE(waitFor([&] { return b.rec->passes.load() >= 1; }, 60000));
    // Closed while receiving: dropped by the next pass, then handle_close.
    b.t->Close();
    ASSERT_TRUE(waitFor([&] { return b.rec->closed.load() == 1; }, 60000));
    EXPECT_EQ(1u, h->ReceiverCount());
    EXPECT_TRUE(h->IsRunning());
    a.t->Close();
    ASSERT_TRUE(waitFor([&] { return a.rec->closed.load() == 1; }, 60000));
    // Waited for separately, since handle_close of the last receiver may come a moment before the
    // loop marks itself as ended.
    ASSERT_TRUE(waitFor([&] { return !h->IsRunning(); }, 60000));
    EXPECT_EQ(0u, h->ReceiverCount());

    // A later receiver starts the loop again.
    Fake c = make(set);
    c.t->StartReceive(0, 1.0f);
    EXPECT_TRUE(waitFor([&] { return c.rec->passes.load() >= 2; }, 60000));
    c.t->Close();
    EXPECT_TRUE(waitFor([&] { return c.rec->closed.load() == 1; }, 60000));
}

// With the test clock the passes can be placed exactly: each handler's
// passes fall period * index / count after the 100 ms grid.
TEST_F(MediaReceiverTest, HandlersPassesAreStaggeredWithinThePeriod) {
    const int64_t grid = 5000000000;
    // The clock starts 12345 µs after a multiple of 100 ms, so rounding down gives grid. Handler 1
    // of 4 is then set 20000 * 1 / 4 = 5000 µs later.
    Korvex::Ravud::CTestClock clock(static_cast<uint64_t>(grid + 12345), 1700000000000000);
    auto* set = new CMediaRecvHandlerSet(4);
    Fake f0 = make(set), f1 = make(set);
    f0.t->StartReceive(0, 1.0f);
    f1.t->StartReceive(0, 1.0f);
    EXPECT_EQ(grid, set->Handler(0)->BaseTime());
    EXPECT_EQ(grid + 5000, set->Handler(1)->BaseTime());
    // Each receiver gets its first pass right after the start, without the clock being moved.
    ASSERT_TRUE(waitFor([&] { return f0.rec->passes.load() == 1 && f1.rec->passes.load() == 1; }, 60000));

    // Pass k + 1 of a handler is due at base + (k + 1) * 20000; less than
    // 1000 µs early counts as due.
    struct Step {
        int64_t at;
        int passes0, passes1;
    };
    // After one pass handler 0 is due at 0 + 2 * 20000 = 40000: 38000 is 2000 early and too soon,
    // 39500 is 500 early and counts. Handler 1 is due at 45000, so 44500 brings its second pass.
    // The last two steps do the same one period later.
    const Step steps[] = {
        {grid + 38000, 1, 1}, {grid + 39500, 2, 1}, {grid + 44500, 2, 2},
        {grid + 59500, 3, 2}, {grid + 64500, 3, 3},
    };
    for (const Step& s : steps) {
        clock.setMonotonicMicros(static_cast<uint64_t>(s.at));
        ASSERT_TRUE(waitFor([&] { return f0.rec->passes.load() >= s.passes0 && f1.rec->passes.load() >= s.passes1; },
                            60000))
            << "at +" << s.at - grid;
        // The wait above ends once there are enough passes; this checks that there are not too
        // many.
        EXPECT_EQ(s.passes0, f0.rec->passes.load()) << "at +" << s.at - grid;
        EXPECT_EQ(s.passes1, f1.rec->passes.load()) << "at +" << s.at - grid;
    }
    {
        std::lock_guard<std::mutex> g(f0.rec->lock);
        EXPECT_EQ(grid + 59500, f0.rec->times.back());
    }
    f0.t->Close();
    f1.t->Close();
    // Closed receivers are dropped by a pass, and with the clock standing still none would come.
    // From 64500 it moves to 84500, which reaches handler 0's pass at 80000 and is within 1000 µs
    // of handler 1's at 85000.
    clock.advanceMicros(20000);
    EXPECT_TRUE(waitFor([&] { return f0.rec->closed.load() == 1 && f1.rec->closed.load() == 1; }, 60000));
}

TEST(MediaRecvSchedule, NextDelayKeepsTheGridAndRebasesAfterTwentyPeriods) {
    struct Case {
        const char* name;
        int64_t base, passes, now;
        int64_t delay, newBase, newPasses;
    };
    const int64_t p = 20000;
    // The wait is base + (passes + 1) * period - now. A pass 7000 µs late has 13000 left, and one
    // 19 periods behind gets a negative wait, so the loop can catch up. In the fourth case now is
    // 1472345, more than 20 periods behind: the base becomes 1400000 + 5000, the pass count 0 and
    // the wait one full period.
    const Case cases[] = {
        {"on time", 1000000, 1, 1000000 + p, p, 1000000, 1},
        {"late pass shortens the wait", 1000000, 1, 1000000 + p + 7000, p - 7000, 1000000, 1},
        {"behind by 19 periods keeps the schedule", 1000000, 1, 1000000 + 21 * p, -19 * p, 1000000, 1},
        {"behind by 21 periods rebases", 1000000, 1, 1000000 + 23 * p + 12345, p, 1400000 + 5000, 0},
        {"clock went back rebases", 1000000, 50, 900000, p, 900000 + 5000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // NextDelay changes both through its pointers when it rebases, so it works on copies and
        // the table stays as it is.
        int64_t base = c.base, passes = c.passes;
        // Handler 1 of 4: 5000 µs into each period.
        EXPECT_EQ(c.delay, CMediaRecvHandler::NextDelay(&base, &passes, c.now, 1, 4, static_cast<int32_t>(p)));
        EXPECT_EQ(c.newPasses, passes);
        if (c.newPasses == 0) {
            EXPECT_EQ(c.newBase, base);
        }
    }
    // The number of handlers follows the argument within 4 and 16: 1 is raised to 4, 8 stays, 64
    // is cut to 16.
    EXPECT_EQ(4u, CMediaRecvHandlerSet::DefaultCount(1));
    EXPECT_EQ(8u, CMediaRecvHandlerSet::DefaultCount(8));
    EXPECT_EQ(16u, CMediaRecvHandlerSet::DefaultCount(64));
    // 312345 is rounded down to 300000, and the four handlers start at 300000, 305000, 310000 and
    // 315000. The last lies after the given time.
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(300000 + 5000 * i, CMediaRecvHandler::ScheduleBase(312345, i, 4, 20000));
}

// Start, stop and close from many threads while the loops run.
TEST_F(MediaReceiverTest, StartStopCloseFromManyThreads) {
    auto* set = new CMediaRecvHandlerSet(3);
    const int kThreads = 6, kEach = 20;
    std::vector<std::shared_ptr<Record>> recs;
    std::mutex recLock;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                Fake f = make(set);
                {
                    std::lock_guard<std::mutex> g(recLock);
                    recs.push_back(f.rec);
                }
                f.t->StartReceive(0, 1.0f);
                // The remainder picks the state in which the receiver is closed: 0 closes it
                // stopped, 1 after a stop and a second start, 2 while still running from the first
                // start. With 20 rounds in each of 6 threads, all three mix on the three handlers.
                if (i % 3 == 0) f.t->StopReceive();
                if (i % 3 == 1) {
                    f.t->StopReceive();
                    f.t->StartReceive(0, 1.0f);
                }
                // The last use of f.t, since the transport may be deleted from here on. The checks
                // below go through the shared records.
                f.t->Close();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& r : recs) EXPECT_TRUE(waitFor([&] { return r->closed.load() == 1; }, 60000));
    for (uint32_t h = 0; h < set->Count(); ++h)
        EXPECT_TRUE(waitFor([&] { return !set->Handler(h)->IsRunning(); }, 60000));
}

TEST_F(MediaReceiverTest, DefaultSetIsUsedWithoutAnExplicitOne) {
    auto rec = std::make_shared<Record>();
    // With a null set the receiver uses the default one. It lands on handler 0 as long as no other
    // receiver is registered in that set, since the lowest index wins a tie.
    auto* t = new FakeTransport(nullptr, rec);
    t->StartReceive(0, 1.0f);
    CMediaRecvHandlerSet* set = CMediaRecvHandlerSet::Default();
    EXPECT_EQ(set->Handler(0), t->GetHandler());
    EXPECT_GE(set->Count(), 4u);
    EXPECT_TRUE(waitFor([&] { return rec->passes.load() >= 1; }, 60000));
    t->Close();
    EXPECT_TRUE(waitFor([&] { return rec->closed.load() == 1; }, 60000));
}

}  // namespace
