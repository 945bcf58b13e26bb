#include "p2p_tunnel/proxy_event_driver.h"

#include "infra/clock.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

const int kRoundSleepMs = 10;
const uint64_t kThreadIdWaitMs = 100;

}  // namespace

CProxyEventDriver::CProxyEventDriver(const TickProc& tick)
    : Ravud::CThread("Proxy Event Driver", Ravud::CThread::priorityNormal, Ravud::CThread::policyNormal, 0),
      m_tick(tick)
{
    if (!CreateThread()) {
        NYX_LOG(nyxError, "proxy event driver thread not started\n");
    }
}

CProxyEventDriver::~CProxyEventDriver()
{
    // The thread reads the reactors and the tick: it ends before they go.
    stop();
    std::vector<std::shared_ptr<ReactorSelect>> reactors;
    {
        Ravud::CPlainGuard guard(m_reactorLock);
        reactors.swap(m_reactors);
    }
}

void CProxyEventDriver::stop()
{
    if (!isThreadOver()) {
        DestroyThread();
    }
}

std::shared_ptr<ReactorSelect> CProxyEventDriver::getReactor()
{
    {
        Ravud::CPlainGuard guard(m_reactorLock);
        if (!m_reactors.empty()) {
            return m_reactors.front();
        }
    }
    // The reactor belongs to the driver's thread; right after the start its
    // id may not be known yet.
    const uint64_t start = Ravud::Clock::monotonicMillis();
    while (getThreadID() < 0 && !isThreadOver() && Ravud::Clock::monotonicMillis() - start < kThreadIdWaitMs) {
        Ravud::CThread::sleep(Ravud::Clock::realWaitMillis(1));
    }
    Ravud::CPlainGuard guard(m_reactorLock);
    if (m_reactors.empty()) {
        m_reactors.push_back(std::make_shared<ReactorSelect>(getThreadID()));
    }
    return m_reactors.front();
}

size_t CProxyEventDriver::reactorCount()
{
    Ravud::CPlainGuard guard(m_reactorLock);
    return m_reactors.size();
}

void CProxyEventDriver::threadProc()
{
    const timeval noWait = {0, 0};
    while (looping()) {
        // The handlers run without the list lock, so one may ask for the
        // reactor again.
        std::vector<std::shared_ptr<ReactorSelect>> reactors;
        {
            Ravud::CPlainGuard guard(m_reactorLock);
            reactors = m_reactors;
        }
        for (const std::shared_ptr<ReactorSelect>& reactor : reactors) {
            reactor->dispatch(&noWait);
        }
        if (!m_tick.empty()) {
            m_tick();
        }
        Ravud::CThread::sleep(Ravud::Clock::realWaitMillis(kRoundSleepMs));
    }
}

}  // namespace Nyx
}  // namespace Korvex
