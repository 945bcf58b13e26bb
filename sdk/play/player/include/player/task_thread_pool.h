#ifndef PLAYER_TASK_THREAD_POOL_H
#define PLAYER_TASK_THREAD_POOL_H

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "infra/thread.h"
#include "memory/shared_ptr.h"

class Task;
class CTaskThreadPool;

// Runs the queued tasks of the keys given to it: one task per key per pass,
// keys in order, so the tasks of one key never overlap.
class TaskThread : public Korvex::Ravud::CThread {
public:
    // idleLimitMs 0: the thread never counts as idle. Idle times run on the
    // kit's monotonic clock.
    TaskThread(int id, CTaskThreadPool* pool, int idleLimitMs);
    // Stops the thread, then destroys the tasks still queued.
    ~TaskThread() override;

    // Takes ownership of task and queues it under its key, after letting it
    // supersede queued work (adjuestTask). Any thread.
    void addTask(Task* task);
    // Under the thread's lock. True when it placed the task itself: for a
    // device-library camera, behind a queued task of the same player or of
    // the same device channel, a stop first dropping that player's queued
    // tasks. Otherwise makes sure the key's queue exists and, for a seek,
    // drops the seeks waiting in it; false.
    bool adjuestTask(Task* task) RAVUD_REQUIRES(m_mutex);

    int getId() const { return m_id; }
    // Number of keys with a queue.
    int getLoad();
    // Milliseconds since the thread last had work; 0 for a permanent thread
    // and while tasks are queued or running.
    uint64_t getIdleTime();
    // Nothing queued or running: the last pass ended and noted its time.
    bool isIdle();
    bool hasIdleLimit() const { return m_idleLimitMs > 0; }
    // Drops the queues that are empty and not running; returns the keys
    // still in use here (a queue with tasks, a queued or a running task).
    // Any thread.
    std::set<std::string> trimQueues();
    // Number of tasks waiting in the queue of key (test aid).
    int getQueuedCount(const std::string& key);

    void threadProc() override;

private:
    friend class CTaskThreadPool;
    // addTask that leaves the superseded tasks to the caller, to be
    // destroyed outside every lock.
    void addTask(Task* task, std::list<Task*>& discarded);

    const int m_id;
    CTaskThreadPool* const m_pool;
    const int m_idleLimitMs;

    Korvex::Ravud::CMutex m_mutex;
    std::map<std::string, std::list<Task*>> m_queues RAVUD_GUARDED_BY(m_mutex);
    std::set<std::string> m_running RAVUD_GUARDED_BY(m_mutex);
    std::list<Task*> m_discarded RAVUD_GUARDED_BY(m_mutex);
    uint64_t m_lastActive RAVUD_GUARDED_BY(m_mutex);
};

// The process-wide pool that assigns every key to one task thread. Four
// permanent threads; more, up to 64, while every thread holds a key; those
// end after 15 s without work. Lock order: pool, then thread.
class CTaskThreadPool : public Korvex::Ravud::CThread {
public:
    // The process pool (4, 64, 15000), made and started on first use.
    static CTaskThreadPool* getInstance();

    // A pool of its own (tests): its sweep runs on its thread only after
    // CreateThread, or when sweep() is called.
    CTaskThreadPool(int initialThreads, int maxThreads, int idleTimeMs);
    ~CTaskThreadPool() override;

    // Takes ownership of task. Any thread.
    void addTask(Task* task);

    // One pass of the idle sweep: removes the added threads idle for the
    // idle time (with their keys) and forgets the keys whose queues are
    // empty. Any thread.
    void sweep();

    int getThreadCount();
    int getKeyCount();
    // Thread id of key, -1 when it has none.
    int getThreadIdOfKey(const std::string& key);
    // Sum of the threads' loads.
    int getTotalLoad();
    // Every thread idle (nothing queued or running).
    bool isIdle();

    void threadProc() override;

private:
    typedef Korvex::Memory::TSharedPtr<TaskThread> ThreadPtr;

    ThreadPtr selectThread(const std::string& key) RAVUD_REQUIRES(m_mutex);
    ThreadPtr createTaskThread(int idleLimitMs) RAVUD_REQUIRES(m_mutex);

    const int m_maxThreads;
    const int m_idleTimeMs;

    Korvex::Ravud::CMutex m_mutex;
    int m_nextId RAVUD_GUARDED_BY(m_mutex) = 0;
    std::map<int, ThreadPtr> m_threads RAVUD_GUARDED_BY(m_mutex);
    std::map<std::string, int> m_keys RAVUD_GUARDED_BY(m_mutex);
};

#endif
