/*
 * Enforces the order of RTSP methods on both ends of a session and serialises the requests that
 * pass through. The client side keeps two copies of the state: m_requested moves when a request is
 * accepted, m_confirmed when it counts as answered. A client request goes from m_sendQueue to
 * m_answerList and leaves that list in onResponse, which then lets the next one out. The server
 * side keeps one state and a queue whose head stays in place while the owner works on it.
 * onResponseSent removes that head and notifies the reactor, and handle_message then dispatches
 * the next request.
 */
#include "streamapp_session/rtsp_state.h"

#include "infra/thread_id.h"
#include "session_log.h"
#include "streamapp_rtsp/rtsp_parser.h"

namespace Korvex {
namespace StreamApp {

// ---------------------------------------------------------------------------
// CRtspState

CRtspState::CRtspState()
{
    Ravud::CGuard guard(m_lock);
    m_state = S_INIT;
    m_setupProgress = 0;
}

CRtspState::~CRtspState() = default;

// Takes no lock itself; callers in this file hold the state's lock. It is not a pure query: a
// SETUP in S_DESCRIBE moves m_setupProgress from 0 to 1, so a second call before advance() is
// refused. With two SETUPs queued on the client, the first is sent at progress 1, its answer sets
// progress 2 and S_READY, and only then does the second pass.
bool CRtspState::canHandle(int method)
{
    // Tested before the methods that fit any state, so after S_FINISH even TEARDOWN and OPTIONS
    // are refused.
    if (method >= RTSP_METHOD_REPLY || m_state == S_FINISH) {
        return false;
    }
    if (method < 0 || method == RTSP_METHOD_OPTIONS || method == RTSP_METHOD_TEARDOWN ||
        method == RTSP_METHOD_SET_PARAMETER || method == RTSP_METHOD_GET_PARAMETER) {
        return true;
    }
    switch (m_state) {
    case S_INIT:
        return method == RTSP_METHOD_DESCRIBE || method == RTSP_METHOD_ANNOUNCE;
    case S_DESCRIBE:
        if (method == RTSP_METHOD_DESCRIBE || method == RTSP_METHOD_ANNOUNCE) {
            return true;
        }
        if (method == RTSP_METHOD_SETUP && m_setupProgress != 1) {
            // The first SETUP goes; the next ones wait for its answer.
            if (m_setupProgress == 0) {
                m_setupProgress = 1;
            }
            return true;
        }
        return false;
    case S_READY:
        return method == RTSP_METHOD_SETUP || method == RTSP_METHOD_PLAY || method == RTSP_METHOD_RECORD;
    case S_PLAY:
        return method == RTSP_METHOD_SETUP || method == RTSP_METHOD_PLAY || method == RTSP_METHOD_PAUSE;
    case S_RECORD:
        return method == RTSP_METHOD_SETUP || method == RTSP_METHOD_RECORD || method == RTSP_METHOD_PAUSE;
    default:
        return false;
    }
}

// Does not check whether the method is allowed; one without a transition in the current state
// changes nothing. The caller holds the lock.
void CRtspState::advance(int method)
{
    if (method == RTSP_METHOD_TEARDOWN) {
        m_state = S_FINISH;
        return;
    }
    switch (m_state) {
    case S_INIT:
        if (method == RTSP_METHOD_DESCRIBE || method == RTSP_METHOD_ANNOUNCE) m_state = S_DESCRIBE;
        break;
    case S_DESCRIBE:
        if (method == RTSP_METHOD_SETUP) {
            m_state = S_READY;
            m_setupProgress = 2;
        }
        break;
    case S_READY:
        if (method == RTSP_METHOD_PLAY) m_state = S_PLAY;
        if (method == RTSP_METHOD_RECORD) m_state = S_RECORD;
        break;
    case S_PLAY:
    case S_RECORD:
        if (method == RTSP_METHOD_PAUSE) m_state = S_READY;
        break;
    default:
        break;
    }
}

bool CRtspState::complete(int method)
{
    // Check and step share one lock, so no other thread can change the state between them.
    Ravud::CGuard guard(m_lock);
    const bool allowed = canHandle(method);
    if (allowed) {
        advance(method);
    }
    return allowed;
}

void CRtspState::reset()
{
    Ravud::CGuard guard(m_lock);
    m_state = S_INIT;
    m_setupProgress = 0;
}

void CRtspState::finish()
{
    Ravud::CGuard guard(m_lock);
    m_state = S_FINISH;
}

int CRtspState::state()
{
    Ravud::CGuard guard(m_lock);
    return m_state;
}

int CRtspState::setupProgress()
{
    Ravud::CGuard guard(m_lock);
    return m_setupProgress;
}

// ---------------------------------------------------------------------------
// CClientStateMachine

CClientStateMachine::CClientStateMachine(IClientStateOwner* owner) : m_owner(owner) {}

CClientStateMachine::~CClientStateMachine() = default;

// Returns 0 when the request was queued and -1 when m_requested refuses it. Because m_requested
// runs ahead of the answers, DESCRIBE, SETUP and PLAY can be asked for back to back; sendNext
// holds each until m_confirmed allows it.
int CClientStateMachine::request(uint32_t cseq, int method)
{
    int result = -1;
    {
        Ravud::CGuard stateGuard(m_requested.lock());
        if (m_requested.canHandle(method)) {
            m_requested.advance(method);
            RtspRequestRecord record;
            record.cseq = cseq;
            record.method = method;
            // Taken while the state lock is still held, so the queue order matches the order in
            // which m_requested advanced.
            Ravud::CGuard queueGuard(m_queueLock);
            m_sendQueue.push_back(record);
            result = 0;
        }
    }
    sendNext();
    return result;
}

// Sends at most one request. A head that m_confirmed does not allow yet stays where it is and
// blocks those behind it, so nothing overtakes it.
void CClientStateMachine::sendNext()
{
    // Held while the owner sends, so requests leave in queue order.
    Ravud::CGuard guard(m_queueLock);
    if (m_sendQueue.empty()) {
        return;
    }
    const RtspRequestRecord head = m_sendQueue.front();
    {
        Ravud::CGuard stateGuard(m_confirmed.lock());
        if (!m_confirmed.canHandle(head.method)) {
            return;
        }
    }
    // Listed before the send, so an answer that arrives during SendRequest finds its record.
    m_answerList.push_back(head);
    // Off the queue before sending: an owner that gets the answer while it
    // sends re-enters here (the lock is re-entrant) and must not send it again.
    m_sendQueue.pop_front();
    m_owner->SendRequest(head.cseq, head.method);
}

// Relies on cseq rising along m_answerList. With 3, 4 and 5 waiting, an answer to 4 drops 3 as
// done, matches 4 and leaves 5; an answer to 2 stops at once and returns -1.
int CClientStateMachine::onResponse(uint32_t cseq, int status, const char* text)
{
    bool matched = false;
    int method = RTSP_METHOD_REPLY;
    {
        Ravud::CGuard guard(m_queueLock);
        while (!m_answerList.empty()) {
            const RtspRequestRecord record = m_answerList.front();
            if (record.cseq > cseq) {
                break;
            }
            m_answerList.pop_front();
            if (record.cseq == cseq) {
                matched = true;
                method = record.method;
                break;
            }
            // An older request that will get no answer of its own counts as done.
            Ravud::CGuard stateGuard(m_confirmed.lock());
            m_confirmed.advance(record.method);
        }
    }
    if (!matched) {
        return -1;
    }
    // Called without the queue lock and before m_confirmed advances. A PLAY that the owner
    // requests while handling the first SETUP answer therefore waits in the queue until the
    // sendNext below.
    m_owner->handleResponse(cseq, status, method, text);
    // Any other status, such as 401, leaves m_confirmed where it was and sends nothing further
    // from here.
    if (status >= 1 && status <= 299) {
        {
            Ravud::CGuard stateGuard(m_confirmed.lock());
            m_confirmed.advance(method);
        }
        sendNext();
    }
    return 0;
}

// Returns the state m_requested had before the reset.
int CClientStateMachine::reset()
{
    Ravud::CGuard resetGuard(m_resetLock);
    const int previous = m_requested.state();
    {
        Ravud::CGuard guard(m_queueLock);
        m_sendQueue.clear();
        m_answerList.clear();
    }
    m_confirmed.reset();
    m_requested.reset();
    return previous;
}

size_t CClientStateMachine::queuedCount()
{
    Ravud::CGuard guard(m_queueLock);
    return m_sendQueue.size();
}

size_t CClientStateMachine::awaitingCount()
{
    Ravud::CGuard guard(m_queueLock);
    return m_answerList.size();
}

// ---------------------------------------------------------------------------
// CServerStateMachine

CServerStateMachine::CServerStateMachine(IServerStateOwner* owner) : m_owner(owner) {}

CServerStateMachine::~CServerStateMachine() = default;

// Returns the owner's result if this call handed a request over, otherwise 0. A PLAY in S_INIT
// finishes the state and is queued with status 455, so the refusal takes its turn behind earlier
// requests; whatever follows it is dropped with 0, except the teardown of a single track, which
// skips the state check.
int CServerStateMachine::onRequest(int method, uint32_t cseq, const std::string& text)
{
    RtspRequestRecord record;
    record.cseq = cseq;
    record.method = method;
    record.text = text;
    if (method == RTSP_METHOD_TEARDOWN && text.find("trackID=") != std::string::npos) {
        // The teardown of one track leaves the session as it is.
    } else {
        Ravud::CGuard stateGuard(m_state.lock());
        if (m_state.canHandle(method)) {
            m_state.advance(method);
        } else {
            if (m_state.state() == S_FINISH) {
                return 0;
            }
            // One 455 answer, and the session is over.
            m_state.finish();
            record.status = 455;
        }
    }
    {
        Ravud::CGuard guard(m_queueLock);
        m_queue.push_back(record);
    }
    return dispatch();
}

int CServerStateMachine::dispatch()
{
    RtspRequestRecord head;
    {
        Ravud::CGuard guard(m_queueLock);
        // m_headInHand lets one request through at a time until onResponseSent clears it.
        if (m_queue.empty() || m_headInHand) {
            return 0;
        }
        m_headInHand = true;
        // Copied, because waitDone may clear the queue while the owner still works on the request.
        head = m_queue.front();
    }
    m_handling.pend();
    m_handlingThread = Ravud::getCurrentThreadId();
    int result = 0;
    if (m_abort.load() == 0) {
        result = m_owner->handleRequest(head.cseq, head.status, head.method, head.text);
    }
    m_handlingThread = 0;
    m_handling.post();
    return result;
}

// An answer whose method differs from that of the queue's head is ignored.
void CServerStateMachine::onResponseSent(uint32_t cseq, int method, int status, bool closeOnError)
{
    {
        Ravud::CGuard guard(m_queueLock);
        if (m_queue.empty() || m_queue.front().method == RTSP_METHOD_REPLY || m_queue.front().method != method) {
            return;
        }
    }
    m_owner->responseSent(cseq, method, status);
    // A 401 keeps the session open, since the client is expected to repeat the request with
    // credentials. With closeOnError, a 404 finishes the state and leaves m_headInHand set, so the
    // dispatch after Notify returns 0.
    if (status != 200 && status != 401 && closeOnError) {
        // The session ends; the request stays at the head so nothing follows.
        m_state.complete(RTSP_METHOD_TEARDOWN);
    } else {
        Ravud::CGuard guard(m_queueLock);
        if (!m_queue.empty()) {
            m_queue.pop_front();
        }
        m_headInHand = false;
    }
    // The next request is dispatched on a reactor thread, not inside the
    // session's own answer.
    Notify(GetID(), 0, 0);
}

void CServerStateMachine::waitDone()
{
    {
        Ravud::CGuard guard(m_queueLock);
        m_queue.clear();
        m_headInHand = false;
    }
    const int handler = m_handlingThread.load();
    // Waiting is skipped on the handling thread itself, which would otherwise wait for a semaphore
    // it holds.
    if (handler != 0 && handler != Ravud::getCurrentThreadId()) {
        const bool taken = m_handling.pend(kWaitDoneMillis) == 0;
        if (!taken) {
            SESSION_LOG(this, SESSION_WARN, "spend too many time on handling msg !\n");
        }
        m_abort = 1;
        // Give the semaphore back only if it was obtained; after a timeout the handler still holds
        // it.
        if (taken) {
            m_handling.post();
        }
        return;
    }
    // A request about to be taken in hand sees the flag once it holds the
    // semaphore.
    m_abort = 1;
}

int CServerStateMachine::handle_close(CNetHandler*)
{
    // The object must come from new, and nobody may touch it after this call.
    delete this;
    return 0;
}

int CServerStateMachine::handle_message(int, int, int)
{
    // Continues the queue after the Notify in onResponseSent.
    dispatch();
    return 0;
}

size_t CServerStateMachine::queuedCount()
{
    Ravud::CGuard guard(m_queueLock);
    return m_queue.size();
}

}  // namespace StreamApp
}  // namespace Korvex
