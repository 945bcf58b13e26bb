/*
 * Runs the reactor: pool threads take entries from one ready queue, and whichever gets the poll
 * token polls for all. The poll turn queues expired, ready and closing entries, then puts the
 * token back. Other threads run the handler callbacks, and rearm returns each handle to the poll
 * set according to the callback's result. The poll works on a copy of the set, so a change made
 * elsewhere writes a wake-up byte to end the wait. Messages use a list and a second pipe, whose
 * entry serves as their token.
 */
#include "net_reactor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <typeinfo>

#include "infra/clock.h"
#include "net_log.h"
#include "varedovuradi/debug_command.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace VarEdovuradi {

std::atomic<NetReactor*> NetReactor::s_instance{nullptr};

namespace {

std::mutex g_createLock;
uint32_t g_createRef = 0;  // guarded by g_createLock

const uint32_t kMaxProcessors = 16;
const int kPipeRead = 256;
const char kWakeByte = 'M';

}  // namespace

int64_t NetReactor::Now() { return static_cast<int64_t>(Ravud::Clock::monotonicMicros()); }

// Members are built in the order the class declares them, so m_ids has to come before
// m_pollTokenId, and that before m_list.
NetReactor::NetReactor()
    : m_pollTokenId(m_ids.Allocate()),
      m_list(m_pollTokenId),
      m_nearest(kNearestInitial),
      m_lastUpdate(Now()) {}

// ---- building the pool

uint32_t CNetThread::PoolThreadCount(uint32_t requested, uint32_t processors) {
    uint32_t cpu = std::max<uint32_t>(1, std::min(processors, kMaxProcessors));
    uint32_t n = requested;
    // Rounds the request up to a multiple of the processors: 5 on 8 gives 8, 10 on 4 gives 12. The
    // extra threads below bring both to 16.
    if (cpu > 1) n = n < cpu ? cpu : (n + cpu - 1) / cpu * cpu;
    return n + std::max<uint32_t>(cpu, 4);
}

int NetReactor::Create(uint32_t threadNum) {
    std::lock_guard<std::mutex> g(g_createLock);
    // An existing pool is shared, whatever threadNum says. The relaxed load is enough because the
    // store happens under the same lock.
    if (s_instance.load(std::memory_order_relaxed) != nullptr) {
        ++g_createRef;
        return 0;
    }
    if (threadNum == 0) {
        Ravud::logError("Invalid thread num 0\n");
        return -1;
    }
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    uint32_t cpu = online > 0 ? static_cast<uint32_t>(online) : 1;
    if (cpu > kMaxProcessors) {
        Ravud::logWarn("[%s:%d] tid:%d, 32bit-program maximum number of threads should be 16s. addr=%p\n",
                       Ravud::sourceBaseName(__FILE__), __LINE__, Ravud::getCurrentThreadId(),
                       static_cast<void*>(&g_createRef));
    }
    NetReactor* r = new NetReactor;
    if (!r->createPipes()) {
        // No thread has seen the object; it is left behind, and a later call
        // builds a new one.
        Ravud::logError("CreatePipe failed!\n");
        return -1;
    }
    if (!r->startThreads(CNetThread::PoolThreadCount(threadNum, cpu))) return -1;
    s_instance.store(r, std::memory_order_release);
    ++g_createRef;
    return 0;
}

bool NetReactor::createPipes() {
    if (!m_wake.CreatePipe(false) || !m_msgPipe.CreatePipe(false)) return false;
    registerPipe(m_wake.ReadHandle());
    m_msgEntry = registerPipe(m_msgPipe.ReadHandle());
    return true;
}

NetEntry* NetReactor::registerPipe(int handle) {
    NetEntry* e = m_list.Allocate();
    e->mask = e->requested = NET_MASK_READ;
    e->start = Now();
    m_list.Insert(handle, e);
    e->lock.unlock();
    return e;
}

bool NetReactor::startThreads(uint32_t count) {
    // One thread more per media receive handler is included in count: their
    // pacing loops each hold a pool thread while they run.
    for (uint32_t i = 0; i < count; ++i) {
        auto* t = new Ravud::CThreadLite(Ravud::CThreadLite::ThreadProc(&NetReactor::threadProc, this),
                                         "VarEdovuradi", Ravud::CThread::priorityNormal,
                                         Ravud::CThread::policyNormal, 0);
        if (!t->CreateThread()) {
            delete t;
            Ravud::logError("[%s:%d] tid:%d, %s : pool thread %u of %u did not start\n",
                            Ravud::sourceBaseName(__FILE__), __LINE__, Ravud::getCurrentThreadId(),
                            __func__, i, count);
            // Threads already running use this object: keep what started.
            break;
        }
        m_threads.push_back(t);
    }
    m_threadCount = static_cast<uint32_t>(m_threads.size());
    return m_threadCount > 0;
}

// ---- pool threads

void NetReactor::threadProc(Ravud::CThreadLite& thread) {
    while (thread.looping()) {
        NetEntry* e = m_list.PopEvent();
        if (e == nullptr) continue;
        if (e == m_list.PollToken()) {
            // The token is in the queue at most once, so its holder owns it.
            e->lock.unlock();
            pollCycle();
            // Back at the end of the queue, so the work this turn queued is taken first.
            m_list.Queue(e);
            continue;
        }
        dispatch(e);
    }
    // Never leave the next thread waiting on a token nobody polls with.
    Wake();
}

// m_nearest is the time left to the next timeout: 500000 with 200000 µs gone leaves 300000, and
// with 600000 gone it stops at 0. A value above kNearestOverflow, as when now lies far before
// m_lastUpdate, returns true, and armed timeouts are then made due.
bool NetReactor::elapseLocked(int64_t now) {
    m_nearest -= now - m_lastUpdate;
    m_lastUpdate = now;
    if (m_nearest > kNearestOverflow) {
        m_nearest = kMinWait;
        return true;
    }
    if (m_nearest < 0) m_nearest = 0;
    return false;
}

bool NetReactor::updateNearest(int64_t interval, bool* nearest) {
    std::lock_guard<std::mutex> g(m_nearestLock);
    const bool overflow = elapseLocked(Now());
    *nearest = false;
    // Compared after the countdown, so both are times from now. With 300000 left, an interval of
    // 200000 becomes the nearest, and the caller must wake the poll from its longer wait.
    if (interval < m_nearest) {
        m_nearest = std::max<int64_t>(interval, 0);
        *nearest = true;
    }
    return overflow;
}

void NetReactor::pollCycle() {
    // Drain first, then read the state the wake-ups announced: a wake-up that
    // came while no thread polled is not lost with the drained byte.
    drainWake();
    closeListStep();
    int64_t wait = 0;
    bool recompute = false;
    {
        std::lock_guard<std::mutex> g(m_nearestLock);
        if (elapseLocked(Now())) {
            recompute = true;
            wait = kMinWait;
        } else {
            if (m_nearest < kMinWait) m_nearest = kMinWait;
            wait = m_nearest > kEarlyThreshold ? m_nearest - kEarlyWake : m_nearest;
        }
    }
    if (recompute) recomputeTimeouts();
    // Copied after the drain: a handle registered later writes a fresh byte, which ends the ppoll
    // below at once.
    m_list.CopySets(m_work);
    // Under a test clock the wait is a short slice, so an advance is seen.
    wait = Ravud::Clock::realWaitMicros(wait);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(wait / 1000000);
    ts.tv_nsec = static_cast<long>((wait % 1000000) * 1000);
    int ready = ::ppoll(m_work.data(), m_work.size(), &ts, nullptr);
    if (ready < 0) {
        const int err = errno;
        if (err != EINTR) {
            char text[128];
            Ravud::logError("poll failed!%d,%s\n", err, errorText(err, text, sizeof(text)));
        }
        return;
    }
    // Takes up close requests whose wake-up ended this wait. A ready count of 0 also goes on to
    // scan, for the timeouts.
    closeListStep();
    scan(Now());
    m_scans.fetch_add(1, std::memory_order_release);
}

void NetReactor::Wake() {
    std::lock_guard<std::mutex> g(m_wakeLock);
    // One unread byte is enough to end the poll, so many wake-ups in a row write once. If the
    // write fails, the count stays 0 and the next call tries again.
    if (m_wakeUnread > 0) return;
    int n = CWINPipe::Write(m_wake.WriteHandle(), &kWakeByte, 1);
    if (n > 0) m_wakeUnread += n;
}

void NetReactor::drainWake() {
    std::lock_guard<std::mutex> g(m_wakeLock);
    char buf[kPipeRead];
    while (m_wakeUnread > 0) {
        int n = CWINPipe::Read(m_wake.ReadHandle(), buf, sizeof(buf));
        if (n <= 0) {
            // Nothing there after all: forget the count so wake-ups go on.
            if (n == 0) m_wakeUnread = 0;
            break;
        }
        m_wakeUnread = std::max(0, m_wakeUnread - n);
    }
}

void NetReactor::closeListStep() {
    // The length is taken once: a request whose handler is busy goes back to the tail, and looping
    // until the list is empty would spin on it.
    size_t n = m_list.CloseCount();
    for (size_t i = 0; i < n; ++i) {
        NetEntry* e = m_list.PopClose();
        if (e == nullptr) break;
        // The handler is alive: handle_close has not been called yet.
        if (e->handler->IsProcessing()) {
            m_list.PushClose(e);
            continue;
        }
        {
            std::lock_guard<std::mutex> g(e->lock);
            e->pending = NET_EVENT_TIMEOUT;
        }
        m_list.Queue(e);
    }
}

void NetReactor::scan(int64_t now) {
    bool overflow = false;
    bool reset = false;
    {
        std::lock_guard<std::mutex> g(m_nearestLock);
        overflow = elapseLocked(now);
        if (m_nearest <= kEarlyThreshold) {
            // Reset before the pass, so an interval registered meanwhile lowers the new value and
            // is kept by the minimum in timeoutPass.
            m_nearest = kNearestInitial;
            reset = true;
        }
    }
    // Timeouts come before readiness: an expired entry gets pending set, and readinessOf then
    // passes it over, so one turn does not queue it twice.
    if (overflow || reset) timeoutPass(now, overflow);
    for (const struct pollfd& p : m_work) {
        if (p.revents == 0) continue;
        if (p.fd == m_wake.ReadHandle()) {
            drainWake();
            continue;
        }
        NetEntry* e = m_list.Lookup(p.fd);
        if (e == nullptr) continue;
        readinessOf(e, p.revents);
        e->lock.unlock();
    }
}

void NetReactor::timeoutPass(int64_t now, bool overflow) {
    int64_t nearest = INT64_MAX;
    m_list.ForEach([&](NetEntry* e) {
        if (e->handler == nullptr || (e->mask & NET_MASK_TIMEOUT) == 0) return;
        if (overflow) e->start = now - e->timeout;
        // A timeout of 50000 started at 1000000 has 20000 left at 1030000. With overflow the start
        // was just moved so that 0 remains.
        const int64_t remaining = e->timeout - (now - e->start);
        if (remaining > kExpirySlack) {
            nearest = std::min(nearest, remaining);
            return;
        }
        if (e->pending == 0) {
            if (e->isSocket()) m_list.RemoveFromSets(e);
            e->mask |= NET_MASK_DISPATCHING;
            e->pending = NET_EVENT_TIMEOUT;
            m_list.Queue(e);
        }
        // A timeout fires once; rearm sets the bit again from the callback's result.
        e->mask &= ~static_cast<uint32_t>(NET_MASK_TIMEOUT);
        e->requested = e->mask & ~static_cast<uint32_t>(NET_MASK_TIMEOUT | NET_MASK_DISPATCHING);
    });
    if (nearest != INT64_MAX) {
        std::lock_guard<std::mutex> g(m_nearestLock);
        m_nearest = std::max<int64_t>(0, std::min(m_nearest, nearest));
    }
}

void NetReactor::readinessOf(NetEntry* e, short revents) {
    if (e == m_msgEntry) {
        char buf[kPipeRead];
        // One read may take the bytes of several posts. They can be dropped if the token is
        // already marked, since its holder works through the list.
        int n = CWINPipe::Read(e->handle, buf, sizeof(buf));
        if (n > 0 && buf[0] == kWakeByte && m_msgs.MarkTokenIfIdle()) {
            e->pending = NET_EVENT_READ;
            m_list.Queue(e);
        }
        return;
    }
    // The event is already queued or its callback is running; after rearm the next poll reports
    // the condition again if it still holds.
    if (e->handler == nullptr || e->pending != 0 || (e->mask & NET_MASK_DISPATCHING) != 0) return;
    const short broken = POLLERR | POLLHUP | POLLNVAL;
    uint16_t ev = 0;
    // Urgent data goes alone; reading and writing may be combined, so POLLIN | POLLOUT with both
    // watched gives 1 | 4 = 5.
    if ((revents & POLLPRI) && (e->mask & NET_MASK_EXCEPTION)) {
        ev = NET_EVENT_EXCEPTION;
    } else {
        // A hang-up or error reads (and writes) as ready, as it would from
        // select; the call then reports it.
        if ((revents & (POLLIN | broken)) && (e->mask & NET_MASK_READ)) ev |= NET_EVENT_READ;
        if ((revents & (POLLOUT | broken)) && (e->mask & NET_MASK_WRITE)) ev |= NET_EVENT_WRITE;
        // poll reports errors and hang-ups unasked. A socket watched for exceptions alone gets
        // them this way, or the poll would return for it again and again.
        if (ev == 0 && (revents & broken) && (e->mask & NET_MASK_EXCEPTION)) ev = NET_EVENT_EXCEPTION;
    }
    if (ev == 0) return;
    // Out of the poll set until rearm, or each poll would report the same readiness while the
    // event waits or its callback runs.
    m_list.RemoveFromSets(e);
    e->mask = (e->mask | NET_MASK_DISPATCHING) & ~static_cast<uint32_t>(NET_MASK_TIMEOUT);
    e->pending = ev;
    m_list.Queue(e);
}

// Moves each start back so that nothing remains and the next timeout pass finds them all due. It
// locks buckets, so callers must hold no entry lock.
void NetReactor::recomputeTimeouts() {
    const int64_t now = Now();
    m_list.ForEach([&](NetEntry* e) {
        if (e->mask & NET_MASK_TIMEOUT) e->start = now - e->timeout;
    });
    Wake();
}

// ---- dispatch

void NetReactor::dispatch(NetEntry* e) {
    if (e == m_msgEntry) {
        dispatchMessage(e);
        return;
    }
    CNetHandler* handler = e->handler;
    if (e->mask & NET_MASK_CLOSE) {
        // The ids are saved because another thread may reuse the entry once it is freed. It is in
        // no bucket, so it needs no unlinking.
        const int32_t requestId = e->key;
        const int32_t handlerId = e->ownerId;
        e->pending = 0;
        e->alive = false;
        e->lock.unlock();
        m_list.Free(e);
        m_ids.Release(requestId);
        if (traceOn(traceReactor))
            tracePrint("tid:%d %lld us: close %p (id %d)\n", Ravud::getCurrentThreadId(), static_cast<long long>(Now()),
                       static_cast<void*>(handler), handlerId);
        handler->handle_close(handler);
        // Released after handle_close, so a new handler cannot get the id while the old one is
        // still closing.
        m_ids.Release(handlerId);
        return;
    }
    const int32_t key = e->key;
    const int32_t ownerId = e->ownerId;
    const uint16_t events = e->pending;
    const uint32_t mask = e->mask & ~static_cast<uint32_t>(NET_MASK_TIMEOUT | NET_MASK_DISPATCHING);
    // Set while the entry is locked: Withdraw needs this lock to kill the entry, so a close
    // requested after it finds the handler busy and closeListStep puts it off.
    handler->SetProcessState(true);
    e->pending = 0;
    e->lock.unlock();

    const bool trace = traceOn(traceReactor);
    const int64_t traceStart = trace ? Now() : 0;
    if (trace)
        tracePrint("tid:%d %lld us: dispatch %p %s handle %d events 0x%x mask 0x%x\n", Ravud::getCurrentThreadId(),
                   static_cast<long long>(traceStart), static_cast<void*>(handler), typeid(*handler).name(), key,
                   events, mask);
    int64_t result = -1;
    if (events & NET_EVENT_TIMEOUT) {
        // One timeout callback runs, and reading wins over writing when both are watched.
        if (mask & NET_MASK_READ)
            result = handler->handle_input_timeout(key);
        else if (mask & NET_MASK_WRITE)
            result = handler->handle_output_timeout(key);
        else if (key >= 0)
            result = handler->handle_exception_timeout(key);
        else
            result = handler->handle_timeout(key);
    } else if (events & NET_EVENT_EXCEPTION) {
        result = handler->handle_exception(key);
    } else {
        if (events & NET_EVENT_READ) result = handler->handle_input(key);
        // With both events the result of handle_output replaces that of handle_input.
        if (events & NET_EVENT_WRITE) result = handler->handle_output(key);
    }
    if (trace)
        tracePrint("tid:%d dispatched %p handle %d: result %lld after %lld us\n", Ravud::getCurrentThreadId(),
                   static_cast<void*>(handler), key, static_cast<long long>(result),
                   static_cast<long long>(Now() - traceStart));
    // After this the handler may be gone (its close can run now): only the
    // saved key and owner id are used.
    handler->SetProcessState(false);
    rearm(key, ownerId, result);
}

void NetReactor::rearm(int32_t key, int32_t ownerId, int64_t result) {
    // Looked up anew: the callback may have removed the socket, and the same handle may now belong
    // to another handler, which the owner id shows.
    NetEntry* e = m_list.Lookup(key);
    if (e == nullptr) return;
    if (e->ownerId != ownerId) {
        e->lock.unlock();
        return;
    }
    const bool timer = !e->isSocket();
    const uint32_t timeoutBit = NET_MASK_TIMEOUT;
    auto arm = [&](int64_t interval) {
        e->timeout = interval;
        e->requested |= timeoutBit;
    };
    // For a timer a positive result is the new interval (20000 runs it again in 20 ms), 0 repeats
    // the last one, and a negative result ends it and gives back its id. For a socket a negative
    // result only switches the timeout off.
    if (timer) {
        if (result > 0) {
            arm(result);
        } else if (result == 0) {
            if (e->timeout > 0) arm(e->timeout);
        } else {
            killLocked(e);
            e->lock.unlock();
            m_ids.Release(key);
            return;
        }
    } else {
        const bool watched = (e->requested & ~timeoutBit) != 0;
        if (result > 0 && watched) {
            arm(result);
        } else if (result == 0 && watched) {
            if (e->timeout > 0) arm(e->timeout);
        } else if (result < 0) {
            e->timeout = 0;
            e->requested &= ~timeoutBit;
        }
        // A timeout is kept only with read or write interest, so a socket watched for exceptions
        // alone loses it.
        if ((e->requested & (NET_MASK_READ | NET_MASK_WRITE)) == 0) {
            e->timeout = 0;
            e->requested &= ~timeoutBit;
        }
    }
    // Drops the dispatching bit and takes in what RegisterSock changed during the callback.
    e->mask = e->requested;
    e->start = Now();
    bool wake = false;
    if (!timer && (e->mask & (NET_MASK_READ | NET_MASK_WRITE | NET_MASK_EXCEPTION))) {
        m_list.ReenterSets(e);
        wake = true;
    }
    bool overflow = false;
    if (e->timeout > 0 && (e->mask & timeoutBit)) {
        bool nearest = false;
        overflow = updateNearest(e->timeout, &nearest);
        wake = wake || nearest;
    }
    e->lock.unlock();
    if (overflow) recomputeTimeouts();
    if (wake) Wake();
}

void NetReactor::dispatchMessage(NetEntry* e) {
    NetMessage m;
    bool again = false;
    size_t count = m_msgs.PopForToken(&m, &again);
    // The token goes back before this message is delivered, so two messages can run at the same
    // time, even for one handler.
    if (again) {
        // Let another pool thread deliver the next message in parallel.
        m_list.Queue(e);
    } else {
        e->pending = 0;
    }
    CNetHandler* target = nullptr;
    if (count > 0) {
        std::lock_guard<std::mutex> g(m_idMapLock);
        auto it = m_idMap.find(m.to);
        if (it != m_idMap.end()) {
            target = it->second;
            // Marked busy under the map lock, which Withdraw also needs to erase the id, so a
            // later close waits for this delivery.
            target->SetProcessState(true);
        }
    }
    e->lock.unlock();
    if (target != nullptr) {
        if (traceOn(traceReactor))
            tracePrint("tid:%d %lld us: message %d from %d to %p\n", Ravud::getCurrentThreadId(),
                       static_cast<long long>(Now()), m.msg, m.from, static_cast<void*>(target));
        target->handle_message(m.from, m.msg, m.attach);
        target->SetProcessState(false);
    }
}

// ---- registration

void NetReactor::killLocked(NetEntry* e) {
    // Only marked here: unlinking needs the bucket lock, which comes before the entry lock, so a
    // later lookup or pass does it. An event still queued is dropped by PopEvent.
    e->alive = false;
    if (e->isSocket()) m_list.RemoveFromSets(e);
}

int NetReactor::RegisterSock(CNetHandler* handler, int32_t ownerId, int socket, uint32_t mask,
                             int64_t timeout) {
    if (socket >= 0 && socket <= 2) {
        Ravud::logWarn("RegisterSock sock id specially with standard stream value: %d\n", socket);
    }
    // Prepared before it is visible; the store hands it back locked.
    NetEntry* fresh = m_list.Allocate();
    fresh->mask = mask | (timeout > 0 ? NET_MASK_TIMEOUT : 0);
    fresh->requested = fresh->mask;
    fresh->start = Now();
    fresh->timeout = timeout > 0 ? timeout : 0;
    fresh->handler = handler;
    fresh->ownerId = ownerId;
    bool inserted = false;
    NetEntry* e = m_list.LookupOrInsert(socket, fresh, &inserted);
    if (!inserted) {
        m_list.Free(fresh);
        if (socket < 0) {
            e->lock.unlock();
            Ravud::logError("RegisterSock sock id error, id: %d\n", socket);
            return -1;
        }
        // Interest adds up: a socket watched for reading and now registered for writing gets both.
        // The timeout bit instead follows the latest call.
        e->requested |= mask & (NET_MASK_READ | NET_MASK_WRITE | NET_MASK_EXCEPTION);
        if (timeout > 0 || (mask & NET_MASK_TIMEOUT))
            e->requested |= NET_MASK_TIMEOUT;
        else
            e->requested &= ~static_cast<uint32_t>(NET_MASK_TIMEOUT);
        if (timeout > 0) {
            e->timeout = timeout;
            e->start = Now();
        }
        // During a callback only requested changes; rearm copies it to mask and enters the poll
        // set.
        if ((e->mask & NET_MASK_DISPATCHING) == 0) {
            e->mask = e->requested;
            m_list.ReenterSets(e);
        }
    }
    bool overflow = false;
    if ((e->mask & NET_MASK_TIMEOUT) && (timeout > 0 || socket < 0)) {
        bool nearest = false;
        overflow = updateNearest(e->timeout, &nearest);
    }
    e->lock.unlock();
    if (overflow) recomputeTimeouts();
    Wake();
    return 0;
}

int NetReactor::RemoveSock(int32_t ownerId, int socket) {
    NetEntry* e = m_list.Lookup(socket);
    if (e == nullptr) return -1;
    if (e->ownerId != ownerId) {
        e->lock.unlock();
        return -1;
    }
    killLocked(e);
    e->lock.unlock();
    // Ends the running poll, whose copy may still hold the handle.
    Wake();
    return 0;
}

// An interval of 0 or less fires on the next timeout pass. If the callback then returns 0, the
// timer stays idle, as rearm has no interval to repeat.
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
    // Released only if the timer was still there: rearm or Withdraw may have given the id back
    // already, and a second release could let two timers share it.
    if (RemoveSock(ownerId, timerId) == 0) m_ids.Release(timerId);
}

int NetReactor::Post(const NetMessage& m) {
    const size_t count = m_msgs.Push(m);
    // Only a message into an empty list writes a byte; the token reaches the rest. The result is
    // the count, such as 3 for a third waiting message, or what the write returned: 1, 0 or -1.
    if (count > 1) return static_cast<int>(std::min<size_t>(count, INT_MAX));
    return CWINPipe::Write(m_msgPipe.WriteHandle(), &kWakeByte, 1);
}

void NetReactor::AddHandler(int32_t id, CNetHandler* handler) {
    std::lock_guard<std::mutex> g(m_idMapLock);
    m_idMap[id] = handler;
}

// Cuts a handler off: entries first, then waiting messages, then the id map. A message posted
// after that finds no target and is dropped. A callback already running is not waited for.
void NetReactor::Withdraw(CNetHandler* handler, int32_t id) {
    m_list.ForEach([&](NetEntry* e) {
        if (e->ownerId != id || e->handler != handler) return;
        killLocked(e);
        if (!e->isSocket()) m_ids.Release(e->key);
    });
    m_msgs.RemoveByTarget(id);
    {
        std::lock_guard<std::mutex> g(m_idMapLock);
        m_idMap.erase(id);
    }
}

// The request is on the close list and in no bucket, so Withdraw does not find it. Its own id and
// the handler's are both released by dispatch.
void NetReactor::RequestClose(CNetHandler* handler, int32_t id) {
    NetEntry* request = m_list.Allocate();
    {
        std::lock_guard<std::mutex> g(request->lock);
        request->key = m_ids.Allocate();
        request->handle = request->key;
        request->alive = true;
        request->mask = NET_MASK_CLOSE;
        request->handler = handler;
        request->ownerId = id;
    }
    m_list.PushClose(request);
    Wake();
}

// ---- CNetThread

int CNetThread::CreateThreadPool(uint32_t threadNum, bool /*flag*/) { return NetReactor::Create(threadNum); }

// Passes the handler's id as owner, by which RemoveSock later tells its entries from another
// handler's. Without a pool the call returns -1.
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

// Counts the threads that really started, which may be fewer than were asked for.
uint32_t CNetThread::GetThreadCount() {
    NetReactor* r = NetReactor::Instance();
    return r == nullptr ? 0 : r->ThreadCount();
}

bool CNetThread::IsPoolBuilt() { return NetReactor::Instance() != nullptr; }

}  // namespace VarEdovuradi
}  // namespace Korvex
