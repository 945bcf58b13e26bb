// Reactor ids and the message list between handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "thread_annotations.h"

namespace Korvex {
namespace VarEdovuradi {

// Negative ids for handlers, timers, close requests and the poll token.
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
    std::mutex m_lock;
    int32_t m_counter VE_GUARDED_BY(m_lock);
    std::vector<int32_t> m_ring VE_GUARDED_BY(m_lock);
    size_t m_head VE_GUARDED_BY(m_lock) = 0;
    size_t m_count VE_GUARDED_BY(m_lock) = 0;
};

struct NetMessage {
    int32_t from;
    int32_t to;
    int32_t msg;
    int32_t attach;
};

// FIFO of posted messages. It also carries the message token's mark (the
// token is queued or being dispatched), tested and changed together with the
// list so that a post into an empty list always finds the token idle and
// wakes the poll thread. Any thread.
class CNetMessageList {
public:
    // The count after the push.
    size_t Push(const NetMessage& m);
    // The count before the pop; 0 zeroes out.
    size_t Pop(NetMessage* out);
    // Pop for the token's holder: with 2 or more messages the token stays
    // marked (*again: queue it again at once), else it is marked idle.
    size_t PopForToken(NetMessage* out, bool* again);
    // Marks the token queued when it was idle; true when it was idle.
    bool MarkTokenIfIdle();
    // Deletes every queued message addressed to id; the number removed.
    size_t RemoveByTarget(int32_t id);
    size_t Count();

private:
    std::mutex m_lock;
    std::deque<NetMessage> m_list VE_GUARDED_BY(m_lock);
    bool m_tokenQueued VE_GUARDED_BY(m_lock) = false;
};

}  // namespace VarEdovuradi
}  // namespace Korvex
