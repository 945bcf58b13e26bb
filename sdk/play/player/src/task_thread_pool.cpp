/*
 * Runs player tasks on a pool of worker threads so that tasks with the same key keep their order.
 * The pool ties a key to one worker, and that worker keeps a queue per key and takes one task from
 * each non-empty queue per pass. A sweeping thread wakes about once a second, removes extra
 * workers that stayed idle too long and forgets keys with no work left. The pool lock is taken
 * before a worker's lock, never the other way round. Whoever takes a task out of a queue owns it
 * and deletes it.
 */
#include "player/task_thread_pool.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "infra/clock.h"
#include "player/camera.h"
#include "player/task.h"
#include "player_log.h"

using Korvex::Memory::TSharedPtr;
using Korvex::Ravud::CGuard;
using Korvex::Ravud::CMutex;

namespace {

const char* const kThreadModule = "TaskThread";
const int kPassSleepMs = 10;
const int kSweepPeriodMs = 1000;

uint64_t nowMs()
{
    return Korvex::Ravud::Clock::monotonicMillis();
}

void destroyTasks(std::list<Task*>& tasks)
{
    for (Task* task : tasks) {
        delete task;
    }
    tasks.clear();
}

// A missing player or camera counts as not direct, so such a task is queued by its key alone.
bool isDirectCamera(const TSharedPtr<IPlayer>& player)
{
    CCamera* camera = player ? player->getCamera() : nullptr;
    if (camera == nullptr) {
        return false;
    }
    int type = camera->getType();
    return type == CCamera::TYPE_DIRECT_RT || type == CCamera::TYPE_DIRECT_PB;
}

std::string keyTextOf(const TSharedPtr<IPlayer>& player)
{
    CCamera* camera = player ? player->getCamera() : nullptr;
    return camera != nullptr ? camera->keyText : std::string();
}

}  // namespace

TaskThread::TaskThread(int id, CTaskThreadPool* pool, int idleLimitMs)
    : CThread("Phone Task Thread", priorityNormal, policyNormal, 0),
      m_id(id),
      m_pool(pool),
      m_idleLimitMs(idleLimitMs),
      m_lastActive(nowMs())
{
}

TaskThread::~TaskThread()
{
    // The thread must have ended before the queues are emptied, because threadProc uses them and
    // the other members.
    DestroyThread();
    std::list<Task*> left;
    {
        CGuard guard(m_mutex);
        for (auto& queue : m_queues) {
            left.splice(left.end(), queue.second);
        }
        m_queues.clear();
        left.splice(left.end(), m_discarded);
    }
    // The tasks are deleted after the lock is released, since deleting one can destroy its player
    // too.
    destroyTasks(left);
}

// Takes ownership of the task and deletes the ones it replaced once the lock is free. The pool
// uses the other form, because it still holds its own lock at this point.
void TaskThread::addTask(Task* task)
{
    std::list<Task*> discarded;
    addTask(task, discarded);
    destroyTasks(discarded);
}

void TaskThread::addTask(Task* task, std::list<Task*>& discarded)
{
    if (task == nullptr) {
        return;
    }
    CGuard guard(m_mutex);
    // A task that arrives counts as work: the idle sweep must not take the
    // thread away with the task in its queue.
    m_lastActive = nowMs();
    if (!adjuestTask(task)) {
        m_queues[task->getKey()].push_back(task);
    }
    discarded.splice(discarded.end(), m_discarded);
}

// Returns true if it has already queued the task itself, false if the caller must append it to the
// queue of its key. Dropped tasks go to m_discarded, which addTask hands out. The caller must hold
// m_mutex.
bool TaskThread::adjuestTask(Task* task)
{
    const TSharedPtr<IPlayer>& player = task->getPlayer();
    if (isDirectCamera(player)) {
        // A device channel admits one session at a time: a new play waits
        // behind whatever is queued for the same channel, and a stop drops
        // the player's queued work before it runs.
        std::string keyText = keyTextOf(player);
        bool isPlay = task->getKind() == Task::KIND_PLAY;
        for (auto& queue : m_queues) {
            std::list<Task*>& tasks = queue.second;
            for (Task* queued : tasks) {
                // A match is the same player or, for a play, another player with the same key
                // text. The task then joins the queue where the match was found, even if its own
                // key names a different queue.
                bool match = queued->getPlayer() == player || (isPlay && keyTextOf(queued->getPlayer()) == keyText);
                if (!match) {
                    continue;
                }
                if (task->getKind() == Task::KIND_STOP) {
                    // This may erase the very element the outer loop stands on, which is harmless
                    // because the function returns before that loop advances.
                    for (auto it = tasks.begin(); it != tasks.end();) {
                        if ((*it)->getPlayer() == player) {
                            PLAYER_LOG(SDK_LOG_DEBUG, kThreadModule, "player[%p] will erase task[%s]!!!\r\n",
                                       static_cast<void*>(player.get()), (*it)->getName());
                            m_discarded.push_back(*it);
                            it = tasks.erase(it);
                        } else {
                            ++it;
                        }
                    }
                }
                tasks.push_back(task);
                return true;
            }
        }
    }
    std::list<Task*>& tasks = m_queues[task->getKey()];
    if (task->getKind() == Task::KIND_SEEK) {
        // Only the newest seek of a key matters.
        for (auto it = tasks.begin(); it != tasks.end();) {
            if ((*it)->getKind() == Task::KIND_SEEK) {
                m_discarded.push_back(*it);
                it = tasks.erase(it);
            } else {
                ++it;
            }
        }
    }
    return false;
}

// Counts queues, not tasks: three tasks waiting under one key give a load of 1. A queue that has
// run empty still counts until trimQueues removes it.
int TaskThread::getLoad()
{
    CGuard guard(m_mutex);
    return static_cast<int>(m_queues.size());
}

uint64_t TaskThread::getIdleTime()
{
    // Without an idle limit the time stays 0, so sweep does not remove the thread. The pool
    // creates its initial threads this way.
    if (m_idleLimitMs <= 0) {
        return 0;
    }
    CGuard guard(m_mutex);
    // Tasks taken from the queues but not finished show up here alone, so empty queues do not
    // prove that the thread is idle.
    if (!m_running.empty()) {
        return 0;
    }
    for (const auto& queue : m_queues) {
        if (!queue.second.empty()) {
            return 0;
        }
    }
    uint64_t now = nowMs();
    // The times are unsigned; without this check a last activity later than now would wrap to a
    // huge idle time.
    return now > m_lastActive ? now - m_lastActive : 0;
}

bool TaskThread::isIdle()
{
    CGuard guard(m_mutex);
    if (!m_running.empty()) {
        return false;
    }
    for (const auto& queue : m_queues) {
        if (!queue.second.empty()) {
            return false;
        }
    }
    return true;
}

// Removes queues that are empty and whose key has no work, and returns the keys that still have
// some. The pool uses the result to decide which entries of its key map to keep.
std::set<std::string> TaskThread::trimQueues()
{
    CGuard guard(m_mutex);
    std::set<std::string> live = m_running;
    for (const auto& queue : m_queues) {
        for (const Task* task : queue.second) {
            // A task can wait in a queue of another key, see adjuestTask, so both the queue's key
            // and the task's own key count as live.
            live.insert(queue.first);
            live.insert(task->getKey());
        }
    }
    for (auto it = m_queues.begin(); it != m_queues.end();) {
        if (it->second.empty() && live.count(it->first) == 0) {
            it = m_queues.erase(it);
        } else {
            ++it;
        }
    }
    return live;
}

int TaskThread::getQueuedCount(const std::string& key)
{
    CGuard guard(m_mutex);
    auto it = m_queues.find(key);
    return it != m_queues.end() ? static_cast<int>(it->second.size()) : 0;
}

void TaskThread::threadProc()
{
    while (looping()) {
        std::vector<Task*> batch;
        {
            CGuard guard(m_mutex);
            // One task per queue and pass keeps a long queue from holding up the others. With a1
            // and a2 under A and b1 under B, the first pass runs a1 and b1, the next a2.
            for (auto& queue : m_queues) {
                if (queue.second.empty()) {
                    continue;
                }
                Task* task = queue.second.front();
                queue.second.pop_front();
                batch.push_back(task);
                // Marked in the same locked step as the removal, so there is no moment at which
                // the task looks neither queued nor running.
                m_running.insert(queue.first);
                m_running.insert(task->getKey());
            }
        }
        if (batch.empty()) {
            sleep(kPassSleepMs);
            continue;
        }
        for (Task* task : batch) {
            // After a stop request the rest of the batch is deleted without being run. The lock is
            // not held here, so new tasks can be queued while one executes.
            if (looping()) {
                task->execute();
            }
            delete task;
        }
        CGuard guard(m_mutex);
        m_running.clear();
        m_lastActive = nowMs();
    }
}

CTaskThreadPool* CTaskThreadPool::getInstance()
{
    // Created with new and not deleted, so the mutex stays usable during process exit.
    static CMutex* guardMutex = new CMutex;
    static std::atomic<CTaskThreadPool*> instance{nullptr};
    CTaskThreadPool* pool = instance.load();
    if (pool != nullptr) {
        return pool;
    }
    CGuard guard(*guardMutex);
    // Read again under the lock, because another thread may have built the pool between the first
    // look and this point.
    pool = instance.load();
    if (pool == nullptr) {
        // The logger must outlive the pool: its exit handler is registered
        // first, so it runs after the pool's.
        Korvex::QZCommon::CLogManager::instance();
        // Starts with 4 lasting threads and grows to at most 64; the added ones may go after 15000
        // ms without work.
        pool = new CTaskThreadPool(4, 64, 15000);
        if (!pool->CreateThread()) {
            PLAYER_LOG(SDK_LOG_ERROR, "TaskThreadPool", "the pool's sweeping thread did not start!!!\r\n");
        }
        instance.store(pool);
        std::atexit([] {
            CTaskThreadPool* last = instance.exchange(nullptr);
            delete last;
        });
    }
    return pool;
}

CTaskThreadPool::CTaskThreadPool(int initialThreads, int maxThreads, int idleTimeMs)
    : CThread("Task Thread Pool", priorityNormal, policyNormal, 0),
      m_maxThreads(maxThreads),
      m_idleTimeMs(idleTimeMs)
{
    CGuard guard(m_mutex);
    for (int i = 0; i < initialThreads; ++i) {
        createTaskThread(0);
    }
}

CTaskThreadPool::~CTaskThreadPool()
{
    // The sweeping thread goes first, as it works on the same maps.
    DestroyThread();
    std::map<int, ThreadPtr> threads;
    {
        CGuard guard(m_mutex);
        threads.swap(m_threads);
        m_keys.clear();
    }
    // Releasing the last pointer to a worker waits for its thread. Under m_mutex that would hang
    // if its running task needed the pool.
    threads.clear();
}

// The caller must hold m_mutex. Ids count upwards and are not given out twice, so an old key entry
// cannot lead to a newer thread by mistake. Returns an empty pointer if the thread does not start.
CTaskThreadPool::ThreadPtr CTaskThreadPool::createTaskThread(int idleLimitMs)
{
    ThreadPtr thread(new TaskThread(m_nextId, this, idleLimitMs));
    if (!thread) {
        return thread;
    }
    const int id = m_nextId++;
    m_threads[id] = thread;
    if (!thread->CreateThread()) {
        // A thread that never runs would hold the tasks given to it forever.
        m_threads.erase(id);
        return ThreadPtr();
    }
    return thread;
}

CTaskThreadPool::ThreadPtr CTaskThreadPool::selectThread(const std::string& key)
{
    // A known key goes back to its thread even if that one is busy; this is what keeps the key's
    // tasks in order.
    auto known = m_keys.find(key);
    if (known != m_keys.end()) {
        auto thread = m_threads.find(known->second);
        if (thread != m_threads.end()) {
            return thread->second;
        }
        m_keys.erase(known);
    }

    ThreadPtr best;
    int bestLoad = 0;
    for (auto& entry : m_threads) {
        if (!best) {
            best = entry.second;
            bestLoad = best->getLoad();
        } else {
            int load = entry.second->getLoad();
            if (load < bestLoad) {
                best = entry.second;
                bestLoad = load;
            }
        }
        if (bestLoad == 0) {
            break;
        }
    }
    // Grows when no thread is free. With loads 1, 2, 1 and 3 the first thread is best, but its
    // load is above 0 and 4 is below 64, so a fifth is made; if that fails, the first takes the
    // key.
    if ((!best || bestLoad > 0) && static_cast<int>(m_threads.size()) < m_maxThreads) {
        ThreadPtr created = createTaskThread(m_idleTimeMs);
        if (created) {
            best = created;
        }
    }
    if (best) {
        m_keys[key] = best->getId();
    }
    return best;
}

void CTaskThreadPool::addTask(Task* task)
{
    if (task == nullptr) {
        return;
    }
    std::list<Task*> discarded;
    {
        // The lock covers both choosing the thread and queuing the task, so sweep cannot remove
        // the thread in between.
        CGuard guard(m_mutex);
        ThreadPtr thread = selectThread(task->getKey());
        if (thread) {
            thread->addTask(task, discarded);
        } else {
            // Without a thread to run it, the task is deleted unexecuted.
            discarded.push_back(task);
        }
    }
    // Superseded tasks may hold the last reference to their player.
    destroyTasks(discarded);
}

void CTaskThreadPool::sweep()
{
    std::vector<ThreadPtr> removed;
    {
        CGuard guard(m_mutex);
        std::map<int, std::set<std::string>> liveKeys;
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            const ThreadPtr& thread = it->second;
            if (thread->hasIdleLimit() && thread->getIdleTime() >= static_cast<uint64_t>(m_idleTimeMs)) {
                removed.push_back(thread);
                it = m_threads.erase(it);
                continue;
            }
            // Trimming also lowers the thread's load, so a worker whose keys have gone quiet can
            // be picked again for new ones.
            liveKeys[thread->getId()] = thread->trimQueues();
            ++it;
        }
        // Keys of removed threads, and keys with nothing left to run, are
        // forgotten: addresses change from request to request, so keeping
        // them would grow the map without end.
        for (auto it = m_keys.begin(); it != m_keys.end();) {
            auto live = liveKeys.find(it->second);
            // A forgotten key may get a different thread next time. Order is kept, since nothing
            // of that key is queued or running any more.
            if (live == liveKeys.end() || live->second.count(it->first) == 0) {
                it = m_keys.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined outside the pool's lock.
    removed.clear();
}

void CTaskThreadPool::threadProc()
{
    while (looping()) {
        sweep();
        const uint64_t swept = nowMs();
        // The second is waited out in short steps so that a stop request is noticed quickly.
        while (looping() && nowMs() - swept < static_cast<uint64_t>(kSweepPeriodMs)) {
            sleep(Korvex::Ravud::Clock::realWaitMillis(kPassSleepMs));
        }
    }
}

int CTaskThreadPool::getThreadCount()
{
    CGuard guard(m_mutex);
    return static_cast<int>(m_threads.size());
}

int CTaskThreadPool::getKeyCount()
{
    CGuard guard(m_mutex);
    return static_cast<int>(m_keys.size());
}

// Returns -1 for a key that has no thread yet or that sweep has forgotten.
int CTaskThreadPool::getThreadIdOfKey(const std::string& key)
{
    CGuard guard(m_mutex);
    auto it = m_keys.find(key);
    return it != m_keys.end() ? it->second : -1;
}

bool CTaskThreadPool::isIdle()
{
    CGuard guard(m_mutex);
    for (auto& entry : m_threads) {
        if (!entry.second->isIdle()) {
            return false;
        }
    }
    return true;
}

// Adds up the queues of the workers, so like getLoad it counts keys rather than tasks.
int CTaskThreadPool::getTotalLoad()
{
    CGuard guard(m_mutex);
    int total = 0;
    for (auto& entry : m_threads) {
        total += entry.second->getLoad();
    }
    return total;
}
