#ifndef INFRA_MUTEX_H
#define INFRA_MUTEX_H

#include "infra/thread_annotations.h"

namespace Korvex {
namespace Ravud {

struct MutexInternal;

// Re-entrant lock: the thread that holds it may enter again, and each enter
// needs its own leave. Any thread. Not copyable.
class RAVUD_CAPABILITY("mutex") CMutex {
public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    // Blocks until held; always true.
    bool enter() RAVUD_ACQUIRE();
    // Releases one level of holding; always true.
    bool leave() RAVUD_RELEASE();

private:
    MutexInternal* m_internal;
};

// Enters the mutex for the enclosing scope.
class RAVUD_SCOPED_CAPABILITY CGuard {
public:
    explicit CGuard(CMutex& mutex) RAVUD_ACQUIRE(mutex) : m_mutex(&mutex) { m_mutex->enter(); }
    ~CGuard() RAVUD_RELEASE() { m_mutex->leave(); }
    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;

private:
    CMutex* m_mutex;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
