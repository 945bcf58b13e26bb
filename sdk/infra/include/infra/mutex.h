#ifndef INFRA_MUTEX_H
#define INFRA_MUTEX_H

namespace Korvex {
namespace Ravud {

struct MutexInternal;

// Re-entrant lock: the thread that holds it may enter again, and each enter
// needs its own leave. Any thread. Not copyable.
class CMutex {
public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    // Blocks until held; always true.
    bool enter();
    // Releases one level of holding; always true.
    bool leave();

private:
    MutexInternal* m_internal;
};

// Enters the mutex for the enclosing scope.
class CGuard {
public:
    explicit CGuard(CMutex& mutex) : m_mutex(&mutex) { m_mutex->enter(); }
    ~CGuard() { m_mutex->leave(); }
    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;

private:
    CMutex* m_mutex;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
