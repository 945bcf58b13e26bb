// The process-wide reactor behind CNetThread and CNetHandler.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "infra/thread.h"
#include "net_ids.h"
#include "net_list.h"
#include "thread_annotations.h"

namespace Korvex {
namespace VarEdovuradi {

class CNetHandler;

// Timeout bookkeeping constants, µs.
enum : int64_t {
    kNearestInitial = 2000000,
    kNearestOverflow = 3000000,
    kMinWait = 1000,
    kEarlyWake = 1000,     // waits above kEarlyThreshold end this much early
    kEarlyThreshold = 2000,
    kExpirySlack = 2000,  // a timeout is due once this much or less remains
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
    int Post(const NetMessage& m);

    // Closing, first step: withdraw every entry and queued message and drop
    // the id from the map.
    void Withdraw(CNetHandler* handler, int32_t id);
    // Second step: file the close request; handle_close may run at once.
    void RequestClose(CNetHandler* handler, int32_t id);

    void AddHandler(int32_t id, CNetHandler* handler);
    void Wake();

    // Poll cycles completed (for tests: a few more than before an advance of
    // the test clock means a scan has read the new time).
    uint64_t ScanCount() const { return m_scans.load(std::memory_order_acquire); }

    CNetIdAllocator& Ids() { return m_ids; }
    CNList& List() { return m_list; }
    uint32_t ThreadCount() const { return m_threadCount; }

private:
    NetReactor();
    ~NetReactor() = delete;  // lives until the process ends

    bool createPipes();
    NetEntry* registerPipe(int handle);
    bool startThreads(uint32_t count);
    void threadProc(Ravud::CThreadLite& thread);
    void pollCycle();
    void drainWake();
    void closeListStep();
    void scan(int64_t now);
    void timeoutPass(int64_t now, bool overflow);
    void readinessOf(NetEntry* e, short revents);
    void recomputeTimeouts();
    void dispatch(NetEntry* e);
    void dispatchMessage(NetEntry* e);
    void rearm(int32_t key, int32_t ownerId, int64_t result);
    // Under m_nearestLock: subtracts the time elapsed; true on overflow
    // (then the nearest timeout is 1000 µs and every timeout must be recomputed).
    bool elapseLocked(int64_t now) VE_REQUIRES(m_nearestLock);
    // Lowers the nearest timeout to interval; *nearest when it became the
    // nearest. Returns the overflow flag of elapseLocked.
    bool updateNearest(int64_t interval, bool* nearest);
    // Marks a locked entry dead and takes its handle out of the poll set.
    void killLocked(NetEntry* e);

    static std::atomic<NetReactor*> s_instance;

    CNetIdAllocator m_ids;
    int32_t m_pollTokenId;
    CNList m_list;
    CNetMessageList m_msgs;

    std::mutex m_idMapLock;
    std::map<int32_t, CNetHandler*> m_idMap VE_GUARDED_BY(m_idMapLock);

    std::mutex m_nearestLock;
    int64_t m_nearest VE_GUARDED_BY(m_nearestLock);
    int64_t m_lastUpdate VE_GUARDED_BY(m_nearestLock);

    CWINPipe m_wake;
    std::mutex m_wakeLock;
    int m_wakeUnread VE_GUARDED_BY(m_wakeLock) = 0;
    CWINPipe m_msgPipe;
    NetEntry* m_msgEntry = nullptr;

    // Only the poll token's holder touches the working set.
    std::vector<struct pollfd> m_work;

    std::atomic<uint64_t> m_scans{0};

    std::vector<Ravud::CThreadLite*> m_threads;
    uint32_t m_threadCount = 0;
};

}  // namespace VarEdovuradi
}  // namespace Korvex
