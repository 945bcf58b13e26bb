// Calls a procedure every N seconds for a media session (its RTCP reports).
// Every session timer of the process is one event on a shared one-second net
// timer and counts the ticks itself.
#pragma once

#include <cstdint>

#include "infra/function.h"
#include "infra/mutex.h"
#include "varedovuradi/net_timer.h"

namespace Korvex {
namespace StreamSvr {

class CSessionTimer : public VarEdovuradi::CNTimerEvent {
public:
    typedef Ravud::TFunction<void> Procedure;
    static constexpr int64_t kTickMicros = 1000000;

    // A new timer on the shared one (made by the first call, kept for the
    // life of the process); null when out of memory. The pool must be built.
    // Any thread.
    static CSessionTimer* create();
    static VarEdovuradi::CNTimer* sharedTimer();

    // Stores the period and the procedure and starts the ticks; 0. The tick
    // count carries on from where it stood.
    int start(int seconds, const Procedure& procedure);
    // Stops the ticks and clears the procedure; waits for a procedure that is
    // running, which is never called after stop returns. 0.
    int stop();
    // Closes the event; the reactor deletes the timer afterwards. The owner
    // must not use it any more.
    void close();

    // One tick (the shared timer's thread while started): the procedure runs
    // every period-th tick, with the timer's lock held.
    int handle_timer_event() override;
    int handle_close(CNetHandler* handler) override;

    int tickCount();
    int period();

private:
    CSessionTimer();
    ~CSessionTimer() override;

    Ravud::CMutex m_lock;
    int m_tickCount RAVUD_GUARDED_BY(m_lock) = 0;
    int m_period RAVUD_GUARDED_BY(m_lock) = 1;
    Procedure m_procedure RAVUD_GUARDED_BY(m_lock);
};

}  // namespace StreamSvr
}  // namespace Korvex
