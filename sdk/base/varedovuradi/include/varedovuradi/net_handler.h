// The network reactor and its handlers.
//
// CNetThread is a process-wide pool of event-loop threads, one per processor
// (at least two), each with its own epoll set, timers and message inbox. A
// handler is given a loop when it is built, in turn, and every callback of
// the handler (sockets, timers, messages, handle_close) runs on that loop's
// thread, one after the other. A few more loops are kept for handlers that
// hold their thread (see UseOwnThread). The pool is built once by
// CreateThreadPool and never torn down.
//
// Callback results of handle_input .. handle_timeout steer only the timeout
// of the entry that fired: > 0 re-arms it with that many microseconds, 0 keeps
// the stored interval, < 0 cancels it (and destroys a timer). A socket stays
// registered for its events until RemoveSock or Close.
#pragma once

#include <cstdint>

namespace Korvex {
namespace VarEdovuradi {

class CSock;
class CNetHandler;
struct NetHandlerRecord;

// Registration mask bits.
enum {
    NET_MASK_READ = 1,
    NET_MASK_WRITE = 2,
    NET_MASK_EXCEPTION = 4,
    NET_MASK_TIMEOUT = 8,
};

// Message code a media receive handler sends itself to start its loop.
enum { NET_MSG_START_RECEIVE = 10 };

class CNetThread {
public:
    // Builds the pool on the first successful call; later calls return 0 at
    // once. 0, or -1 when the pool cannot be built (a later call tries
    // again). Any thread.
    [[nodiscard]] static int CreateThreadPool(uint32_t threadNum, bool flag);

    // Watches socket (a handle) for the mask bits with an optional timeout in
    // microseconds. A handle already registered keeps its entry and gains the
    // new bits. -1 for a negative id that is already registered. Any thread;
    // handlers call it through CNetHandler::RegisterSock.
    [[nodiscard]] static int RegisterSock(CNetHandler* handler, int socket, uint32_t mask, int64_t timeout);
    // 0, or -1 when no live entry of that handle belongs to handler. Any thread.
    static int RemoveSock(CNetHandler* handler, int socket);
    // A new timer of handler (a negative id) firing after interval
    // microseconds; interval 0 fires once at the next timeout scan. Any thread.
    [[nodiscard]] static int SetTimer(CNetHandler* handler, int64_t interval);
    // Removes the timer; a non-negative id is logged and ignored. Any thread.
    static void DestroyTimer(CNetHandler* handler, int timerId);

    // Number of pool threads on a machine with the given number of
    // processors (capped at 16): one loop per processor, at least two, plus
    // max(processors, 4) loops for handlers that hold their thread. The
    // requested count only has to be positive.
    static uint32_t PoolThreadCount(uint32_t requested, uint32_t processors);
    // Threads of the built pool; 0 before.
    static uint32_t GetThreadCount();
    static bool IsPoolBuilt();
};

// Base of everything the reactor calls back. Callbacks of one handler run on
// its loop's thread, never two at once; its owner's calls (registration,
// Notify, Close) come from any thread, so a handler still guards the state it
// shares with them.
//
// Ends in two steps: Close withdraws every registration at once, and the
// reactor later calls handle_close exactly once, after every callback of the
// handler that was already taken for dispatch has returned. Handlers that own
// nothing else delete themselves there.
class CNetHandler {
public:
    // The pool must be built (assertion otherwise). Takes a fresh id.
    CNetHandler();
    // The handler must have been closed (assertion otherwise).
    virtual ~CNetHandler();

    CNetHandler(const CNetHandler&) = delete;
    CNetHandler& operator=(const CNetHandler&) = delete;

    virtual int handle_input(int handle);
    virtual int handle_output(int handle);
    virtual int handle_exception(int handle);
    virtual int handle_input_timeout(int handle);
    virtual int handle_output_timeout(int handle);
    virtual int handle_exception_timeout(int handle);
    virtual int64_t handle_timeout(int timerId);
    // Called once after Close, when no callback of the handler runs; the
    // result is ignored. The default keeps the handler alive for its owner.
    virtual int handle_close(CNetHandler* handler);
    // A message posted with Notify to this handler's id; the result is ignored.
    virtual int handle_message(int fromId, int msg, int attach);
    // Withdraws the handler; a second call does nothing. Any thread, also
    // from inside the handler's own callbacks. Overrides call the base last.
    virtual void Close();

    // Any thread. -1 once closed or for a socket without a handle.
    [[nodiscard]] int RegisterSock(CSock& sock, int mask, int32_t timeout);
    int RemoveSock(CSock& sock);
    // Any thread. -1 once closed, else the new timer id.
    [[nodiscard]] int SetTimer(int64_t interval);
    void DestroyTimer(int timerId);
    // Posts {this id, toId, msg, attach}; a message to an id that is gone is
    // dropped at delivery. Returns the queued count, or what the wake-up
    // write gave (1, or 0/-1 when it failed; the message stays queued).
    // Any thread.
    int Notify(int toId, int msg, int attach);
    int GetID() const;

    // The busy count the reactor keeps around every callback.
    void SetProcessState(bool start);
    bool IsProcessing() const;
    // True once Close ran.
    bool IsClosed() const;

protected:
    // For a handler whose callbacks hold their thread for long (a pacing
    // loop): moves it to a reactor thread that serves no other handler, one
    // of the spare threads built with the pool or a new one. The thread stays
    // with the reactor after the handler ends. Only before its first
    // registration; false otherwise.
    bool UseOwnThread();

private:
    NetHandlerRecord* m_record;
};

}  // namespace VarEdovuradi
}  // namespace Korvex
