// The process-wide reactor behind CNetThread and CNetHandler.
//
// Each pool thread runs an event loop of its own: its own epoll set, its own
// timer heap and its own inbox of messages and close requests. A handler is
// given a loop when it is built (in turn over the shared loops) and every
// callback of the handler runs on that loop's thread, so the hot path is
// epoll_wait -> callback on one thread with no hand-off. Media receive
// handlers, whose pacing loops hold their thread, take one of the dedicated
// loops instead, so they never stall a shared loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "infra/thread.h"
#include "net_ids.h"
#include "infra/plain_mutex.h"

namespace Korvex {
namespace VarEdovuradi {

class CNetHandler;
struct NetLoop;

// Registration bits 1, 2, 4, 8 are those of net_handler.h.
enum : uint32_t {
    NET_IO_BITS = 1 | 2 | 4,
};

// One watched socket or timer. Its loop is fixed; the loop's thread alone
// dispatches it and frees it, so a pointer taken from an epoll event stays
// valid until that thread's next inbox pass.
struct NetEntry {
    int32_t key = 0;  // socket handle (>= 0) or negative reactor id
    NetLoop* loop = nullptr;
    Ravud::CPlainMutex lock;
    bool alive RAVUD_GUARDED_BY(lock) = true;
    bool dispatching RAVUD_GUARDED_BY(lock) = false;
    uint32_t mask RAVUD_GUARDED_BY(lock) = 0;       // current bits 1/2/4/8
    uint32_t requested RAVUD_GUARDED_BY(lock) = 0;  // picked up when a dispatch ends
    uint32_t watched RAVUD_GUARDED_BY(lock) = 0;    // the epoll events registered, 0 = none
    int64_t timeout RAVUD_GUARDED_BY(lock) = 0;     // µs, 0 = none
    CNetHandler* handler = nullptr;
    int32_t ownerId = 0;
    // Heap position and due time, under the loop's lock. A due time pushed
    // later leaves the entry where it is: its place in the heap is by
    // heapKey (never after due), and the loop files it again by due when the
    // heapKey comes. Timeouts restarted on every event then cost no heap work.
    int64_t due = 0;
    int64_t armedFor = 0;  // the interval due was armed with
    int64_t heapKey = 0;
    int heapIndex = -1;

    bool isSocket() const { return key >= 0; }
};

class NetReactor {
public:
    // Null until the pool is built.
    static NetReactor* Instance() { return s_instance.load(std::memory_order_acquire); }
    static int Create(uint32_t threadNum);
    static int64_t Now();

    int RegisterSock(CNetHandler* handler, int32_t ownerId, int socket, uint32_t mask, int64_t timeout);
    int RemoveSock(int32_t ownerId, int socket);
    int SetTimer(CNetHandler* handler, int32_t ownerId, int64_t interval);
    void DestroyTimer(int32_t ownerId, int timerId);
    // Queues the message on the target's loop; the queued count there, or
    // what the wake-up gave (1, 0/-1 when it failed; the message stays).
    int Post(const NetMessage& m);

    // Closing, first step: withdraw every entry and queued message and drop
    // the id from the map.
    void Withdraw(CNetHandler* handler, int32_t id);
    // Second step: file the close request on the handler's loop;
    // handle_close may run at once.
    void RequestClose(CNetHandler* handler, int32_t id, uint32_t loop);

    // A new handler: enters the id map and takes the next shared loop.
    // Returns the loop index.
    uint32_t AddHandler(int32_t id, CNetHandler* handler);
    // Moves a handler that has registered nothing yet to a loop no other
    // handler was given: a spare one built with the pool, or a new one.
    // false when it has registrations or is unknown, or no loop can be made.
    bool MoveToOwnLoop(CNetHandler* handler);
    // The loop index of a handler, or -1.
    int LoopOf(int32_t id);
    // Wakes every loop.
    void Wake();
    // Wakes the loop of one handler (a close request may wait for it).
    void WakeLoop(uint32_t loop);

    // Poll cycles completed by the loop that has done fewest (for tests: a
    // few more than before an advance of the test clock means every loop has
    // read the new time).
    uint64_t ScanCount() const;

    CNetIdAllocator& Ids() { return m_ids; }
    uint32_t ThreadCount() const { return m_loopCount.load(std::memory_order_acquire); }
    uint32_t SharedLoopCount() const { return m_sharedLoops; }

private:
    NetReactor();
    ~NetReactor() = delete;  // lives until the process ends

    bool startLoops(uint32_t shared, uint32_t spare);
    NetLoop* makeLoop(uint32_t index);
    bool startLoop(NetLoop* loop);
    NetLoop* loopAt(uint32_t index) const { return m_loops[index].load(std::memory_order_acquire); }
    void threadProc(Ravud::CThreadLite& thread);
    void loopCycle(NetLoop* loop);

    // Everything below runs on the loop's own thread unless said otherwise.
    // The inbox and the due timeouts that the cycle took.
    void runInbox(NetLoop* loop);
    void runTimers(NetLoop* loop);
    void readiness(NetEntry* e, uint32_t events);
    // Called under e->lock, which it lets go before the callback.
    void dispatch(NetEntry* e, uint16_t events) RAVUD_RELEASE(e->lock);
    void rearm(NetEntry* e, int32_t ownerId, int64_t result);
    void deliverClose(CNetHandler* handler, int32_t id, int32_t requestId, bool* deferred);

    // Any thread, under e->lock: brings the epoll set in line with e->mask.
    void syncWatchLocked(NetEntry* e) RAVUD_REQUIRES(e->lock);
    // Any thread, under e->lock: (re)arms or disarms the entry's timeout in
    // its loop's heap; wakes the loop when the new due time is its nearest.
    // restart: a due time already set is recomputed from now.
    void scheduleLocked(NetEntry* e, bool armed, int64_t now, bool restart) RAVUD_REQUIRES(e->lock);
    // Any thread, under e->lock: a registration of a live socket entry
    // again adds its bits and timeout.
    void reRegisterLocked(NetEntry* e, uint32_t mask, int64_t timeout, int64_t now) RAVUD_REQUIRES(e->lock);
    // Under e->lock: the next dispatch of the entry comes after interval µs.
    static void armLocked(NetEntry* e, int64_t interval) RAVUD_REQUIRES(e->lock);
    // Any thread, under e->lock: marks it dead and takes it out of the epoll
    // set and the heap.
    void killLocked(NetEntry* e) RAVUD_REQUIRES(e->lock);
    // Any thread, once a dead entry is out of the key map and unlocked: hands
    // it to its loop to be freed.
    void retire(NetEntry* e);

    struct KeyShard {
        Ravud::CPlainMutex lock;
        std::unordered_map<int32_t, NetEntry*> map RAVUD_GUARDED_BY(lock);
    };
    struct HandlerRef {
        CNetHandler* handler;
        uint32_t loop;
        bool registered;  // has taken a socket or timer at some time
        // Keys of the sockets and timers it registered that may still be
        // live, so that withdrawing it looks at its own entries only (a
        // key taken over by another handler since is skipped there).
        std::vector<int32_t> keys;
    };
    struct IdShard {
        Ravud::CPlainMutex lock;
        std::unordered_map<int32_t, HandlerRef> map RAVUD_GUARDED_BY(lock);
    };
    enum { kShards = 64 };
    KeyShard& keyShard(int32_t key) { return m_keys[static_cast<uint32_t>(key) % kShards]; }
    IdShard& idShard(int32_t id) { return m_handlers[static_cast<uint32_t>(id) / 256u % kShards]; }
    // The loop of a handler id; null when the id is not in the map. Marks
    // the handler as having registrations.
    NetLoop* loopForRegistration(int32_t ownerId);
    // Under the key's shard lock (the id shard's lock nests inside it and
    // inside an entry's), so that notes and drops of one key come
    // in the order of its entries: the owner has an entry under the key
    // now (noted), or no longer.
    void noteKey(int32_t ownerId, int32_t key, bool noted);

    static std::atomic<NetReactor*> s_instance;

    CNetIdAllocator m_ids;
    int32_t m_pollTokenId;  // kept so that ids follow their documented sequence

    KeyShard m_keys[kShards];
    IdShard m_handlers[kShards];

    // Loops are only added, never destroyed: shared ones first, then the
    // ones given to single handlers.
    enum { kMaxLoops = 512 };
    std::atomic<NetLoop*> m_loops[kMaxLoops] = {};
    std::atomic<uint32_t> m_loopCount{0};
    uint32_t m_sharedLoops = 0;
    Ravud::CPlainMutex m_ownLock;
    uint32_t m_ownGiven RAVUD_GUARDED_BY(m_ownLock) = 0;  // own loops handed out
    std::atomic<uint32_t> m_nextLoop{0};
};

}  // namespace VarEdovuradi
}  // namespace Korvex
