/*
 * Waits for readable descriptors and calls their handlers, keeping two tables under one re-entrant
 * lock: the watch list that is polled and the handler map. dispatch copies the watch list, polls
 * without the lock, then takes it again to run the handlers, so other threads can register during
 * the wait. Removals are collected during the pass and applied after it. dispatchOrIdle adds a
 * sleep that a registration ends.
 */
#include "p2p_reactor/reactor.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

#include "infra/clock.h"
#include "infra/thread_id.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

ReactorSelect::ReactorSelect(int ownerThread) : m_ownerThread(ownerThread) {}

ReactorSelect::~ReactorSelect() = default;

int ReactorSelect::registFd(int fd, const FdHandler& handler)
{
    // Only traced; the registration goes ahead, since the lock covers other threads too.
    if (Ravud::getCurrentThreadId() != m_ownerThread) {
        NYX_LOG(nyxTrace, "regist with diff thread!\n");
    }
    if (fd <= 0) {
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_maxFd = std::max(m_maxFd, fd);
        // A second registration of a descriptor replaces its handler but adds no second watch
        // entry, which would make poll report it twice.
        if (std::find(m_watched.begin(), m_watched.end(), fd) == m_watched.end() &&
            static_cast<int>(m_watched.size()) < kReactorMaxWatched) {
            m_watched.push_back(fd);
        }
        m_handlers[fd] = handler;
    }
    m_registered.notify_all();
    NYX_LOG(nyxTrace, "registFd Inner [%d]!!!\n", fd);
    return 0;
}

int ReactorSelect::unregistFd(int fd)
{
    if (Ravud::getCurrentThreadId() != m_ownerThread) {
        NYX_LOG(nyxTrace, "unregistFd with diff thread!\n");
    }
    if (fd <= 0) {
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_watched.erase(std::remove(m_watched.begin(), m_watched.end(), fd), m_watched.end());
        m_handlers.erase(fd);
    }
    NYX_LOG(nyxTrace, "unregistFd Inner [%d]!!!\n", fd);
    // Also 0 for a descriptor that was never registered.
    return 0;
}

int ReactorSelect::getHandlerCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return static_cast<int>(m_handlers.size());
}

int ReactorSelect::watchedCount()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return static_cast<int>(m_watched.size());
}

int ReactorSelect::dispatch(const timeval* timeout)
{
    std::vector<pollfd> work;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // A snapshot: a descriptor registered during the poll is first waited on by the next
        // dispatch.
        work.reserve(m_watched.size());
        for (int fd : m_watched) {
            work.push_back(pollfd{fd, POLLIN, 0});
        }
    }
    if (work.empty()) {
        return -1;
    }
    int waitMs = -1;
    if (timeout != nullptr) {
        // Fractions of a millisecond are cut: 2 s and 500999 us give 2500. A negative time becomes
        // 0, since poll would take it as no limit.
        const long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
        waitMs = static_cast<int>(std::min<long long>(std::max<long long>(ms, 0), 0x7fffffff));
    }
    const int n = ::poll(work.data(), work.size(), waitMs);
    if (n < 0) {
        // A signal that interrupts the wait counts as a pass with nothing ready, so the caller's
        // loop goes on.
        return (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    if (n == 0) {
        return 0;
    }
    // Ascending order, as the handler table is kept.
    std::sort(work.begin(), work.end(), [](const pollfd& a, const pollfd& b) { return a.fd < b.fd; });
    std::vector<int> done;
    std::vector<int> closed;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        for (const pollfd& p : work) {
            // Hang-up and error bits also get past this, though only POLLIN was asked for, so the
            // handler learns of them by reading.
            if (p.revents == 0) {
                continue;
            }
            if ((p.revents & POLLNVAL) != 0) {
                closed.push_back(p.fd);
                continue;
            }
            // Looked up afresh: a handler may have registered or replaced
            // another one meanwhile.
            auto it = m_handlers.find(p.fd);
            // Unregistered since the snapshot, perhaps by a handler earlier in this pass.
            if (it == m_handlers.end()) {
                continue;
            }
            if (it->second.empty()) {
                NYX_LOG(nyxError, "Select Inner ERROR!!!\n");
                continue;
            }
            // A copy, because the handler may replace or unregister its own map entry while it
            // runs.
            const FdHandler handler = it->second;
            if (!handler(p.fd)) {
                done.push_back(p.fd);
            }
        }
    }
    for (int fd : closed) {
        NYX_LOG(nyxError, "descriptor [%d] is not open, no longer watched\n", fd);
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The handler stays in the map; only the watch entry goes, so unregistFd is still needed
        // to forget the descriptor.
        m_watched.erase(std::remove(m_watched.begin(), m_watched.end(), fd), m_watched.end());
    }
    for (int fd : done) {
        unregistFd(fd);
    }
    return 0;
}

int ReactorSelect::dispatchOrIdle(int timeoutMs)
{
    {
        std::unique_lock<std::recursive_mutex> guard(m_lock);
        if (m_watched.empty()) {
            const int waitMs = Ravud::Clock::realWaitMillis(std::max(timeoutMs, 0));
            // The wait releases the lock, without which registFd could not add anything. The
            // predicate covers spurious wake-ups.
            m_registered.wait_for(guard, std::chrono::milliseconds(waitMs),
                                  [this] { return !m_watched.empty(); });
            if (m_watched.empty()) {
                return -1;
            }
        }
    }
    timeval tv;
    // The poll gets the full time again: with 1000, a registration after 900 ms can make the call
    // last about 1900 ms.
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    return dispatch(&tv);
}

IReactorImp* createReactor(int kind, int ownerThread)
{
    (void)kind;
    return new (std::nothrow) ReactorSelect(ownerThread);
}

}  // namespace Nyx
}  // namespace Korvex
