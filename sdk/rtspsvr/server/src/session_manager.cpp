/*
 * Carries a connection from its first bytes to a running session and later deletes ended sessions.
 * A socket waits in the pending list, read by reactor callbacks, until its buffer holds a blank
 * line; the request then goes to the HTTP manager or to a new session. collect() queues ended
 * sessions, and a one second timer deletes them after a grace time; retired sockets are closed by
 * the same timer. Each list has its own lock, since reactor and caller threads share them. After
 * close() the manager lives until its sessions are gone and is deleted in handle_close().
 */
#include "rtspsvr_server/session_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "varedovuradi/debug_command.h"

#include "infra/clock.h"
#include "streamsvr/svrlog.h"

#define MGR_LOG(level, ...) \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)
#define MGR_INFO StreamSvr::SVR_LOG_INFO
#define MGR_WARN StreamSvr::SVR_LOG_WARN
#define MGR_ERR StreamSvr::SVR_LOG_ERR

namespace Korvex {
namespace StreamApp {

using VarEdovuradi::CSock;
using VarEdovuradi::CSockStream;

namespace {

int64_t nowMicros() { return static_cast<int64_t>(Ravud::Clock::monotonicMicros()); }

// Searches the whole buffer on each call, so a terminator split over two reads is found once its
// last byte is there.
bool hasBlankLine(const char* bytes, int length) {
    static const char kEnd[] = "\r\n\r\n";
    for (int i = 0; i + 4 <= length; ++i) {
        if (std::memcmp(bytes + i, kEnd, 4) == 0) return true;
    }
    return false;
}

// Raises the input to upper case but not word, so callers must pass word in upper case. The length
// check keeps the compare inside the received bytes.
bool matchesAt(const char* bytes, int length, int at, const char* word) {
    const int n = static_cast<int>(std::strlen(word));
    if (at + n > length) return false;
    for (int i = 0; i < n; ++i) {
        char c = bytes[at + i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return false;
    }
    return true;
}

bool sameGroups(const MulticastGroupConfig* a, int32_t na, const MulticastGroupConfig* b, int32_t nb) {
    if (na != nb) return false;
    for (int32_t i = 0; i < na; ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

// The arrays whose change ends the multicast sessions.
bool sessionGroupsDiffer(const CMulticastConfig& a, const CMulticastConfig& b) {
    return !sameGroups(a.m_rtp_multicast, a.m_rtp_element_size, b.m_rtp_multicast, b.m_rtp_element_size) ||
           !sameGroups(a.m_rtp_multicast_audio, a.m_rtp_audio_element_size, b.m_rtp_multicast_audio,
                       b.m_rtp_audio_element_size) ||
           !sameGroups(a.m_kx_multicast, a.m_kx_element_size, b.m_kx_multicast, b.m_kx_element_size);
}

}  // namespace

// Lets ten sessions past the maximum: with maxConns 5, a count of 15 passes and 16 is refused. A
// negative maxConns means no limit, while 0 is a real one. Subtracting avoids the overflow that
// maxConns + 10 would have at the largest int.
bool connectionLimitRefuses(int maxConns, int sessionCount) {
    return maxConns >= 0 && static_cast<int64_t>(sessionCount) - maxConns > 10;
}

bool looksLikeHttp(const char* bytes, int length) {
    if (bytes == nullptr) return false;
    for (int i = 0; i < length; ++i) {
        if (matchesAt(bytes, length, i, "GET /") || matchesAt(bytes, length, i, "POST /")) return true;
    }
    return false;
}

CSessionManager::CSessionManager(int serverHandlerId, std::shared_ptr<IServerSessionFactory> factory)
    : m_factory(std::move(factory)), m_serverId(serverHandlerId) {
    if (m_factory) m_httpManager = m_factory->createHttpManager();
    MGR_LOG(MGR_INFO, "create session manager\n");
}

CSessionManager::~CSessionManager() {
    // Whatever is left goes with the manager (it is deleted from the
    // reactor's handle_close, on no session's thread).
    for (Collected& c : m_collected) delete c.session;
    for (IServerSession* s : m_sessions) delete s;
}

int CSessionManager::maxConns() const { return currentRtspSvrConfig()->RtspSvrConfigMaxConns; }

// Sets the deadline once; later reads do not move it. On -1 the record is off the list again.
int CSessionManager::registerPending(const std::shared_ptr<ConnectInfo>& info, int32_t timeoutMicros) {
    const int handle = info->sock->GetHandle();
    info->deadline = nowMicros() + timeoutMicros;
    {
        // Stored before the socket is registered, because the reactor may call handle_input() at
        // once on another thread, and that looks the record up by handle.
        std::lock_guard<std::mutex> guard(m_pendingLock);
        m_pending[handle] = info;
    }
    if (RegisterSock(*info->sock, VarEdovuradi::NET_MASK_READ, timeoutMicros) != 0) {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        m_pending.erase(handle);
        return -1;
    }
    return 0;
}

int CSessionManager::addConnection(const std::shared_ptr<CSock>& sock) {
    const int limit = maxConns();
    if (!sock || !sock->IsValid() || connectionLimitRefuses(limit, m_factory ? m_factory->sessionCount() : 0)) {
        MGR_LOG(MGR_ERR, "addNewConnect failed! maxConns:%d \n", limit);
        return -1;
    }
    MGR_LOG(MGR_INFO, "RTSP or RTSP OVER SSl Add New Connect! sock fd:%d \n", sock->GetHandle());
    auto info = std::make_shared<ConnectInfo>();
    info->sock = sock;
    return registerPending(info, kAcceptedPendingMicros);
}

// A complete request is passed on inside this call; an incomplete one is copied into a pending
// record and finished by handle_input(). bytes is read as a C string, so a zero byte ends it.
int CSessionManager::addNewConnect(const ConnectAttr* attr, const std::shared_ptr<CSock>& sock, const char* bytes) {
    const int limit = maxConns();
    // Bounded look at the bytes: never read past the buffer size.
    const int length = bytes != nullptr ? static_cast<int>(strnlen(bytes, kPendingBufferSize + 1)) : 0;
    // strnlen stops one byte past the buffer size, so a larger length means too long, while a text
    // that fills the buffer exactly is still taken.
    if (!sock || !sock->IsValid() || length > kPendingBufferSize ||
        connectionLimitRefuses(limit, m_factory ? m_factory->sessionCount() : 0)) {
        MGR_LOG(MGR_ERR, "addNewConnect failed! maxConns:%d \n", limit);
        return -1;
    }
    if (length > 0 && hasBlankLine(bytes, length)) {
        if (looksLikeHttp(bytes, length)) {
            MGR_LOG(MGR_INFO, "HTTP or HTTPS Add New Connect! sock fd:%d \n", sock->GetHandle());
            // close() swaps m_httpManager out under this lock, so holding it keeps that object
            // alive during the call.
            std::lock_guard<std::mutex> guard(m_statusLock);
            if (m_httpManager && m_httpManager->addConnection(bytes, length, sock) != 0) {
                MGR_LOG(MGR_ERR, "HTTP or HTTPS Adding New Connect failed\n");
                return -1;
            }
            return 0;
        }
        MGR_LOG(MGR_INFO, "RTSP or RTSP OVER SSl Add New Connect! sock fd:%d \n", sock->GetHandle());
        if (startSession(attr, sock, bytes, length) < 0) {
            MGR_LOG(MGR_ERR, "init rtsp session failed\n");
            return -1;
        }
        return 0;
    }
    auto info = std::make_shared<ConnectInfo>();
    info->sock = sock;
    if (attr != nullptr) {
        info->attr = *attr;
        info->hasAttr = true;
    }
    // Bytes without the blank line yet are the start of the request.
    if (length > 0) {
        std::memcpy(info->buffer, bytes, static_cast<size_t>(length));
        info->length = length;
    }
    return registerPending(info, kHandedPendingMicros);
}

int CSessionManager::startSession(const ConnectAttr* attr, const std::shared_ptr<CSock>& sock, const char* bytes,
                                  int length) {
    if (!m_factory) return -1;
    IServerSession* session = m_factory->createSession(*this);
    if (session == nullptr) return -1;
    {
        // Listed before init(), because init() may already end the session through collect(),
        // which takes it off again. The lock is released first, since collect() needs it.
        std::lock_guard<std::mutex> guard(m_sessionLock);
        m_sessions.push_back(session);
    }
    if (session->init(attr, sock, bytes, length) < 0) {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        m_sessions.remove(session);
        return -1;
    }
    return 0;
}

// Moves a connection from the pending to the dead list; a second call for the same handle finds
// nothing. The dead entry keeps the socket open, so its number cannot go to a new connection while
// a late callback for the old one runs.
void CSessionManager::retire(int handle) {
    std::shared_ptr<ConnectInfo> info;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        auto it = m_pending.find(handle);
        if (it == m_pending.end()) return;
        info = it->second;
        m_pending.erase(it);
    }
    std::lock_guard<std::mutex> guard(m_deadLock);
    m_dead.push_back(DeadEntry{0, info->sock});
}

int CSessionManager::dropPending(int handle, const char* what) {
    std::shared_ptr<ConnectInfo> info;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        auto it = m_pending.find(handle);
        if (it != m_pending.end()) info = it->second;
    }
    if (info) {
        // Saved first, since the logging calls may change errno.
        const int err = errno;
        MGR_LOG(MGR_ERR, "%s error, socket(fd:%d) status:%d(%s)\n \n", what, handle, err, std::strerror(err));
        RemoveSock(*info->sock);
        retire(handle);
    }
    return -1;
}

// Reads once and decides. A positive result is the time left in microseconds; -1 means the manager
// is done with the socket, also after a successful hand-over. The shared pointer taken under the
// lock keeps the record valid if another thread retires it.
int CSessionManager::handle_input(int handle) {
    std::shared_ptr<ConnectInfo> info;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        auto it = m_pending.find(handle);
        if (it != m_pending.end()) info = it->second;
    }
    if (!info) {
        MGR_LOG(MGR_ERR, "sock invalid. \n");
        return 0;
    }
    // True only for a handed-over request that filled the buffer exactly, since a read that fills
    // it without a blank line ends the connection further down.
    if (info->length >= kPendingBufferSize) return overflow(handle, *info);
    // Stays -1 for a socket that is not a stream, which then ends like a failed receive.
    int got = -1;
    if (info->sock->GetType() == VarEdovuradi::SOCK_TYPE_STREAM) {
        got = static_cast<CSockStream&>(*info->sock).Recv(info->buffer + info->length,
                                                           kPendingBufferSize - info->length);
    }
    if (got < 0) {
        MGR_LOG(MGR_ERR, "sock recv failed, fd:%d \n", handle);
        RemoveSock(*info->sock);
        retire(handle);
        return -1;
    }
    // The time-out counts from the connection, not from the last byte, so
    // a client trickling bytes cannot hold its slot.
    // Bytes read after the deadline end the connection here: a time-out
    // re-armed for the past would wait for a clock event that may not come.
    const int64_t remaining = info->deadline - nowMicros();
    if (got == 0) return remaining > 0 ? remaining : dropPending(handle, "handle_input_timeout");
    info->length += got;
    if (!hasBlankLine(info->buffer, info->length)) {
        // A full buffer without the blank line never becomes a request: end
        // it now rather than at a next event that may never come.
        if (info->length >= kPendingBufferSize) return overflow(handle, *info);
        return remaining > 0 ? remaining : dropPending(handle, "handle_input_timeout");
    }

    // Off the reactor before the hand-over, so that no further event for this socket comes here
    // while its new owner uses it.
    RemoveSock(*info->sock);
    if (looksLikeHttp(info->buffer, info->length)) {
        std::lock_guard<std::mutex> guard(m_statusLock);
        if (m_httpManager && m_httpManager->addConnection(info->buffer, info->length, info->sock) != 0) {
            MGR_LOG(MGR_ERR, "adding http connect failed !\n");
            retire(handle);
            return -1;
        }
    } else if (startSession(info->hasAttr ? &info->attr : nullptr, info->sock, info->buffer, info->length) < 0) {
        MGR_LOG(MGR_ERR, "init rtsp session failed\n");
        retire(handle);
        return -1;
    }
    retire(handle);
    return -1;
}

// info is a reference, so the caller must hold the shared pointer: retire() drops the one in the
// list.
int CSessionManager::overflow(int handle, ConnectInfo& info) {
    MGR_LOG(MGR_ERR, "request buffer is overflow, fd:%d \n", handle);
    RemoveSock(*info.sock);
    retire(handle);
    return -1;
}

int CSessionManager::handle_exception(int handle) { return dropPending(handle, "handle_exception"); }

int CSessionManager::handle_input_timeout(int handle) { return dropPending(handle, "handle_input_timeout"); }

// The first tick that sees an entry marks it and the next one drops it. A socket retired just
// before tick 5 is marked at 5 and closes at 6.
void CSessionManager::sweepDead() {
    std::list<DeadEntry> drop;
    {
        std::lock_guard<std::mutex> guard(m_deadLock);
        for (auto it = m_dead.begin(); it != m_dead.end();) {
            if (it->age > 0) {
                auto next = std::next(it);
                drop.splice(drop.end(), m_dead, it);
                it = next;
            } else {
                it->age = 1;
                ++it;
            }
        }
    }
    // The sockets close here, outside the lock.
}

// Queues an ended session and does not delete it, because its own code may still be on the call
// stack, as when kill() calls this. The tick stamp starts the grace time.
int CSessionManager::collect(IServerSession* session) {
    if (session == nullptr) {
        MGR_LOG(MGR_ERR, "collect session[%p] to queue\n", static_cast<void*>(session));
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        m_sessions.remove(session);
    }
    {
        std::lock_guard<std::mutex> guard(m_collectedLock);
        m_collected.push_back(Collected{session, m_tick});
    }
    MGR_LOG(MGR_INFO, "SessionManager::collect, session=%p\n", static_cast<void*>(session));
    return 0;
}

int64_t CSessionManager::handle_timeout(int timerId) {
    std::vector<IServerSession*> doomed;
    bool idle = false;
    {
        std::lock_guard<std::mutex> guard(m_collectedLock);
        // cleanup() sets m_timerId to 0, so a tick that arrives after that ends here.
        if (timerId != m_timerId) return 0;
    }
    sweepDead();
    {
        std::lock_guard<std::mutex> guard(m_collectedLock);
        // With a grace of three ticks, a session stamped 2 stays while m_tick is 2, 3 and 4 and
        // goes at 5. Stamps are appended in rising order, so checking the front is enough.
        while (!m_collected.empty() && m_collected.front().tick + kCollectGraceTicks <= m_tick) {
            doomed.push_back(m_collected.front().session);
            m_collected.pop_front();
        }
        // sessionListSize() takes m_sessionLock inside m_collectedLock. Code that holds
        // m_sessionLock must therefore not take m_collectedLock, or the two can deadlock.
        idle = m_collected.empty() && sessionListSize() == 0;
        ++m_tick;
    }
    for (IServerSession* s : doomed) delete s;
    // Must stay last, because cleanup() closes the handler and handle_close() deletes this object.
    if (idle && status() == kManagerWaiting) cleanup();
    return 0;
}

// Does nothing when a timer runs. The lock is held over SetTimer() so that the first tick cannot
// compare against m_timerId before it is stored. After a failure the id stays 0 and the next call
// tries again.
void CSessionManager::startTimer() {
    std::lock_guard<std::mutex> guard(m_collectedLock);
    if (m_timerId != 0) return;
    const int id = SetTimer(1000000);
    // Timer ids are negative; -1 means none was made.
    m_timerId = id == -1 ? 0 : id;
    m_tick = 0;
}

// Publishes the record, then compares old and new; the first branch that matches is the one
// carried out. Refused once close() has set its state.
void CSessionManager::setConfig(const RtspSvrConfig& record) {
    const int st = status();
    if (st == kManagerClosing || st == kManagerWaiting || st == kManagerCleaned) {
        MGR_LOG(MGR_ERR, "session status(%d) is invalid \n", st);
        return;
    }
    startTimer();
    const RtspSvrConfigPtr before = currentRtspSvrConfig();
    publishRtspSvrConfig(record);
    const RtspSvrConfigPtr after = currentRtspSvrConfig();

    std::vector<IServerSession*> copy;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        // A copy, because killSession() may lead to collect(), which takes m_sessionLock and edits
        // the list. The pointers stay valid, as deletion waits for the grace ticks.
        copy.assign(m_sessions.begin(), m_sessions.end());
    }
    if (after->multicastConfig != m_multicast && sessionGroupsDiffer(after->multicastConfig, m_multicast)) {
        m_multicast = after->multicastConfig;
        for (IServerSession* s : copy) {
            if (s->isMulticast()) killSession(s, 1);
        }
    } else if (before->enableSvc != after->enableSvc) {
        {
            std::lock_guard<std::mutex> guard(m_sessionLock);
            // Runs with m_sessionLock held, so notifySvc() must not call collect(): the mutex is
            // not recursive.
            for (IServerSession* s : m_sessions) s->notifySvc(after->enableSvc);
        }
        std::lock_guard<std::mutex> guard(m_statusLock);
        if (m_httpManager) m_httpManager->configChanged(*before, *after);
    } else if (before->RtspSvrConfigSendFrameEventProc != after->RtspSvrConfigSendFrameEventProc) {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        for (IServerSession* s : m_sessions) s->reloadFrameEventFlags();
    }
}

// event tells the cause: 0 for a forced close, 1 for changed multicast groups, 2 for
// closeSession(). Call it without m_sessionLock, since kill() may collect the session.
void CSessionManager::killSession(IServerSession* session, int event) {
    if (session->kill(event)) {
        MGR_LOG(MGR_WARN, "session was killed,  cleanup for event(%d)....\n", event);
    }
}

// Ends pending connections, then the HTTP manager, then the sessions. With force they are killed;
// without it the manager waits for them to end. With no session left it cleans up at once.
void CSessionManager::close(bool force) {
    std::map<int, std::shared_ptr<ConnectInfo>> pending;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        pending.swap(m_pending);
    }
    for (auto& p : pending) {
        RemoveSock(*p.second->sock);
        // A callback may still hold the record: its socket goes the way of
        // retired ones, not closed under a running handler.
        std::lock_guard<std::mutex> guard(m_deadLock);
        m_dead.push_back(DeadEntry{0, p.second->sock});
    }
    std::unique_ptr<IRtspOverHttpManager> http;
    {
        std::lock_guard<std::mutex> guard(m_statusLock);
        m_status = kManagerClosing;
        http.swap(m_httpManager);
    }
    if (http) http->close(force);
    http.reset();

    std::vector<IServerSession*> copy;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        copy.assign(m_sessions.begin(), m_sessions.end());
    }
    size_t collected;
    {
        std::lock_guard<std::mutex> guard(m_collectedLock);
        collected = m_collected.size();
    }
    if (copy.empty() && collected == 0) {
        cleanup();
        return;
    }
    // The timer deletes the sessions and ends the wait; a server that never
    // had a configuration has none yet.
    startTimer();
    if (force) {
        for (IServerSession* s : copy) killSession(s, 0);
    }
    std::lock_guard<std::mutex> guard(m_statusLock);
    // Set last: the timer cleans up only in this state, so it cannot end the manager while the
    // loop above runs. A cleaned state must not be turned back.
    if (m_status != kManagerCleaned) m_status = kManagerWaiting;
}

void CSessionManager::cleanup() {
    {
        std::lock_guard<std::mutex> guard(m_statusLock);
        if (m_status == kManagerCleaned) {
            MGR_LOG(MGR_WARN, "session manager is cleanup \n");
            return;
        }
        m_status = kManagerCleaned;
    }
    int timer = 0;
    {
        std::lock_guard<std::mutex> guard(m_collectedLock);
        timer = m_timerId;
        // Cleared under the lock but destroyed outside it, since a running tick may be waiting for
        // m_collectedLock.
        m_timerId = 0;
    }
    if (timer != 0) DestroyTimer(timer);
    Close();
}

// The server is told first, because m_serverId is gone after the delete.
int CSessionManager::handle_close(VarEdovuradi::CNetHandler*) {
    Notify(m_serverId, kManagerClosedMsg, 0);
    delete this;
    return -1;
}

// value is compared as an address and not dereferenced, so one that matches no listed session is
// simply not found. Kinds other than 0 find nothing.
bool CSessionManager::closeSession(int kind, uintptr_t value) {
    IServerSession* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        if (kind == 0) {
            for (IServerSession* s : m_sessions) {
                if (reinterpret_cast<uintptr_t>(s) == value) found = s;
            }
        }
        if (found == nullptr) {
            MGR_LOG(MGR_ERR, "not find close session, valuse:%#lx \n", static_cast<unsigned long>(value));
            return false;
        }
        MGR_LOG(MGR_INFO, "close session, value:%#lx \n", static_cast<unsigned long>(value));
    }
    // Killed outside the list lock: the session's clean-up collects it. It
    // cannot be deleted meanwhile (deletion waits three ticks).
    killSession(found, 2);
    return true;
}

// Counts collected sessions too, because they exist until the timer deletes them. SessionCount
// comes from the factory and may cover more than this manager's lists.
int CSessionManager::getStatistics(Json::Value& out) {
    out["SessionCount"] = m_factory ? m_factory->sessionCount() : 0;
    const int mask = currentRtspSvrConfig()->RtspSvrConfigMediaFlowCalc.streamTypes;
    int counts[3] = {0, 0, 0};  // talk, live, playback
    uint64_t totals[3] = {0, 0, 0};
    auto add = [&](IServerSession* s) {
        const SessionMediaFacts f = s->mediaFacts();
        // Talk is the default class: no media, another kind, or live media with the talk flag.
        int cls = 0;
        if (f.hasMedia && f.kind == 0 && !s->isTalk()) {
            cls = 1;
        } else if (f.hasMedia && f.kind == 1) {
            cls = 2;
        }
        ++counts[cls];
        totals[cls] += f.hasMedia ? f.bytes : 0;
    };
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        for (IServerSession* s : m_sessions) add(s);
    }
    {
        std::lock_guard<std::mutex> guard(m_collectedLock);
        for (Collected& c : m_collected) add(c.session);
    }
    out["TalkSessionCount"] = counts[0];
    out["LiveSessionCount"] = counts[1];
    out["VodSessionCount"] = counts[2];
    static const char* const kFlow[3] = {"TalkFlow", "LiveFlow", "VodFlow"};
    for (int i = 0; i < 3; ++i) {
        // Mask bits 1, 2 and 4 ask for talk, live and playback. The shift turns bytes into whole
        // KiB, rounded down: 5000 gives 4.
        if (mask & (1 << i)) out[kFlow[i]] = static_cast<Json::UInt>(static_cast<uint32_t>(totals[i] >> 10));
    }
    return 0;
}

void CSessionManager::dumpSessions(bool detail) {
    std::lock_guard<std::mutex> guard(m_sessionLock);
    int n = 0;
    for (IServerSession* s : m_sessions) {
        ++n;
        RtspSessionInfo info{};
        s->sessionInfo(2, info);
        // The precision bounds each text by its array, so a field without a final zero is not read
        // past its end.
        VarEdovuradi::tracePrint("session[%d]: remoteIp[%.*s], urltype[%.*s], sessionId[%#lx], agent[%.*s]\n", n,
                    static_cast<int>(sizeof info.clientAddr), info.clientAddr, static_cast<int>(sizeof info.streamKind),
                    info.streamKind, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info.session)), static_cast<int>(sizeof info.userAgent),
                    info.userAgent);
        if (detail) VarEdovuradi::tracePrint("session[%d]: url[%.*s]\n", n, static_cast<int>(sizeof info.url), info.url);
    }
    VarEdovuradi::tracePrint("================= dumpsessions session count:%d end ================== \n", n);
}

int CSessionManager::status() const {
    std::lock_guard<std::mutex> guard(m_statusLock);
    return m_status;
}

uint64_t CSessionManager::tick() const {
    std::lock_guard<std::mutex> guard(m_collectedLock);
    return m_tick;
}

size_t CSessionManager::pendingCount() const {
    std::lock_guard<std::mutex> guard(m_pendingLock);
    return m_pending.size();
}

size_t CSessionManager::sessionListSize() const {
    std::lock_guard<std::mutex> guard(m_sessionLock);
    return m_sessions.size();
}

size_t CSessionManager::collectedCount() const {
    std::lock_guard<std::mutex> guard(m_collectedLock);
    return m_collected.size();
}

}  // namespace StreamApp
}  // namespace Korvex
