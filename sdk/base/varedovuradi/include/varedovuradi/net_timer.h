// A reactor timer that ticks at a fixed period and calls every started event
// attached to it, so that many small periodic jobs share one reactor timer.
// Ticks are due at start + k * period whatever the callbacks cost; closed
// events are dropped on the next tick or on a once-a-second housekeeping tick.
#pragma once

#include <cstdint>
#include <mutex>

#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace VarEdovuradi {

class CNTimerEvent;

class CNTimer : public CNetHandler {
public:
    enum : int64_t { kHousekeepingInterval = 1000000, kMinInterval = 2000, kMaxDriftPeriods = 20 };

    // A new timer; null when it cannot be allocated. The pool must be built.
    [[nodiscard]] static CNTimer* Create(int64_t period);
    explicit CNTimer(int64_t period);
    // Closes every event still attached and destroys both reactor timers.
    ~CNTimer() override;

    // Marks the event ready and attaches it. Any thread. Returns 0.
    int AddEvent(CNTimerEvent* event);

    int64_t handle_timeout(int timerId) override;
    // Deletes the timer.
    int handle_close(CNetHandler* handler) override;

    // The interval to the tick after tick *tickCount (already counted) of a
    // schedule that began at *startTime; when it is off by more than 20
    // periods the schedule restarts from now (both updated). At least 2000.
    static int64_t NextInterval(int64_t* startTime, int64_t* tickCount, int64_t period, int64_t now);

private:
    // Under m_lock: unlinks closed events (from the head, then after each live
    // one) and closes them; with callEvents calls every started event.
    void sweepLocked(bool callEvents);

    std::mutex m_lock;
    int64_t m_startTime;
    int m_periodTimerId = 0;
    int64_t m_tickCount = 0;
    CNTimerEvent* m_first = nullptr;
    CNTimerEvent* m_last = nullptr;
    int64_t m_period;
    int m_housekeepingTimerId = 0;
};

// A periodic job on a CNTimer. created -> (AddEvent) ready -> (Start) started
// <-> (Stop/Start) stopped -> (Close) closed; the timer drops a closed event
// and the reactor then calls its handle_close. State changes from any thread
// take effect at the next tick.
class CNTimerEvent : public CNetHandler {
public:
    enum { stateClosed = 0, stateCreated = 1, stateReady = 2, stateStarted = 3, stateStopped = 4 };

    CNTimerEvent();

    // Called on each tick while started, on the timer's pool thread with the
    // timer's lock held (events of one timer run one after the other).
    virtual int handle_timer_event();
    // An event never attached closes at once; any other is dropped by its
    // timer later.
    void Close() override;

    void set_event_ready();
    void Start();
    void Stop();
    int GetState();

private:
    friend class CNTimer;
    // The base close, for the timer that drops the event.
    void closeNow() { CNetHandler::Close(); }

    std::mutex m_lock;
    CNTimerEvent* m_next = nullptr;  // guarded by the timer's lock
    int m_state = stateCreated;
};

}  // namespace VarEdovuradi
}  // namespace Korvex
