/*
 * Hands out negative ids from a falling counter until more than kReuseThreshold released ones
 * wait, then recycles the oldest. One lock covers counter and ring, so callers on different
 * threads need no ordering of their own.
 */
#include "net_ids.h"

#include <algorithm>
#include <climits>

#include "net_log.h"

namespace Korvex {
namespace VarEdovuradi {

namespace {
const int32_t kFirstCounter = -100;  // fresh id = counter * 256
}

CNetIdAllocator::CNetIdAllocator() : m_counter(kFirstCounter), m_ring(kInitialRing) {}

int32_t CNetIdAllocator::Allocate() {
    Ravud::CPlainGuard g(m_lock);
    if (m_count > kReuseThreshold) {
        const int32_t old = m_ring[m_head];
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
        // Same upper 24 bits, next low byte (wrapping within the byte).
        const uint32_t u = static_cast<uint32_t>(old);
        // For example -25856 (0xffff9b00) comes back as -25855 (0xffff9b01); after 0xffff9bff the
        // low byte returns to 00 without touching the neighbouring block.
        return static_cast<int32_t>((u & 0xffffff00u) | ((u + 1u) & 0xffu));
    }
    // INT32_MIN / 256 is -8388608, whose product with 256 is exactly INT32_MIN, so that counter
    // value is still usable.
    if (m_counter < INT32_MIN / 256) {
        // Every negative id was handed out once: start over rather than overflow.
        VE_LOG_STATIC(logError, "reactor ids exhausted, starting over");
        m_counter = kFirstCounter;
    }
    const int32_t id = m_counter * 256;
    --m_counter;
    return id;
}

void CNetIdAllocator::Release(int32_t id) {
    if (id > kFirstId) return;
    Ravud::CPlainGuard g(m_lock);
    if (m_count == m_ring.size()) {
        if (m_ring.size() >= kMaxRing) return;
        const size_t bigger = std::min<size_t>(m_ring.size() * 2, kMaxRing);
        std::vector<int32_t> grown(bigger);
        // Unrolls from the oldest id, which keeps the FIFO order once m_head becomes 0.
        for (size_t i = 0; i < m_count; ++i) grown[i] = m_ring[(m_head + i) % m_ring.size()];
        m_ring.swap(grown);
        m_head = 0;
    }
    m_ring[(m_head + m_count) % m_ring.size()] = id;
    ++m_count;
}

size_t CNetIdAllocator::Waiting() {
    Ravud::CPlainGuard g(m_lock);
    return m_count;
}

size_t CNetIdAllocator::RingCapacity() {
    Ravud::CPlainGuard g(m_lock);
    return m_ring.size();
}

}  // namespace VarEdovuradi
}  // namespace Korvex
