/*
 * Drives a list of periodic events from one ticking handler. CNTimer sets two timers of its own:
 * the period timer calls the started events in list order and returns the wait until the next
 * tick, while the housekeeping timer only drops closed events. An event becomes ready through
 * AddEvent and can then be started and stopped repeatedly; Close on an attached event only marks
 * it, and a later sweep unlinks it. The timer's m_lock is taken before an event's own m_lock.
 */
#include "varedovuradi/net_timer.h"

#include <new>

#include "infra/clock.h"
#include "net_log.h"

namespace Korvex {
namespace VarEdovuradi {

namespace {
int64_t timerNowMicros() { return static_cast<int64_t>(Ravud::Clock::monotonicMicros()); }
}  // namespace

// ---- CNTimer

CNTimer* CNTimer::Create(int64_t period) { return new (std::nothrow) CNTimer(period); }

CNTimer::CNTimer(int64_t period) : m_startTime(timerNowMicros()), m_period(period) {
    // The ids are written under the lock the ticks read them with.
    std::lock_guard<std::mutex> g(m_lock);
    m_periodTimerId = SetTimer(period);
    m_housekeepingTimerId = SetTimer(kHousekeepingInterval);
}

CNTimer::~CNTimer() {
    CNTimerEvent* e = m_first;
    while (e != nullptr) {
        // Read before closeNow, because e may be gone once it has been closed.
        CNTimerEvent* next = e->m_next;
        e->closeNow();
        e = next;
    }
    m_first = m_last = nullptr;
    DestroyTimer(m_periodTimerId);
    DestroyTimer(m_housekeepingTimerId);
}

int CNTimer::AddEvent(CNTimerEvent* event) {
    std::lock_guard<std::mutex> g(m_lock);
    event->set_event_ready();
    event->m_next = nullptr;
    if (m_last != nullptr)
        m_last->m_next = event;
    else
        m_first = event;
    m_last = event;
    return 0;
}

// Measures from the start time rather than from the last tick, so lateness does not add up. With
// startTime 0, tickCount 3, period 20000 and now 61500, next is 80000 - 61500 = 18500, which wins
// back the 1500 by which this tick came late. A result more than kMaxDriftPeriods periods away in
// either direction restarts the count from now.
int64_t CNTimer::NextInterval(int64_t* startTime, int64_t* tickCount, int64_t period, int64_t now) {
    int64_t next = *startTime + (*tickCount + 1) * period - now;
    if (next < -kMaxDriftPeriods * period || next > kMaxDriftPeriods * period) {
        *startTime = now;
        *tickCount = 0;
        next = period;
    }
    return next < kMinInterval ? kMinInterval : next;
}

void CNTimer::sweepLocked(bool callEvents) {
    CNTimerEvent* prev = nullptr;
    CNTimerEvent* e = m_first;
    while (e != nullptr) {
        CNTimerEvent* next = e->m_next;
        int state;
        {
            // The event's lock covers only the read of the state. handle_timer_event may therefore
            // call Stop or Close on its own event, both of which take this lock.
            std::lock_guard<std::mutex> g(e->m_lock);
            state = e->m_state;
        }
        if (state == CNTimerEvent::stateClosed) {
            if (prev != nullptr)
                prev->m_next = next;
            else
                m_first = next;
            // When the only event is dropped, prev is null, so m_first and m_last both end up
            // null.
            if (m_last == e) m_last = prev;
            e->m_next = nullptr;
            e->closeNow();
        } else {
            // Runs with the timer's m_lock held, so a callback must not call AddEvent on the same
            // timer.
            if (callEvents && state == CNTimerEvent::stateStarted) e->handle_timer_event();
            prev = e;
        }
        e = next;
    }
}

int64_t CNTimer::handle_timeout(int timerId) {
    std::lock_guard<std::mutex> g(m_lock);
    if (timerId == m_housekeepingTimerId) {
        sweepLocked(false);
        return 0;
    }
    if (timerId != m_periodTimerId) return -1;
    // Counted before NextInterval, which then aims at the tick after this one.
    ++m_tickCount;
    sweepLocked(true);
    return NextInterval(&m_startTime, &m_tickCount, m_period, timerNowMicros());
}

// Requires a heap object, as Create makes; nothing may touch the timer afterwards.
int CNTimer::handle_close(CNetHandler*) {
    delete this;
    return 0;
}

// ---- CNTimerEvent

CNTimerEvent::CNTimerEvent() = default;

int CNTimerEvent::handle_timer_event() { return -1; }

void CNTimerEvent::Close() {
    bool attached;
    {
        std::lock_guard<std::mutex> g(m_lock);
        attached = m_state != stateCreated;
        m_state = stateClosed;
    }
    // Outside the lock: the base close may lead to the event's deletion. An
    // attached event is closed by its timer when dropped.
    if (!attached) CNetHandler::Close();
}

void CNTimerEvent::set_event_ready() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_state != stateCreated) {
        VE_LOG_AT(logError, this, "this timer event already started!");
        RAVUD_ASSERT(0);
    }
    m_state = stateReady;
}

void CNTimerEvent::Start() {
    std::lock_guard<std::mutex> g(m_lock);
    switch (m_state) {
    case stateReady:
    case stateStopped:
        m_state = stateStarted;
        break;
    case stateCreated:
        VE_LOG_AT(logError, this, "this timer event not ready for start!");
        break;
    default:
        VE_LOG_AT(logError, this, "this timer event already started!");
        RAVUD_ASSERT(0);
    }
}

void CNTimerEvent::Stop() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_state != stateStarted) {
        VE_LOG_AT(logError, this, "Can't stop a timer event not in running state!");
        return;
    }
    m_state = stateStopped;
}

int CNTimerEvent::GetState() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_state;
}

}  // namespace VarEdovuradi
}  // namespace Korvex
