// The reactor's entry store: one entry per watched socket, timer, pending close
// request, pipe read end and for the poll token; a hash of the entries by key,
// the poll set (the master set of watched handles), the ready queue the pool
// threads take work from, the close list and a free list. Entries are handed
// out locked, recycled and never freed.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "infra/semaphore.h"
#include "thread_annotations.h"

namespace Korvex {
namespace VarEdovuradi {

class CNetHandler;

// Pending events (0 = not queued).
enum {
    NET_EVENT_READ = 1,
    NET_EVENT_WRITE = 4,
    NET_EVENT_EXCEPTION = 8,
    NET_EVENT_TIMEOUT = 0x1000,
};

// Current-mask bits besides the registration bits 1, 2, 4 and 8.
enum {
    NET_MASK_DISPATCHING = 0x10,  // held out of the poll set while its callback runs
    NET_MASK_CLOSE = 0x20,        // a close request
};

struct NetEntry {
    int32_t key = 0;  // socket handle (>= 0) or negative reactor id
    std::mutex lock;
    // Fields below are guarded by lock.
    bool alive = false;
    int32_t handle = 0;
    bool inSets = false;
    uint16_t pending = 0;
    uint32_t mask = 0;
    uint32_t requested = 0;
    int64_t start = 0;    // µs, monotonic
    int64_t timeout = 0;  // µs, 0 = none
    CNetHandler* handler = nullptr;
    int32_t ownerId = 0;
    // Links: bucket (next also threads the free and close lists) under the
    // bucket / free-list / close-list lock; queue links under the queue lock.
    NetEntry* bucketNext = nullptr;
    NetEntry* bucketPrev = nullptr;
    NetEntry* queueNext = nullptr;
    NetEntry* queuePrev = nullptr;

    bool isSocket() const { return key >= 0; }
};

class CNList {
public:
    enum { kBuckets = 100 };

    // Queues an entry with pollTokenId at once, so one pool thread starts
    // polling.
    explicit CNList(int32_t pollTokenId);
    // Frees every entry the store ever made (the reactor's store is never
    // destroyed; stand-alone stores are).
    ~CNList();
    CNList(const CNList&) = delete;
    CNList& operator=(const CNList&) = delete;

    static int BucketOf(int32_t key);

    NetEntry* PollToken() const { return m_pollToken; }

    // From the free list or new; unlocked, fields reset.
    NetEntry* Allocate();
    void Free(NetEntry* entry);

    // Links entry (alive) into its bucket and returns with it locked; a socket
    // enters the poll set by its mask bits. entry is prepared but unlocked
    // (buckets lock before entries).
    void Insert(int32_t key, NetEntry* entry);
    // The live entry of key, locked, or null.
    NetEntry* Lookup(int32_t key);
    // The live entry of key, locked; when there is none, entry (prepared,
    // unlocked) is inserted and returned locked, and *inserted is set. Atomic
    // against other lookups of the same key.
    NetEntry* LookupOrInsert(int32_t key, NetEntry* entry, bool* inserted);
    // Calls visit(entry) for every live entry, locked, in bucket order.
    // visit must not call back into the store's bucket operations.
    template <class F>
    void ForEach(F visit);

    // Poll set operations; entry->lock held by the caller.
    void AddToSets(NetEntry* entry);
    void RemoveFromSets(NetEntry* entry);
    void ReenterSets(NetEntry* entry);
    void CopySets(std::vector<struct pollfd>& out);
    size_t SetSize();

    // Appends entry to the ready queue and releases the semaphore once.
    void Queue(NetEntry* entry);
    // Waits for a queued entry; a live one comes back locked, a dead one is
    // dropped (null). Pool threads only.
    NetEntry* PopEvent();

    void PushClose(NetEntry* entry);
    NetEntry* PopClose();
    size_t CloseCount();

private:
    struct Bucket {
        std::mutex lock;
        NetEntry* head VE_GUARDED_BY(lock) = nullptr;
        NetEntry* tail VE_GUARDED_BY(lock) = nullptr;
    };

    void linkBucket(Bucket& b, NetEntry* entry);
    void unlinkBucket(Bucket& b, NetEntry* entry);
    // Under the bucket lock and the dead entry's lock: unlink and free it
    // unless it is still queued. Returns true when it was unlinked.
    bool reapLocked(Bucket& b, NetEntry* entry);
    // Under the bucket lock: the live entry of key, locked, reaping dead ones
    // met on the way.
    NetEntry* findLiveLocked(Bucket& b, int32_t key);

    Bucket m_buckets[kBuckets];

    std::mutex m_setLock;
    std::vector<struct pollfd> m_set VE_GUARDED_BY(m_setLock);
    std::vector<int> m_setIndex VE_GUARDED_BY(m_setLock);  // handle -> position, -1

    std::mutex m_queueLock;
    NetEntry* m_queueHead VE_GUARDED_BY(m_queueLock) = nullptr;
    NetEntry* m_queueTail VE_GUARDED_BY(m_queueLock) = nullptr;
    Ravud::CSemaphore m_queueSem;

    std::mutex m_closeLock;
    NetEntry* m_closeHead VE_GUARDED_BY(m_closeLock) = nullptr;
    NetEntry* m_closeTail VE_GUARDED_BY(m_closeLock) = nullptr;
    size_t m_closeCount VE_GUARDED_BY(m_closeLock) = 0;

    std::mutex m_freeLock;
    NetEntry* m_free VE_GUARDED_BY(m_freeLock) = nullptr;
    std::vector<std::unique_ptr<NetEntry>> m_owned VE_GUARDED_BY(m_freeLock);

    NetEntry* m_pollToken;
};

template <class F>
void CNList::ForEach(F visit) {
    // The bucket stays locked through each visit: visits take only the leaf
    // locks (poll set, queue, close list, ids, timeouts, wake), never a bucket.
    for (Bucket& b : m_buckets) {
        std::lock_guard<std::mutex> guard(b.lock);
        NetEntry* e = b.head;
        while (e != nullptr) {
            NetEntry* next = e->bucketNext;
            e->lock.lock();
            if (!e->alive) {
                reapLocked(b, e);
                e->lock.unlock();
            } else {
                visit(e);
                e->lock.unlock();
            }
            e = next;
        }
    }
}

// A one-way pipe used to wake the poll thread and to signal messages. Both
// ends non-blocking (or blocking, as asked); no listening socket is involved.
class CWINPipe {
public:
    CWINPipe() = default;
    ~CWINPipe();
    CWINPipe(const CWINPipe&) = delete;
    CWINPipe& operator=(const CWINPipe&) = delete;

    bool CreatePipe(bool blocking);
    int ReadHandle() const { return m_read; }
    int WriteHandle() const { return m_write; }

    // Bytes read; 0 when interrupted or it would block; -1 when the write end
    // is gone or on another error (logged).
    static int Read(int handle, char* buffer, int size);
    // Bytes written; 0 when interrupted or it would block; -1 otherwise (logged).
    static int Write(int handle, const char* data, int size);

private:
    int m_read = -1;
    int m_write = -1;
};

}  // namespace VarEdovuradi
}  // namespace Korvex
