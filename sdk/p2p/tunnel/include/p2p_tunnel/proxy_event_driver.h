// The one thread that drives a tunnel client: on every round it serves the
// ready sockets of its reactor (the client's listening sockets), then calls
// the client's tick, then sleeps 10 ms. Every time-out of the channels is
// measured when the tick runs, so their resolution is one round.
#ifndef P2P_TUNNEL_PROXY_EVENT_DRIVER_H
#define P2P_TUNNEL_PROXY_EVENT_DRIVER_H

#include <cstddef>
#include <memory>
#include <vector>

#include "infra/function.h"
#include "infra/plain_mutex.h"
#include "infra/thread.h"
#include "p2p_reactor/reactor.h"

namespace Korvex {
namespace Nyx {

class CProxyEventDriver : public Ravud::CThread {
public:
    typedef Ravud::TFunction0<void> TickProc;

    // Starts the thread "Proxy Event Driver" at once. tick runs on it after
    // every pass over the reactors, never at the same time as a socket
    // handler.
    explicit CProxyEventDriver(const TickProc& tick);
    // Stops the thread (waits for the round in progress), then releases the
    // reactors: no handler and no tick runs afterwards. Not from the
    // driver's own thread.
    ~CProxyEventDriver() override;
    CProxyEventDriver(const CProxyEventDriver&) = delete;
    CProxyEventDriver& operator=(const CProxyEventDriver&) = delete;

    // The driver's reactor, made on the first call (bound to the driver's
    // thread, which the first call waits up to 100 ms to see running). Any
    // thread; every call gets the same reactor.
    std::shared_ptr<ReactorSelect> getReactor();
    // Ends the thread unless it has ended.
    void stop();
    size_t reactorCount();

    void threadProc() override;

private:
    TickProc m_tick;
    Ravud::CPlainMutex m_reactorLock;
    std::vector<std::shared_ptr<ReactorSelect>> m_reactors RAVUD_GUARDED_BY(m_reactorLock);
};

}  // namespace Nyx
}  // namespace Korvex

#endif
