// The pacing threads of adaptive sending: a small process-wide pool of
// "ChannelHandler" threads, each calling the cycle procedure of its stream
// channels once per slot and sleeping to the next slot boundary. Channels
// are given to the threads in turn; the threads' cycles are phase-shifted
// against each other.
#ifndef NETAUTOADAPTOR_ASSISTANCE_H
#define NETAUTOADAPTOR_ASSISTANCE_H

#include <stdint.h>

#include <vector>

#include "infra/function.h"
#include "memory/shared_ptr.h"

namespace Korvex {
namespace NetAutoAdaptor {

class CStreamChannel;

// The static facade. init, setSlot, setThread and uninit come from the
// control thread; addChannel from a channel's start. Lock order: the
// assistance, then one thread's list; no lock is held while a cycle
// procedure runs.
class CAssistance {
public:
    // Reports the channel's state through its argument (0: drop the
    // channel) and returns the bytes sent.
    typedef Ravud::TFunction1<int, int&> CycleProc;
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
    // when it was idle; -1 before init.
    static int addChannel(const Memory::TSharedPtr<CStreamChannel>& channel, const CycleProc& cycle,
                          const DumpProc& dump);

    static int slot();
    static int threadCount();
    // Channels held by each thread (for the console and the tests).
    static std::vector<int> channelCounts();
    // Cycles run and re-anchorings of each thread since init.
    static std::vector<uint64_t> cycleCounts();
    static std::vector<uint64_t> reanchorCounts();
    // Threads whose body is running.
    static int runningThreads();
    // The processor count that init uses; 0 asks the system (tests set it).
    static void setProcessorCount(int count);
};

}  // namespace NetAutoAdaptor
}  // namespace Korvex

#endif
