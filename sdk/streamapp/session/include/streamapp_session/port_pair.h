// Free pairs of consecutive UDP ports (even RTP port, odd RTCP port) for
// RTSP sessions that receive over UDP. Ports are only probed: the caller binds
// its own sockets later, so another program may still take a pair between.
#pragma once

#include <mutex>

namespace Korvex {
namespace StreamApp {

class CPortPairAllocator {
public:
    enum { kFirstPort = 10000, kLastRetry = 59998, kLastPort = 65534 };

    explicit CPortPairAllocator(int first = kFirstPort);

    // Takes the next even value from the counter (which then grows by 2) and
    // probes it and the next port on the any-address; a busy pair is skipped.
    // 0 with *taken, *rtpPort and *rtcpPort set, or -1 when a pair above
    // kLastRetry cannot be bound. Past kLastPort the counter starts again at
    // kFirstPort, so a long-lived process does not run out. Any thread.
    int take(int* taken, int* rtpPort, int* rtcpPort);
    // The value the next take starts from.
    int next();

private:
    std::mutex m_lock;
    int m_counter;
};

// The process-wide allocator, starting at 10000.
int getContinuousPair(int* taken, int* rtpPort, int* rtcpPort);

}  // namespace StreamApp
}  // namespace Korvex
