#include "infra/read_write_mutex.h"

#include <sched.h>

#include <atomic>
#include <new>

#include "infra/mutex.h"
#include "infra/print_log.h"
#include "infra/thread_annotations.h"

namespace Korvex {
namespace Ravud {

struct ReadWriteMutexInternal {
    std::atomic<int> readers{0};
    std::atomic<int> writer{0};
    CMutex lock;
};

CReadWriteMutex::CReadWriteMutex() : m_internal(new (std::nothrow) ReadWriteMutexInternal)
{
    RAVUD_ASSERT(m_internal);
}

CReadWriteMutex::~CReadWriteMutex()
{
    const int readers = m_internal->readers.load();
    if (readers > 0) {
        logError("has lock Read count(%d), maybe err\n", readers);
    }
    if (m_internal->writer.load() != 0) {
        logError("has lock write, maybe err\n");
        m_internal->lock.leave();
    }
    delete m_internal;
    m_internal = nullptr;
}

bool CReadWriteMutex::enterReading()
{
    // Waits here while a writer holds (or waits for) the lock.
    m_internal->lock.enter();
    m_internal->readers.fetch_add(1, std::memory_order_acq_rel);
    m_internal->lock.leave();
    return true;
}

// The inner lock is held from enterWriting to leave.
bool CReadWriteMutex::enterWriting() RAVUD_NO_THREAD_SAFETY_ANALYSIS
{
    // Holding the inner lock keeps later readers out while the readers
    // already inside finish.
    m_internal->lock.enter();
    while (m_internal->readers.load(std::memory_order_acquire) > 0) {
        sched_yield();
    }
    m_internal->writer.store(1);
    return true;
}

bool CReadWriteMutex::leave() RAVUD_NO_THREAD_SAFETY_ANALYSIS
{
    // While a writer holds the lock the reader count is 0, so the count alone
    // tells a reader from the writer.
    int readers = m_internal->readers.load(std::memory_order_acquire);
    while (readers >= 1) {
        if (m_internal->readers.compare_exchange_weak(readers, readers - 1,
                                                      std::memory_order_acq_rel)) {
            return true;
        }
    }
    int held = 1;
    if (m_internal->writer.compare_exchange_strong(held, 0)) {
        m_internal->lock.leave();
        return true;
    }
    logError("No lock, maybe err\n");
    return false;
}

}  // namespace Ravud
}  // namespace Korvex
