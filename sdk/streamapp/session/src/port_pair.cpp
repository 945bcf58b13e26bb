#include "streamapp_session/port_pair.h"

#include "varedovuradi/sock.h"
#include "varedovuradi/sock_addr.h"

namespace Korvex {
namespace StreamApp {

namespace {

bool probe(int port)
{
    VarEdovuradi::CSockAddrIPv4 rtp(0, static_cast<uint16_t>(port));
    VarEdovuradi::CSockAddrIPv4 rtcp(0, static_cast<uint16_t>(port + 1));
    VarEdovuradi::CSockDgram a;
    VarEdovuradi::CSockDgram b;
    // Both sockets close when they go out of scope.
    return a.Open(&rtp, true) == 0 && b.Open(&rtcp, true) == 0;
}

}  // namespace

CPortPairAllocator::CPortPairAllocator(int first) : m_counter(first & ~1) {}

int CPortPairAllocator::next()
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_counter;
}

int CPortPairAllocator::take(int* taken, int* rtpPort, int* rtcpPort)
{
    if (taken == nullptr || rtpPort == nullptr || rtcpPort == nullptr) {
        return -1;
    }
    for (;;) {
        int value;
        {
            std::lock_guard<std::mutex> g(m_lock);
            value = m_counter;
            m_counter = value + 2 > kLastPort ? kFirstPort : value + 2;
        }
        *taken = value;
        if (probe(value)) {
            *rtpPort = value;
            *rtcpPort = value + 1;
            return 0;
        }
        if (value > kLastRetry) {
            return -1;
        }
    }
}

int getContinuousPair(int* taken, int* rtpPort, int* rtcpPort)
{
    // Never destroyed: sessions may still ask while the process exits.
    static CPortPairAllocator* allocator = new CPortPairAllocator;
    return allocator->take(taken, rtpPort, rtcpPort);
}

}  // namespace StreamApp
}  // namespace Korvex
