/*
 * Reads many receivers in paced passes on a small set of handlers. StartReceive gives an idle
 * receiver to the handler with the fewest receivers, and the first one added starts that handler's
 * loop through a message. The loop lets each receiver in the receiving state read once per pass,
 * then waits for its next time slot or for a descriptor with data. Stopping or closing a linked
 * receiver only changes its state; the loop skips stopped ones and unlinks and closes the closed
 * ones. A handler's list has its own lock, which is not held while a receiver reads or is closed.
 */
#include "varedovuradi/media_receiver.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "infra/clock.h"
#include "infra/cpu_set.h"
#include "net_log.h"
#include "varedovuradi/debug_command.h"

namespace Korvex {
namespace VarEdovuradi {

namespace {

int64_t nowMicros() { return static_cast<int64_t>(Ravud::Clock::monotonicMicros()); }

const uint32_t kMaxProcessors = 16;

}  // namespace

// ---- CMediaStreamReceiver

CMediaStreamReceiver::CMediaStreamReceiver() : m_recvSet(nullptr) {}

CMediaStreamReceiver::CMediaStreamReceiver(CMediaRecvHandlerSet* set) : m_recvSet(set) {}

void CMediaStreamReceiver::StartReceive(int64_t startOffset, float speed) {
    std::lock_guard<std::mutex> g(m_recvLock);
    // The offset counts only at normal speed: at speed 2.0 it is stored as 0, whatever was passed.
    m_recvStartOffset = speed != 1.0f ? 0 : startOffset;
    m_recvSpeed = speed;
    switch (m_recvState.load(std::memory_order_relaxed)) {
    case stateStopped:
        // A stopped receiver is still in its handler's list, so the state change is enough;
        // assigning it again would link it twice.
        m_recvState.store(stateReceiving, std::memory_order_release);
        break;
    case stateIdle: {
        // Set before the receiver is linked, so that the loop's first pass reads it and does not
        // skip it.
        m_recvState.store(stateReceiving, std::memory_order_release);
        CMediaRecvHandlerSet* set = m_recvSet != nullptr ? m_recvSet : CMediaRecvHandlerSet::Default();
        // Locks nest here as m_recvLock, m_assignLock, then the handler's m_lock. Code holding a
        // handler's lock must therefore not take m_recvLock; closeDropped takes it only after that
        // lock is released.
        m_recvHandler = set->Assign(this);
        break;
    }
    default:
        VE_LOG_AT(logError, this, "this receiver already started!");
    }
}

void CMediaStreamReceiver::StopReceive() {
    std::lock_guard<std::mutex> g(m_recvLock);
    if (m_recvState.load(std::memory_order_relaxed) != stateReceiving) {
        VE_LOG_AT(logError, this, "Can't stop a receiver not in running state!");
        return;
    }
    // The receiver stays linked to its handler, which skips it until StartReceive sets the state
    // back.
    m_recvState.store(stateStopped, std::memory_order_release);
}

void CMediaStreamReceiver::Close() {
    bool attached;
    {
        std::lock_guard<std::mutex> g(m_recvLock);
        if (m_recvState.load(std::memory_order_relaxed) == stateClosed) return;
        // Kept in a local because the handler may delete an attached receiver as soon as the state
        // is closed and the lock is free. After the block no member of such a receiver may be
        // touched.
        attached = m_recvHandler != nullptr;
        m_recvState.store(stateClosed, std::memory_order_release);
    }
    // An attached receiver is closed by its handler once it is unlinked.
    if (!attached) CNetHandler::Close();
}

int CMediaStreamReceiver::handle_stream_input() { return -1; }

int64_t CMediaStreamReceiver::handle_timed_stream_input() { return -1; }

int CMediaStreamReceiver::handle_file_stream_input() { return -1; }

// The result of the read goes only into the trace; a negative one does not stop or close the
// receiver here.
void CMediaStreamReceiver::do_receive() {
    if (traceOn(traceReceiver))
        tracePrint("receiver %p tid:%d %lld us: stream input\n", static_cast<void*>(this), Ravud::getCurrentThreadId(),
                   static_cast<long long>(nowMicros()));
    int r = handle_stream_input();
    if (traceOn(traceReceiver))
        tracePrint("receiver %p tid:%d %lld us: stream input done (%d)\n", static_cast<void*>(this),
                   Ravud::getCurrentThreadId(), static_cast<long long>(nowMicros()), r);
}

CMediaRecvHandler* CMediaStreamReceiver::GetHandler() {
    std::lock_guard<std::mutex> g(m_recvLock);
    return m_recvHandler;
}

int64_t CMediaStreamReceiver::GetStartOffset() {
    std::lock_guard<std::mutex> g(m_recvLock);
    return m_recvStartOffset;
}

float CMediaStreamReceiver::GetSpeed() {
    std::lock_guard<std::mutex> g(m_recvLock);
    return m_recvSpeed;
}

// ---- CMediaRecvHandler

CMediaRecvHandler::CMediaRecvHandler(uint32_t index, uint32_t count, int32_t period)
    : m_index(index), m_count(count), m_period(period) {
    // The pacing loop holds its thread while the handler has receivers: no
    // other handler may wait behind it.
    if (!UseOwnThread()) VE_ERROR("no reactor thread of its own; the passes share one");
}

CMediaRecvHandler::~CMediaRecvHandler() {
    CMediaStreamReceiver* r;
    {
        std::lock_guard<std::mutex> g(m_lock);
        r = m_first;
        m_first = m_last = nullptr;
        while (m_number > 0) --m_number;
    }
    while (r != nullptr) {
        // The link is read first, because closeNow may delete the receiver.
        CMediaStreamReceiver* next = r->m_recvNext;
        r->m_recvNext = nullptr;
        r->closeNow();
        r = next;
    }
}

int CMediaRecvHandler::handle_close(CNetHandler*) {
    delete this;
    return 0;
}

int64_t CMediaRecvHandler::ScheduleBase(int64_t now, uint32_t index, uint32_t count, int32_t period) {
    // Rounds now down to the grid and adds this handler's share of the period, so that the
    // handlers do not all wake together. With a period of 20000 us and 4 handlers the shares are
    // 0, 5000, 10000 and 15000 us.
    return now - now % kGrid + static_cast<int64_t>(period) * index / (count == 0 ? 1 : count);
}

int64_t CMediaRecvHandler::NextDelay(int64_t* base, int64_t* passes, int64_t now, uint32_t index, uint32_t count,
                                     int32_t period) {
    // Each slot is worked out from the base, so that small delays do not add up. With base 0, 3
    // passes and a period of 10000 the next slot is at 40000: at time 35000 the delay is 5000, and
    // at 42000 it is -2000, which within the lag limit means the next pass follows at once.
    int64_t delay = *base + (*passes + 1) * period - now;
    if (delay < -kMaxLagPeriods * period || delay > kMaxLagPeriods * period) {
        *base = ScheduleBase(now, index, count, period);
        *passes = 0;
        // Too far off in either direction, the schedule starts afresh one period from now instead
        // of catching up with a burst of passes.
        delay = period;
    }
    return delay;
}

void CMediaRecvHandler::Add(CMediaStreamReceiver* receiver) {
    bool start;
    {
        std::lock_guard<std::mutex> g(m_lock);
        receiver->m_recvNext = nullptr;
        if (m_last != nullptr)
            m_last->m_recvNext = receiver;
        else
            m_first = receiver;
        m_last = receiver;
        ++m_number;
        // Tested and set under the same lock in which the loop clears m_running on an empty list.
        // So each run of the loop gets one start message, and a receiver added just as the loop
        // ends starts a new run.
        start = !m_running;
        if (start) {
            m_running = true;
            m_baseTime.store(ScheduleBase(nowMicros(), m_index, m_count, m_period), std::memory_order_relaxed);
        }
    }
    if (start) Notify(GetID(), NET_MSG_START_RECEIVE, 0);
}

// Needs m_lock. Takes out the unbroken run of closed receivers after prev, or at the head when
// prev is null, and chains them onto dropped through their own links. In a list A, X, Y, B with X
// and Y closed and prev at A, the list becomes A, B and dropped becomes Y, X.
void CMediaRecvHandler::unlinkClosedLocked(CMediaStreamReceiver* prev, CMediaStreamReceiver** dropped) {
    CMediaStreamReceiver* r = prev != nullptr ? prev->m_recvNext : m_first;
    while (r != nullptr && r->GetState() == CMediaStreamReceiver::stateClosed) {
        CMediaStreamReceiver* next = r->m_recvNext;
        if (prev != nullptr)
            prev->m_recvNext = next;
        else
            m_first = next;
        if (m_last == r) m_last = prev;
        --m_number;
        r->m_recvNext = *dropped;
        *dropped = r;
        r = next;
    }
}

void CMediaRecvHandler::closeDropped(CMediaStreamReceiver* dropped) {
    // Outside the handler's lock: the reactor's close may run handle_close at
    // once, and that deletes the receiver.
    while (dropped != nullptr) {
        CMediaStreamReceiver* next = dropped->m_recvNext;
        dropped->m_recvNext = nullptr;
        {
            // The thread that closed it may still be leaving its lock; the
            // close can free the receiver.
            std::lock_guard<std::mutex> g(dropped->m_recvLock);
        }
        dropped->closeNow();
        dropped = next;
    }
}

// Stays in the loop, and so keeps its thread, until the handler has no receivers left; Add then
// starts it again with a new message. The message arguments are not used.
int CMediaRecvHandler::handle_message(int, int, int) {
    // Each handler keeps to its own processor while it runs, chosen inside
    // the thread's mask so a taskset or cpuset is honoured; the loop thread
    // gets its mask back afterwards.
    cpu_set_t saved;
    const bool pinned = Ravud::pinThreadWithinMask(m_index, &saved);
    int64_t base = m_baseTime.load(std::memory_order_relaxed);
    int64_t passes = 0;
    std::vector<pollfd> wake;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Add links the receiver before it posts the message, and while the handler lives only
        // this loop unlinks, so the list cannot be empty here.
        RAVUD_ASSERT(m_number >= 1);
    }
    for (;;) {
        ++passes;
        m_passes.fetch_add(1, std::memory_order_relaxed);
        CMediaStreamReceiver* dropped = nullptr;
        CMediaStreamReceiver* r;
        {
            std::lock_guard<std::mutex> g(m_lock);
            unlinkClosedLocked(nullptr, &dropped);
            r = m_first;
            if (r == nullptr) m_running = false;
        }
        closeDropped(dropped);
        if (r == nullptr) break;
        bool again = false;
        wake.clear();
        while (r != nullptr) {
            CMediaStreamReceiver* next;
            dropped = nullptr;
            {
                std::lock_guard<std::mutex> g(m_lock);
                // Only receivers behind r are taken out, and next is read after that, so it does
                // not point to one just dropped. If r itself is closed meanwhile, it stays linked
                // until a later pass.
                unlinkClosedLocked(r, &dropped);
                RAVUD_ASSERT(m_number > 0);
                next = r->m_recvNext;
            }
            closeDropped(dropped);
            // Only this loop unlinks and closes r, so it stays alive here.
            if (r->GetState() == CMediaStreamReceiver::stateReceiving) {
                r->do_receive();
                // One receiver asking for more is enough to repeat the whole pass without waiting.
                if (r->takeImmediatePass()) again = true;
                const int fd = r->m_wakeFd.load(std::memory_order_relaxed);
                if (fd >= 0) wake.push_back(pollfd{fd, POLLIN, 0});
            }
            r = next;
        }
        if (again) {
            // A pass taken early does not use up a slot of the schedule.
            --passes;
            continue;
        }
        int64_t delay = NextDelay(&base, &passes, nowMicros(), m_index, m_count, m_period);
        // Published for BaseTime, as NextDelay may have moved the base.
        m_baseTime.store(base, std::memory_order_relaxed);
        bool early = false;
        // A rest below kMinSleep is not slept out. The delay is worked out again after each wait,
        // because a wait can end early or late.
        while (delay >= kMinSleep) {
            const int64_t wait = Ravud::Clock::realWaitMicros(delay);
            // poll counts in milliseconds, so the wait is rounded up: 1500 us becomes 2 ms.
            // Rounded down, a wait under 1 ms would become a zero timeout and the loop would spin.
            if (!wake.empty()) {
                // Busy receivers: the pass comes as soon as one has bytes,
                // not at the end of the slot; the others are read then too.
                const int n = ::poll(wake.data(), wake.size(), static_cast<int>((wait + 999) / 1000));
                // Only readable data ends the wait early; poll also reports errors and hang-ups,
                // which do not count here.
                for (size_t i = 0; n > 0 && i < wake.size(); ++i) {
                    if ((wake[i].revents & POLLIN) != 0) early = true;
                }
                if (early) break;
                // A hung-up or closed descriptor: the slot is slept out.
                if (n > 0) wake.clear();
            } else {
                // Also reached once wake has been cleared: with a hung-up descriptor still in the
                // list, poll would return at once each time.
                std::this_thread::sleep_for(std::chrono::microseconds(wait));
            }
            delay = base + (passes + 1) * m_period - nowMicros();
        }
        if (early) {
            // A pass taken early does not use up a slot of the schedule.
            --passes;
        }
    }
    if (pinned) Ravud::restoreThreadMask(saved);
    return 0;
}

// Stopped receivers count too, and so do closed ones the loop has not yet unlinked.
uint32_t CMediaRecvHandler::ReceiverCount() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_number;
}

bool CMediaRecvHandler::IsRunning() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_running;
}

int64_t CMediaRecvHandler::BaseTime() { return m_baseTime.load(std::memory_order_relaxed); }

// Counts early and repeated passes as well, unlike the loop's own count, which follows the slots
// of the schedule.
uint64_t CMediaRecvHandler::PassCount() { return m_passes.load(std::memory_order_relaxed); }

// ---- CMediaRecvHandlerSet

uint32_t CMediaRecvHandlerSet::DefaultCount(uint32_t processors) {
    // One handler per processor, held between 4 and 16: 2 processors give 4 handlers, 8 give 8 and
    // 64 give 16.
    return std::max<uint32_t>(std::min(processors, kMaxProcessors), 4);
}

CMediaRecvHandlerSet* CMediaRecvHandlerSet::Default() {
    static std::mutex lock;
    static CMediaRecvHandlerSet* set = nullptr;
    std::lock_guard<std::mutex> g(lock);
    if (set == nullptr) {
        set = new CMediaRecvHandlerSet(DefaultCount(static_cast<uint32_t>(Ravud::allowedProcessorCount())));
    }
    return set;
}

CMediaRecvHandlerSet::CMediaRecvHandlerSet(uint32_t count, int32_t period) {
    {
        // Sets and their handlers stay until the process ends; the list keeps
        // them reachable.
        static std::mutex lock;
        static std::vector<CMediaRecvHandlerSet*>* all = new std::vector<CMediaRecvHandlerSet*>;
        std::lock_guard<std::mutex> g(lock);
        all->push_back(this);
    }
    // At least one handler must exist, because Assign reads m_handlers[0] without a test.
    if (count == 0) count = 1;
    m_handlers.reserve(count);
    for (uint32_t i = 0; i < count; ++i) m_handlers.push_back(new CMediaRecvHandler(i, count, period));
}

CMediaRecvHandler* CMediaRecvHandlerSet::Assign(CMediaStreamReceiver* receiver) {
    // Held over both counting and adding; otherwise two receivers started at the same time could
    // see the same counts and pile onto one handler.
    std::lock_guard<std::mutex> g(m_assignLock);
    CMediaRecvHandler* best = m_handlers[0];
    uint32_t fewest = best->ReceiverCount();
    for (size_t i = 1; i < m_handlers.size(); ++i) {
        uint32_t n = m_handlers[i]->ReceiverCount();
        // Strictly fewer, so a tie goes to the lower index: counts of 2, 1 and 1 pick the second
        // handler.
        if (n < fewest) {
            best = m_handlers[i];
            fewest = n;
        }
    }
    best->Add(receiver);
    return best;
}

}  // namespace VarEdovuradi
}  // namespace Korvex
