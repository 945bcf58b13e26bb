#include "net_reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <typeinfo>

#include "infra/clock.h"
#include "infra/cpu_set.h"
#include "net_log.h"
#include "varedovuradi/debug_command.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace VarEdovuradi {

std::atomic<NetReactor*> NetReactor::s_instance{nullptr};

namespace {

Ravud::CPlainMutex g_createLock;
uint32_t g_createRef RAVUD_GUARDED_BY(g_createLock) = 0;

const uint32_t kMaxReactorThreads = 16;
// µs: a loop with nothing timed waits on epoll alone (no kernel timer to
// arm and cancel per wait); whoever gives it a due time wakes it.
const int64_t kNoDueTime = INT64_MAX;
const int64_t kCloseRetryWait = 10000;  // µs, while a close waits for a busy handler
const int kEventBatch = 256;

enum : uint16_t {
    kEventRead = 1,
    kEventWrite = 4,
    kEventException = 8,
    kEventTimeout = 0x1000,
};

uint32_t epollEventsOf(uint32_t mask) {
    uint32_t ev = 0;
    if (mask & NET_MASK_READ) ev |= EPOLLIN;
    if (mask & NET_MASK_WRITE) ev |= EPOLLOUT;
    if (mask & NET_MASK_EXCEPTION) ev |= EPOLLPRI;
    return ev;
}

uint32_t processorCount() { return static_cast<uint32_t>(Ravud::allowedProcessorCount()); }

}  // namespace

// What a loop's inbox carries: messages, close requests, and entries to free.
struct NetTask {
    enum Kind : uint8_t { kMessage, kClose, kFree } kind;
    int32_t from;  // message sender; the close request's own id
    int32_t to;    // message target; the closing handler's id
    int32_t msg;
    int32_t attach;
    CNetHandler* handler;
    NetEntry* entry;
};

struct NetLoop {
    uint32_t index = 0;
    int epfd = -1;
    int wakefd = -1;

    Ravud::CPlainMutex lock;
    std::vector<NetTask> inbox RAVUD_GUARDED_BY(lock);
    std::vector<NetEntry*> heap RAVUD_GUARDED_BY(lock);  // timeouts, earliest due first
    // Waiting in epoll, or about to: set under lock before the wait, cleared
    // by the loop's thread after it without the lock (a producer that still
    // sees it set only writes one wake-up too many).
    std::atomic<bool> polling{false};
    bool wakePending RAVUD_GUARDED_BY(lock) = false;
    int64_t pollUntil RAVUD_GUARDED_BY(lock) = 0;
    // Mirrors of the inbox and the heap, kept under lock, read by the loop's
    // thread without it: after a wait with neither a message nor a due
    // timeout it does not take the lock at all. Whatever a producer adds
    // meanwhile is seen under the lock before the next wait.
    std::atomic<bool> hasInbox{false};
    std::atomic<int64_t> earliest{INT64_MAX};

    // The loop thread's own.
    std::vector<NetTask> work;
    std::vector<NetTask> deferred;  // close requests of handlers still busy
    std::vector<NetEntry*> dueNow;
    int64_t lastNow = 0;

    std::atomic<uint64_t> scans{0};
    std::atomic<Ravud::CThreadLite*> thread{nullptr};

    ~NetLoop() = delete;  // lives until the process ends

    // Under lock: true when the caller must write the wake-up.
    bool wakeNeededLocked() RAVUD_REQUIRES(lock) {
        if (!polling.load(std::memory_order_relaxed) || wakePending) return false;
        wakePending = true;
        return true;
    }
    void inboxChangedLocked() RAVUD_REQUIRES(lock) { hasInbox.store(!inbox.empty(), std::memory_order_release); }
    void heapChangedLocked() RAVUD_REQUIRES(lock) {
        earliest.store(heap.empty() ? INT64_MAX : heap[0]->heapKey, std::memory_order_release);
    }
    int writeWake() {
        const uint64_t one = 1;
        ssize_t n = ::write(wakefd, &one, sizeof(one));
        if (n == static_cast<ssize_t>(sizeof(one))) return 1;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        char text[128];
        VE_LOG_STATIC(logError, "wake-up failed, %s", errorText(errno, text, sizeof(text)));
        return -1;
    }
    void wake() {
        bool write = false;
        {
            Ravud::CPlainGuard g(lock);
            write = wakeNeededLocked();
        }
        if (write) writeWake();
    }

    // ---- the timer heap, under lock
    bool earlier(size_t a, size_t b) RAVUD_REQUIRES(lock) { return heap[a]->heapKey < heap[b]->heapKey; }
    void place(size_t i) RAVUD_REQUIRES(lock) { heap[i]->heapIndex = static_cast<int>(i); }
    void swapAt(size_t a, size_t b) RAVUD_REQUIRES(lock) {
        std::swap(heap[a], heap[b]);
        place(a);
        place(b);
    }
    void siftUp(size_t i) RAVUD_REQUIRES(lock) {
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!earlier(i, parent)) break;
            swapAt(i, parent);
            i = parent;
        }
    }
    void siftDown(size_t i) RAVUD_REQUIRES(lock) {
        for (;;) {
            size_t l = 2 * i + 1, r = l + 1, m = i;
            if (l < heap.size() && earlier(l, m)) m = l;
            if (r < heap.size() && earlier(r, m)) m = r;
            if (m == i) break;
            swapAt(i, m);
            i = m;
        }
    }
    void heapSet(NetEntry* e, int64_t due, int64_t interval) RAVUD_REQUIRES(lock) {
        e->due = due;
        e->armedFor = interval;
        if (e->heapIndex < 0) {
            e->heapKey = due;
            heap.push_back(e);
            place(heap.size() - 1);
            siftUp(heap.size() - 1);
        } else if (due < e->heapKey) {
            e->heapKey = due;
            siftUp(static_cast<size_t>(e->heapIndex));
        } else {
            return;  // later than its heap key: refiled when that comes
        }
        heapChangedLocked();
    }
    // The top entry's heap key has come but its due time is later: files it
    // again by due.
    void refileTop() RAVUD_REQUIRES(lock) {
        heap[0]->heapKey = heap[0]->due;
        siftDown(0);
        heapChangedLocked();
    }
    void heapRemove(NetEntry* e) RAVUD_REQUIRES(lock) {
        if (e->heapIndex < 0) return;
        const size_t i = static_cast<size_t>(e->heapIndex);
        const size_t last = heap.size() - 1;
        if (i != last) swapAt(i, last);
        heap.pop_back();
        e->heapIndex = -1;
        if (i < heap.size()) {
            siftUp(i);
            siftDown(i);
        }
        heapChangedLocked();
    }
};

int64_t NetReactor::Now() { return static_cast<int64_t>(Ravud::Clock::monotonicMicros()); }

NetReactor::NetReactor() : m_pollTokenId(m_ids.Allocate()) {}

// ---- building the pool

uint32_t CNetThread::PoolThreadCount(uint32_t requested, uint32_t processors) {
    (void)requested;
    const uint32_t cpu = std::max<uint32_t>(1, std::min(processors, kMaxReactorThreads));
    // One loop per processor (at least two, so one long callback does not
    // stop every socket), plus one loop per media receive handler.
    return std::max<uint32_t>(cpu, 2) + std::max<uint32_t>(cpu, 4);
}

int NetReactor::Create(uint32_t threadNum) {
    Ravud::CPlainGuard g(g_createLock);
    if (s_instance.load(std::memory_order_relaxed) != nullptr) {
        ++g_createRef;
        return 0;
    }
    if (threadNum == 0) {
        Ravud::logError("Invalid thread num 0\n");
        return -1;
    }
    uint32_t cpu = processorCount();
    if (cpu > kMaxReactorThreads) {
        Ravud::logWarn("[%s:%d] tid:%d, 32bit-program maximum number of threads should be 16s. addr=%p\n",
                       Ravud::sourceBaseName(__FILE__), __LINE__, Ravud::getCurrentThreadId(),
                       static_cast<void*>(&g_createRef));
        cpu = kMaxReactorThreads;
    }
    NetReactor* r = new NetReactor;
    const uint32_t shared = std::max<uint32_t>(cpu, 2);
    if (!r->startLoops(shared, CNetThread::PoolThreadCount(threadNum, cpu) - shared)) return -1;
    s_instance.store(r, std::memory_order_release);
    ++g_createRef;
    return 0;
}

NetLoop* NetReactor::makeLoop(uint32_t index) {
    auto* loop = new NetLoop;
    loop->index = index;
    loop->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    loop->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up
    if (loop->epfd < 0 || loop->wakefd < 0 || ::epoll_ctl(loop->epfd, EPOLL_CTL_ADD, loop->wakefd, &ev) != 0) {
        // No thread has seen it: left behind.
        Ravud::logError("CreatePipe failed!\n");
        return nullptr;
    }
    return loop;
}

bool NetReactor::startLoop(NetLoop* loop) {
    auto* t = new Ravud::CThreadLite(Ravud::CThreadLite::ThreadProc(&NetReactor::threadProc, this), "VarEdovuradi",
                                     Ravud::CThread::priorityNormal, Ravud::CThread::policyNormal, 0);
    loop->thread.store(t, std::memory_order_release);
    if (t->CreateThread()) return true;
    Ravud::logError("[%s:%d] tid:%d, %s : pool thread %u did not start\n", Ravud::sourceBaseName(__FILE__), __LINE__,
                    Ravud::getCurrentThreadId(), __func__, loop->index);
    return false;
}

bool NetReactor::startLoops(uint32_t shared, uint32_t spare) {
    // Every loop of the pool is built before any thread runs.
    for (uint32_t i = 0; i < shared + spare; ++i) {
        NetLoop* loop = makeLoop(i);
        if (loop == nullptr) return false;
        m_loops[i].store(loop, std::memory_order_release);
    }
    m_sharedLoops = shared;
    m_loopCount.store(shared + spare, std::memory_order_release);
    for (uint32_t i = 0; i < shared + spare; ++i) {
        // The pool stays unbuilt; threads already running keep waiting on
        // loops nobody can reach (this object is never published or freed).
        if (!startLoop(loopAt(i))) return false;
    }
    return true;
}

// ---- the loop

void NetReactor::threadProc(Ravud::CThreadLite& thread) {
    // A loop's thread object is stored before the thread starts.
    NetLoop* loop = nullptr;
    const uint32_t count = kMaxLoops;
    for (uint32_t i = 0; i < count && loop == nullptr; ++i) {
        NetLoop* l = loopAt(i);
        if (l != nullptr && l->thread.load(std::memory_order_acquire) == &thread) loop = l;
    }
    loop->lastNow = Now();
    while (thread.looping()) loopCycle(loop);
}

void NetReactor::loopCycle(NetLoop* loop) {
    struct epoll_event events[kEventBatch];
    int64_t wait = kNoDueTime;
    {
        Ravud::CPlainGuard g(loop->lock);
        if (!loop->inbox.empty()) {
            wait = 0;
        } else if (!loop->heap.empty() || !loop->deferred.empty()) {
            // The clock is read only when something is timed.
            const int64_t before = Now();
            if (!loop->heap.empty()) wait = std::max<int64_t>(0, loop->heap[0]->heapKey - before);
            if (!loop->deferred.empty()) wait = std::min(wait, kCloseRetryWait);
            loop->pollUntil = before + wait;
        }
        if (wait == kNoDueTime) loop->pollUntil = kNoDueTime;
        // A wake-up written after the last visit is still in the eventfd.
        loop->wakePending = false;
        loop->polling.store(wait > 0, std::memory_order_relaxed);
    }
    int ms = 0;
    if (wait > 0) {
        // Under a test clock the wait is a short slice, so an advance is seen.
        wait = Ravud::Clock::realWaitMicros(wait);
        ms = wait == kNoDueTime ? -1 : static_cast<int>(std::min<int64_t>((wait + 999) / 1000, INT_MAX));
    }
    int n = ::epoll_wait(loop->epfd, events, kEventBatch, ms);
    if (n < 0) {
        const int err = errno;
        if (err != EINTR) {
            char text[128];
            Ravud::logError("poll failed!%d,%s\n", err, errorText(err, text, sizeof(text)));
        }
        n = 0;
    }

    const int64_t now = Now();
    loop->polling.store(false, std::memory_order_relaxed);
    loop->work.clear();
    loop->dueNow.clear();
    bool woken = false;
    for (int i = 0; i < n && !woken; ++i) woken = events[i].data.ptr == nullptr;
    // The loop's lock is taken only when there is something under it: a
    // wake-up, a message or close request, a due timeout, or a clock that
    // went back.
    if (woken || loop->hasInbox.load(std::memory_order_acquire) ||
        loop->earliest.load(std::memory_order_acquire) <= now || now < loop->lastNow) {
        Ravud::CPlainGuard g(loop->lock);
        loop->wakePending = false;
        loop->work.swap(loop->inbox);
        loop->inboxChangedLocked();
        if (now < loop->lastNow) {
            // The clock went back (a test clock set back or installed while
            // this loop read the system clock): a timeout armed on the later
            // reading is due now rather than far in the future. One armed on
            // the current reading keeps its whole interval.
            std::vector<NetEntry*> later;
            for (NetEntry* e : loop->heap) {
                if (e->due > now + e->armedFor) later.push_back(e);
            }
            for (NetEntry* e : later) loop->heapSet(e, now, e->armedFor);
        }
        while (!loop->heap.empty() && loop->heap[0]->heapKey <= now) {
            NetEntry* e = loop->heap[0];
            if (e->due > now) {
                loop->refileTop();
                continue;
            }
            loop->heapRemove(e);
            loop->dueNow.push_back(e);
        }
    }
    loop->lastNow = now;

    // Events first: the entries they name are freed by the inbox pass below
    // at the earliest.
    for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
            uint64_t count;
            (void)!::read(loop->wakefd, &count, sizeof(count));
            continue;
        }
        readiness(static_cast<NetEntry*>(events[i].data.ptr), events[i].events);
    }
    if (!loop->work.empty() || !loop->deferred.empty()) runInbox(loop);
    if (!loop->dueNow.empty()) runTimers(loop);
    // Only this thread counts.
    loop->scans.store(loop->scans.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void NetReactor::runInbox(NetLoop* loop) {
    // Close requests that waited for a busy handler go first: they were
    // filed before anything now in the inbox.
    if (!loop->deferred.empty()) {
        std::vector<NetTask> retry;
        retry.swap(loop->deferred);
        loop->work.insert(loop->work.begin(), retry.begin(), retry.end());
    }
    for (const NetTask& t : loop->work) {
        switch (t.kind) {
            case NetTask::kFree:
                delete t.entry;
                break;
            case NetTask::kClose: {
                bool deferred = false;
                deliverClose(t.handler, t.to, t.from, &deferred);
                if (deferred) loop->deferred.push_back(t);
                break;
            }
            case NetTask::kMessage:
                // Withdrawn handlers lose their queued messages; one taken out
                // of the inbox just before its handler closed is dropped here.
                if (t.handler->IsClosed()) break;
                t.handler->SetProcessState(true);
                if (traceOn(traceReactor))
                    tracePrint("tid:%d %lld us: message %d from %d to %p\n", Ravud::getCurrentThreadId(),
                               static_cast<long long>(Now()), t.msg, t.from, static_cast<void*>(t.handler));
                t.handler->handle_message(t.from, t.msg, t.attach);
                t.handler->SetProcessState(false);
                break;
        }
    }
    loop->work.clear();
}

void NetReactor::deliverClose(CNetHandler* handler, int32_t id, int32_t requestId, bool* deferred) {
    // Callbacks of the handler run on this thread, so it is idle here unless
    // its owner marks it busy by hand.
    if (handler->IsProcessing()) {
        *deferred = true;
        return;
    }
    m_ids.Release(requestId);
    if (traceOn(traceReactor))
        tracePrint("tid:%d %lld us: close %p (id %d)\n", Ravud::getCurrentThreadId(), static_cast<long long>(Now()),
                   static_cast<void*>(handler), id);
    handler->handle_close(handler);
    m_ids.Release(id);
}

void NetReactor::runTimers(NetLoop* loop) {
    for (NetEntry* e : loop->dueNow) {
        e->lock.lock();
        bool rearmed = false;
        {
            Ravud::CPlainGuard g(loop->lock);
            rearmed = e->heapIndex >= 0;
        }
        if (!e->alive || e->dispatching || rearmed || (e->mask & NET_MASK_TIMEOUT) == 0) {
            e->lock.unlock();
            continue;
        }
        e->mask &= ~static_cast<uint32_t>(NET_MASK_TIMEOUT);
        e->requested = e->mask;
        dispatch(e, kEventTimeout);
    }
    loop->dueNow.clear();
}

void NetReactor::readiness(NetEntry* e, uint32_t revents) {
    e->lock.lock();
    if (!e->alive || e->dispatching) {
        e->lock.unlock();
        return;
    }
    const uint32_t broken = EPOLLERR | EPOLLHUP;
    uint16_t ev = 0;
    if ((revents & EPOLLPRI) && (e->mask & NET_MASK_EXCEPTION)) {
        ev = kEventException;
    } else {
        // A hang-up or error reads (and writes) as ready, as it would from
        // select; the call then reports it.
        if ((revents & (EPOLLIN | broken)) && (e->mask & NET_MASK_READ)) ev |= kEventRead;
        if ((revents & (EPOLLOUT | broken)) && (e->mask & NET_MASK_WRITE)) ev |= kEventWrite;
        if (ev == 0 && (revents & broken) && (e->mask & NET_MASK_EXCEPTION)) ev = kEventException;
    }
    if (ev == 0) {
        e->lock.unlock();
        return;
    }
    dispatch(e, ev);
}

void NetReactor::dispatch(NetEntry* e, uint16_t events) {
    CNetHandler* handler = e->handler;
    const int32_t key = e->key;
    const int32_t ownerId = e->ownerId;
    const uint32_t mask = e->mask & NET_IO_BITS;
    e->dispatching = true;
    e->lock.unlock();

    handler->SetProcessState(true);
    const bool trace = traceOn(traceReactor);
    const int64_t traceStart = trace ? Now() : 0;
    if (trace)
        tracePrint("tid:%d %lld us: dispatch %p %s handle %d events 0x%x mask 0x%x\n", Ravud::getCurrentThreadId(),
                   static_cast<long long>(traceStart), static_cast<void*>(handler), typeid(*handler).name(), key,
                   events, mask);
    int64_t result = -1;
    if (events & kEventTimeout) {
        if (mask & NET_MASK_READ)
            result = handler->handle_input_timeout(key);
        else if (mask & NET_MASK_WRITE)
            result = handler->handle_output_timeout(key);
        else if (key >= 0)
            result = handler->handle_exception_timeout(key);
        else
            result = handler->handle_timeout(key);
    } else if (events & kEventException) {
        result = handler->handle_exception(key);
    } else {
        if (events & kEventRead) result = handler->handle_input(key);
        if (events & kEventWrite) result = handler->handle_output(key);
    }
    if (trace)
        tracePrint("tid:%d dispatched %p handle %d: result %lld after %lld us\n", Ravud::getCurrentThreadId(),
                   static_cast<void*>(handler), key, static_cast<long long>(result),
                   static_cast<long long>(Now() - traceStart));
    // The entry is still allocated (only this thread frees it), whatever the
    // callback did; the handler may be closed but not yet gone.
    handler->SetProcessState(false);
    rearm(e, ownerId, result);
}

void NetReactor::armLocked(NetEntry* e, int64_t interval) {
    e->timeout = interval;
    e->requested |= NET_MASK_TIMEOUT;
}

void NetReactor::rearm(NetEntry* e, int32_t ownerId, int64_t result) {
    e->lock.lock();
    e->dispatching = false;
    if (!e->alive || e->ownerId != ownerId) {
        e->lock.unlock();
        return;
    }
    const int32_t key = e->key;
    const bool timer = !e->isSocket();
    const uint32_t timeoutBit = NET_MASK_TIMEOUT;
    if (timer) {
        if (result > 0) {
            armLocked(e, result);
        } else if (result == 0) {
            if (e->timeout > 0) armLocked(e, e->timeout);
        } else {
            killLocked(e);
            e->lock.unlock();
            {
                KeyShard& s = keyShard(key);
                Ravud::CPlainGuard g(s.lock);
                auto it = s.map.find(key);
                if (it != s.map.end() && it->second == e) {
                    s.map.erase(it);
                    noteKey(ownerId, key, false);
                }
            }
            retire(e);
            m_ids.Release(key);
            return;
        }
    } else {
        const bool watched = (e->requested & ~timeoutBit) != 0;
        if (result > 0 && watched) {
            armLocked(e, result);
        } else if (result == 0 && watched) {
            if (e->timeout > 0) armLocked(e, e->timeout);
        } else if (result < 0) {
            e->timeout = 0;
            e->requested &= ~timeoutBit;
        }
        if ((e->requested & (NET_MASK_READ | NET_MASK_WRITE)) == 0) {
            e->timeout = 0;
            e->requested &= ~timeoutBit;
        }
    }
    // An entry is in its loop's heap only while its mask has the timeout
    // bit, so one without it before and after leaves the heap alone.
    const bool wasTimed = (e->mask & timeoutBit) != 0;
    e->mask = e->requested;
    if (!timer) syncWatchLocked(e);
    const bool armed = (e->mask & timeoutBit) != 0 && e->timeout > 0;
    if (armed || wasTimed) scheduleLocked(e, armed, armed ? Now() : 0, true);
    e->lock.unlock();
}

// ---- entries, any thread

void NetReactor::syncWatchLocked(NetEntry* e) {
    if (!e->isSocket()) return;
    const uint32_t want = e->alive ? epollEventsOf(e->mask) : 0;
    if (want == e->watched) return;
    const int epfd = e->loop->epfd;
    struct epoll_event ev{};
    ev.events = want;
    ev.data.ptr = e;
    int rc = 0;
    if (want == 0) {
        // An fd without events would still report hang-ups; take it out.
        rc = ::epoll_ctl(epfd, EPOLL_CTL_DEL, e->key, nullptr);
        if (rc != 0 && (errno == ENOENT || errno == EBADF)) rc = 0;
    } else if (e->watched == 0) {
        rc = ::epoll_ctl(epfd, EPOLL_CTL_ADD, e->key, &ev);
        if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(epfd, EPOLL_CTL_MOD, e->key, &ev);
    } else {
        rc = ::epoll_ctl(epfd, EPOLL_CTL_MOD, e->key, &ev);
        // Closed and reused behind our back: the old registration went with it.
        if (rc != 0 && errno == ENOENT) rc = ::epoll_ctl(epfd, EPOLL_CTL_ADD, e->key, &ev);
    }
    if (rc != 0) {
        char text[128];
        VE_LOG_STATIC(logError, "epoll_ctl for %d failed, %s", e->key, errorText(errno, text, sizeof(text)));
        e->watched = 0;
        return;
    }
    e->watched = want;
}

void NetReactor::scheduleLocked(NetEntry* e, bool armed, int64_t now, bool restart) {
    NetLoop* loop = e->loop;
    bool write = false;
    {
        Ravud::CPlainGuard g(loop->lock);
        if (!armed) {
            loop->heapRemove(e);
        } else {
            if (e->heapIndex < 0 || restart) loop->heapSet(e, now + e->timeout, e->timeout);
            if (loop->heap[0] == e && e->heapKey < loop->pollUntil) write = loop->wakeNeededLocked();
        }
    }
    if (write) loop->writeWake();
}

void NetReactor::killLocked(NetEntry* e) {
    if (!e->alive) return;
    e->alive = false;
    syncWatchLocked(e);
    Ravud::CPlainGuard g(e->loop->lock);
    e->loop->heapRemove(e);
}

void NetReactor::retire(NetEntry* e) {
    // Freed by its loop's thread after the events it already took out of
    // epoll; the caller holds no lock of the entry and it is out of the map.
    Ravud::CPlainGuard g(e->loop->lock);
    e->loop->inbox.push_back(NetTask{NetTask::kFree, 0, 0, 0, 0, nullptr, e});
    e->loop->inboxChangedLocked();
}

NetLoop* NetReactor::loopForRegistration(int32_t ownerId) {
    IdShard& s = idShard(ownerId);
    Ravud::CPlainGuard g(s.lock);
    auto it = s.map.find(ownerId);
    if (it == s.map.end()) return nullptr;
    it->second.registered = true;
    return loopAt(it->second.loop);
}

void NetReactor::noteKey(int32_t ownerId, int32_t key, bool noted) {
    IdShard& s = idShard(ownerId);
    Ravud::CPlainGuard g(s.lock);
    auto it = s.map.find(ownerId);
    if (it == s.map.end()) return;
    std::vector<int32_t>& keys = it->second.keys;
    auto k = std::find(keys.begin(), keys.end(), key);
    if (noted && k == keys.end()) {
        keys.push_back(key);
    } else if (!noted && k != keys.end()) {
        *k = keys.back();
        keys.pop_back();
    }
}

int NetReactor::RegisterSock(CNetHandler* handler, int32_t ownerId, int socket, uint32_t mask, int64_t timeout) {
    if (socket >= 0 && socket <= 2) {
        Ravud::logWarn("RegisterSock sock id specially with standard stream value: %d\n", socket);
    }
    NetLoop* loop = loopForRegistration(ownerId);
    if (loop == nullptr) return -1;
    const int64_t now = Now();
    KeyShard& s = keyShard(socket);
    Ravud::CPlainGuard g(s.lock);
    auto it = s.map.find(socket);
    if (it != s.map.end()) {
        NetEntry* e = it->second;
        bool refused = false;
        {
            Ravud::CPlainGuard eg(e->lock);
            if (e->alive) {
                if (socket >= 0) {
                    reRegisterLocked(e, mask, timeout, now);
                    return 0;
                }
                refused = true;
            }
        }
        if (refused) {
            Ravud::logError("RegisterSock sock id error, id: %d\n", socket);
            return -1;
        }
        s.map.erase(it);
    }
    NetEntry* e = new NetEntry;
    e->key = socket;
    e->loop = loop;
    e->handler = handler;
    e->ownerId = ownerId;
    Ravud::CPlainGuard eg(e->lock);
    e->mask = mask | (timeout > 0 ? NET_MASK_TIMEOUT : 0);
    e->requested = e->mask;
    e->timeout = timeout > 0 ? timeout : 0;
    s.map[socket] = e;
    noteKey(ownerId, socket, true);
    syncWatchLocked(e);
    scheduleLocked(e, (e->mask & NET_MASK_TIMEOUT) && (timeout > 0 || socket < 0), now, true);
    return 0;
}

void NetReactor::reRegisterLocked(NetEntry* e, uint32_t mask, int64_t timeout, int64_t now) {
    e->requested |= mask & NET_IO_BITS;
    if (timeout > 0 || (mask & NET_MASK_TIMEOUT))
        e->requested |= NET_MASK_TIMEOUT;
    else
        e->requested &= ~static_cast<uint32_t>(NET_MASK_TIMEOUT);
    if (timeout > 0) e->timeout = timeout;
    if (!e->dispatching) {
        // A dispatch in progress picks the new mask up when it ends.
        e->mask = e->requested;
        syncWatchLocked(e);
        scheduleLocked(e, (e->mask & NET_MASK_TIMEOUT) && e->timeout > 0, now, timeout > 0);
    }
}

int NetReactor::RemoveSock(int32_t ownerId, int socket) {
    NetEntry* e = nullptr;
    {
        KeyShard& s = keyShard(socket);
        Ravud::CPlainGuard g(s.lock);
        auto it = s.map.find(socket);
        if (it == s.map.end()) return -1;
        e = it->second;
        {
            Ravud::CPlainGuard eg(e->lock);
            if (!e->alive || e->ownerId != ownerId) return -1;
            killLocked(e);
        }
        s.map.erase(it);
        noteKey(ownerId, socket, false);
    }
    retire(e);
    return 0;
}

int NetReactor::SetTimer(CNetHandler* handler, int32_t ownerId, int64_t interval) {
    const int32_t id = m_ids.Allocate();
    if (RegisterSock(handler, ownerId, id, NET_MASK_TIMEOUT, interval) != 0) return -1;
    return id;
}

void NetReactor::DestroyTimer(int32_t ownerId, int timerId) {
    if (timerId >= 0) {
        Ravud::logError("Invalid timer id:%ld\n", static_cast<long>(timerId));
        return;
    }
    if (RemoveSock(ownerId, timerId) == 0) m_ids.Release(timerId);
}

// ---- handlers and messages

uint32_t NetReactor::AddHandler(int32_t id, CNetHandler* handler) {
    const uint32_t loop = m_nextLoop.fetch_add(1, std::memory_order_relaxed) % m_sharedLoops;
    IdShard& s = idShard(id);
    Ravud::CPlainGuard g(s.lock);
    s.map[id] = HandlerRef{handler, loop, false, {}};
    return loop;
}

bool NetReactor::MoveToOwnLoop(CNetHandler* handler) {
    const int32_t id = handler->GetID();
    {
        IdShard& s = idShard(id);
        Ravud::CPlainGuard g(s.lock);
        auto it = s.map.find(id);
        if (it == s.map.end() || it->second.registered) return false;
    }
    Ravud::CPlainGuard own(m_ownLock);
    uint32_t index = m_sharedLoops + m_ownGiven;
    if (index >= m_loopCount.load(std::memory_order_acquire)) {
        // The spare loops are all taken: one more thread for this handler.
        if (index >= kMaxLoops) return false;
        NetLoop* loop = makeLoop(index);
        if (loop == nullptr) return false;
        m_loops[index].store(loop, std::memory_order_release);
        if (!startLoop(loop)) return false;  // never published: left behind
        m_loopCount.store(index + 1, std::memory_order_release);
    }
    IdShard& s = idShard(id);
    Ravud::CPlainGuard g(s.lock);
    auto it = s.map.find(id);
    if (it == s.map.end() || it->second.registered) return false;
    it->second.loop = index;
    ++m_ownGiven;
    return true;
}

int NetReactor::LoopOf(int32_t id) {
    IdShard& s = idShard(id);
    Ravud::CPlainGuard g(s.lock);
    auto it = s.map.find(id);
    return it == s.map.end() ? -1 : static_cast<int>(it->second.loop);
}

int NetReactor::Post(const NetMessage& m) {
    IdShard& s = idShard(m.to);
    NetLoop* loop = nullptr;
    size_t count = 0;
    bool write = false;
    {
        // The id map stays locked until the message is queued, so a Close
        // that withdraws the target afterwards also removes the message.
        Ravud::CPlainGuard g(s.lock);
        auto it = s.map.find(m.to);
        if (it == s.map.end()) return 1;  // dropped, as at delivery
        loop = loopAt(it->second.loop);
        Ravud::CPlainGuard lg(loop->lock);
        loop->inbox.push_back(NetTask{NetTask::kMessage, m.from, m.to, m.msg, m.attach, it->second.handler, nullptr});
        count = loop->inbox.size();
        loop->inboxChangedLocked();
        write = loop->wakeNeededLocked();
    }
    if (write) return loop->writeWake();
    return static_cast<int>(std::min<size_t>(count, INT_MAX));
}

void NetReactor::Withdraw(CNetHandler* handler, int32_t id) {
    bool registered = true;
    NetLoop* loop = nullptr;
    std::vector<int32_t> keys;
    {
        IdShard& s = idShard(id);
        Ravud::CPlainGuard g(s.lock);
        auto it = s.map.find(id);
        if (it != s.map.end()) {
            registered = it->second.registered;
            loop = loopAt(it->second.loop);
            keys.swap(it->second.keys);
            s.map.erase(it);
        }
    }
    if (registered) {
        std::vector<int32_t> timers;
        std::vector<NetEntry*> dead;
        for (int32_t key : keys) {
            KeyShard& s = keyShard(key);
            Ravud::CPlainGuard g(s.lock);
            auto it = s.map.find(key);
            if (it == s.map.end()) continue;
            NetEntry* e = it->second;
            if (e->ownerId != id || e->handler != handler) continue;
            bool killed = false;
            {
                Ravud::CPlainGuard eg(e->lock);
                if (e->alive && !e->isSocket()) timers.push_back(e->key);
                killed = e->alive;
                killLocked(e);
            }
            // An entry already dead is retired by whoever killed it (a
            // timer that ended itself on its loop, just now).
            if (killed) dead.push_back(e);
            s.map.erase(it);
        }
        for (NetEntry* e : dead) retire(e);
        for (int32_t t : timers) m_ids.Release(t);
    }
    if (loop != nullptr) {
        Ravud::CPlainGuard g(loop->lock);
        auto& in = loop->inbox;
        in.erase(std::remove_if(in.begin(), in.end(),
                                [&](const NetTask& t) { return t.kind == NetTask::kMessage && t.to == id; }),
                 in.end());
        loop->inboxChangedLocked();
    }
}

void NetReactor::RequestClose(CNetHandler* handler, int32_t id, uint32_t loopIndex) {
    NetLoop* loop = loopAt(loopIndex);
    const int32_t requestId = m_ids.Allocate();
    bool write = false;
    {
        Ravud::CPlainGuard g(loop->lock);
        loop->inbox.push_back(NetTask{NetTask::kClose, requestId, id, 0, 0, handler, nullptr});
        loop->inboxChangedLocked();
        write = loop->wakeNeededLocked();
    }
    if (write) loop->writeWake();
}

void NetReactor::Wake() {
    const uint32_t count = m_loopCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) loopAt(i)->wake();
}

void NetReactor::WakeLoop(uint32_t loop) { loopAt(loop)->wake(); }

uint64_t NetReactor::ScanCount() const {
    uint64_t least = UINT64_MAX;
    const uint32_t count = m_loopCount.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) least = std::min(least, loopAt(i)->scans.load(std::memory_order_acquire));
    return least;
}

// ---- CNetThread

int CNetThread::CreateThreadPool(uint32_t threadNum, bool /*flag*/) { return NetReactor::Create(threadNum); }

int CNetThread::RegisterSock(CNetHandler* handler, int socket, uint32_t mask, int64_t timeout) {
    NetReactor* r = NetReactor::Instance();
    if (r == nullptr || handler == nullptr) return -1;
    return r->RegisterSock(handler, handler->GetID(), socket, mask, timeout);
}

int CNetThread::RemoveSock(CNetHandler* handler, int socket) {
    NetReactor* r = NetReactor::Instance();
    if (r == nullptr || handler == nullptr) return -1;
    return r->RemoveSock(handler->GetID(), socket);
}

int CNetThread::SetTimer(CNetHandler* handler, int64_t interval) {
    NetReactor* r = NetReactor::Instance();
    if (r == nullptr || handler == nullptr) return -1;
    return r->SetTimer(handler, handler->GetID(), interval);
}

void CNetThread::DestroyTimer(CNetHandler* handler, int timerId) {
    NetReactor* r = NetReactor::Instance();
    if (r == nullptr || handler == nullptr) return;
    r->DestroyTimer(handler->GetID(), timerId);
}

uint32_t CNetThread::GetThreadCount() {
    NetReactor* r = NetReactor::Instance();
    return r == nullptr ? 0 : r->ThreadCount();
}

bool CNetThread::IsPoolBuilt() { return NetReactor::Instance() != nullptr; }

}  // namespace VarEdovuradi
}  // namespace Korvex
