#ifndef INFRA_CLOCK_H
#define INFRA_CLOCK_H

#include <cstdint>

namespace Korvex {
namespace Ravud {

// The kit's one time source. Every reading of "now" (timers, the reactor's
// timeouts, activity times, time checks, CTime) comes from here, so that a
// test can replace the source for the whole process with a CTestClock.
namespace Clock {

// Monotonic microseconds (milliseconds) since the library was loaded; never
// decreases while the system clock is in use.
uint64_t monotonicMicros();
uint64_t monotonicMillis();

// Wall clock: microseconds since 1970-01-01 00:00:00 UTC (jumps when the
// system's clock is set).
int64_t wallMicros();
// Sets the wall clock: the system's (which needs the right to), or the test
// clock's while one is installed. false when refused.
bool setWallMicros(int64_t micros);

// A thread that waits in real time before it reads the clock again passes
// the wait it wants here: while a test clock is installed the wait is cut
// to a short slice, so the thread notices an advance at once.
int64_t realWaitMicros(int64_t wantedMicros);
int realWaitMillis(int wantedMillis);

// true while a CTestClock is installed.
bool isTest();

}  // namespace Clock

// A clock that only moves when the test moves it. While an instance lives
// it is the process's time source; its destructor restores the system clock,
// which then never reads below the last monotonic value the test clock gave.
// One instance at a time; any thread may read it, the test sets it.
class CTestClock {
public:
    // Starts at the system clock's current readings.
    CTestClock();
    // Starts at the given readings (a monotonic one below the system's only
    // where no timer runs on the clock: timers then wait until it is passed).
    CTestClock(uint64_t monotonicMicros, int64_t wallMicros);
    ~CTestClock();
    CTestClock(const CTestClock&) = delete;
    CTestClock& operator=(const CTestClock&) = delete;

    // Moves both readings forward.
    void advanceMicros(uint64_t micros);
    void advanceMillis(uint64_t millis) { advanceMicros(millis * 1000u); }
    // Sets a reading outright (also backwards: only for code without timers
    // running on the clock).
    void setMonotonicMicros(uint64_t micros);
    void setMonotonicMillis(uint64_t millis) { setMonotonicMicros(millis * 1000u); }
    void setWallMicros(int64_t micros);
    void setWallSeconds(int64_t seconds) { setWallMicros(seconds * 1000000); }
    // Makes Clock::setWallMicros fail (true) or succeed (false, the start),
    // as when the process may not set the system's clock.
    void refuseWallSetting(bool refuse);

    uint64_t monotonicMicros() const;
    uint64_t monotonicMillis() const { return monotonicMicros() / 1000u; }
    int64_t wallMicros() const;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
