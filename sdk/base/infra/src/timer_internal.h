#ifndef INFRA_SRC_TIMER_INTERNAL_H
#define INFRA_SRC_TIMER_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "infra/recursive_mutex.h"
#include "infra/semaphore.h"
#include "infra/thread.h"
#include "infra/timer.h"

namespace Korvex {
namespace Ravud {

class CTimerThread;

// A timer's record; every field is guarded by the manager's lock.
struct TimerInternal {
    uint64_t due = 0;  // monotonic ms of the next run
    uint32_t period = 0;
    CTimer::Proc proc;
    unsigned long param = 0;
    char name[32] = {};
    bool started = false;
    // The CTimer was destroyed from inside its own callback: the pool thread
    // frees the record when the callback has returned.
    bool orphan = false;
    TimerInternal* prev = nullptr;
    TimerInternal* next = nullptr;
    CTimerThread* running = nullptr;
};

// A pooled callback thread; idle threads wait on their semaphore.
class CTimerThread : public CThread {
public:
    CTimerThread();
    ~CTimerThread() override;
    void threadProc() override;

    CTimer::Proc proc;
    unsigned long param = 0;
    CSemaphore wake;
    CTimerThread* nextIdle = nullptr;
    TimerInternal* timer = nullptr;
    std::atomic<bool> quit{false};
};

// The process-wide timer manager thread and its pool.
class TimerManagerInternal : public CThread {
public:
    // Creates the manager on first use; null after it was shut down at exit.
    static TimerManagerInternal* instance();
    // The manager whose lock guards the timer records: null before the first
    // use and after the manager was freed.
    static TimerManagerInternal* existing();

    void threadProc() override;

    // All of the following need the lock held.
    void addTimer(TimerInternal* timer);
    void removeTimer(TimerInternal* timer);
    bool dispatch(TimerInternal* timer);
    CTimerThread* getTimerThread();
    void putTimerThread(CTimerThread* thread);
    uint64_t currentTime() const { return m_current; }

    CRecursiveMutex& lock() { return m_lock; }
    // Names of the scheduled timers in due order (for tests).
    std::vector<std::string> dueNames();
    int idleCount();
    // Callbacks dispatched that have not returned yet (for tests).
    int busyCount();

    // Next due time of a periodic run: the first point of the period grid
    // through due that lies after now.
    static uint64_t nextDue(uint64_t due, uint64_t now, uint32_t period);

private:
    TimerManagerInternal();
    ~TimerManagerInternal() override;
    static void destroy();

    CTimerThread* m_idle = nullptr;
    uint64_t m_current = 0;
    TimerInternal* m_head = nullptr;
    CRecursiveMutex m_lock;
    int m_idleCount = 0;
    int m_busyCount = 0;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
