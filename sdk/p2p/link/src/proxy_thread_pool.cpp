/*
 * Runs repeating tasks on a fixed set of worker threads: a worker calls the tasks in its list one
 * after another, sleeps, and starts again, and a task stays until it returns false or is removed.
 * The pool is made by the first call of instance, gives a new task to the worker with the fewest,
 * and is stopped at process exit. A worker holds its m_lock for a whole pass, so other threads
 * that add, remove or count tasks wait for that pass to end. Tasks may call back into their own
 * worker, so that lock must be re-entrant.
 */
#include "p2p_link/proxy_thread_pool.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "infra/clock.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {
// This is the pause between two passes, so the time the tasks take comes on top of it.
const int kProxyWorkerPeriodMs = 10;

std::mutex g_poolCreate;
std::atomic<CProxyThreadPool*> g_pool{nullptr};
// Lets removeTask tell a call made by one of this worker's own tasks from a call by another
// thread.
thread_local CProxySingleThread* t_proxyWorker = nullptr;

void stopProxyPoolAtExit()
{
    // Workers are stopped and joined before the process's globals go away.
    CProxyThreadPool* pool = g_pool.exchange(nullptr);
    if (pool != nullptr) {
        pool->stop();
        delete pool;
    }
}
}  // namespace

CProxySingleThread::CProxySingleThread()
    : Ravud::CThread("ProxyChannel Thread", priorityNormal, policyNormal, 0), m_count(0), m_inPass(false)
{
}

CProxySingleThread::~CProxySingleThread()
{
    if (!isThreadOver()) {
        DestroyThread();
    }
    Ravud::CGuard guard(m_lock);
    m_tasks.clear();
    m_count = 0;
}

void CProxySingleThread::addTask(const ProxyTask& task)
{
    Ravud::CGuard guard(m_lock);
    m_tasks.push_back(task);
    ++m_count;
}

// From another thread this waits for the running pass, so once it returns the task is neither
// running nor called again, and its object may be destroyed. From a task of this worker the
// removal is only noted, because erasing could invalidate the iterator threadProc stands on.
bool CProxySingleThread::removeTask(const ProxyTask& task)
{
    Ravud::CGuard guard(m_lock);
    for (std::list<ProxyTask>::iterator it = m_tasks.begin(); it != m_tasks.end(); ++it) {
        if (*it == task) {
            if (m_inPass && t_proxyWorker == this) {
                // Asked by a task of this pass: removed once that task returns.
                m_removals.push_back(task);
            } else {
                m_tasks.erase(it);
            }
            // The count drops at once even for a noted removal: with two tasks it reads 1 while
            // the list still holds 2, until the calling task returns.
            --m_count;
            return true;
        }
    }
    return false;
}

int CProxySingleThread::taskCount()
{
    Ravud::CGuard guard(m_lock);
    return m_count;
}

void CProxySingleThread::stop()
{
    if (!isThreadOver()) {
        DestroyThread();
    }
}

void CProxySingleThread::threadProc()
{
    t_proxyWorker = this;
    while (looping()) {
        {
            Ravud::CGuard guard(m_lock);
            m_inPass = true;
            // A task added by a running task lands at the end of this list and is still called in
            // the same pass.
            for (std::list<ProxyTask>::iterator it = m_tasks.begin(); it != m_tasks.end();) {
                bool keep = (*it)();
                bool dropCurrent = false;
                // Requests are carried out after each single task, so a task removed by an earlier
                // one in the list is not called later in this pass. The current entry is only
                // marked here, since the iterator is still needed.
                for (const ProxyTask& removal : m_removals) {
                    for (std::list<ProxyTask>::iterator other = m_tasks.begin(); other != m_tasks.end(); ++other) {
                        if (*other == removal) {
                            if (other == it) {
                                dropCurrent = true;
                            } else {
                                m_tasks.erase(other);
                            }
                            break;
                        }
                    }
                }
                bool removedByRequest = dropCurrent;
                m_removals.clear();
                if (!keep || dropCurrent) {
                    it = m_tasks.erase(it);
                    // removeTask has counted a requested removal already; only a task that ended
                    // by returning false is counted here.
                    if (!removedByRequest) {
                        --m_count;
                    }
                } else {
                    ++it;
                }
            }
            m_inPass = false;
        }
        // The sleep lies outside the lock, which gives other threads their chance to add and
        // remove tasks.
        CThread::sleep(Ravud::Clock::realWaitMillis(kProxyWorkerPeriodMs));
    }
    t_proxyWorker = nullptr;
}

// The count matters only to the call that creates the pool; later callers get the existing one
// whatever they pass.
CProxyThreadPool* CProxyThreadPool::instance(int count)
{
    CProxyThreadPool* pool = g_pool.load();
    if (pool != nullptr) {
        return pool;
    }
    std::lock_guard<std::mutex> guard(g_poolCreate);
    // Looked up again under the lock, as another thread may have created the pool since the first
    // look.
    pool = g_pool.load();
    if (pool == nullptr) {
        // Lives until the process ends; its workers are stopped at exit.
        pool = new CProxyThreadPool(count);
        g_pool.store(pool);
        if (std::atexit(stopProxyPoolAtExit) != 0) {
            NYX_LOG(nyxError, "CProxyThreadPool atexit failed\n");
        }
    }
    return pool;
}

CProxyThreadPool::CProxyThreadPool(int count)
{
    // addTask relies on m_workers[0], so there is at least one worker.
    if (count < 1) {
        count = 1;
    }
    for (int i = 0; i < count; ++i) {
        m_workers.emplace_back(new CProxySingleThread());
        if (!m_workers.back()->CreateThread()) {
            NYX_LOG(nyxError, "ProxyChannel Thread not started\n");
        }
    }
}

CProxyThreadPool::~CProxyThreadPool() { stop(); }

// A tie goes to the lowest index: counts of 3, 1 and 1 choose worker 1. The counts are read one
// after another, so they may have changed by the time the task is added.
void CProxyThreadPool::addTask(const ProxyTask& task)
{
    size_t chosen = 0;
    int least = m_workers[0]->taskCount();
    for (size_t i = 1; i < m_workers.size(); ++i) {
        int count = m_workers[i]->taskCount();
        if (count < least) {
            least = count;
            chosen = i;
        }
    }
    m_workers[chosen]->addTask(task);
}

bool CProxyThreadPool::removeTask(const ProxyTask& task)
{
    for (const std::unique_ptr<CProxySingleThread>& worker : m_workers) {
        if (worker->removeTask(task)) {
            return true;
        }
    }
    return false;
}

// Can be called more than once: the exit handler stops the pool and its destructor does so again,
// when the workers skip threads that are over.
void CProxyThreadPool::stop()
{
    for (const std::unique_ptr<CProxySingleThread>& worker : m_workers) {
        worker->stop();
    }
    NYX_LOG(nyxWarn, "Stop CProxyThreadPool\n");
}

int CProxyThreadPool::taskCount(int worker)
{
    if (worker < 0 || worker >= static_cast<int>(m_workers.size())) {
        return -1;
    }
    return m_workers[static_cast<size_t>(worker)]->taskCount();
}

}  // namespace Nyx
}  // namespace Korvex
