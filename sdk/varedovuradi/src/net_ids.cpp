/*
 * Hands out negative integer ids and queues messages that can be removed by target id. The
 * allocator makes fresh ids downwards in steps of 256, from -25600, and recycles released ones
 * through a ring. The message list pairs a FIFO with a flag that tells whether a token for it is
 * under way. Each object guards its state with its own m_lock.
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
    std::lock_guard<std::mutex> g(m_lock);
    // An id is reused only while more than kReuseThreshold are waiting, oldest first, and its low
    // byte moves on so that it differs from the released value: -25600 becomes -25599, and a low
    // byte of 255 goes back to 0.
    if (m_count > kReuseThreshold) {
        const int32_t old = m_ring[m_head];
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
        // Same upper 24 bits, next low byte (wrapping within the byte).
        const uint32_t u = static_cast<uint32_t>(old);
        return static_cast<int32_t>((u & 0xffffff00u) | ((u + 1u) & 0xffu));
    }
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
    std::lock_guard<std::mutex> g(m_lock);
    if (m_count == m_ring.size()) {
        // At the size limit the id is dropped and will not be reused.
        if (m_ring.size() >= kMaxRing) return;
        const size_t bigger = std::min<size_t>(m_ring.size() * 2, kMaxRing);
        std::vector<int32_t> grown(bigger);
        // Copying from m_head onwards unrolls the ring, so the head can restart at 0.
        for (size_t i = 0; i < m_count; ++i) grown[i] = m_ring[(m_head + i) % m_ring.size()];
        m_ring.swap(grown);
        m_head = 0;
    }
    m_ring[(m_head + m_count) % m_ring.size()] = id;
    ++m_count;
}

size_t CNetIdAllocator::Waiting() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_count;
}

size_t CNetIdAllocator::RingCapacity() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_ring.size();
}

size_t CNetMessageList::Push(const NetMessage& m) {
    std::lock_guard<std::mutex> g(m_lock);
    m_list.push_back(m);
    return m_list.size();
}

size_t CNetMessageList::Pop(NetMessage* out) {
    std::lock_guard<std::mutex> g(m_lock);
    const size_t n = m_list.size();
    if (n == 0) {
        *out = NetMessage{0, 0, 0, 0};
        return 0;
    }
    *out = m_list.front();
    m_list.pop_front();
    return n;
}

// The token flag stays set while messages remain: with two queued, the first call returns 2 and
// sets again, the second returns 1 and clears both, after which MarkTokenIfIdle can succeed once
// more.
size_t CNetMessageList::PopForToken(NetMessage* out, bool* again) {
    std::lock_guard<std::mutex> g(m_lock);
    const size_t n = m_list.size();
    if (n == 0) {
        *out = NetMessage{0, 0, 0, 0};
    } else {
        *out = m_list.front();
        m_list.pop_front();
    }
    *again = n >= 2;
    m_tokenQueued = *again;
    return n;
}

bool CNetMessageList::MarkTokenIfIdle() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_tokenQueued) return false;
    m_tokenQueued = true;
    return true;
}

// Leaves the token flag alone; if the list is now empty, the next PopForToken returns 0 and clears
// it.
size_t CNetMessageList::RemoveByTarget(int32_t id) {
    std::lock_guard<std::mutex> g(m_lock);
    const size_t before = m_list.size();
    m_list.erase(std::remove_if(m_list.begin(), m_list.end(),
                                [id](const NetMessage& m) { return m.to == id; }),
                 m_list.end());
    return before - m_list.size();
}

size_t CNetMessageList::Count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_list.size();
}

}  // namespace VarEdovuradi
}  // namespace Korvex
