#include "infra/recursive_mutex.h"

#include <pthread.h>

#include <atomic>

#include "infra/thread_id.h"

namespace Korvex {
namespace Ravud {

struct RecursiveMutexInternal {
    pthread_mutex_t mutex;
    int count = 0;                // written only by the owner
    std::atomic<int> owner{0};    // read by other threads without the lock
};

CRecursiveMutex::CRecursiveMutex() : m_internal(new RecursiveMutexInternal)
{
    pthread_mutex_init(&m_internal->mutex, nullptr);
}

CRecursiveMutex::~CRecursiveMutex()
{
    pthread_mutex_destroy(&m_internal->mutex);
    delete m_internal;
    m_internal = nullptr;
}

bool CRecursiveMutex::enter()
{
    const int self = getCurrentThreadId();
    // Only the owner itself can find its own id here, so a relaxed read is
    // enough: no other thread can make it equal ours.
    if (m_internal->owner.load(std::memory_order_relaxed) == self) {
        ++m_internal->count;
        return true;
    }
    pthread_mutex_lock(&m_internal->mutex);
    m_internal->owner.exchange(self);
    m_internal->count = 1;
    return true;
}

bool CRecursiveMutex::leave()
{
    if (--m_internal->count == 0) {
        m_internal->owner.exchange(0);
        pthread_mutex_unlock(&m_internal->mutex);
    }
    return true;
}

}  // namespace Ravud
}  // namespace Korvex
