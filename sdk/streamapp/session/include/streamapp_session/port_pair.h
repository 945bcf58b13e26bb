// Free pairs of consecutive UDP ports (even RTP port, odd RTCP port) for
// RTSP sessions that receive over UDP. Ports are only probed: the caller binds
// its own sockets later, so another program may still take a pair between.
#pragma once

#include <mutex>

namespace Korvex {
namespace StreamApp {

class CPortPairAllocator {
public:
    enum { kFirstPort = 10000, kLastRetry = 59998 };

    // Hands out the even values first..last (both made even), beginning at
    // start (first when outside the range), then starts again at first.
    explicit CPortPairAllocator(int first = kFirstPort, int last = kLastRetry, int start = -1);

    // Takes the next value from the counter (which then moves on by 2) and
    // probes it and the next port on the any-address, without address reuse
    // so that a pair we or another program hold counts as busy; a busy pair
    // is skipped. 0 with *taken, *rtpPort and *rtcpPort set, or -1 once every
    // pair of the range has been tried in this call without one free. Any
    // thread.
    int take(int* taken, int* rtpPort, int* rtcpPort);
    // The value the next take starts from.
    int next();

private:
    std::mutex m_lock;
    const int m_first;
    const int m_last;
    int m_counter;
};

// The process-wide allocator over 10000..59998.
int getContinuousPair(int* taken, int* rtpPort, int* rtcpPort);

}  // namespace StreamApp
}  // namespace Korvex
