// The pacing threads of adaptive sending: a small process-wide pool of
// "ChannelHandler" threads, each calling the cycle procedure of its stream
// channels once per slot and sleeping to the next slot boundary. Channels
// are given to the threads in turn; the threads' cycles are phase-shifted
// against each other. A thread none of whose channels has anything to send
// sleeps until one of them is kicked (a frame queued, a channel closed or
// added, a stop), then runs its next cycle on the next slot boundary.
#ifndef NETAUTOADAPTOR_ASSISTANCE_H
#define NETAUTOADAPTOR_ASSISTANCE_H

#include <stdint.h>

#include <vector>

#include "infra/function.h"
#include "memory/shared_ptr.h"

namespace Korvex {
namespace NetAutoAdaptor {

class CStreamChannel;

// Wakes the pacing thread a channel was given to. Any thread; cheap while
// the thread is awake. Lives as long as its holders, so a kick after the
// thread has gone is harmless.
class CPacingWake {
public:
    CPacingWake();
    ~CPacingWake();
    CPacingWake(const CPacingWake&) = delete;
    CPacingWake& operator=(const CPacingWake&) = delete;

    void kick();

    struct Internal;
    Internal* internal() { return m_internal; }

private:
    Internal* m_internal;
};

typedef Memory::TSharedPtr<CPacingWake> PacingWakePtr;

// The static facade. init, setSlot, setThread and uninit come from the
// control thread; addChannel from a channel's start. Lock order: the
// assistance, then one thread's list; no lock is held while a cycle
// procedure runs.
class CAssistance {
public:
    // Reports the channel's state through its first argument (0: drop the
    // channel) and through the second whether it has nothing left to send
    // (true lets the thread sleep until a kick); returns the bytes sent.
    typedef Ravud::TFunction2<int, int&, bool&> CycleProc;
    typedef Ravud::TFunction0<void> DumpProc;

    // Slot in ms, clamped to 1..40 unless clamp is false; applies at once to
    // running threads. 0.
    static int setSlot(int slot, bool clamp = true);
    // Priority and policy of threads created later (best effort). 0.
    static int setThread(int priority, int policy);
    // Creates the threads once: count > 0 threads; 0 one per processor;
    // negative -count per processor. 0.
    static int init(int count);
    // Stops and deletes every thread with its channels. 0.
    static int uninit();
    // Gives the channel to the next thread in turn, starting that thread
    // when it was idle, and fills wake (when given) with that thread's
    // wake-up; -1 before init.
    static int addChannel(const Memory::TSharedPtr<CStreamChannel>& channel, const CycleProc& cycle,
                          const DumpProc& dump, PacingWakePtr* wake = nullptr);

    static int slot();
    static int threadCount();
    // Channels held by each thread (for the console and the tests).
    static std::vector<int> channelCounts();
    // Cycles run and re-anchorings of each thread since init.
    static std::vector<uint64_t> cycleCounts();
    static std::vector<uint64_t> reanchorCounts();
    // Threads whose body is running.
    static int runningThreads();
    // The clock time (monotonic us) up to which every thread has run the
    // cycles due: a thread without channels, or asleep with nothing to send
    // and no kick pending, counts as up to date (INT64_MAX when all are).
    // Lets a test on a test clock wait until the pacing has caught up.
    static int64_t servedUntil();
    // The processor count that init uses; 0 asks the system (tests set it).
    static void setProcessorCount(int count);
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
