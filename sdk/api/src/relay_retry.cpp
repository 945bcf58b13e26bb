#include "relay_retry.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "infra/thread.h"
#include "sdklog/sdk_log.h"

namespace {

struct Retry {
    IRelayRetryTarget* target;
    int generation;
};

class RelayRetryThread : public Korvex::Ravud::CThread {
public:
    RelayRetryThread() : CThread("Relay Retry Thread") {}

    void post(IRelayRetryTarget* target, int generation)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped) {
            return;
        }
        if (!m_started) {
            m_started = CreateThread();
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
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
            m_queue.clear();
            m_changed.notify_all();
        }
        DestroyThread();
    }

    void threadProc() override
    {
        while (looping()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Woken by posts and the stop; the time-out only bounds a missed
            // stop request from CThread itself.
            m_changed.wait_for(lock, std::chrono::milliseconds(100),
                               [this] { return m_stopped || !m_queue.empty(); });
            if (m_stopped || m_queue.empty()) {
                if (m_stopped) {
                    return;
                }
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
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Retry> m_queue;              // guarded by m_mutex
    IRelayRetryTarget* m_running = nullptr;  // guarded by m_mutex
    bool m_started = false;                 // guarded by m_mutex
    bool m_stopped = false;                 // guarded by m_mutex
};

RelayRetryThread& retryThread()
{
    // Kept until the process ends; the exit handler of the request registry
    // stops it.
    static RelayRetryThread* thread = new RelayRetryThread;
    return *thread;
}

}  // namespace

void postRelayRetry(IRelayRetryTarget* target, int generation)
{
    if (target != nullptr) {
        retryThread().post(target, generation);
    }
}

void cancelRelayRetries(IRelayRetryTarget* target)
{
    retryThread().cancel(target);
}

void stopRelayRetries()
{
    retryThread().stop();
}
