#ifndef INFRA_TIMER_H
#define INFRA_TIMER_H

#include "infra/function.h"

namespace Korvex {
namespace Ravud {

struct TimerInternal;

// Calls a bound function after a delay, once or periodically, on a pooled
// thread. One process-wide manager thread ticks every 10 ms, so delays and
// periods have a resolution of 10 ms. A timer never runs two callbacks at
// once: a run that falls due while the previous one still runs is skipped,
// and a periodic timer that fell behind skips the periods it missed.
// Every method may be called from any thread, including from a callback
// (of this timer or another one).
class CTimer {
public:
    typedef TFunction1<void, unsigned long> Proc;

    // An idle timer; at most 31 characters of the name are kept (null gives
    // ""). The name is given to the pool thread while it runs the callback.
    explicit CTimer(const char* name = nullptr);
    // Stops the timer and waits for a running callback to end (unless called
    // from that callback).
    virtual ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // (Re)schedules the timer: first run after delay ms, then every period ms
    // (0: once). timeout is the callback's allowed run time, for information
    // only. With delay 0 the run is dispatched at once and the result tells
    // whether it was (false: the previous callback still runs); otherwise
    // true. false also after the timer service was shut down at exit.
    bool Start(const Proc& proc, unsigned int delay, unsigned int period, unsigned long param = 0,
               unsigned int timeout = 0);
    // Takes the timer off the schedule without waiting for a running
    // callback; false when it was not started. With callNow a one-shot timer
    // is run at once instead (the result is then that of the dispatch).
    bool stopWithoutWait(bool callNow = false);
    // stopWithoutWait(false), then waits (logging every 5 s) until a running
    // callback has returned; does not wait when called from that callback.
    // Always true.
    bool Stop();

    // true while the timer is scheduled.
    bool isStarted() const;
    const char* getName() const;

private:
    TimerInternal* m_internal;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
