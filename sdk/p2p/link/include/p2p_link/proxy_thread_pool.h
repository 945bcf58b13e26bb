// The workers that run the tunnel channels' periodic work: each worker runs
// its tasks one after another about every 10 ms; a new task goes to the
// worker with the fewest.
#ifndef P2P_LINK_PROXY_THREAD_POOL_H
#define P2P_LINK_PROXY_THREAD_POOL_H

#include <cstddef>
#include <list>
#include <memory>
#include <vector>

#include "infra/function.h"
#include "infra/mutex.h"
#include "infra/thread.h"

namespace Korvex {
namespace Nyx {

// A channel's periodic task; one that returns false is dropped.
typedef Ravud::TFunction0<bool> ProxyTask;

// One worker thread, "ProxyChannel Thread".
class CProxySingleThread : public Ravud::CThread {
public:
    CProxySingleThread();
    ~CProxySingleThread() override;

    // Any thread but this worker's own (from another thread it waits for
    // the running pass to end). A task may remove itself or another task of
    // its worker: that removal takes effect when the task returns.
    void addTask(const ProxyTask& task);
    bool removeTask(const ProxyTask& task);
    int taskCount();
    // Stops the thread and waits for the running pass; no task runs after.
    void stop();

private:
    void threadProc() override;

    std::list<ProxyTask> m_tasks;
    int m_count;
    Ravud::CMutex m_lock;
    std::list<ProxyTask> m_removals;
    bool m_inPass;
};

class CProxyThreadPool {
public:
    // The process's pool, made with count workers by the first call (at
    // least one); later calls ignore count. Stopped at exit.
    static CProxyThreadPool* instance(int count);

    // A pool of its own (count below 1 gives one worker), threads started.
    explicit CProxyThreadPool(int count);
    ~CProxyThreadPool();
    CProxyThreadPool(const CProxyThreadPool&) = delete;
    CProxyThreadPool& operator=(const CProxyThreadPool&) = delete;

    // To the worker with the fewest tasks; ties go to the lowest index.
    void addTask(const ProxyTask& task);
    // The first equal task of the first worker that holds one; false when none.
    bool removeTask(const ProxyTask& task);
    // Ends every worker's thread; no task runs after it returns.
    void stop();

    int workerCount() const { return static_cast<int>(m_workers.size()); }
    int taskCount(int worker);

private:
    std::vector<std::unique_ptr<CProxySingleThread>> m_workers;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
