/*
 * Runs the cycles of all registered channels on a small set of pacing threads. addChannel hands
 * each channel to the next handler in turn; a handler's thread starts with its first entry, calls
 * every entry's cycle once per slot and ends when no entry is left. When all entries report idle
 * the thread sleeps until a kick, then rejoins its time grid. The handlers and settings live in
 * one process-wide record under its own lock, while each handler guards its entries with another.
 * init must come before addChannel, and uninit stops the threads and drops their entries.
 */
#include "netautoadaptor/assistance.h"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <string>

#include "infra/clock.h"
#include "infra/cpu_set.h"
#include "infra/mutex.h"
#include "infra/semaphore.h"
#include "infra/thread.h"
#include "naa_log.h"
#include "netautoadaptor/array_item.h"

namespace Korvex {
namespace NetAutoAdaptor {

namespace {

int64_t nowMicros() { return static_cast<int64_t>(Ravud::Clock::monotonicMicros()); }

// The number of whole periods in now, not a time: 25300 with period 10000 gives 2. anchorAt
// multiplies it back.
int64_t floorToPeriod(int64_t now, int64_t period) { return now / period; }

// Stands for "nothing outstanding". As the largest value it never lowers the minimum that
// CAssistance::servedUntil takes.
const int64_t kUpToDate = std::numeric_limits<int64_t>::max();

}  // namespace

// The kicker sets kicked, then takes sleeping; the sleeper sets sleeping,
// then looks at kicked: one of them always sees the other, so a kick is
// never lost and the semaphore gets at most one count per sleep.
struct CPacingWake::Internal {
    std::atomic<bool> kicked{false};
    std::atomic<bool> sleeping{false};
    Ravud::CSemaphore wake;
};

CPacingWake::CPacingWake() : m_internal(new Internal) {}

CPacingWake::~CPacingWake() { delete m_internal; }

void CPacingWake::kick()
{
    Internal* in = m_internal;
    in->kicked.store(true);
    // The plain load spares running threads the exchange. Of several kickers at once, only the one
    // whose exchange returns true posts.
    if (in->sleeping.load() && in->sleeping.exchange(false)) {
        in->wake.post();
    }
}

// One pacing thread and its entries. Cycle k is due at m_anchor + k * period, so lateness in one
// cycle does not shift the later ones. While the thread runs, only the thread itself removes
// entries.
class CChannelHandler : public Ravud::CThread {
public:
    // Holds a reference to the channel, so the channel outlives its last cycle and is released
    // with the entry.
    struct StreamChannel : CArrayItem<0> {
        Memory::TSharedPtr<CStreamChannel> channel;
        CAssistance::CycleProc cycle;
        CAssistance::DumpProc dump;
    };

    CChannelHandler(int index, int count, int priority, int policy, int periodMicros)
        : CThread("ChannelHandler", priority, policy, 0), m_index(index), m_count(count), m_period(periodMicros),
          m_wake(new CPacingWake)
    {
    }
    ~CChannelHandler() override
    {
        // The thread must be over before the entries go, because its body works on them.
        if (!isThreadOver()) {
            DestroyThread();
        }
        for (StreamChannel* e : m_entries) {
            delete e;
        }
    }

    void setPeriod(int micros) { m_period.store(micros); }

    int add(const Memory::TSharedPtr<CStreamChannel>& channel, const CAssistance::CycleProc& cycle,
            const CAssistance::DumpProc& dump, PacingWakePtr* wake)
    {
        StreamChannel* e = new StreamChannel;
        e->channel = channel;
        e->cycle = cycle;
        e->dump = dump;
        if (wake != nullptr) {
            *wake = m_wake;
        }
        Ravud::CGuard guard(m_lock);
        CArrayItem<0>::append(m_entries, e);
        // The body removes its last entry and decides to end under one hold of m_lock. A size of 1
        // therefore means that no body is serving the list, and a new thread is needed.
        if (m_entries.size() == 1) {
            return start() ? 0 : -1;
        }
        // The running thread may be asleep because its other entries are idle; without the kick
        // the new one would wait with them.
        m_wake->kick();
        return 0;
    }

    int entryCount()
    {
        Ravud::CGuard guard(m_lock);
        return static_cast<int>(m_entries.size());
    }

    // Asks the body to stop and waits for it; then drops every entry.
    void stopAndClear()
    {
        if (!isThreadOver()) {
            // The stop request comes before the kick, so a woken body finds looping() false and
            // leaves instead of beginning another sleep.
            cancelThread();
            m_wake->kick();
            if (!isThreadOver()) {
                DestroyThread();
            }
        }
        std::vector<StreamChannel*> entries;
        {
            Ravud::CGuard guard(m_lock);
            entries.swap(m_entries);
        }
        // Deleted outside m_lock, so whatever the release of a channel runs does not run under it.
        for (StreamChannel* e : entries) {
            delete e;
        }
    }

    int64_t servedUntil() const
    {
        CPacingWake::Internal* w = m_wake->internal();
        // Asleep with no kick pending means no entry has work, so the time in m_served, which
        // stands still during a sleep, does not count.
        if (w->sleeping.load() && !w->kicked.load()) {
            return kUpToDate;
        }
        return m_served.load();
    }

    std::atomic<uint64_t> m_cycles{0};
    std::atomic<uint64_t> m_reanchors{0};

private:
    int64_t anchorAt(int64_t now, int64_t period) const
    {
        // Spreads the handlers evenly over the slot. With period 10000, four handlers and now
        // 25300, index 1 gets 20000 + 2500 = 22500 and index 3 gets 27500, which may thus lie
        // after now.
        return floorToPeriod(now, period) * period + m_index * period / m_count;
    }

    // With the thread's lock held.
    bool start()
    {
        const int64_t period = m_period.load();
        if (period <= 0 || m_count <= 0) {
            return false;
        }
        const int64_t now = nowMicros();
        m_anchor = anchorAt(now, period);
        m_k = 0;
        // Set before the thread exists, so servedUntil does not report the handler as up to date
        // while its first cycle is still to come. A failed start takes this back.
        m_served.store(now - 1);
        if (!CreateThread()) {
            m_served.store(kUpToDate);
            return false;
        }
        return true;
    }

    void threadProc() override
    {
        CPacingWake::Internal* w = m_wake->internal();
        while (looping()) {
            ++m_k;
            m_cycles.fetch_add(1, std::memory_order_relaxed);
            // A kick from here on means work this cycle may have missed.
            w->kicked.store(false);
            bool allIdle = true;
            m_lock.enter();
            size_t i = 0;
            while (i < m_entries.size()) {
                StreamChannel* e = m_entries[i];
                // The cycle is copied and called without the lock, so other threads can add
                // entries or read counts meanwhile. The list may grow during the call, so its size
                // is read again on each round.
                const CAssistance::CycleProc cycle = e->cycle;
                int state = 0;
                bool idle = false;
                m_lock.leave();
                cycle(state, idle);
                m_lock.enter();
                // State 0 asks for removal, and it is also the preset value, so a cycle has to set
                // another state to stay. One entry that is not idle is enough to keep the thread
                // on its slots.
                if (state != 0) {
                    allIdle = allIdle && idle;
                    ++i;
                    continue;
                }
                // The index stays, because whichever entry now stands there has yet to run in this
                // cycle.
                CArrayItem<0>::removeAndDelete(m_entries, static_cast<int>(i));
            }
            if (m_entries.empty()) {
                if (looping()) {
                    cancelThread();
                }
                m_served.store(kUpToDate);
                m_lock.leave();
                return;
            }
            m_lock.leave();
            if (allIdle) {
                if (sleepUntilKicked()) {
                    waitForBoundaryAfterKick();
                }
                continue;
            }
            waitForNextCycle();
        }
    }

    // Sleeps while no kick comes; true when a kick came, false when the
    // thread is asked to stop.
    bool sleepUntilKicked()
    {
        CPacingWake::Internal* w = m_wake->internal();
        w->sleeping.store(true);
        bool taken = false;
        // A kick that came since the cycle began skips the sleep altogether.
        if (!w->kicked.load() && looping()) {
            // The time-out only bounds a stop that raced with the sleep.
            while (!taken && looping()) {
                taken = w->wake.pend(1000) == 0;
            }
        }
        // If the exchange still finds true, no kicker has claimed the sleep and no count will
        // come. If it finds false, a post is certain, and a count left behind would end the next
        // sleep at once.
        if (!taken && !w->sleeping.exchange(false)) {
            // A kicker took the sleep over: take its count.
            w->wake.pend();
        }
        if (!looping()) {
            return false;
        }
        return true;
    }

    // Back on the grid: the next cycle runs on the next slot boundary, as
    // it would have without the sleep. Waiting for it, even less than a
    // millisecond, lets the kicks of one frame's fan-out to every client
    // end in one cycle rather than one each.
    void waitForBoundaryAfterKick()
    {
        const int64_t period = m_period.load();
        if (period <= 0) {
            return;
        }
        const int64_t now = nowMicros();
        int64_t next = anchorAt(now, period);
        // Finds the first boundary after now. For index 0, period 10000 and now 25300, next
        // becomes 30000 and the anchor 20000, so the loop's ++m_k makes the coming run cycle 1,
        // due at 30000.
        while (next <= now) {
            next += period;
        }
        while (next - period > now) {
            next -= period;
        }
        m_anchor = next - period;
        m_k = 0;
        m_served.store(next - 1);
        sleepMicros(next);
    }

    void waitForNextCycle()
    {
        const int64_t period = m_period.load();
        if (period <= 0) {
            return;
        }
        int64_t now = nowMicros();
        const int64_t due = m_anchor + (m_k + 1) * period;
        const int64_t remaining = due - now;
        // A few missed cycles are caught up without sleeping. More than 20 periods off in either
        // direction, 200 ms at a 10 ms slot, the grid is laid anew and the missed cycles are
        // skipped. A changed period can lead here too: after 1000 cycles, going from 10 to 20 ms
        // moves the due time by about 10 s.
        if (remaining < -20 * period || remaining > 20 * period) {
            m_anchor = anchorAt(now, period);
            m_k = 0;
            m_reanchors.fetch_add(1, std::memory_order_relaxed);
            m_served.store(m_anchor + period - 1);
            sleepMicros(m_anchor + period);
            return;
        }
        m_served.store(due - 1);
        // With less than a millisecond left the next cycle runs at once, slightly early, since
        // sleepMicros waits in whole milliseconds.
        if (remaining >= 1000) {
            sleepMicros(due);
        }
    }

    // Sleeps until the clock reads at least until, or the thread is asked
    // to stop. A test clock cuts each real wait short.
    void sleepMicros(int64_t until)
    {
        for (int64_t now = nowMicros(); now < until && looping(); now = nowMicros()) {
            // Rounded up, so 2300 microseconds wait 3 ms and even a remainder of 1 does not become
            // a wait of 0.
            const int ms = static_cast<int>((until - now + 999) / 1000);
            CThread::sleep(Ravud::Clock::realWaitMillis(ms));
        }
    }

    const int m_index;
    const int m_count;
    std::atomic<int> m_period;
    // m_anchor and m_k are written by start before the thread is created and afterwards belong to
    // the thread alone, so they need no lock.
    int64_t m_anchor = 0;
    int64_t m_k = 0;
    // Every cycle due up to this clock time has run.
    std::atomic<int64_t> m_served{kUpToDate};
    const PacingWakePtr m_wake;
    Ravud::CMutex m_lock;
    std::vector<StreamChannel*> m_entries;
};

namespace {

struct CAssistanceImp {
    Ravud::CMutex lock;
    int threadCount = 0;
    int priority = 64;
    int policy = 0;
    // Atomic so that slot() can read it without the lock.
    std::atomic<int> slot{10};
    std::vector<CChannelHandler*> threads;
    bool inited = false;
    unsigned turn = 0;
    // Above 0 it replaces the real processor count in processorCount.
    std::atomic<int> processors{0};
};

// Never destroyed: pacing threads may still hold it during exit.
CAssistanceImp& imp()
{
    static CAssistanceImp* a = new CAssistanceImp;
    return *a;
}

int processorCount()
{
    const int injected = imp().processors.load();
    if (injected > 0) {
        return injected;
    }
    return Ravud::allowedProcessorCount();
}

}  // namespace

// Stored for handlers that init makes later and passed on to the present ones, which use it from
// their next wait. With clamp the slot is held to 1..40 ms.
int CAssistance::setSlot(int slot, bool clamp)
{
    if (clamp) {
        slot = slot < 1 ? 1 : (slot > 40 ? 40 : slot);
    }
    CAssistanceImp& a = imp();
    Ravud::CGuard guard(a.lock);
    a.slot.store(slot);
    for (CChannelHandler* t : a.threads) {
        t->setPeriod(slot * 1000);
    }
    return 0;
}

// Reaches only handlers made by a later init, as the present ones took their priority and policy
// at construction.
int CAssistance::setThread(int priority, int policy)
{
    CAssistanceImp& a = imp();
    Ravud::CGuard guard(a.lock);
    a.priority = priority;
    a.policy = policy;
    return 0;
}

int CAssistance::init(int count)
{
    CAssistanceImp& a = imp();
    Ravud::CGuard guard(a.lock);
    if (a.inited) {
        return 0;
    }
    int n = count;
    if (count <= 0) {
        const int c = processorCount();
        // A negative count means that many threads per processor: -2 on 4 processors gives 8.
        n = count == 0 ? c : -count * c;
    }
    if (a.threads.empty()) {
        for (int i = 0; i < n; ++i) {
            // Creates only the handler objects; their threads start with the first channel each
            // receives.
            a.threads.push_back(new CChannelHandler(i, n, a.priority, a.policy, a.slot.load() * 1000));
        }
    }
    a.threadCount = n;
    a.inited = true;
    return 0;
}

int CAssistance::uninit()
{
    CAssistanceImp& a = imp();
    std::vector<CChannelHandler*> threads;
    {
        Ravud::CGuard guard(a.lock);
        if (!a.inited) {
            return 0;
        }
        a.inited = false;
        threads.swap(a.threads);
        a.threadCount = 0;
        a.turn = 0;
    }
    // Stopped after the lock is released: a cycle still running may call a function that takes it,
    // and waiting for that cycle with the lock held would never end.
    for (CChannelHandler* t : threads) {
        t->stopAndClear();
        delete t;
    }
    return 0;
}

int CAssistance::addChannel(const Memory::TSharedPtr<CStreamChannel>& channel, const CycleProc& cycle,
                            const DumpProc& dump, PacingWakePtr* wake)
{
    CAssistanceImp& a = imp();
    Ravud::CGuard guard(a.lock);
    if (!a.inited || a.threads.empty()) {
        NAA_ERROR("Please initialize Assistance first\n");
        return -1;
    }
    // The lock is held through add, so uninit cannot delete the chosen handler meanwhile. The
    // order is this lock first, then the handler's.
    CChannelHandler* t = a.threads[a.turn % a.threads.size()];
    ++a.turn;
    return t->add(channel, cycle, dump, wake);
}

int CAssistance::slot() { return imp().slot.load(); }

int CAssistance::threadCount()
{
    CAssistanceImp& a = imp();
    Ravud::CGuard guard(a.lock);
    return a.threadCount;
}

std::vector<int> CAssistance::channelCounts()
{
    CAssistanceImp& a = imp();
    Ravud::CGuard guard(a.lock);
    std::vector<int> counts;
    for (CChannelHandler* t : a.threads) {
        counts.push_back(t->entryCount());
    }
    return counts;
}

std::vector<uint64_t> CAssistance::cycleCounts()
{
    CAssistanceImp& a = imp();
    Ravud::CGuard guard(a.lock);
    std::vector<uint64_t> counts;
    for (CChannelHandler* t : a.threads) {
        counts.push_back(t->m_cycles.load());
    }
    return counts;
}

std::vector<uint64_t> CAssistance::reanchorCounts()
{
    CAssistanceImp& a = imp();
    Ravud::CGuard guard(a.lock);
    std::vector<uint64_t> counts;
    for (CChannelHandler* t : a.threads) {
        counts.push_back(t->m_reanchors.load());
    }
    return counts;
}

// Handlers without entries do not count, as their threads have ended or never started.
int CAssistance::runningThreads()
{
    CAssistanceImp& a = imp();
    Ravud::CGuard guard(a.lock);
    int n = 0;
    for (CChannelHandler* t : a.threads) {
        if (!t->isThreadOver()) {
            ++n;
        }
    }
    return n;
}

// The earliest time among the handlers: every cycle due up to it has run. Without handlers, or
// with all of them idle, it is the largest value.
int64_t CAssistance::servedUntil()
{
    CAssistanceImp& a = imp();
    Ravud::CGuard guard(a.lock);
    int64_t served = kUpToDate;
    for (CChannelHandler* t : a.threads) {
        const int64_t s = t->servedUntil();
        served = s < served ? s : served;
    }
    return served;
}

void CAssistance::setProcessorCount(int count) { imp().processors.store(count); }

}  // namespace NetAutoAdaptor
}  // namespace Korvex
