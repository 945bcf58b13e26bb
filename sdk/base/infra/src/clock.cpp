/*
 * Supplies monotonic and wall time from one of two sources: the system clocks, or values kept in
 * atomics while a CTestClock exists. The flag g_test selects the source for the Clock functions.
 * Creating a CTestClock stores its start values and then raises the flag; its methods move time by
 * hand, and its destructor lowers the flag. System monotonic time counts from the library's load
 * plus g_offset, which makes up for a test clock that ran ahead. All this state is global, hence
 * the limit of one test clock at a time.
 */
#include "infra/clock.h"

#include <time.h>

#include <atomic>

#include "infra/print_log.h"

namespace Korvex {
namespace Ravud {

namespace {

// While a test clock is installed, real waits last at most this long.
const int64_t kTestSliceMicros = 1000;

uint64_t rawMonotonicMicros()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t startMicros()
{
    // A function-local static, because initialisers in other source files may ask for the time
    // before the globals here are set up.
    static const uint64_t start = rawMonotonicMicros();
    return start;
}
// Fixes the clock's origin when the library is loaded.
[[maybe_unused]] const uint64_t g_loadMicros = startMicros();

std::atomic<bool> g_test{false};
std::atomic<uint64_t> g_testMono{0};
std::atomic<int64_t> g_testWall{0};
// Highest monotonic value the test clock gave: the system clock resumes
// above it.
std::atomic<uint64_t> g_testHighest{0};
// Added to the system's monotonic reading after a test clock was removed.
std::atomic<uint64_t> g_offset{0};
std::atomic<bool> g_testRefusesWall{false};
// Highest millisecond handed out by the system source.
std::atomic<uint64_t> g_lastMillis{0};

uint64_t systemMonotonicMicros()
{
    return rawMonotonicMicros() - startMicros() + g_offset.load(std::memory_order_acquire);
}

int64_t systemWallMicros()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void raiseHighest(uint64_t micros)
{
    uint64_t seen = g_testHighest.load();
    // A failed exchange reloads seen, so the loop ends once this value is stored or another thread
    // has stored one at least as high.
    while (micros > seen && !g_testHighest.compare_exchange_weak(seen, micros)) {
    }
}

void install(uint64_t monotonicMicros, int64_t wallMicros)
{
    const bool wasTest = g_test.load();
    RAVUD_ASSERT_MSG(!wasTest, "one test clock at a time");
    g_testMono.store(monotonicMicros);
    g_testWall.store(wallMicros);
    g_testHighest.store(monotonicMicros);
    g_testRefusesWall.store(false);
    // Set last and with release order: a reader that sees the flag through an acquire load also
    // sees the start values stored above.
    g_test.store(true, std::memory_order_release);
}

}  // namespace

namespace Clock {

uint64_t monotonicMicros()
{
    if (g_test.load(std::memory_order_acquire)) {
        return g_testMono.load();
    }
    return systemMonotonicMicros();
}

uint64_t monotonicMillis()
{
    if (g_test.load(std::memory_order_acquire)) {
        return g_testMono.load() / 1000u;
    }
    const uint64_t now = systemMonotonicMicros() / 1000u;
    // Keeps the results from falling across threads: with now = 5 and 7 already handed out by
    // another thread, the loop is skipped and 7 is returned.
    uint64_t last = g_lastMillis.load(std::memory_order_relaxed);
    while (now > last) {
        if (g_lastMillis.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
            return now;
        }
    }
    return last;
}

int64_t wallMicros()
{
    if (g_test.load(std::memory_order_acquire)) {
        return g_testWall.load();
    }
    return systemWallMicros();
}

bool setWallMicros(int64_t micros)
{
    if (g_test.load(std::memory_order_acquire)) {
        if (g_testRefusesWall.load()) {
            return false;
        }
        g_testWall.store(micros);
        return true;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(micros / 1000000);
    ts.tv_nsec = static_cast<long>(micros % 1000000) * 1000L;
    // Division truncates towards zero, so times before 1970 need a borrow: -1 µs gives 0 s and
    // -1000 ns, which becomes -1 s and 999999000 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000L;
        --ts.tv_sec;
    }
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

// Shortens long waits under a test clock so that the waiter soon looks at the time again. Zero and
// negative values pass through unchanged.
int64_t realWaitMicros(int64_t wantedMicros)
{
    if (g_test.load(std::memory_order_acquire) && wantedMicros > kTestSliceMicros) {
        return kTestSliceMicros;
    }
    return wantedMicros;
}

int realWaitMillis(int wantedMillis)
{
    const int slice = static_cast<int>(kTestSliceMicros / 1000);
    if (g_test.load(std::memory_order_acquire) && wantedMillis > slice) {
        return slice;
    }
    return wantedMillis;
}

bool isTest()
{
    return g_test.load(std::memory_order_acquire);
}

}  // namespace Clock

CTestClock::CTestClock()
{
    // Starting from the current readings means that installing the test clock causes no jump in
    // time.
    install(Clock::monotonicMicros(), Clock::wallMicros());
}

CTestClock::CTestClock(uint64_t monotonicMicros, int64_t wallMicros)
{
    install(monotonicMicros, wallMicros);
}

CTestClock::~CTestClock()
{
    // The system clock goes on from the highest value handed out, so that
    // nothing that read the test clock sees time run backwards.
    const uint64_t highest = g_testHighest.load();
    const uint64_t real = systemMonotonicMicros();
    if (highest > real) {
        // If the test clock reached 5,000,000 µs while the system reading is 3,000,000, the offset
        // grows by 2,000,000. This must come before the flag is lowered, or a reader could briefly
        // get the smaller value.
        g_offset.fetch_add(highest - real, std::memory_order_acq_rel);
    }
    g_test.store(false, std::memory_order_release);
}

void CTestClock::advanceMicros(uint64_t micros)
{
    // fetch_add returns the old value, so adding micros gives the value this very call reached,
    // even when several threads advance the clock.
    const uint64_t now = g_testMono.fetch_add(micros) + micros;
    raiseHighest(now);
    g_testWall.fetch_add(static_cast<int64_t>(micros));
}

void CTestClock::setMonotonicMicros(uint64_t micros)
{
    // The time may be set backwards here; g_testHighest still keeps the peak for the destructor.
    g_testMono.store(micros);
    raiseHighest(micros);
}

void CTestClock::setWallMicros(int64_t micros)
{
    g_testWall.store(micros);
}

void CTestClock::refuseWallSetting(bool refuse)
{
    g_testRefusesWall.store(refuse);
}

uint64_t CTestClock::monotonicMicros() const
{
    return g_testMono.load();
}

int64_t CTestClock::wallMicros() const
{
    return g_testWall.load();
}

}  // namespace Ravud
}  // namespace Korvex
