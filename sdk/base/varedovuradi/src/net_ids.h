// Reactor ids and the messages between handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "infra/plain_mutex.h"

namespace Korvex {
namespace VarEdovuradi {

// Negative ids for handlers, timers and close requests; the reactor keeps
// the first for itself.
// Fresh ids go -25600, -25856, -26112, ...; released ids wait in a FIFO ring
// and are handed out again (low byte increased by one) only while more than
// kReuseThreshold of them wait, so a stale id rarely meets its successor.
// Any thread.
class CNetIdAllocator {
public:
    enum : size_t { kInitialRing = 2048, kMaxRing = 204800, kReuseThreshold = 1024 };
    enum : int32_t { kFirstId = -25600 };

    CNetIdAllocator();
    int32_t Allocate();
    // Ids above kFirstId are not kept; a full ring at its largest drops the id.
    void Release(int32_t id);
    size_t Waiting();
    size_t RingCapacity();

private:
    Ravud::CPlainMutex m_lock;
    int32_t m_counter RAVUD_GUARDED_BY(m_lock);
    std::vector<int32_t> m_ring RAVUD_GUARDED_BY(m_lock);
    size_t m_head RAVUD_GUARDED_BY(m_lock) = 0;
    size_t m_count RAVUD_GUARDED_BY(m_lock) = 0;
};

struct NetMessage {
    int32_t from;
    int32_t to;
    int32_t msg;
    int32_t attach;
};

}  // namespace VarEdovuradi
}  // namespace Korvex
