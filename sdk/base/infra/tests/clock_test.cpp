/*
 * Checks the monotonic and wall clock readings, first against the real system and then with a
 * CTestClock. Constructing a CTestClock puts it behind the readings of CTime and Clock, and
 * destroying it brings the system clock back, so its scope decides which time a test sees. While
 * it is installed, time moves only when the test advances or sets it, and real waits are cut
 * short.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "infra/clock.h"
#include "infra/time.h"

using namespace Korvex::Ravud;

TEST(MonotonicClock, MillisecondsNeverDecreaseAcrossThreads)
{
    // Each thread must never see a value below one that any thread saw
    // before its own read.
    std::atomic<uint64_t> highest{0};
    std::atomic<int> backwards{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            uint64_t mine = 0;
            for (int i = 0; i < 20000; ++i) {
                // Must be read before the clock. The other way round, another thread could store a
                // later time in between, and a sound clock would be counted as going backwards.
                const uint64_t seen = highest.load();
                const uint64_t now = CTime::getCurrentMilliSecond();
                if (now < seen || now < mine) {
                    ++backwards;
                }
                mine = now;
                uint64_t h = highest.load();
                // Only ever raises highest. A failed exchange reloads h, so the loop ends once
                // another thread has stored a value at least as high.
                while (now > h && !highest.compare_exchange_weak(h, now)) {
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(0, backwards.load());
}

TEST(MonotonicClock, MicroAndMilliSecondsAgreeAndAdvance)
{
    // The millisecond readings enclose the microsecond ones, so both differences cover the whole
    // pause of 30 ms.
    const uint64_t ms0 = CTime::getCurrentMilliSecond();
    const uint64_t us0 = CTime::getCurrentMicroSecond();
    struct timespec pause = {0, 30 * 1000000L};
    nanosleep(&pause, nullptr);
    const uint64_t us1 = CTime::getCurrentMicroSecond();
    const uint64_t ms1 = CTime::getCurrentMilliSecond();
    EXPECT_GE(us1 - us0, 30000u);
    EXPECT_GE(ms1 - ms0, 30u);
    EXPECT_LE(us0 / 1000, ms1);
    // Counted from the library's load, not from boot.
    EXPECT_LT(ms1, 24ull * 3600 * 1000);
}

TEST(WallClock, UtcReadingsMatchTheSystem)
{
    // The system time before and after encloses both readings, so a second that ticks over in
    // between does no harm.
    const time_t before = time(nullptr);
    const uint64_t utc = CTime::getCurrentUTCtime();
    const uint64_t utcMs = CTime::getCurrentUTCtimeMs();
    const time_t after = time(nullptr);
    EXPECT_GE(utc, static_cast<uint64_t>(before));
    EXPECT_LE(utc, static_cast<uint64_t>(after));
    EXPECT_GE(utcMs / 1000, utc);
    EXPECT_LE(utcMs / 1000, static_cast<uint64_t>(after));
}

TEST(TestClock, StandsStillUntilAdvancedAndEveryReadingFollows)
{
    // Takes the monotonic and the wall time in microseconds: 5000000 reads as 5000 ms, and the
    // extra 250000 gives the 250 at the end of the UTC milliseconds.
    CTestClock clock(5000000, 1700000000LL * 1000000 + 250000);
    EXPECT_TRUE(Clock::isTest());
    struct timespec pause = {0, 20 * 1000000L};
    nanosleep(&pause, nullptr);
    EXPECT_EQ(5000000u, CTime::getCurrentMicroSecond());
    EXPECT_EQ(5000u, CTime::getCurrentMilliSecond());
    EXPECT_EQ(1700000000u, CTime::getCurrentUTCtime());
    EXPECT_EQ(1700000000250u, CTime::getCurrentUTCtimeMs());

    // One step moves both clocks: 5000 + 1500 = 6500, and 250 + 1500 carries one second and leaves
    // the 750 checked below.
    clock.advanceMillis(1500);
    EXPECT_EQ(6500u, CTime::getCurrentMilliSecond());
    EXPECT_EQ(6500000u, Clock::monotonicMicros());
    EXPECT_EQ(1700000001750u, CTime::getCurrentUTCtimeMs());
    // Local time is the wall clock seen through the time zone.
    EXPECT_EQ(CTime(1700000001), CTime::getCurrentTime());
    SystemTime st;
    CTime::getCurrentSystemTime(st);
    EXPECT_EQ(750, st.millisecond);

    // Set outright, also backwards (a test's own choice).
    clock.setMonotonicMillis(0);
    EXPECT_EQ(0u, CTime::getCurrentMilliSecond());
    clock.setWallSeconds(86400);
    EXPECT_EQ(86400u, CTime::getCurrentUTCtime());
}

TEST(TestClock, RealWaitsAreShortOnlyWhileInstalled)
{
    EXPECT_EQ(3000000, Clock::realWaitMicros(3000000));
    EXPECT_EQ(10, Clock::realWaitMillis(10));
    {
        CTestClock clock;
        EXPECT_LE(Clock::realWaitMicros(3000000), 1000);
        // A wait already below the limit is passed on unchanged; only longer ones are shortened.
        EXPECT_EQ(500, Clock::realWaitMicros(500));
        EXPECT_LE(Clock::realWaitMillis(10), 1);
    }
    EXPECT_FALSE(Clock::isTest());
    EXPECT_EQ(3000000, Clock::realWaitMicros(3000000));
}

// After the test clock is gone the system clock goes on from the highest
// value the test gave, never below it.
TEST(TestClock, SystemClockResumesAboveTheTestClock)
{
    const uint64_t before = CTime::getCurrentMilliSecond();
    uint64_t highest = 0;
    {
        CTestClock clock;
        EXPECT_GE(clock.monotonicMillis(), before);
        clock.advanceMillis(3600 * 1000);
        highest = CTime::getCurrentMilliSecond();
        // The highest reading must count after the scope ends, not this last one. Resuming from 1
        // would let monotonic time fall by more than an hour.
        clock.setMonotonicMillis(1);  // lower again before leaving
    }
    EXPECT_GE(CTime::getCurrentMilliSecond(), highest);
    EXPECT_GE(CTime::getCurrentMicroSecond() / 1000, highest);
    const time_t wall = time(nullptr);
    // The extra second allows for a tick between the two readings. An hour left over from the test
    // clock would still be caught.
    EXPECT_LE(CTime::getCurrentUTCtime(), static_cast<uint64_t>(wall) + 1) << "wall clock not restored";
}

// Threads read while the test advances: no reading goes backwards.
TEST(TestClock, ConcurrentReadersSeeOnlyForwardSteps)
{
    // Installed before the readers start and still there when they are joined, so no reader sees a
    // change of clocks.
    CTestClock clock;
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            uint64_t last = 0;
            while (!stop.load()) {
                const uint64_t now = CTime::getCurrentMicroSecond();
                if (now < last) {
                    ++backwards;
                }
                last = now;
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        clock.advanceMicros(7);
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(0, backwards.load());
}
