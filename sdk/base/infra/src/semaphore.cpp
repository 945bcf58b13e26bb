/*
 * Hands out counts to threads: post() adds one and wakes a waiter, while the pend() forms and
 * tryPend() take one and differ in how long they wait. After construction the count is touched
 * only under the semaphore's own mutex. Success is reported as 0, and a timeout, an empty count or
 * a full one as -1.
 */
#include "infra/semaphore.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

#include "infra/print_log.h"

namespace Korvex {
namespace Ravud {

// A counting semaphore over a mutex and a condition on the monotonic clock
// (sem_timedwait would wait on the wall clock). Outside the anonymous
// namespace: SemaphoreInternal, which has linkage, holds it.
struct Semaphore {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int count;
};

namespace {

// Takes a count when one is there; the semaphore's mutex is held.
int takeLocked(Semaphore* sem)
{
    if (sem->count > 0) {
        --sem->count;
        return 0;
    }
    return -1;
}

}  // namespace

struct SemaphoreInternal {
    Semaphore* m_handle;
};

CSemaphore::CSemaphore(int initialCount) : m_internal(new SemaphoreInternal{nullptr})
{
    if (initialCount < 0) {
        logError("CSemaphore: initial count %d taken as 0\n", initialCount);
        initialCount = 0;
    }
    Semaphore* sem = new (std::nothrow) Semaphore;
    if (sem != nullptr) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // Must match the clock that pend(ms) reads for its deadline, because the wait compares the
        // two directly.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        const bool ok = pthread_mutex_init(&sem->mutex, nullptr) == 0 &&
                        pthread_cond_init(&sem->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
        sem->count = initialCount;
        if (ok) {
            m_internal->m_handle = sem;
        } else {
            delete sem;
        }
    }
    RAVUD_ASSERT(m_internal->m_handle);
}

CSemaphore::~CSemaphore()
{
    Semaphore* sem = m_internal->m_handle;
    pthread_cond_destroy(&sem->cond);
    pthread_mutex_destroy(&sem->mutex);
    delete sem;
    delete m_internal;
    m_internal = nullptr;
}

int CSemaphore::pend()
{
    RAVUD_ASSERT(m_internal->m_handle);
    Semaphore* sem = m_internal->m_handle;
    pthread_mutex_lock(&sem->mutex);
    // The count is tested again after each wake-up, since a wake-up may be spurious or another
    // thread may have taken the count first.
    while (sem->count == 0) {
        pthread_cond_wait(&sem->cond, &sem->mutex);
    }
    --sem->count;
    pthread_mutex_unlock(&sem->mutex);
    return 0;
}

int CSemaphore::pend(unsigned int ms)
{
    RAVUD_ASSERT(m_internal->m_handle);
    Semaphore* sem = m_internal->m_handle;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Keeps tv_nsec below one second, as the wait requires: 1700 ms from 10.6 s gives 11 s plus
    // 1300000000 ns, which becomes 12.3 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&sem->mutex);
    int rc = 0;
    // The deadline is absolute, so going round again after an early wake-up does not lengthen the
    // total wait.
    while (sem->count == 0 && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&sem->cond, &sem->mutex, &deadline);
    }
    // Looks at the count even after a timeout, so a post that came in just then is still taken.
    const int result = takeLocked(sem);
    pthread_mutex_unlock(&sem->mutex);
    return result;
}

int CSemaphore::tryPend()
{
    RAVUD_ASSERT(m_internal->m_handle);
    Semaphore* sem = m_internal->m_handle;
    pthread_mutex_lock(&sem->mutex);
    const int result = takeLocked(sem);
    pthread_mutex_unlock(&sem->mutex);
    return result;
}

int CSemaphore::post()
{
    Semaphore* sem = m_internal->m_handle;
    pthread_mutex_lock(&sem->mutex);
    int result = -1;
    if (sem->count < kMaxCount) {
        ++sem->count;
        result = 0;
        pthread_cond_signal(&sem->cond);
    }
    pthread_mutex_unlock(&sem->mutex);
    return result;
}

}  // namespace Ravud
}  // namespace Korvex
