// Where an RTSP session stands, on both ends: the table-driven session state
// (CRtspState), the client's request pipeline that sends each request only
// when the answers so far allow it (CClientStateMachine), and the server's
// serialiser that hands one request at a time to its session
// (CServerStateMachine). None owns a thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "infra/mutex.h"
#include "infra/semaphore.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {

enum RtspState {
    S_INIT = 0,      // nothing described yet
    S_DESCRIBE = 1,  // DESCRIBE or ANNOUNCE done
    S_READY = 2,     // a SETUP done; not playing or recording
    S_PLAY = 3,
    S_RECORD = 4,
    S_FINISH = 5,  // torn down; final
};

// The session state over the method indices of the message layer. Callers
// hold lock() around canHandle and advance; complete, reset and the readers
// take it themselves. Any thread.
class CRtspState {
public:
    CRtspState();
    virtual ~CRtspState();
    CRtspState(const CRtspState&) = delete;
    CRtspState& operator=(const CRtspState&) = delete;

    // Whether a request of the method may be sent or acted on now. In
    // S_DESCRIBE the first SETUP marks itself under way (later SETUPs wait
    // until it completes).
    bool canHandle(int method) RAVUD_REQUIRES(m_lock);
    // The transition after a request of the method.
    void advance(int method) RAVUD_REQUIRES(m_lock);
    // canHandle, and advance when it allows; the result of canHandle.
    bool complete(int method);
    // Back to S_INIT with no SETUP.
    void reset();
    // Ends the session (S_FINISH) whatever the state.
    void finish();

    int state();
    int setupProgress();
    Ravud::CMutex& lock() RAVUD_RETURN_CAPABILITY(m_lock) { return m_lock; }

private:
    Ravud::CMutex m_lock;
    int m_state RAVUD_GUARDED_BY(m_lock);
    int m_setupProgress RAVUD_GUARDED_BY(m_lock);  // 0 none, 1 first under way, 2 one done
};

// One request in a machine's queue; method 10 stands for none.
struct RtspRequestRecord {
    uint32_t cseq = 0;
    int status = 200;
    int method = 10;
    std::string text;
};

// What a client session supplies to its pipeline.
class IClientStateOwner {
public:
    // Builds and sends the request; called with the pipeline's queue lock held.
    virtual int SendRequest(uint32_t cseq, int method) = 0;
    // Acts on the answer to a sent request; called without the queue lock.
    virtual int handleResponse(uint32_t cseq, int status, int method, const char* text) = 0;

protected:
    ~IClientStateOwner() = default;
};

// The client's request pipeline: requests are accepted against the state the
// session will reach once all of them are done, and sent one by one as the
// server's answers confirm the state that allows each. Any thread.
class CClientStateMachine {
public:
    explicit CClientStateMachine(IClientStateOwner* owner);
    ~CClientStateMachine();
    CClientStateMachine(const CClientStateMachine&) = delete;
    CClientStateMachine& operator=(const CClientStateMachine&) = delete;

    // 0 when the request is accepted and queued, -1 when the requested state
    // refuses it; then sends what may go.
    int request(uint32_t cseq, int method);
    // An answer: 0 when a sent request had that CSeq (older ones without an
    // answer are taken as done), -1 otherwise. Statuses 1..299 confirm.
    int onResponse(uint32_t cseq, int status, const char* text);
    // Sends the oldest queued request when the confirmed state allows it.
    void sendNext();
    // Empties both queues and resets both states; the requested state before.
    int reset();

    int requestedState() { return m_requested.state(); }
    int confirmedState() { return m_confirmed.state(); }
    size_t queuedCount();
    size_t awaitingCount();

private:
    IClientStateOwner* const m_owner;
    Ravud::CMutex m_queueLock;
    std::deque<RtspRequestRecord> m_sendQueue RAVUD_GUARDED_BY(m_queueLock);
    std::deque<RtspRequestRecord> m_answerList RAVUD_GUARDED_BY(m_queueLock);
    CRtspState m_confirmed;
    CRtspState m_requested;
    Ravud::CMutex m_resetLock;
};

// What a server session supplies to its serialiser.
class IServerStateOwner {
public:
    // Acts on one request and sends its answer with the given status.
    virtual int handleRequest(uint32_t cseq, int status, int method, const std::string& text) = 0;
    virtual void responseSent(uint32_t cseq, int method, int status) = 0;

protected:
    ~IServerStateOwner() = default;
};

// The server session's request serialiser: checks each request against the
// session state, queues it with the status to answer (200, or 455 once, which
// ends the session), and hands the queue to the session one request at a
// time; the next one is dispatched from a reactor message once the answer of
// the current one was sent. Lives on the reactor: close it, never delete it
// (handle_close deletes it). The pool must be built.
class CServerStateMachine : public VarEdovuradi::CNetHandler {
public:
    static constexpr unsigned kWaitDoneMillis = 2000;

    explicit CServerStateMachine(IServerStateOwner* owner);
    ~CServerStateMachine() override;

    // Every request the session receives, with its whole text; the result of
    // the dispatch (the session's, or 0). Any thread.
    int onRequest(int method, uint32_t cseq, const std::string& text);
    // After the session sent an answer. Any thread.
    void onResponseSent(uint32_t cseq, int method, int status, bool closeOnError);
    // When the session closes: nothing reaches it afterwards. Waits at most
    // kWaitDoneMillis for a request in hand on another thread; returns at
    // once on the handling thread itself.
    void waitDone();

    int handle_close(CNetHandler* handler) override;
    int handle_message(int fromId, int msg, int attach) override;

    int state() { return m_state.state(); }
    size_t queuedCount();

private:
    int dispatch();

    IServerStateOwner* const m_owner;
    CRtspState m_state;
    Ravud::CMutex m_queueLock;
    std::deque<RtspRequestRecord> m_queue RAVUD_GUARDED_BY(m_queueLock);
    bool m_headInHand RAVUD_GUARDED_BY(m_queueLock) = false;
    std::atomic<int> m_abort{0};
    Ravud::CSemaphore m_handling{1};
    std::atomic<int> m_handlingThread{0};
};

}  // namespace StreamApp
}  // namespace Korvex
