/*
 * Tests CTime against itself and the system: monotonic readings must not step back between threads
 * and must agree across units, and UTC readings must lie between two calls of time().
 */
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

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
                // Loaded before the clock is read: a maximum loaded afterwards could already hold
                // another thread's later reading and count as a false step backwards.
                const uint64_t seen = highest.load();
                const uint64_t now = CTime::getCurrentMilliSecond();
                if (now < seen || now < mine) {
                    ++backwards;
                }
                mine = now;
                uint64_t h = highest.load();
                // Only ever raises the maximum: a failed exchange reloads h, and the loop ends
                // once h has reached now.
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
    const uint64_t ms0 = CTime::getCurrentMilliSecond();
    const uint64_t us0 = CTime::getCurrentMicroSecond();
    struct timespec pause = {0, 30 * 1000000L};
    nanosleep(&pause, nullptr);
    const uint64_t us1 = CTime::getCurrentMicroSecond();
    const uint64_t ms1 = CTime::getCurrentMilliSecond();
    EXPECT_GE(us1 - us0, 30000u);
    // The millisecond reads enclose the microsecond ones, so they span at least the whole pause;
    // cutting to whole units does not shorten it, as 0.9 ms and 30.9 ms read 0 and 30.
    EXPECT_GE(ms1 - ms0, 30u);
    EXPECT_LE(us0 / 1000, ms1);
    // Counted from the library's load, not from boot.
    EXPECT_LT(ms1, 24ull * 3600 * 1000);
}

TEST(WallClock, UtcReadingsMatchTheSystem)
{
    const time_t before = time(nullptr);
    const uint64_t utc = CTime::getCurrentUTCtime();
    const uint64_t utcMs = CTime::getCurrentUTCtimeMs();
    const time_t after = time(nullptr);
    EXPECT_GE(utc, static_cast<uint64_t>(before));
    EXPECT_LE(utc, static_cast<uint64_t>(after));
    // utcMs is read after utc, so a second may end in between; its whole seconds can then be one
    // ahead, hence no test for equality.
    EXPECT_GE(utcMs / 1000, utc);
    EXPECT_LE(utcMs / 1000, static_cast<uint64_t>(after));
}
