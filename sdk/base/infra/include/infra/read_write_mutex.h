#ifndef INFRA_READ_WRITE_MUTEX_H
#define INFRA_READ_WRITE_MUTEX_H

namespace Korvex {
namespace Ravud {

struct ReadWriteMutexInternal;

// Reader/writer lock with writer priority: a writer takes the inner lock at
// once, so readers that arrive after it wait until it leaves, while it waits
// (yielding) for the readers already inside. Any thread. Not copyable.
class CReadWriteMutex {
public:
    CReadWriteMutex();
    // Reports (does not wait for) a lock still held.
    ~CReadWriteMutex();
    CReadWriteMutex(const CReadWriteMutex&) = delete;
    CReadWriteMutex& operator=(const CReadWriteMutex&) = delete;

    // Always true.
    bool enterReading();
    // Always true.
    bool enterWriting();
    // Leaves one reading or the writing hold; false (and a log line) when the
    // lock is not held at all.
    bool leave();

private:
    ReadWriteMutexInternal* m_internal;
};

// Takes over a lock that its owner has ALREADY entered (for reading or for
// writing) and leaves it at the end of the scope:
//     m.enterReading();
//     CReadWriteGuard guard(m);
class CReadWriteGuard {
public:
    explicit CReadWriteGuard(CReadWriteMutex& mutex) : m_mutex(&mutex) {}
    ~CReadWriteGuard() { m_mutex->leave(); }
    CReadWriteGuard(const CReadWriteGuard&) = delete;
    CReadWriteGuard& operator=(const CReadWriteGuard&) = delete;

private:
    CReadWriteMutex* m_mutex;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
