// Helpers for the reactor suites. The pool is process-wide and never torn
// down, so every suite lives in its own executable (and CTest runs each case
// in a fresh process).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "infra/clock.h"
#include "net_reactor.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace reactortest {

// The kit's clock (a test clock while one is installed).
inline int64_t nowUs() { return static_cast<int64_t>(Korvex::Ravud::Clock::monotonicMicros()); }

// Polls pred every millisecond for at most ms of real time; true once it held.
template <class P>
bool waitFor(P pred, int ms) {
    return testsupport::waitUntil(pred, ms);
}

inline void startPool() { ASSERT_EQ(0, Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false)); }

// Waits until every loop of the reactor has gone round three more times
// after reading the clock, so what was due, or ready, at the clock's current
// reading was handed out. Quick while a test clock is installed (the loops
// wait in short slices); the wake cuts a long wait short.
inline bool settle() {
    Korvex::VarEdovuradi::NetReactor* r = Korvex::VarEdovuradi::NetReactor::Instance();
    if (r == nullptr) return false;
    const uint64_t target = r->ScanCount() + 3;
    r->Wake();
    return waitFor([&] { return r->ScanCount() >= target; }, 10000);
}

// Moves the test clock by micros in steps, settling after each.
inline void advance(Korvex::Ravud::CTestClock& clock, int64_t micros, int64_t stepMicros = 500) {
    while (micros > 0) {
        const int64_t step = micros < stepMicros ? micros : stepMicros;
        clock.advanceMicros(static_cast<uint64_t>(step));
        micros -= step;
        ASSERT_TRUE(settle()) << "the reactor stopped polling";
    }
}

// Moves the test clock in steps until pred holds; false when it did not
// within limitMicros of clock time.
template <class P>
bool advanceUntil(Korvex::Ravud::CTestClock& clock, P pred, int64_t limitMicros, int64_t stepMicros = 500) {
    for (int64_t moved = 0; !pred(); moved += stepMicros) {
        if (moved >= limitMicros) return false;
        clock.advanceMicros(static_cast<uint64_t>(stepMicros));
        if (!settle()) return false;
    }
    return true;
}

}  // namespace reactortest
