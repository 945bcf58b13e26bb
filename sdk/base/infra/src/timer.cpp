/*
 * Runs timer callbacks on pooled threads. The manager thread wakes every tick, takes due records
 * off a list sorted by due time and hands each to a CTimerThread, which goes back to the idle
 * stack when the callback returns. A CTimer is the caller's handle on one record, and starting,
 * stopping and destroying it change the record under the manager's lock. The manager is created on
 * first use and shut down by an atexit handler, so handles must cope with having none.
 */
#include "infra/timer.h"

#include <cstdlib>
#include <cstring>

#include "infra/clock.h"
#include "infra/mutex.h"
#include "infra/print_log.h"
#include "infra/thread_id.h"
#include "infra/time.h"
#include "timer_internal.h"

namespace Korvex {
namespace Ravud {

namespace {

// Guards creation and shut-down of the manager. Built at load time (see the
// initialiser below), so it outlives the manager, whose exit-time
// destruction is registered only when it is created.
CMutex& creationLock()
{
    static CMutex lock;
    return lock;
}
[[maybe_unused]] const bool g_creationLockBuilt = (creationLock(), true);

// Shut-down clears g_instance first, so that no timer can start any more. g_existing stays until
// just before the manager is freed, because callbacks still running need its lock to finish.
std::atomic<TimerManagerInternal*> g_instance{nullptr};
std::atomic<TimerManagerInternal*> g_existing{nullptr};
bool g_shutDown = false;  // guarded by creationLock()

// The manager's tick, ms.
const int kTickMs = 10;

// How long the exit-time shut-down waits for callbacks still running.
const int kExitWaitMs = 2000;

}  // namespace

CTimerThread::CTimerThread() : CThread("[Pooled]", 64, 0, 0) {}

CTimerThread::~CTimerThread()
{
    // Has to happen here, while the semaphore and the other members that threadProc() uses still
    // exist.
    DestroyThread();
}

void CTimerThread::threadProc()
{
    while (looping()) {
        wake.pend();
        // destroy() wakes an idle thread with quit set and no callback to run, so this test comes
        // before proc.
        if (quit.load() || !looping()) {
            break;
        }
        // Called without the manager's lock, so a callback may take its time and may start or stop
        // timers.
        proc(param);
        setThreadName("[Pooled]");
        TimerManagerInternal* manager = TimerManagerInternal::existing();
        if (manager == nullptr) {
            break;
        }
        // Clearing running, freeing an orphan and returning to the pool happen under one lock, so
        // Stop() and dispatch() cannot see them half done.
        CRecursiveGuard guard(manager->lock());
        if (timer != nullptr) {
            timer->running = nullptr;
            if (timer->orphan) {
                delete timer;
            }
        }
        timer = nullptr;
        manager->putTimerThread(this);
    }
}

TimerManagerInternal::TimerManagerInternal() : CThread("TimerManager", 1, 0, 0)
{
    // Start() may compute a due time before the first tick, so the current time must be real from
    // the beginning.
    m_current = Clock::monotonicMillis();
}

TimerManagerInternal::~TimerManagerInternal()
{
    DestroyThread();
}

TimerManagerInternal* TimerManagerInternal::instance()
{
    // The usual call returns here without locking. The test is repeated under the lock, as two
    // threads may both find null and only one may create the manager.
    TimerManagerInternal* manager = g_instance.load();
    if (manager != nullptr) {
        return manager;
    }
    CGuard guard(creationLock());
    manager = g_instance.load();
    if (manager != nullptr || g_shutDown) {
        return manager;
    }
    manager = new TimerManagerInternal;
    // Published before g_instance: whoever gets the manager without the lock may call existing()
    // right away.
    g_existing = manager;
    g_instance = manager;
    if (!manager->CreateThread()) {
        logError("%s:%s timer thread did not start, line : %d\n", sourceBaseName(__FILE__),
                 "Korvex::Ravud::TimerManagerInternal::instance", __LINE__);
    }
    if (std::atexit(&TimerManagerInternal::destroy) != 0) {
        logInfo("%s:%s atexit failed, line : %d\n", sourceBaseName(__FILE__),
                "Korvex::Ravud::TimerManagerInternal::instance", __LINE__);
    }
    return manager;
}

TimerManagerInternal* TimerManagerInternal::existing()
{
    return g_existing.load();
}

void TimerManagerInternal::destroy()
{
    TimerManagerInternal* manager;
    {
        CGuard guard(creationLock());
        manager = g_instance.exchange(nullptr);
        g_shutDown = true;
    }
    if (manager == nullptr) {
        return;
    }
    // Stops the ticks first, so that the manager thread dispatches nothing more while the busy
    // count runs down.
    manager->DestroyThread();
    // Callbacks still running would touch the manager when they return; give
    // them a moment, and keep the manager alive if they do not end.
    for (int waited = 0;; waited += 10) {
        {
            // Held only for the look at the count, because a returning callback needs this lock to
            // lower it.
            CRecursiveGuard guard(manager->m_lock);
            if (manager->m_busyCount == 0) {
                break;
            }
        }
        if (waited >= kExitWaitMs) {
            return;
        }
        CThread::sleep(10);
    }
    CTimerThread* idle;
    {
        CRecursiveGuard guard(manager->m_lock);
        // The list is detached under the lock but its threads are ended outside it, since one may
        // still be on its way out of threadProc()'s guarded part.
        idle = manager->m_idle;
        manager->m_idle = nullptr;
        manager->m_idleCount = 0;
    }
    while (idle != nullptr) {
        CTimerThread* next = idle->nextIdle;
        // Set before the post, so that the woken thread is sure to see it.
        idle->quit = true;
        idle->wake.post();
        idle->DestroyThread();
        delete idle;
        idle = next;
    }
    // Cleared before the delete, so that timers destroyed later find no manager and free their
    // records themselves.
    g_existing = nullptr;
    delete manager;
}

// Skips missed runs instead of catching up, and keeps the phase: due 100, period 10 and now 135
// give 140. At now 130 the result is also 140, as it must lie after now.
uint64_t TimerManagerInternal::nextDue(uint64_t due, uint64_t now, uint32_t period)
{
    if (period == 0 || now < due) {
        return due;
    }
    return due + ((now - due) / period + 1) * period;
}

void TimerManagerInternal::threadProc()
{
    while (looping()) {
        CThread::sleep(Clock::realWaitMillis(kTickMs));
        CRecursiveGuard guard(m_lock);
        const uint64_t now = Clock::monotonicMillis();
        // Only a test clock set back can read below the last tick.
        if (now <= m_current) {
            continue;
        }
        m_current = now;
        // A timer due exactly now waits for the next tick. The loop ends because dispatch() either
        // drops the head or moves its due time past m_current.
        while (m_head != nullptr && m_head->due < m_current) {
            dispatch(m_head);
        }
    }
}

void TimerManagerInternal::addTimer(TimerInternal* timer)
{
    TimerInternal* prev = nullptr;
    TimerInternal* at = m_head;
    // Stops at the first record that is not earlier, so a new timer goes in front of those with
    // the same due time.
    while (at != nullptr && at->due < timer->due) {
        prev = at;
        at = at->next;
    }
    timer->prev = prev;
    timer->next = at;
    if (at != nullptr) {
        at->prev = timer;
    }
    if (prev != nullptr) {
        prev->next = timer;
    } else {
        m_head = timer;
    }
}

void TimerManagerInternal::removeTimer(TimerInternal* timer)
{
    // Being unlinked shows as no prev and not being the head, which is why the links are cleared
    // below. That makes a second removal harmless.
    if (timer->prev == nullptr && m_head != timer) {
        return;  // not in the list
    }
    if (timer->prev != nullptr) {
        timer->prev->next = timer->next;
    } else {
        m_head = timer->next;
    }
    if (timer->next != nullptr) {
        timer->next->prev = timer->prev;
    }
    timer->prev = nullptr;
    timer->next = nullptr;
}

bool TimerManagerInternal::dispatch(TimerInternal* timer)
{
    removeTimer(timer);
    if (timer->period != 0) {
        timer->due = nextDue(timer->due, m_current, timer->period);
        addTimer(timer);
    } else {
        timer->started = false;
    }
    // A timer's callback never overlaps itself: if the last run has not returned, this one is
    // skipped, and a periodic timer stays scheduled.
    if (timer->running != nullptr) {
        return false;
    }
    CTimerThread* thread = getTimerThread();
    if (thread == nullptr) {
        return false;
    }
    timer->running = thread;
    thread->setThreadName(timer->name);
    thread->proc = timer->proc;
    thread->param = timer->param;
    thread->timer = timer;
    // Must come last, as the pool thread reads proc, param and timer once it wakes.
    thread->wake.post();
    return true;
}

CTimerThread* TimerManagerInternal::getTimerThread()
{
    // Idle threads are reused last in, first out. A new one is created only when none is idle, so
    // the pool grows to the peak of simultaneous callbacks.
    CTimerThread* thread = m_idle;
    if (thread != nullptr) {
        m_idle = thread->nextIdle;
        thread->nextIdle = nullptr;
        --m_idleCount;
    } else {
        thread = new CTimerThread;
        if (!thread->CreateThread()) {
            delete thread;
            return nullptr;
        }
    }
    ++m_busyCount;
    return thread;
}

void TimerManagerInternal::putTimerThread(CTimerThread* pThread)
{
    RAVUD_ASSERT(pThread);
    pThread->nextIdle = m_idle;
    m_idle = pThread;
    ++m_idleCount;
    --m_busyCount;
}

std::vector<std::string> TimerManagerInternal::dueNames()
{
    CRecursiveGuard guard(m_lock);
    std::vector<std::string> names;
    for (TimerInternal* t = m_head; t != nullptr; t = t->next) {
        names.emplace_back(t->name);
    }
    return names;
}

int TimerManagerInternal::idleCount()
{
    CRecursiveGuard guard(m_lock);
    return m_idleCount;
}

int TimerManagerInternal::busyCount()
{
    CRecursiveGuard guard(m_lock);
    return m_busyCount;
}

CTimer::CTimer(const char* name) : m_internal(new TimerInternal)
{
    if (name != nullptr) {
        // The record's name starts zeroed and its last byte is never written, so a longer name is
        // cut to 31 characters and stays terminated.
        std::strncpy(m_internal->name, name, sizeof(m_internal->name) - 1);
    }
}

CTimer::~CTimer()
{
    Stop();
    TimerManagerInternal* manager = TimerManagerInternal::existing();
    if (manager == nullptr) {
        delete m_internal;
        return;
    }
    CRecursiveGuard guard(manager->lock());
    manager->removeTimer(m_internal);
    if (m_internal->running != nullptr) {
        // Destroyed from inside its own callback: the pool thread frees it.
        m_internal->orphan = true;
    } else {
        delete m_internal;
    }
    m_internal = nullptr;
}

bool CTimer::Start(const Proc& proc, unsigned int delay, unsigned int period, unsigned long param,
                   unsigned int timeout)
{
    TimerManagerInternal* manager = TimerManagerInternal::instance();
    if (manager == nullptr) {
        return false;
    }
    CRecursiveGuard guard(manager->lock());
    TimerInternal* t = m_internal;
    t->proc = proc;
    t->due = manager->currentTime() + delay;
    t->period = period;
    t->param = param;
    // A running schedule is replaced: the record leaves its old place before it is sorted in by
    // the new due time.
    if (t->started) {
        manager->removeTimer(t);
    }
    manager->addTimer(t);
    t->started = true;
    // Runs at once on a pool thread instead of at the next tick. False means that no callback was
    // handed over, though a periodic timer is scheduled all the same.
    if (delay == 0) {
        return manager->dispatch(t);
    }
    return true;
}

bool CTimer::stopWithoutWait(bool callNow)
{
    TimerManagerInternal* manager = TimerManagerInternal::existing();
    if (manager == nullptr) {
        return false;
    }
    CRecursiveGuard guard(manager->lock());
    TimerInternal* t = m_internal;
    if (!t->started) {
        return false;
    }
    manager->removeTimer(t);
    t->started = false;
    // With callNow, a one-shot timer that is still pending runs right away rather than being
    // dropped.
    if (t->period == 0 && callNow) {
        return manager->dispatch(t);
    }
    return true;
}

bool CTimer::Stop()
{
    stopWithoutWait(false);
    TimerManagerInternal* manager = TimerManagerInternal::existing();
    if (manager == nullptr) {
        return true;
    }
    CRecursiveGuard guard(manager->lock());
    int sleeps = 0;
    // A callback that stops its own timer must not wait, since it would be waiting for itself to
    // return.
    while (m_internal->running != nullptr && m_internal->running->getThreadID() != getCurrentThreadId()) {
        manager->lock().leave();
        CThread::sleep(10);
        manager->lock().enter();
        // Logs after the first 10 ms wait and then every 500 waits, about every five seconds.
        if (sleeps % 500 == 0) {
            logInfo(RAVUD_WHERE_FMT "CTimer::Stop '%s' wait callback exit!\n", RAVUD_WHERE_ARGS(this),
                    m_internal->name);
        }
        ++sleeps;
    }
    return true;
}

bool CTimer::isStarted() const
{
    TimerManagerInternal* manager = TimerManagerInternal::existing();
    if (manager == nullptr) {
        return false;
    }
    CRecursiveGuard guard(manager->lock());
    return m_internal->started;
}

const char* CTimer::getName() const
{
    return m_internal->name;
}

}  // namespace Ravud
}  // namespace Korvex
