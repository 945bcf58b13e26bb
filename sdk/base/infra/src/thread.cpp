/*
 * Runs threadProc() on a pthread and manages its start, stop and cleanup. CreateThread() sets the
 * loop flag and starts the body; DestroyThread() and cancelThread() clear that flag, and
 * threadProc() is expected to poll looping() and return. The body then clears the running flag,
 * which is what waiting threads watch. Stopping does not join: the handle is joined by the next
 * CreateThread() or by the destructor. The shared record outlives the CThread object only when a
 * thread destroys its own object.
 */
#include "infra/thread.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "infra/mutex.h"
#include "infra/print_log.h"

namespace Korvex {
namespace Ravud {

struct ThreadInternal {
    pthread_t handle{};
    bool hasHandle = false;
    std::atomic<int> running{0};
    int policy = 0;
    int priority = CThread::priorityNormal;
    int stackSize = 0;
    std::atomic<int> threadId{-1};
    char name[32] = {0};
    std::atomic<bool> loop{false};
    std::atomic<bool> destroying{false};
    bool orphaned = false;  // the object went away from its own thread
    CThread* owner = nullptr;
    CMutex lock;  // guards the state changes above
    // Signalled when the body has cleared the running flag.
    std::mutex exitMutex;
    std::condition_variable exitCond;

    static void* body(void* arg);
    void setName(const char* text);
    // The handle means nothing until a thread has been created, hence the test of hasHandle first.
    bool calledFromBody() const { return hasHandle && pthread_equal(handle, pthread_self()); }
};

namespace {

// Nice value offsets for the seven priority levels, relative to the
// process's own nice value: threads inherit their creator's value, so every
// thread sets its own explicitly.
int niceOffset(int level)
{
    switch (level) {
    case 15: return -10;
    case 2: return -5;
    case 1: return -2;
    case 0: return 0;
    case -1: return 2;
    case -2: return 5;
    default: return 19;
    }
}

int processNice()
{
    static const int base = [] {
        errno = 0;
        // getpriority() can return -1 as a valid nice value, so only errno, cleared beforehand,
        // reveals a failure.
        const int value = getpriority(PRIO_PROCESS, 0);
        return errno == 0 ? value : 0;
    }();
    return base;
}

std::atomic<bool> g_priorityRefusalLogged{false};

// Best effort: without the privilege to raise it the thread keeps running at
// the level it has; that is logged once per process.
void applyPriority(ThreadInternal* in, const char* name, int tid)
{
    const int level = CThread::priorityLevel(in->policy, in->priority);
    int nice = processNice() + niceOffset(level);
    // Clamped to the range of nice values: a process at 5 with offset 19 would give 24 and gets
    // 19.
    if (nice < -20) {
        nice = -20;
    } else if (nice > 19) {
        nice = 19;
    }
    // The exchange is reached only after a refusal, and it lets just one of several refused
    // threads write the message.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 &&
        !g_priorityRefusalLogged.exchange(true)) {
        logWarn(RAVUD_WHERE_FMT "thread '%s' priority level %d refused, errno=%d; it runs at the "
                                "default level\n",
                RAVUD_WHERE_ARGS(in->owner), name, level, errno);
    }
}

}  // namespace

void ThreadInternal::setName(const char* text)
{
    if (text == nullptr) {
        text = "Nonamed";
    }
    std::strncpy(name, text, sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
}

void* ThreadInternal::body(void* arg)
{
    ThreadInternal* in = static_cast<ThreadInternal*>(arg);
    const int tid = getCurrentThreadId();
    char name[32];
    // CreateThread() holds this lock while it starts the thread, so the body gets past here only
    // once the handle and flags are stored.
    in->lock.enter();
    in->running = 1;
    in->threadId = tid;
    // A private copy, since setThreadName() may change the stored name while the thread runs.
    std::memcpy(name, in->name, sizeof(name));
    in->lock.leave();

    applyPriority(in, name, tid);
    {
        // The system keeps 15 characters; ps, top and /proc show the name.
        char shortName[16];
        std::memcpy(shortName, name, sizeof(shortName) - 1);
        shortName[sizeof(shortName) - 1] = '\0';
        (void)::pthread_setname_np(::pthread_self(), shortName);
    }
    int stackMark = 0;
    logDebug("ThreadBody Enter name = %s, id = %d, prior = %s%d, stack = %p \n", name, tid,
             in->policy == CThread::policyRealtime ? "R" : "N", in->priority,
             static_cast<void*>(&stackMark));
    in->owner->threadProc();
    logDebug("ThreadBody leave name = %s, id = %d \n", name, tid);

    in->lock.enter();
    // Also cleared when threadProc() returned unasked, so that CreateThread() can start the thread
    // again.
    in->loop = false;
    in->running = 0;
    const bool orphaned = in->orphaned;
    in->lock.leave();
    if (orphaned) {
        delete in;
        return nullptr;
    }
    // DestroyThread() holds exitMutex from its test of the running flag until it waits, so taking
    // it here keeps the notification from falling between the two.
    std::lock_guard<std::mutex> guard(in->exitMutex);
    in->exitCond.notify_all();
    return nullptr;
}

CThread::CThread(const char* name, int priority, int policy, int stackSize)
    : m_internal(new ThreadInternal)
{
    m_internal->setName(name);
    m_internal->priority = priority;
    m_internal->policy = policy;
    m_internal->stackSize = stackSize;
    m_internal->owner = this;
}

CThread::~CThread()
{
    ThreadInternal* in = m_internal;
    if (in->loop) {
        DestroyThread();
    }
    in->lock.enter();
    if (in->running && in->calledFromBody()) {
        // Destroyed from its own threadProc: waiting would never end, so the
        // body frees the record when it returns.
        in->orphaned = true;
        pthread_detach(in->handle);
        in->lock.leave();
        logError(RAVUD_WHERE_FMT "CThread::~CThread %s destroyed from its own thread\n",
                 RAVUD_WHERE_ARGS(this), in->name);
        m_internal = nullptr;
        return;
    }
    in->lock.leave();
    unsigned long long polls = 0;
    while (in->running) {
        sleep(1);
        if (++polls % 100 == 0) {
            logDebug(RAVUD_WHERE_FMT "CThread::~CThread %s wait for thread over, times : %llu\n",
                     RAVUD_WHERE_ARGS(this), in->name, polls);
        }
    }
    if (in->hasHandle) {
        // The body still uses exitMutex and exitCond after clearing the running flag, so the
        // record may be freed only after the join.
        pthread_join(in->handle, nullptr);
    }
    delete in;
    m_internal = nullptr;
}

bool CThread::CreateThread()
{
    ThreadInternal* in = m_internal;
    in->lock.enter();
    // A body that is finishing and restarts itself would wait for itself.
    bool refused = in->loop || (in->running && in->calledFromBody());
    // The lock is released while sleeping because the body needs it to clear the running flag.
    // Another caller may start the thread in that gap, so the loop flag is read again each time.
    while (!refused && in->running) {
        in->lock.leave();
        sleep(1);
        in->lock.enter();
        refused = in->loop;
    }
    if (refused) {
        char name[32];
        std::memcpy(name, in->name, sizeof(name));
        in->lock.leave();
        logWarn(RAVUD_WHERE_FMT "CThread::CreateThread() thread '%s' is still running!\n",
                RAVUD_WHERE_ARGS(this), name);
        return false;
    }
    if (in->hasHandle) {
        // The earlier body has cleared its running flag; only its exit is left.
        pthread_join(in->handle, nullptr);
        in->hasHandle = false;
    }
    // Set before the thread starts, so that the first looping() call in threadProc() already
    // returns true.
    in->loop = true;
    in->threadId = -1;
    in->destroying = false;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (in->stackSize > 0) {
        size_t size = static_cast<size_t>(in->stackSize);
        // pthread_attr_setstacksize() rejects sizes below the minimum, so small requests are
        // raised to it.
        if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) {
            size = PTHREAD_STACK_MIN;
        }
        pthread_attr_setstacksize(&attr, size);
    }
    const int rc = pthread_create(&in->handle, &attr, &ThreadInternal::body, in);
    pthread_attr_destroy(&attr);
    // pthread_create() returns its error code and does not set errno, so rc is what gets logged.
    if (rc != 0) {
        in->loop = false;
        in->lock.leave();
        logError(RAVUD_WHERE_FMT "create thread failed,errno=%d\n", RAVUD_WHERE_ARGS(this), rc);
        return false;
    }
    in->hasHandle = true;
    // Set here as well as in the body, so that a caller sees the thread as running as soon as this
    // method returns.
    in->running = 1;
    in->lock.leave();
    return true;
}

bool CThread::DestroyThread()
{
    ThreadInternal* in = m_internal;
    char name[32];
    in->lock.enter();
    std::memcpy(name, in->name, sizeof(name));
    // The flag stays set until the next CreateThread(), so a repeated call returns false without
    // waiting.
    if (in->destroying) {
        in->lock.leave();
        logWarn(RAVUD_WHERE_FMT "CThread::DestroyThread() thread '%s' has been destroyed!\n",
                RAVUD_WHERE_ARGS(this), name);
        return false;
    }
    if (!in->running && !in->loop) {
        in->lock.leave();
        logWarn(RAVUD_WHERE_FMT "CThread::DestroyThread() thread '%s' has exited!\n",
                RAVUD_WHERE_ARGS(this), name);
        return false;
    }
    in->loop = false;
    in->destroying = true;
    if (!in->hasHandle) {
        in->lock.leave();
        logWarn(RAVUD_WHERE_FMT "CThread::DestroyThread() thread handle has been invalid!\n",
                RAVUD_WHERE_ARGS(this));
        return false;
    }
    const bool self = in->calledFromBody();
    in->lock.leave();
    if (self) {
        // threadProc sees looping() false and returns.
        return true;
    }
    std::unique_lock<std::mutex> wait(in->exitMutex);
    // A CreateThread() from elsewhere resets destroying, which releases this wait instead of
    // leaving it to follow the new body.
    while (in->running && in->destroying) {
        in->exitCond.wait_for(wait, std::chrono::milliseconds(50));
    }
    return true;
}

// Only asks the thread to stop and does not wait for it; false means the loop flag was already
// clear.
bool CThread::cancelThread()
{
    ThreadInternal* in = m_internal;
    char name[32];
    in->lock.enter();
    if (in->loop) {
        in->loop = false;
        in->lock.leave();
        return true;
    }
    std::memcpy(name, in->name, sizeof(name));
    in->lock.leave();
    logWarn(RAVUD_WHERE_FMT "CThread::cancelThread() thread '%s' not exist!\n",
            RAVUD_WHERE_ARGS(this), name);
    return false;
}

bool CThread::looping() const
{
    return m_internal->loop;
}

// Stays false after a stop request until the body has cleared its running flag.
bool CThread::isThreadOver() const
{
    return !m_internal->running && !m_internal->loop;
}

int CThread::getThreadID() const
{
    return m_internal->threadId;
}

// Changes the stored name only; a running thread keeps its system name until it is started again.
void CThread::setThreadName(const char* name)
{
    CGuard guard(m_internal->lock);
    m_internal->setName(name);
}

// Points into the record, so the text changes with setThreadName() and is gone once the object is
// destroyed.
const char* CThread::getThreadName() const
{
    return m_internal->name;
}

void CThread::sleep(int ms)
{
    if (ms < 0) {
        ms = 0;
    }
    struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep() writes the remaining time back into left, so a signal does not shorten the
    // sleep.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int CThread::priorityLevel(int policy, int priority)
{
    if (policy == policyRealtime) {
        return 15;
    }
    // Larger priority numbers give lower levels: 1 gives 15, 64 gives 0 and 127 gives -15. The
    // values between are then grouped, so 6 yields 14 and ends up as level 2.
    const int v = 15 + (30 - 30 * priority) / 126;
    if (v <= -15) {
        return -15;
    }
    if (v <= -2) {
        return -2;
    }
    if (v <= 1) {
        return v;
    }
    if (v <= 14) {
        return 2;
    }
    return 15;
}

// Keeps its own copy of proc, so the caller's object need not outlive the constructor.
CThreadLite::CThreadLite(const ThreadProc& proc, const char* name, int priority, int policy,
                         int stackSize)
    : CThread(name, priority, policy, stackSize), m_proc(new ThreadProc(proc))
{
}

CThreadLite::~CThreadLite()
{
    // Has to happen here and not in the base destructor, because the running body still uses
    // m_proc, which is freed next.
    if (!isThreadOver()) {
        DestroyThread();
    }
    delete m_proc;
}

void CThreadLite::threadProc()
{
    (*m_proc)(*this);
}

}  // namespace Ravud
}  // namespace Korvex
