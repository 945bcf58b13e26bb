// The reactor's building blocks without the pool: ids, and the pure schedule
// and sizing rules.
#include <gtest/gtest.h>

#include <vector>

#include "net_ids.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/net_timer.h"

using namespace Korvex::VarEdovuradi;

namespace {

TEST(NetIdTest, FreshIdsFollowTheSequence) {
    CNetIdAllocator ids;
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
    for (int i = 0; i < 1025; ++i) wrap.Release(-25600 - 256 * i + 255 - 256);  // low byte 0xff
    EXPECT_EQ(-25600 - 256, wrap.Allocate());
}

TEST(NetIdTest, OnlyIdsAtOrBelowTheFirstAreKeptAndTheRingGrowsToItsCap) {
    CNetIdAllocator ids;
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
    for (int i = 0; i < 204801; ++i) full.Release(-25600 - 256 * (i % 1000));
    EXPECT_EQ(204800u, full.Waiting()) << "a full ring at its cap drops the id";
    EXPECT_EQ(204800u, full.RingCapacity());
}

TEST(PoolSizeTest, OneLoopPerProcessorPlusOnePerReceiveHandler) {
    // At least two shared loops; max(processors, 4) dedicated ones; at most
    // 16 processors counted. The request does not change the size.
    struct Case {
        uint32_t requested, cpus, threads;
    } cases[] = {{4, 1, 6}, {4, 2, 6}, {4, 6, 12}, {4, 8, 16}, {9, 4, 8}, {1, 16, 32}, {4, 24, 32}, {4, 0, 6}};
    for (const Case& c : cases)
        EXPECT_EQ(c.threads, CNetThread::PoolThreadCount(c.requested, c.cpus)) << c.requested << " on " << c.cpus;
}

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
    for (const Case& c : cases) {
        int64_t start = c.start, ticks = c.ticks;
        EXPECT_EQ(c.interval, CNTimer::NextInterval(&start, &ticks, c.period, c.now)) << c.name;
        EXPECT_EQ(c.startAfter, start) << c.name;
        EXPECT_EQ(c.ticksAfter, ticks) << c.name;
    }
}

}  // namespace
