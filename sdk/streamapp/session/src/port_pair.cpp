#include "streamapp_session/port_pair.h"

#include <algorithm>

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
    // Without address reuse: with it Linux lets a probe bind a port that a
    // reusing socket of ours already holds. Both close when they go out of
    // scope.
    return a.Open(&rtp, false) == 0 && b.Open(&rtcp, false) == 0;
}

}  // namespace

CPortPairAllocator::CPortPairAllocator(int first, int last, int start)
    : m_first(std::max(2, first & ~1)), m_last(std::min(std::max(m_first, last & ~1), 65534)), m_counter(m_first)
{
    if (start >= m_first && start <= m_last) {
        m_counter = start & ~1;
    }
}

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
    const int pairs = (m_last - m_first) / 2 + 1;
    for (int tried = 0; tried < pairs; ++tried) {
        int value;
        {
            std::lock_guard<std::mutex> g(m_lock);
            value = m_counter;
            m_counter = value >= m_last ? m_first : value + 2;
        }
        *taken = value;
        if (probe(value)) {
            *rtpPort = value;
            *rtcpPort = value + 1;
            return 0;
        }
    }
    return -1;
}

int getContinuousPair(int* taken, int* rtpPort, int* rtcpPort)
{
    // Never destroyed: sessions may still ask while the process exits.
    static CPortPairAllocator* allocator = new CPortPairAllocator;
    return allocator->take(taken, rtpPort, rtcpPort);
}

}  // namespace StreamApp
}  // namespace Korvex
