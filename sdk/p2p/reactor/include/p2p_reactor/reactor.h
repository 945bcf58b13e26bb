// Readiness reactor of the tunnel's socket threads.
#ifndef P2P_REACTOR_REACTOR_H
#define P2P_REACTOR_REACTOR_H

#include <sys/time.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "infra/function.h"

namespace Korvex {
namespace Nyx {

// Read handler: takes the ready descriptor, returns true to stay registered.
typedef Ravud::TFunction1<bool, int> FdHandler;

class IReactorImp {
public:
    virtual ~IReactorImp() = default;
    // Waits until a watched descriptor is readable or the time-out (null:
    // no limit) passes and calls the handlers of the ready ones. -1 at once
    // when nothing is watched (or on an error), else 0.
    virtual int dispatch(const timeval* timeout) = 0;
    virtual const char* getName() const = 0;
    virtual int getHandlerCount() = 0;
    // 0, or -1 for a descriptor of 0 or below.
    virtual int registFd(int fd, const FdHandler& handler) = 0;
    virtual int unregistFd(int fd) = 0;
};

// Most descriptors watched at once; a registration beyond it keeps its
// handler but is not watched (registering it again once there is room
// watches it).
const int kReactorMaxWatched = 1024;

// Waits with poll(), so descriptor values above 1023 are fine. Handlers run
// in ascending descriptor order under the reactor's lock; a handler asks for
// its removal by returning false. A descriptor that is no longer open is
// dropped from the watch list with an error line instead of waking every
// wait.
class ReactorSelect : public IReactorImp {
public:
    // ownerThread: the thread expected to register (others are traced).
    explicit ReactorSelect(int ownerThread);
    ~ReactorSelect() override;

    int dispatch(const timeval* timeout) override;
    const char* getName() const override { return "select"; }
    int getHandlerCount() override;
    int registFd(int fd, const FdHandler& handler) override;
    int unregistFd(int fd) override;

    // What a reactor thread calls in its loop: dispatch, but with nothing
    // watched it sleeps up to timeoutMs (woken early by a registration)
    // before it returns -1, so the loop never spins on an empty reactor.
    int dispatchOrIdle(int timeoutMs);
    // Descriptors in the watch list (at most kReactorMaxWatched).
    int watchedCount();

private:
    int m_maxFd = -1;
    int m_ownerThread;
    // Re-entrant: a handler may register another descriptor.
    std::recursive_mutex m_lock;
    std::condition_variable_any m_registered;
    std::vector<int> m_watched;
    std::map<int, FdHandler> m_handlers;
};

// A new ReactorSelect for every kind (callers pass 2); null when memory is
// exhausted. The caller owns it.
IReactorImp* createReactor(int kind, int ownerThread);

}  // namespace Nyx
}  // namespace Korvex

#endif
