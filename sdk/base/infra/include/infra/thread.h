#ifndef INFRA_THREAD_H
#define INFRA_THREAD_H

#include "infra/function.h"
#include "infra/thread_id.h"

namespace Korvex {
namespace Ravud {

struct ThreadInternal;

// A named, restartable thread. Derived classes put their work in threadProc,
// which should loop while looping() is true. Created idle; CreateThread starts
// it, DestroyThread / cancelThread ask it to stop; after it stopped it may be
// started again. Must not be destroyed from its own threadProc.
class CThread {
public:
    enum { policyNormal = 0, policyRealtime = 1 };
    enum { priorityHighest = 1, priorityNormal = 64, priorityLowest = 127 };

    // name: at most 31 characters are kept, null gives "Nonamed".
    // priority 1 (highest) .. 127 (lowest), 64 normal; policy 0 normal,
    // 1 real-time; stackSize 0 lets the system choose. The priority is best
    // effort: a level the system refuses is logged once and the thread runs
    // at the default level.
    explicit CThread(const char* name = nullptr, int priority = priorityNormal,
                     int policy = policyNormal, int stackSize = 0);
    // Stops a running thread and waits for its body to return.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    virtual void threadProc() = 0;

    // Any thread. false (with a warning) when the thread still runs or cannot
    // be started.
    [[nodiscard]] bool CreateThread();
    // Any thread. Asks the thread to stop and, unless called from the thread
    // itself, waits for its body to return. true when a running thread was
    // stopped.
    bool DestroyThread();
    // Any thread. Asks the thread to stop without waiting; true when it was
    // running.
    bool cancelThread();

    // The loop flag: true from the start until a stop is requested or the
    // body returns.
    bool looping() const;
    // true when the body neither runs nor is asked to loop.
    bool isThreadOver() const;
    // System id of the body's thread, -1 before the first start.
    int getThreadID() const;
    // Replaces the name as the constructor does.
    void setThreadName(const char* name);
    // The current name.
    const char* getThreadName() const;

    static void sleep(int ms);

    // System priority level (Windows scale: 15 time-critical, 2 highest,
    // 1 above normal, 0 normal, -1 below normal, -2 lowest, -15 idle) for a
    // policy and priority.
    static int priorityLevel(int policy, int priority);

private:
    friend struct ThreadInternal;
    ThreadInternal* m_internal;
};

// A thread that runs a bound procedure once, with itself as argument; the
// procedure should loop while looping() is true.
class CThreadLite : public CThread {
public:
    typedef TFunction1<void, CThreadLite&> ThreadProc;

    explicit CThreadLite(const ThreadProc& proc, const char* name = nullptr,
                         int priority = priorityNormal, int policy = policyNormal, int stackSize = 0);
    ~CThreadLite() override;

    void threadProc() override;

private:
    ThreadProc* m_proc;
};

}  // namespace Ravud
}  // namespace Korvex

#endif
