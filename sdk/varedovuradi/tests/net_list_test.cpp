// The reactor's building blocks without the pool: entry store, ids, message
// list, wake pipes, and the pure schedule and sizing rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "net_ids.h"
#include "net_list.h"
#include "testsupport/log_capture.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/net_timer.h"

using namespace Korvex::VarEdovuradi;

namespace {

// Key that the tests give to the poll token of their lists. It equals the first id a new
// CNetIdAllocator hands out.
const int32_t kToken = -25600;

// The rows fit key / 4 modulo 100 for handles: 5000 gives 1250 and so bucket 50, while 0 and 3
// share bucket 0. For ids they fit the magnitude / 256 modulo 100: -25856 gives 101 and so bucket
// 1.
TEST(NetListTest, BucketsOfHandlesAndIds) {
    struct Case {
        int32_t key;
        int bucket;
    } cases[] = {{-25600, 0}, {-51200, 0}, {400, 0}, {404, 1}, {0, 0}, {3, 0}, {7, 1}, {-25856, 1}, {5000, 50}};
    for (const Case& c : cases) EXPECT_EQ(c.bucket, CNList::BucketOf(c.key)) << c.key;
}

TEST(NetListTest, PollTokenIsQueuedAtConstruction) {
    CNList list(kToken);
    NetEntry* e = list.PopEvent();
    ASSERT_EQ(list.PollToken(), e);
    EXPECT_EQ(kToken, e->key);
    EXPECT_EQ(NET_EVENT_READ, e->pending);
    // PopEvent hands the entry over locked, so whoever pops it has to unlock it.
    e->lock.unlock();
}

// Sets the mask before Insert, so the entry is complete once the list can find it. The entry comes
// back locked, and the caller must unlock it before looking up the same key.
NetEntry* insertLocked(CNList& list, int32_t key, uint32_t mask) {
    NetEntry* e = list.Allocate();
    e->mask = mask;
    list.Insert(key, e);
    return e;
}

TEST(NetListTest, RemovedEntryStillQueuedIsNotReusedUntilItLeavesTheQueue) {
    CNList list(kToken);
    // With the token off the queue, the later PopEvent can meet only the dead entry.
    list.PopEvent()->lock.unlock();  // the token

    NetEntry* e = insertLocked(list, 40, NET_MASK_READ);
    e->pending = NET_EVENT_READ;
    list.Queue(e);
    e->alive = false;  // removed while queued
    e->lock.unlock();

    // The dead entry is no longer found, but the queue still refers to it, so this lookup must not
    // recycle it.
    EXPECT_EQ(nullptr, list.Lookup(40));
    NetEntry* other = list.Allocate();
    EXPECT_NE(e, other) << "a queued entry went back to the free list";
    list.Free(other);

    // PopEvent passes over the dead entry yet takes it off the queue, which lets the next Lookup
    // recycle it.
    EXPECT_EQ(nullptr, list.PopEvent()) << "a dead entry was handed out";
    EXPECT_EQ(nullptr, list.Lookup(40));  // unlinks it now
    // Two allocations, because other was freed as well and the test does not depend on which of
    // the two comes back first.
    NetEntry* again = list.Allocate();
    NetEntry* again2 = list.Allocate();
    EXPECT_TRUE(again == e || again2 == e) << "the dead entry was never recycled";
}

TEST(NetListTest, LookupFindsOnlyLiveEntriesAndHandsThemOutLocked) {
    CNList list(kToken);
    NetEntry* a = insertLocked(list, 400, NET_MASK_READ);
    a->lock.unlock();
    NetEntry* b = insertLocked(list, -51200, NET_MASK_TIMEOUT);
    b->lock.unlock();

    NetEntry* found = list.Lookup(400);
    ASSERT_EQ(a, found);
    EXPECT_FALSE(found->lock.try_lock()) << "lookup must return the entry locked";
    found->lock.unlock();
    ASSERT_EQ(b, list.Lookup(-51200));
    b->alive = false;
    b->lock.unlock();
    EXPECT_EQ(nullptr, list.Lookup(-51200));

    // Starts true, so the false expected below must have been written by LookupOrInsert. As key
    // 400 exists, fresh stays unused and can serve for 404.
    bool inserted = true;
    NetEntry* fresh = list.Allocate();
    EXPECT_EQ(a, list.LookupOrInsert(400, fresh, &inserted));
    EXPECT_FALSE(inserted);
    a->lock.unlock();
    EXPECT_EQ(fresh, list.LookupOrInsert(404, fresh, &inserted));
    EXPECT_TRUE(inserted);
    EXPECT_FALSE(fresh->lock.try_lock());
    fresh->lock.unlock();
    EXPECT_EQ(fresh, list.Lookup(404));
    fresh->lock.unlock();
}

TEST(NetListTest, HandlesAboveTheSelectLimitAreWatched) {
    // Every handle goes into the poll set, far beyond 1024 or 4096.
    CNList list(kToken);
    // These are only numbers, no descriptor is opened. 3 to 5999 makes the 5997 entries expected
    // below.
    for (int fd = 3; fd < 6000; fd += 1) insertLocked(list, fd, NET_MASK_READ)->lock.unlock();
    EXPECT_EQ(5997u, list.SetSize());
    std::vector<struct pollfd> work;
    list.CopySets(work);
    std::set<int> fds;
    for (const auto& p : work) {
        EXPECT_EQ(POLLIN, p.events);
        fds.insert(p.fd);
    }
    EXPECT_EQ(5997u, fds.size());
    EXPECT_TRUE(fds.count(5999));

    NetEntry* e = list.Lookup(4097);
    ASSERT_NE(nullptr, e);
    // A changed mask reaches the poll set by taking the entry out and adding it again.
    list.RemoveFromSets(e);
    EXPECT_FALSE(e->inSets);
    e->mask = NET_MASK_READ | NET_MASK_WRITE | NET_MASK_EXCEPTION;
    list.AddToSets(e);
    list.AddToSets(e);  // never twice
    e->lock.unlock();
    // CopySets must replace what work held, or the earlier copy would make handle 4097 show up
    // twice.
    list.CopySets(work);
    int seen = 0;
    for (const auto& p : work)
        if (p.fd == 4097) {
            ++seen;
            EXPECT_EQ(POLLIN | POLLOUT | POLLPRI, p.events);
        }
    EXPECT_EQ(1, seen);
    EXPECT_EQ(5997u, list.SetSize());
}

TEST(NetListTest, CloseListIsFifo) {
    CNList list(kToken);
    NetEntry* a = list.Allocate();
    NetEntry* b = list.Allocate();
    list.PushClose(a);
    list.PushClose(b);
    EXPECT_EQ(2u, list.CloseCount());
    EXPECT_EQ(a, list.PopClose());
    // A popped entry can be filed again at once and then waits behind b.
    list.PushClose(a);
    EXPECT_EQ(b, list.PopClose());
    EXPECT_EQ(a, list.PopClose());
    EXPECT_EQ(nullptr, list.PopClose());
    EXPECT_EQ(0u, list.CloseCount());
}

TEST(NetIdTest, FreshIdsFollowTheSequence) {
    CNetIdAllocator ids;
    // Fresh ids go down in steps of 256, so their low byte stays 0 and is left to tell reuses of
    // an id apart.
    EXPECT_EQ(-25600, ids.Allocate());
    EXPECT_EQ(-25856, ids.Allocate());
    EXPECT_EQ(-26112, ids.Allocate());
}

TEST(NetIdTest, ReleasedIdsComeBackOnlyPastTheThresholdWithTheNextLowByte) {
    CNetIdAllocator ids;
    std::vector<int32_t> taken;
    for (int i = 0; i < 1025; ++i) taken.push_back(ids.Allocate());
    for (int32_t id : taken) ids.Release(id);
    EXPECT_EQ(1025u, ids.Waiting());
    // 1025 waiting: more than 1024, so the oldest comes back changed.
    EXPECT_EQ(-25600 + 1, ids.Allocate());
    // Now 1024 wait: fresh ids again.
    EXPECT_EQ(-25600 - 1025 * 256, ids.Allocate());

    // The low byte wraps within the byte; the upper bits stay.
    CNetIdAllocator wrap;
    // For i = 0 this is -25601, whose low byte is 0xff. Adding one inside the byte gives 0x00 and
    // so -25856; a plain + 1 would give -25600.
    for (int i = 0; i < 1025; ++i) wrap.Release(-25600 - 256 * i + 255 - 256);  // low byte 0xff
    EXPECT_EQ(-25600 - 256, wrap.Allocate());
}

TEST(NetIdTest, OnlyIdsAtOrBelowTheFirstAreKeptAndTheRingGrowsToItsCap) {
    CNetIdAllocator ids;
    // -25599 is one above the first id, so it is dropped just like the small negative and the
    // positive number.
    ids.Release(-25599);
    ids.Release(-5);
    ids.Release(7);
    EXPECT_EQ(0u, ids.Waiting());
    for (int i = 0; i < 2049; ++i) ids.Release(-25600 - 256 * i);
    EXPECT_EQ(2049u, ids.Waiting());
    EXPECT_EQ(4096u, ids.RingCapacity());
    // Order survives the growth.
    EXPECT_EQ(-25600 + 1, ids.Allocate());
    EXPECT_EQ(-25856 + 1, ids.Allocate());

    CNetIdAllocator full;
    // Only 1000 different ids occur here, so duplicates are stored as separate items. The last of
    // the 204801 finds the ring full.
    for (int i = 0; i < 204801; ++i) full.Release(-25600 - 256 * (i % 1000));
    EXPECT_EQ(204800u, full.Waiting()) << "a full ring at its cap drops the id";
    EXPECT_EQ(204800u, full.RingCapacity());
}

TEST(NetMessageListTest, FifoCountsAndRemovalByTarget) {
    CNetMessageList list;
    // The nonzero start values prove that Pop on an empty list clears the message besides
    // returning 0.
    NetMessage out{9, 9, 9, 9};
    EXPECT_EQ(0u, list.Pop(&out));
    EXPECT_EQ(0, out.from + out.to + out.msg + out.attach);
    EXPECT_EQ(1u, list.Push({1, 10, 100, 0}));
    EXPECT_EQ(2u, list.Push({1, 20, 101, 0}));
    EXPECT_EQ(3u, list.Push({1, 10, 102, 0}));
    EXPECT_EQ(2u, list.RemoveByTarget(10));
    // Pop returns the count before the removal, so the last message gives 1, and 0 is left to mean
    // empty.
    EXPECT_EQ(1u, list.Pop(&out));
    EXPECT_EQ(101, out.msg);
    EXPECT_EQ(20, out.to);
}

TEST(NetMessageListTest, TokenStaysMarkedWhileTwoOrMoreWait) {
    CNetMessageList list;
    list.Push({1, 2, 1, 0});
    list.Push({1, 2, 2, 0});
    ASSERT_TRUE(list.MarkTokenIfIdle());
    EXPECT_FALSE(list.MarkTokenIfIdle());
    NetMessage m;
    bool again = false;
    // The result again counts the popped message. With two waiting, again is true and the token
    // stays marked, so the caller owes another pop; with one waiting, again is false and the mark
    // is cleared.
    EXPECT_EQ(2u, list.PopForToken(&m, &again));
    EXPECT_TRUE(again);
    EXPECT_FALSE(list.MarkTokenIfIdle());
    EXPECT_EQ(1u, list.PopForToken(&m, &again));
    EXPECT_FALSE(again);
    EXPECT_EQ(2, m.msg);
    // Idle again: the next post into the empty list finds it so.
    EXPECT_TRUE(list.MarkTokenIfIdle());
    EXPECT_EQ(0u, list.PopForToken(&m, &again));
    EXPECT_FALSE(again);
}

TEST(WinPipeTest, ReadWriteWouldBlockAndClosedPeer) {
    CWINPipe pipe;
    ASSERT_TRUE(pipe.CreatePipe(false));
    char buf[300];
    EXPECT_EQ(0, CWINPipe::Read(pipe.ReadHandle(), buf, sizeof(buf)));
    EXPECT_EQ(3, CWINPipe::Write(pipe.WriteHandle(), "MMM", 3));
    EXPECT_EQ(3, CWINPipe::Read(pipe.ReadHandle(), buf, sizeof(buf)));
    // Fill it: writes end with 0 (would block), never a failure.
    std::vector<char> chunk(65536, 'M');
    int r = 1;
    // A short write still returns a positive number, so the loop runs on until a write returns 0
    // or 4 MiB have been offered.
    for (int i = 0; i < 64 && r > 0; ++i) r = CWINPipe::Write(pipe.WriteHandle(), chunk.data(), 65536);
    EXPECT_EQ(0, r);

    CWINPipe other;
    ASSERT_TRUE(other.CreatePipe(true));
    ::close(other.WriteHandle());
    testsupport::LogCapture log;
    // Read meets end of file here. It reports -1 because 0 already means that nothing is waiting
    // yet.
    EXPECT_EQ(-1, CWINPipe::Read(other.ReadHandle(), buf, sizeof(buf)));
    EXPECT_TRUE(log.contains("socket disconnected")) << log.text();
}

// On 4 CPUs a request of 8 gives 12 threads and one of 9 gives 16: the request is rounded up to 8
// or 12, then four are added. The CPU count matters too, but not in proportion: a request of 4
// gives 32 threads on 16 CPUs and on 24 alike.
TEST(PoolSizeTest, RoundedRequestPlusOneThreadPerReceiveHandler) {
    struct Case {
        uint32_t requested, cpus, threads;
    } cases[] = {{4, 1, 8}, {4, 6, 12}, {4, 24, 32}, {4, 2, 8}, {4, 8, 16}, {9, 4, 16}, {8, 4, 12}, {4, 16, 32}};
    for (const Case& c : cases)
        EXPECT_EQ(c.threads, CNetThread::PoolThreadCount(c.requested, c.cpus)) << c.requested << " on " << c.cpus;
}

// The next tick is due at start + (ticks + 1) * period, and the interval is what remains of that,
// at least 2000. At 300 ms late this is 2000000 - 1300000 = 700000, so the delay does not carry
// over into later ticks.
TEST(NetTimerScheduleTest, NextIntervalIsDriftFree) {
    const int64_t P = 1000000;
    struct Case {
        const char* name;
        int64_t start, ticks, period, now;
        int64_t interval, startAfter, ticksAfter;
    } cases[] = {
        {"on time", 0, 1, P, P, P, 0, 1},
        {"300 ms late", 0, 1, P, P + 300000, 700000, 0, 1},
        {"late by more than a period", 0, 1, P, 2 * P + 500000, 2000, 0, 1},
        {"early", 0, 3, P, 3 * P - 1000, P + 1000, 0, 3},
        {"stalled over 20 periods", 0, 1, P, 23 * P, P, 23 * P, 0},
        {"clock far behind the schedule", 50 * P, 1, P, 10 * P, P, 10 * P, 0},
        {"short period floors at 2000", 0, 1, 500, 500, 2000, 0, 1},
        {"20 periods late is not yet a drift", 0, 1, P, 22 * P, 2000, 0, 1},
    };
    // More than 20 periods behind, the schedule restarts with start = now and ticks = 0. At 23 * P
    // the tick due at 2 * P is 21 periods late and restarts it; at 22 * P it is exactly 20 late
    // and only gets the floor of 2000. Elsewhere start and ticks must come back unchanged.
    for (const Case& c : cases) {
        int64_t start = c.start, ticks = c.ticks;
        EXPECT_EQ(c.interval, CNTimer::NextInterval(&start, &ticks, c.period, c.now)) << c.name;
        EXPECT_EQ(c.startAfter, start) << c.name;
        EXPECT_EQ(c.ticksAfter, ticks) << c.name;
    }
}

}  // namespace
