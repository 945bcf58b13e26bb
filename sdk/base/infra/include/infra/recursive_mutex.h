#ifndef INFRA_RECURSIVE_MUTEX_H
#define INFRA_RECURSIVE_MUTEX_H

#include "infra/thread_annotations.h"

namespace Korvex {
namespace Ravud {

struct RecursiveMutexInternal;

// Re-entrant lock that counts its owner's holdings itself: re-entry by the
// owner makes no system call. Any thread. Not copyable.
class RAVUD_CAPABILITY("mutex") CRecursiveMutex {
public:
    CRecursiveMutex();
    ~CRecursiveMutex();
    CRecursiveMutex(const CRecursiveMutex&) = delete;
    CRecursiveMutex& operator=(const CRecursiveMutex&) = delete;

    // Always true.
    bool enter() RAVUD_ACQUIRE();
    // Releases one level; the last one frees the lock. Always true. The caller
    // must be the owner.
    bool leave() RAVUD_RELEASE();

private:
    RecursiveMutexInternal* m_internal;
};

// Enters the mutex for the enclosing scope.
class RAVUD_SCOPED_CAPABILITY CRecursiveGuard {
public:
    explicit CRecursiveGuard(CRecursiveMutex& mutex) RAVUD_ACQUIRE(mutex) : m_mutex(&mutex) { m_mutex->enter(); }
    ~CRecursiveGuard() RAVUD_RELEASE() { m_mutex->leave(); }
    CRecursiveGuard(const CRecursiveGuard&) = delete;
    CRecursiveGuard& operator=(const CRecursiveGuard&) = delete;

private:
    CRecursiveMutex* m_mutex;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
