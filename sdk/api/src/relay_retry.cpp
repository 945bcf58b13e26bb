#include "relay_retry.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct Retry {
    IRelayRetryTarget* target;
    int generation;
};

// The thread is detached and never joined: the object lives until the
// process ends, and stop() waits for the thread's own end signal instead.
class RelayRetryThread {
public:
    void post(IRelayRetryTarget* target, int generation)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            return;
        }
        if (!m_started) {
            std::thread(&RelayRetryThread::run, this).detach();
            m_started = true;
        }
        m_queue.push_back(Retry{target, generation});
        m_changed.notify_all();
    }

    void cancel(IRelayRetryTarget* target)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (auto it = m_queue.begin(); it != m_queue.end();) {
            it = it->target == target ? m_queue.erase(it) : it + 1;
        }
        m_changed.wait(lock, [&] { return m_running != target; });
    }

    void stop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_queue.clear();
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_started || m_ended; });
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "Relay Retry");
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopped) {
            if (m_queue.empty()) {
                m_changed.wait(lock);
                continue;
            }
            const Retry retry = m_queue.front();
            m_queue.pop_front();
            m_running = retry.target;
            lock.unlock();
            retry.target->retryThroughRelay(retry.generation);
            lock.lock();
            m_running = nullptr;
            m_changed.notify_all();
        }
        m_ended = true;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Retry> m_queue;               // guarded by m_mutex
    IRelayRetryTarget* m_running = nullptr;  // guarded by m_mutex
    bool m_started = false;                  // guarded by m_mutex
    bool m_stopped = false;                  // guarded by m_mutex
    bool m_ended = false;                    // guarded by m_mutex
};

RelayRetryThread& retryThread()
{
    // Kept until the process ends; the exit handler of the request registry
    // stops it.
    static RelayRetryThread* thread = new RelayRetryThread;
    return *thread;
}

std::atomic<int> g_posted{0};

}  // namespace

void postRelayRetry(IRelayRetryTarget* target, int generation)
{
    if (target != nullptr) {
        ++g_posted;
        retryThread().post(target, generation);
    }
}

int postedRelayRetries()
{
    return g_posted.load();
}

void cancelRelayRetries(IRelayRetryTarget* target)
{
    retryThread().cancel(target);
}

void stopRelayRetries()
{
    retryThread().stop();
}
