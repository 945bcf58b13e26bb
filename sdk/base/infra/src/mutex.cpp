#include "infra/mutex.h"

#include <pthread.h>

namespace Korvex {
namespace Ravud {

struct MutexInternal {
    pthread_mutex_t mutex;
};

CMutex::CMutex() : m_internal(new MutexInternal)
{
    // Re-entrant like the critical sections the kit was designed around.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_internal->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CMutex::~CMutex()
{
    pthread_mutex_destroy(&m_internal->mutex);
    delete m_internal;
    m_internal = nullptr;
}

bool CMutex::enter()
{
    pthread_mutex_lock(&m_internal->mutex);
    return true;
}

bool CMutex::leave()
{
    pthread_mutex_unlock(&m_internal->mutex);
    return true;
}

}  // namespace Ravud
}  // namespace Korvex
