/*
 * Runs a list of callbacks on one thread, pausing between passes, and lets their owner go away in
 * the middle of a pass. Callers and passes share one lock; detach only marks an entry, and the
 * thread erases marked entries as it walks the list. A driver released on its own thread goes to a
 * process-wide orphan list, and a later create or reapOrphans on another thread joins and deletes
 * it.
 */
#include "p2p_reactor/nat_event_driver.h"

#include <mutex>
#include <vector>

#include "infra/clock.h"
#include "infra/thread_id.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

const int kTickMs = 10;

// Drivers whose last owner let go on the driver's own thread: a thread
// cannot join itself, so another thread frees them later.
struct Orphans {
    std::mutex lock;
    std::vector<CNATEventDriver*> list;
};

Orphans& orphans()
{
    // Never freed: drivers may be released during exit.
    static Orphans* all = new Orphans;
    return *all;
}

}  // namespace

CNATEventDriver::CNATEventDriver() : Ravud::CThread("Nat Event Driver", priorityNormal) {}

CNATEventDriver::~CNATEventDriver()
{
    // Joined before the lock is taken: the thread needs that lock to finish its pass, so the other
    // order would deadlock.
    DestroyThread();
    Ravud::CGuard guard(m_lock);
    m_entries.clear();
}

std::shared_ptr<CNATEventDriver> CNATEventDriver::create()
{
    reapOrphans();
    return std::shared_ptr<CNATEventDriver>(new CNATEventDriver, &CNATEventDriver::release);
}

void CNATEventDriver::release(CNATEventDriver* driver)
{
    if (driver->onDriverThread()) {
        // Only asks the loop to end. The object must outlive this call, because threadProc still
        // reads the list and looping() once the callback returns.
        driver->cancelThread();
        Orphans& o = orphans();
        std::lock_guard<std::mutex> guard(o.lock);
        o.list.push_back(driver);
        return;
    }
    delete driver;
}

int CNATEventDriver::reapOrphans()
{
    std::vector<CNATEventDriver*> ready;
    {
        Orphans& o = orphans();
        std::lock_guard<std::mutex> guard(o.lock);
        for (auto it = o.list.begin(); it != o.list.end();) {
            // A callback that dropped its own driver and then creates another gets here on the
            // orphan's thread, where deleting it would be a self-join.
            if ((*it)->onDriverThread()) {
                ++it;
                continue;
            }
            ready.push_back(*it);
            it = o.list.erase(it);
        }
    }
    // Deleted with the orphan lock released: the join waits for a callback that may itself call
    // create() and need that lock.
    for (CNATEventDriver* d : ready) {
        delete d;
    }
    return static_cast<int>(ready.size());
}

void CNATEventDriver::attach(const TickProc& proc)
{
    int total = 0;
    {
        Ravud::CGuard guard(m_lock);
        m_entries.push_back(Entry{proc, true});
        for (const Entry& e : m_entries) {
            total += e.live ? 1 : 0;
        }
    }
    NYX_LOG(nyxInfo, "attach event, total event count[%d]\n", total);
}

void CNATEventDriver::detach(const TickProc& proc)
{
    // Marked, not erased: the thread may be walking the list right now
    // (this call may even come from inside one of the callbacks).
    Ravud::CGuard guard(m_lock);
    for (Entry& e : m_entries) {
        if (e.proc == proc) {
            e.live = false;
        }
    }
}

int CNATEventDriver::count()
{
    Ravud::CGuard guard(m_lock);
    int n = 0;
    for (const Entry& e : m_entries) {
        n += e.live ? 1 : 0;
    }
    return n;
}

bool CNATEventDriver::start()
{
    // Held across the creation, so two callers cannot both start a thread and no callback runs
    // before this returns.
    Ravud::CGuard guard(m_lock);
    if (!isThreadOver()) {
        return true;
    }
    return CreateThread();
}

void CNATEventDriver::stop()
{
    if (onDriverThread()) {
        cancelThread();
        return;
    }
    // Called without m_lock, which the thread may need to end its pass.
    DestroyThread();
}

bool CNATEventDriver::onDriverThread() const
{
    return !isThreadOver() && getThreadID() == Ravud::getCurrentThreadId();
}

void CNATEventDriver::threadProc()
{
    while (looping()) {
        const uint64_t now = Ravud::Clock::monotonicMillis();
        {
            Ravud::CGuard guard(m_lock);
            // An attach from inside a callback leaves the list iterators valid; the new entry,
            // being last, still runs in this pass.
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                if (it->live) {
                    const TickProc proc = it->proc;
                    if (!proc(now)) {
                        it->live = false;
                    }
                }
                if (!looping()) {
                    // The owner went away inside the callback.
                    break;
                }
                if (!it->live) {
                    it = m_entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (!looping()) {
            break;
        }
        // Slept without the lock, so attach and detach get in. The pause follows the pass, so slow
        // callbacks stretch the period.
        sleep(Ravud::Clock::realWaitMillis(kTickMs));
    }
}

}  // namespace Nyx
}  // namespace Korvex
