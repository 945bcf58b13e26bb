// Calls a bound procedure every N seconds for one RTSP session (first-reply
// watchdog, keep-alive, idle expiry). Every such timer of the process hangs on
// one shared one-second net timer, so a session timer costs no reactor timer
// of its own; its period is counted in those ticks.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "infra/function.h"
#include "varedovuradi/net_timer.h"

namespace Korvex {
namespace StreamApp {

class CSessionAliveTimer : public VarEdovuradi::CNTimerEvent {
public:
    typedef Ravud::TFunction<void> Procedure;
    enum { runCreated = 0, runStarted = 1, runStopped = 2 };
    // The shared timer's period in microseconds.
    static constexpr int64_t kTickMicros = 1000000;
    // Message posted to the owner once the timer is gone.
    enum { kMsgClosed = 1 };

    // A new timer attached to the shared one (created by the first call and
    // kept for the life of the process); null when out of memory. ownerId is
    // told with kMsgClosed when the timer closes; 0 for nobody. Any thread;
    // the reactor pool must be built.
    static CSessionAliveTimer* create(int ownerId);
    // The shared timer; null before the first create.
    static VarEdovuradi::CNTimer* sharedTimer();

    // Binds the procedure and starts the ticks; periodSeconds 0 counts as 1.
    // Returns 0.
    int start(int periodSeconds, const Procedure& procedure);
    // Stops the ticks (start again later, or Close).
    void stop();

    // One tick: runs the procedure every period-th tick. The shared timer's
    // thread calls it while the timer is started.
    int handle_timer_event() override;
    // Unbinds the procedure, tells the owner, deletes the timer.
    int handle_close(CNetHandler* handler) override;

    // Ticks since the procedure last ran. Writing -1 right after a run puts
    // the next run off by one tick more than a period. Any thread.
    int tickCount() const { return m_tickCount.load(); }
    void setTickCount(int ticks) { m_tickCount = ticks; }
    int period() const { return m_period.load(); }
    int runState() const { return m_runState.load(); }
    int ownerId() const { return m_ownerId; }

private:
    explicit CSessionAliveTimer(int ownerId);
    ~CSessionAliveTimer() override;

    std::atomic<int> m_tickCount{0};
    std::mutex m_procedureLock;
    Procedure m_procedure;
    std::atomic<int> m_period{1};
    std::atomic<int> m_runState{runCreated};
    const int m_ownerId;
};

}  // namespace StreamApp
}  // namespace Korvex
