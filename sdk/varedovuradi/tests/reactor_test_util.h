// Helpers for the reactor suites. The pool is process-wide and never torn
// down, so every suite lives in its own executable (and CTest runs each case
// in a fresh process).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "infra/time.h"
#include "varedovuradi/net_handler.h"

namespace reactortest {

inline int64_t nowUs() { return static_cast<int64_t>(Korvex::Ravud::CTime::getCurrentMicroSecond()); }

// Polls pred every millisecond for at most ms; true once it held.
template <class P>
bool waitFor(P pred, int ms) {
    const int64_t end = nowUs() + int64_t(ms) * 1000;
    while (!pred()) {
        if (nowUs() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void startPool() { ASSERT_EQ(0, Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false)); }

}  // namespace reactortest
