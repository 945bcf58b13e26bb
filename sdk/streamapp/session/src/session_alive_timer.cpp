#include "streamapp_session/session_alive_timer.h"

#include <new>

#include "session_log.h"

namespace Korvex {
namespace StreamApp {

namespace {

std::mutex g_sharedLock;
VarEdovuradi::CNTimer* g_shared = nullptr;  // guarded by g_sharedLock; never freed

}  // namespace

CSessionAliveTimer* CSessionAliveTimer::create(int ownerId)
{
    std::lock_guard<std::mutex> guard(g_sharedLock);
    if (g_shared == nullptr) {
        g_shared = VarEdovuradi::CNTimer::Create(kTickMicros);
        if (g_shared == nullptr) {
            SESSION_LOG(nullptr, SESSION_ERROR, "create session timer failed!\n");
        }
    }
    CSessionAliveTimer* timer = new (std::nothrow) CSessionAliveTimer(ownerId);
    if (timer != nullptr && g_shared != nullptr) {
        g_shared->AddEvent(timer);
    }
    return timer;
}

VarEdovuradi::CNTimer* CSessionAliveTimer::sharedTimer()
{
    std::lock_guard<std::mutex> guard(g_sharedLock);
    return g_shared;
}

CSessionAliveTimer::CSessionAliveTimer(int ownerId) : m_ownerId(ownerId) {}

CSessionAliveTimer::~CSessionAliveTimer() = default;

int CSessionAliveTimer::start(int periodSeconds, const Procedure& procedure)
{
    {
        std::lock_guard<std::mutex> guard(m_procedureLock);
        m_procedure = procedure;
    }
    m_period = periodSeconds > 0 ? periodSeconds : 1;
    // A started event must not be started again (the net timer asserts).
    if (GetState() != stateStarted) {
        Start();
    }
    m_runState = runStarted;
    return 0;
}

void CSessionAliveTimer::stop()
{
    Stop();
    m_runState = runStopped;
}

int CSessionAliveTimer::handle_timer_event()
{
    const int ticks = ++m_tickCount;
    if (ticks == m_period.load()) {
        Procedure procedure;
        {
            std::lock_guard<std::mutex> guard(m_procedureLock);
            procedure = m_procedure;
        }
        if (!procedure.empty()) {
            procedure();
        }
        m_tickCount = 0;
    }
    return 0;
}

int CSessionAliveTimer::handle_close(CNetHandler*)
{
    {
        std::lock_guard<std::mutex> guard(m_procedureLock);
        m_procedure = Procedure();
    }
    if (m_ownerId != 0) {
        Notify(m_ownerId, kMsgClosed, 0);
    }
    delete this;
    return -1;
}

}  // namespace StreamApp
}  // namespace Korvex
