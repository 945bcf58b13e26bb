#ifndef INFRA_RECURSIVE_MUTEX_H
#define INFRA_RECURSIVE_MUTEX_H

namespace Korvex {
namespace Ravud {

struct RecursiveMutexInternal;

// Re-entrant lock that counts its owner's holdings itself: re-entry by the
// owner makes no system call. Any thread. Not copyable.
class CRecursiveMutex {
public:
    CRecursiveMutex();
    ~CRecursiveMutex();
    CRecursiveMutex(const CRecursiveMutex&) = delete;
    CRecursiveMutex& operator=(const CRecursiveMutex&) = delete;

    // Always true.
    bool enter();
    // Releases one level; the last one frees the lock. Always true. The caller
    // must be the owner.
    bool leave();

private:
    RecursiveMutexInternal* m_internal;
};

// Enters the mutex for the enclosing scope.
class CRecursiveGuard {
public:
    explicit CRecursiveGuard(CRecursiveMutex& mutex) : m_mutex(&mutex) { m_mutex->enter(); }
    ~CRecursiveGuard() { m_mutex->leave(); }
    CRecursiveGuard(const CRecursiveGuard&) = delete;
    CRecursiveGuard& operator=(const CRecursiveGuard&) = delete;

private:
    CRecursiveMutex* m_mutex;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
