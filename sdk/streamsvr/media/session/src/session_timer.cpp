/*
 * Runs a procedure once every m_period ticks of a net timer that all session timers share.
 * create() makes the shared timer on first use and registers the new object with it; start() then
 * supplies the period and procedure, and handle_timer_event() counts the ticks under m_lock. The
 * object frees itself in handle_close(), so its owner calls close() and must not delete it.
 */
#include "streamsvr_mediasession/session_timer.h"

#include <mutex>
#include <new>

#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"

#define TIMER_LOG(level, ...)                                                                          \
    svr_log_print_obj(CSvrLog::instance(), this, ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", \
                      (level), __VA_ARGS__)

namespace Korvex {
namespace StreamSvr {

namespace {

std::mutex g_sharedLock;
VarEdovuradi::CNTimer* g_shared = nullptr;  // guarded by g_sharedLock; never freed

}  // namespace

CSessionTimer* CSessionTimer::create()
{
    // Held through the registration, so two first callers cannot both create the shared timer.
    std::lock_guard<std::mutex> guard(g_sharedLock);
    if (g_shared == nullptr) {
        g_shared = VarEdovuradi::CNTimer::Create(kTickMicros);
        if (g_shared == nullptr) {
            SVR_ERR("create session timer failed!\n");
            return nullptr;
        }
    }
    CSessionTimer* timer = new (std::nothrow) CSessionTimer;
    if (timer != nullptr) {
        g_shared->AddEvent(timer);
    }
    return timer;
}

VarEdovuradi::CNTimer* CSessionTimer::sharedTimer()
{
    std::lock_guard<std::mutex> guard(g_sharedLock);
    return g_shared;
}

CSessionTimer::CSessionTimer() = default;
CSessionTimer::~CSessionTimer() = default;

int CSessionTimer::start(int seconds, const Procedure& procedure)
{
    Ravud::CGuard guard(m_lock);
    // The tick count is left as it is, so ticks already counted go towards the new period.
    m_period = seconds;
    m_procedure = procedure;
    TIMER_LOG(SVR_LOG_INFO, "start time, second(%d)\n", seconds);
    // A started event must not be started again (the net timer asserts).
    if (GetState() != stateStarted) {
        Start();
    }
    return 0;
}

int CSessionTimer::stop()
{
    Ravud::CGuard guard(m_lock);
    TIMER_LOG(SVR_LOG_INFO, "stop time, second(%d)\n", m_period);
    Stop();
    // Emptied under the lock, so a tick handled after stop() finds nothing to call.
    m_procedure = Procedure();
    return 0;
}

void CSessionTimer::close()
{
    Close();
}

int CSessionTimer::handle_timer_event()
{
    Ravud::CGuard guard(m_lock);
    ++m_tickCount;
    // At or past the period: a restart with a shorter period than the count
    // already reached must not leave the timer silent.
    if (m_tickCount >= m_period) {
        if (!m_procedure.empty()) {
            // Runs with m_lock held, so a stop() on another thread waits until the procedure
            // returns.
            m_procedure();
        }
        m_tickCount = 0;
    }
    return 0;
}

int CSessionTimer::handle_close(CNetHandler*)
{
    delete this;
    return 0;
}

int CSessionTimer::tickCount()
{
    Ravud::CGuard guard(m_lock);
    return m_tickCount;
}

int CSessionTimer::period()
{
    Ravud::CGuard guard(m_lock);
    return m_period;
}

}  // namespace StreamSvr
}  // namespace Korvex
