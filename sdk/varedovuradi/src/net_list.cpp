/*
 * Keeps the reactor's entries and moves them between a hash table, the poll set, the ready queue,
 * the close list and the free list, and wraps a wake-up pipe. An entry found by key comes back
 * locked, and the caller unlocks it. Locks nest bucket first, then entry, then poll set, queue or
 * free list. Removal only marks an entry dead; a later pass over its bucket unlinks and frees it
 * once it has left the ready queue.
 */
#include "net_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "net_log.h"

namespace Korvex {
namespace VarEdovuradi {

namespace {

// Mask 3 gives POLLIN | POLLOUT; a mask without bits 1, 2 and 4 gives 0, which AddToSets takes as
// nothing to watch.
short pollEventsOf(uint32_t mask) {
    short ev = 0;
    if (mask & 1) ev |= POLLIN;
    if (mask & 2) ev |= POLLOUT;
    if (mask & 4) ev |= POLLPRI;
    return ev;
}

}  // namespace

// The token is not linked into a bucket, so Lookup and ForEach do not meet it and no pass can reap
// it.
CNList::CNList(int32_t pollTokenId) : m_queueSem(0) {
    m_pollToken = Allocate();
    m_pollToken->key = pollTokenId;
    m_pollToken->handle = pollTokenId;
    m_pollToken->alive = true;
    m_pollToken->pending = NET_EVENT_READ;
    Queue(m_pollToken);
}

CNList::~CNList() = default;

int CNList::BucketOf(int32_t key) {
    if (key > 0) return (key / 4) % kBuckets;
    // Fresh ids lie 256 apart, so neighbours get different buckets: -25600 gives 100 % 100 = 0,
    // -25856 gives 1. The 64-bit cast lets INT32_MIN be negated.
    if (key < 0) return static_cast<int>((-static_cast<int64_t>(key) / 256) % kBuckets);
    return 0;
}

NetEntry* CNList::Allocate() {
    NetEntry* e = nullptr;
    {
        std::lock_guard<std::mutex> g(m_freeLock);
        e = m_free;
        if (e != nullptr) m_free = e->bucketNext;
    }
    if (e == nullptr) {
        std::lock_guard<std::mutex> g(m_freeLock);
        m_owned.emplace_back(new NetEntry);
        return m_owned.back().get();
    }
    // reapLocked frees an entry while its lock is still held, so the reset waits here for that
    // holder. The free-list lock is already dropped, since the reaper takes the two locks in the
    // other order.
    std::lock_guard<std::mutex> g(e->lock);
    e->key = 0;
    e->alive = false;
    e->handle = 0;
    e->inSets = false;
    e->pending = 0;
    e->mask = 0;
    e->requested = 0;
    e->start = 0;
    e->timeout = 0;
    e->handler = nullptr;
    e->ownerId = 0;
    e->bucketNext = e->bucketPrev = nullptr;
    e->queueNext = e->queuePrev = nullptr;
    return e;
}

// The free list reuses bucketNext, so the entry must be out of its bucket and off the close list
// first.
void CNList::Free(NetEntry* entry) {
    std::lock_guard<std::mutex> g(m_freeLock);
    entry->bucketNext = m_free;
    m_free = entry;
}

void CNList::linkBucket(Bucket& b, NetEntry* entry) {
    entry->bucketNext = nullptr;
    entry->bucketPrev = b.tail;
    if (b.tail != nullptr)
        b.tail->bucketNext = entry;
    else
        b.head = entry;
    b.tail = entry;
}

void CNList::unlinkBucket(Bucket& b, NetEntry* entry) {
    if (entry->bucketPrev != nullptr)
        entry->bucketPrev->bucketNext = entry->bucketNext;
    else
        b.head = entry->bucketNext;
    if (entry->bucketNext != nullptr)
        entry->bucketNext->bucketPrev = entry->bucketPrev;
    else
        b.tail = entry->bucketPrev;
    entry->bucketNext = entry->bucketPrev = nullptr;
}

bool CNList::reapLocked(Bucket& b, NetEntry* entry) {
    // The ready queue still points at the entry, and reuse now would corrupt its links. PopEvent
    // clears pending when it drops the dead entry.
    if (entry->pending != 0) return false;  // still queued: a later pass frees it
    unlinkBucket(b, entry);
    Free(entry);
    return true;
}

void CNList::Insert(int32_t key, NetEntry* entry) {
    entry->key = key;
    entry->handle = key;
    entry->alive = true;
    {
        Bucket& b = m_buckets[BucketOf(key)];
        std::lock_guard<std::mutex> g(b.lock);
        linkBucket(b, entry);
        entry->lock.lock();
    }
    if (key >= 0) AddToSets(entry);
}

NetEntry* CNList::findLiveLocked(Bucket& b, int32_t key) {
    NetEntry* e = b.head;
    while (e != nullptr) {
        // Read first, because reaping clears bucketNext and the free list reuses it.
        NetEntry* next = e->bucketNext;
        if (e->key == key) {
            e->lock.lock();
            // A dead entry with this key may still be linked, waiting in the ready queue, while a
            // newer live one sits behind it, so the walk goes on.
            if (e->alive) return e;
            reapLocked(b, e);
            e->lock.unlock();
        }
        e = next;
    }
    return nullptr;
}

NetEntry* CNList::Lookup(int32_t key) {
    Bucket& b = m_buckets[BucketOf(key)];
    std::lock_guard<std::mutex> g(b.lock);
    return findLiveLocked(b, key);
}

NetEntry* CNList::LookupOrInsert(int32_t key, NetEntry* entry, bool* inserted) {
    Bucket& b = m_buckets[BucketOf(key)];
    {
        // Search and link share one hold of the bucket lock, so two threads registering the same
        // socket end with one entry. The loser still has its own to free.
        std::lock_guard<std::mutex> g(b.lock);
        if (NetEntry* e = findLiveLocked(b, key)) {
            *inserted = false;
            return e;
        }
        entry->key = key;
        entry->handle = key;
        entry->alive = true;
        linkBucket(b, entry);
        entry->lock.lock();
    }
    *inserted = true;
    if (key >= 0) AddToSets(entry);
    return entry;
}

void CNList::AddToSets(NetEntry* entry) {
    const short ev = pollEventsOf(entry->mask);
    if (ev == 0 || entry->handle < 0) return;
    std::lock_guard<std::mutex> g(m_setLock);
    const size_t h = static_cast<size_t>(entry->handle);
    if (h >= m_setIndex.size()) m_setIndex.resize(h + 1 + h / 2, -1);
    int pos = m_setIndex[h];
    if (pos >= 0) {
        // Events are only added here; ReenterSets removes the handle first so that dropped mask
        // bits go away too.
        m_set[static_cast<size_t>(pos)].events |= ev;
    } else {
        struct pollfd p;
        p.fd = entry->handle;
        p.events = ev;
        p.revents = 0;
        m_setIndex[h] = static_cast<int>(m_set.size());
        m_set.push_back(p);
    }
    entry->inSets = true;
}

void CNList::RemoveFromSets(NetEntry* entry) {
    if (!entry->inSets) return;
    std::lock_guard<std::mutex> g(m_setLock);
    const size_t h = static_cast<size_t>(entry->handle);
    if (h < m_setIndex.size() && m_setIndex[h] >= 0) {
        const size_t pos = static_cast<size_t>(m_setIndex[h]);
        const size_t last = m_set.size() - 1;
        // The last element fills the gap, so nothing is shifted: with handles 5, 7, 9, removing 5
        // moves 9 to position 0 and its index follows.
        if (pos != last) {
            m_set[pos] = m_set[last];
            m_setIndex[static_cast<size_t>(m_set[pos].fd)] = static_cast<int>(pos);
        }
        m_set.pop_back();
        m_setIndex[h] = -1;
    }
    entry->inSets = false;
}

void CNList::ReenterSets(NetEntry* entry) {
    RemoveFromSets(entry);
    AddToSets(entry);
}

// The poll thread waits on this copy, so a later change to the set has no effect until it is woken
// and copies again.
void CNList::CopySets(std::vector<struct pollfd>& out) {
    std::lock_guard<std::mutex> g(m_setLock);
    out = m_set;
}

size_t CNList::SetSize() {
    std::lock_guard<std::mutex> g(m_setLock);
    return m_set.size();
}

// An entry has one pair of queue links, so it must not be queued twice; a nonzero pending marks it
// as taken. Posting after linking means a woken thread finds an entry.
void CNList::Queue(NetEntry* entry) {
    {
        std::lock_guard<std::mutex> g(m_queueLock);
        entry->queueNext = nullptr;
        entry->queuePrev = m_queueTail;
        if (m_queueTail != nullptr)
            m_queueTail->queueNext = entry;
        else
            m_queueHead = entry;
        m_queueTail = entry;
    }
    m_queueSem.post();
}

NetEntry* CNList::PopEvent() {
    if (m_queueSem.pend() != 0) return nullptr;
    NetEntry* e = nullptr;
    {
        std::lock_guard<std::mutex> g(m_queueLock);
        e = m_queueHead;
        if (e != nullptr) {
            m_queueHead = e->queueNext;
            if (m_queueHead != nullptr)
                m_queueHead->queuePrev = nullptr;
            else
                m_queueTail = nullptr;
            e->queueNext = e->queuePrev = nullptr;
        }
    }
    if (e == nullptr) {
        VE_LOG_AT(logError, this, "sem_wait error unexpected!!");
        return nullptr;
    }
    // Taken after the queue lock is released: callers of Queue may hold an entry lock while they
    // wait for the queue lock.
    e->lock.lock();
    if (e->alive) return e;
    e->pending = 0;
    e->lock.unlock();
    return nullptr;
}

void CNList::PushClose(NetEntry* entry) {
    std::lock_guard<std::mutex> g(m_closeLock);
    entry->bucketNext = nullptr;
    if (m_closeTail != nullptr)
        m_closeTail->bucketNext = entry;
    else
        m_closeHead = entry;
    m_closeTail = entry;
    ++m_closeCount;
}

NetEntry* CNList::PopClose() {
    std::lock_guard<std::mutex> g(m_closeLock);
    NetEntry* e = m_closeHead;
    if (e == nullptr) return nullptr;
    m_closeHead = e->bucketNext;
    if (m_closeHead == nullptr) m_closeTail = nullptr;
    e->bucketNext = nullptr;
    --m_closeCount;
    return e;
}

size_t CNList::CloseCount() {
    std::lock_guard<std::mutex> g(m_closeLock);
    return m_closeCount;
}

// ---- CWINPipe

CWINPipe::~CWINPipe() {
    if (m_read >= 0) ::close(m_read);
    if (m_write >= 0) ::close(m_write);
}

bool CWINPipe::CreatePipe(bool blocking) {
    int fds[2];
    // The new pipe is made before the old ends are closed, so a failure leaves the object as it
    // was.
    if (::pipe2(fds, O_CLOEXEC | (blocking ? 0 : O_NONBLOCK)) != 0) {
        char text[128];
        VE_LOG_STATIC(logError, "pipe failed, %s", errorText(errno, text, sizeof(text)));
        return false;
    }
    if (m_read >= 0) ::close(m_read);
    if (m_write >= 0) ::close(m_write);
    m_read = fds[0];
    m_write = fds[1];
    return true;
}

int CWINPipe::Read(int handle, char* buffer, int size) {
    ssize_t n = ::read(handle, buffer, static_cast<size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        VE_LOG_STATIC(logError, "socket disconnected");
        return -1;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
    if (err == ECONNRESET) return -1;
    char text[128];
    VE_LOG_STATIC(logError, "recv failed, %s", errorText(err, text, sizeof(text)));
    // Logging may change errno, so the caller gets the saved value back.
    errno = err;
    return -1;
}

int CWINPipe::Write(int handle, const char* data, int size) {
    ssize_t n = ::write(handle, data, static_cast<size_t>(size));
    if (n >= 0) return static_cast<int>(n);
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
    char text[128];
    VE_LOG_STATIC(logError, "send failed! %s", errorText(err, text, sizeof(text)));
    errno = err;
    return -1;
}

}  // namespace VarEdovuradi
}  // namespace Korvex
