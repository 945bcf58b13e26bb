// The writers' lock (the MP4 packager guards itself with it) and its scoped
// holder. The lock may be entered again by the thread that holds it.
#ifndef STREAMPACKAGE_BASE_SG_MUTEX_H
#define STREAMPACKAGE_BASE_SG_MUTEX_H

#include <mutex>

namespace Korvex {
namespace StreamPackage {

class CSGMutex {
public:
    CSGMutex() = default;
    CSGMutex(const CSGMutex&) = delete;
    CSGMutex& operator=(const CSGMutex&) = delete;

    void lock() { m_lock.lock(); }
    void unlock() { m_lock.unlock(); }

private:
    std::recursive_mutex m_lock;
};

// Locks at construction; unlocks once at destruction unless unlock() ran.
class CSGAutoMutexLock {
public:
    explicit CSGAutoMutexLock(CSGMutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~CSGAutoMutexLock() { unlock(); }
    CSGAutoMutexLock(const CSGAutoMutexLock&) = delete;
    CSGAutoMutexLock& operator=(const CSGAutoMutexLock&) = delete;

    void unlock()
    {
        if (m_held) {
            m_held = false;
            m_mutex.unlock();
        }
    }

private:
    CSGMutex& m_mutex;
    bool m_held = true;
};

}  // namespace StreamPackage
}  // namespace Korvex

#endif
