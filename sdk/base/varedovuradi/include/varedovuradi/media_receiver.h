// Polled media receiving.
//
// Media transports do not read their sockets from reactor events: they are
// CMediaStreamReceiver objects that are polled every 20 ms. Every receiver
// that receives is attached to one of a small set of receive handlers
// (CMediaRecvHandler, the one with the fewest receivers, lowest index on
// ties); each handler runs a pacing loop on one reactor pool thread and calls
// handle_stream_input of each of its receivers once per pass. Passes are
// aligned to a 100 ms grid and staggered by handler index, so the handlers
// do not wake together, and the schedule does not drift (a lag of more than
// 20 periods rebases it).
//
// Locks: receiver lock, then the set's assignment lock, then a handler's lock.
// handle_stream_input runs with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace VarEdovuradi {

class CMediaRecvHandler;
class CMediaRecvHandlerSet;

class CMediaStreamReceiver : public CNetHandler {
public:
    enum { stateClosed = 0, stateIdle = 1, stateReceiving = 2, stateStopped = 3 };

    // Attaches to the process-wide handler set when started.
    CMediaStreamReceiver();
    // Attaches to the given set (which must outlive the receiver).
    explicit CMediaStreamReceiver(CMediaRecvHandlerSet* set);

    // Stores the start offset (0 when speed is not 1.0) and the speed; idle or
    // stopped -> receiving (an idle receiver is attached to a handler). Any
    // other state only logs. Any thread.
    void StartReceive(int64_t startOffset, float speed);
    // Receiving -> stopped: it keeps its handler but is skipped. Any thread.
    void StopReceive();
    // An idle receiver closes at once; an attached one is dropped by its
    // handler at the next pass, which then closes it (so the reactor calls
    // handle_close). Any thread.
    void Close() override;

    // One pass: reads the socket and delivers what came; the result is not
    // used. Runs on the handler's pool thread.
    virtual int handle_stream_input();
    // Not called by polled receiving.
    virtual int64_t handle_timed_stream_input();
    virtual int handle_file_stream_input();

    void do_receive();

    int GetState() const { return m_recvState.load(std::memory_order_acquire); }
    // Null until first started.
    CMediaRecvHandler* GetHandler();
    int64_t GetStartOffset();
    float GetSpeed();

protected:
    // From handle_stream_input: the pass used its whole read budget and the
    // socket still holds bytes, so the handler starts its next pass at once
    // instead of waiting for its next slot.
    void requestImmediatePass() { m_immediatePass.store(true, std::memory_order_relaxed); }
    // From handle_stream_input: while fd is set (>= 0), the handler waits
    // for it to become readable instead of sleeping out its slot, so a busy
    // stream is read as its bytes come; -1 goes back to the slots.
    void setWakeDescriptor(int fd) { m_wakeFd.store(fd, std::memory_order_relaxed); }

private:
    friend class CMediaRecvHandler;
    void closeNow() { CNetHandler::Close(); }
    bool takeImmediatePass() { return m_immediatePass.exchange(false, std::memory_order_relaxed); }

    std::atomic<bool> m_immediatePass{false};
    std::atomic<int> m_wakeFd{-1};

    CMediaRecvHandlerSet* m_recvSet;
    std::mutex m_recvLock;
    // Written under m_recvLock; the pacing loop reads it without.
    std::atomic<int> m_recvState{stateIdle};
    int64_t m_recvStartOffset = 0;
    float m_recvSpeed = 1.0f;
    CMediaRecvHandler* m_recvHandler = nullptr;  // guarded by m_recvLock
    CMediaStreamReceiver* m_recvNext = nullptr;  // guarded by the handler's lock
};

class CMediaRecvHandler : public CNetHandler {
public:
    enum : int64_t { kGrid = 100000, kMaxLagPeriods = 20, kMinSleep = 1000 };

    CMediaRecvHandler(uint32_t index, uint32_t count, int32_t period);
    ~CMediaRecvHandler() override;

    // Deletes the handler.
    int handle_close(CNetHandler* handler) override;
    // The pacing loop; returns when no receiver is left.
    int handle_message(int fromId, int msg, int attach) override;

    // Appends the receiver and starts the loop when it was not running.
    void Add(CMediaStreamReceiver* receiver);

    uint32_t ReceiverCount();
    bool IsRunning();
    // Origin of the running (or last) schedule; µs of the kit's clock.
    int64_t BaseTime();
    uint64_t PassCount();
    uint32_t Index() const { return m_index; }

    // The schedule's origin for a start at now.
    static int64_t ScheduleBase(int64_t now, uint32_t index, uint32_t count, int32_t period);
    // Wait before the pass after pass number *passes of a schedule at *base;
    // a lag or lead of more than 20 periods rebases it (both updated) and
    // gives one period.
    static int64_t NextDelay(int64_t* base, int64_t* passes, int64_t now, uint32_t index, uint32_t count,
                             int32_t period);

private:
    // Under m_lock: unlinks closed receivers (after prev, or from the head
    // with prev null) into *dropped.
    void unlinkClosedLocked(CMediaStreamReceiver* prev, CMediaStreamReceiver** dropped);
    static void closeDropped(CMediaStreamReceiver* dropped);

    const uint32_t m_index;
    const uint32_t m_count;
    const int32_t m_period;
    std::mutex m_lock;
    CMediaStreamReceiver* m_first = nullptr;  // guarded by m_lock
    CMediaStreamReceiver* m_last = nullptr;   // guarded by m_lock
    uint32_t m_number = 0;                    // guarded by m_lock
    bool m_running = false;                   // guarded by m_lock
    std::atomic<int64_t> m_baseTime{0};
    std::atomic<uint64_t> m_passes{0};
};

// The receive handlers receivers are spread over. The process-wide set has
// max(processors, 4) handlers with a 20 ms period; each handler takes a
// reactor thread of its own for its loop. Sets live until the process ends.
class CMediaRecvHandlerSet {
public:
    enum { kPeriod = 20000 };

    // The process-wide set, built on first use (the pool must be built).
    static CMediaRecvHandlerSet* Default();
    // Number of handlers of the process-wide set for a processor count.
    static uint32_t DefaultCount(uint32_t processors);

    CMediaRecvHandlerSet(uint32_t count, int32_t period = kPeriod);
    CMediaRecvHandlerSet(const CMediaRecvHandlerSet&) = delete;
    CMediaRecvHandlerSet& operator=(const CMediaRecvHandlerSet&) = delete;

    // Attaches the receiver to the handler with the fewest receivers.
    CMediaRecvHandler* Assign(CMediaStreamReceiver* receiver);
    uint32_t Count() const { return static_cast<uint32_t>(m_handlers.size()); }
    CMediaRecvHandler* Handler(uint32_t index) const { return m_handlers[index]; }

private:
    ~CMediaRecvHandlerSet() = delete;  // lives until the process ends

    std::mutex m_assignLock;
    std::vector<CMediaRecvHandler*> m_handlers;
};

}  // namespace VarEdovuradi
}  // namespace Korvex
