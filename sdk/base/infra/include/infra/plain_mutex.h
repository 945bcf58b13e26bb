#ifndef INFRA_PLAIN_MUTEX_H
#define INFRA_PLAIN_MUTEX_H

#include <mutex>

#include "infra/thread_annotations.h"

namespace Korvex {
namespace Ravud {

// A plain (not re-entrant) lock that the lock analysis knows: the standard
// mutex with its capability written on. For hot paths where CMutex's
// re-entry is not wanted. Lockable, so the standard's locks take it too,
// but only CPlainGuard tells the analysis the lock is held. Not copyable.
class RAVUD_CAPABILITY("mutex") CPlainMutex {
public:
    CPlainMutex() = default;
    CPlainMutex(const CPlainMutex&) = delete;
    CPlainMutex& operator=(const CPlainMutex&) = delete;

    void lock() RAVUD_ACQUIRE() { m_mutex.lock(); }
    void unlock() RAVUD_RELEASE() { m_mutex.unlock(); }
    bool try_lock() RAVUD_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

// Holds a CPlainMutex for the enclosing scope.
class RAVUD_SCOPED_CAPABILITY CPlainGuard {
public:
    explicit CPlainGuard(CPlainMutex& mutex) RAVUD_ACQUIRE(mutex) : m_mutex(&mutex) { m_mutex->lock(); }
    ~CPlainGuard() RAVUD_RELEASE() { m_mutex->unlock(); }
    CPlainGuard(const CPlainGuard&) = delete;
    CPlainGuard& operator=(const CPlainGuard&) = delete;

private:
    CPlainMutex* m_mutex;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
