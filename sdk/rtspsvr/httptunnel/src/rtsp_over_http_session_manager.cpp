/*
 * Pairs the two HTTP connections of an RTSP-over-HTTP tunnel by their session cookie. A GET is
 * answered, put in the cookie map and watched by the reactor until a POST with the same cookie
 * arrives, its client leaves or the wait runs out; the POST then starts a session that owns the
 * work on both. Ended sessions pass through a collect list, and the timer takes them out of the
 * map before closing them some ticks later. The map and the list have separate locks. After stop
 * the same timer closes the manager once both are empty, and the manager deletes itself; the
 * handle class shields callers from that.
 */
#include "rtspsvr_httptunnel/rtsp_over_http_session_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "infra/clock.h"
#include "rtspsvr_httptunnel/rtsp_over_http_session.h"
#include "rtspsvr_names/server_names.h"
#include "streamapp_session/http_parser.h"
#include "streamsvr/svrlog.h"
#include "varedovuradi/sock.h"
#include "varedovuradi/sock_addr.h"

namespace Korvex {
namespace StreamApp {

// Passes this to the logger, so it works in member functions but not in the free helpers below.
#define HTTP_MGR_LOG(level, ...) \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)

// There is no Content-Length, since the answers to the tunnelled requests follow on this
// connection for as long as it lasts.
const char kTunnelGetAnswer[] =
    "HTTP/1.0 200 OK\r\nServer: Rtsp Server/3.0\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";

namespace {

// Bytes a waiting GET connection is read (and the data dropped) at a time.
const int kGetDrainSize = 8192;
// Send attempts of the GET answer before the connection counts as failed.
const int kAnswerSendTries = 64;

// Compares the addresses without the ports, because the GET and the POST of one client come from
// different ports. An address that cannot be read counts as a mismatch, so the caller refuses.
bool sameHost(const VarEdovuradi::CSock& a, const VarEdovuradi::CSock& b) {
    VarEdovuradi::CSockAddrStorage x;
    VarEdovuradi::CSockAddrStorage y;
    char ipA[64] = {0};
    char ipB[64] = {0};
    if (a.GetRemoteAddr(x) != 0 || b.GetRemoteAddr(y) != 0) return false;
    if (x.GetIpStr(ipA, sizeof(ipA)) == nullptr || y.GetIpStr(ipB, sizeof(ipB)) == nullptr) return false;
    return std::strcmp(ipA, ipB) == 0;
}

}  // namespace

CRtspOverHttpSessionManager::CRtspOverHttpSessionManager() {
    HTTP_MGR_LOG(StreamSvr::SVR_LOG_INFO, "create rtsp over http session manager\n");
}

CRtspOverHttpSessionManager::~CRtspOverHttpSessionManager() {
    HTTP_MGR_LOG(StreamSvr::SVR_LOG_INFO, "destroy rtsp over http session manager\n");
}

// The larger of the configured maximum and the fixed floor. It is worked out anew for each new
// GET, so a changed configuration counts from the next one.
int CRtspOverHttpSessionManager::waitingLimit() const {
    const int maxConns = currentRtspSvrConfig()->RtspSvrConfigMaxConns;
    return maxConns > kTunnelMinWaitingGets ? maxConns : kTunnelMinWaitingGets;
}

// Takes a connection whose first bytes were already read by the caller. On 0 the map entry or the
// session holds sock from then on; on -1 the request was refused.
int CRtspOverHttpSessionManager::handleConnection(const char* data, int length,
                                                  const std::shared_ptr<VarEdovuradi::CSock>& sock) {
    CHttpParser parser;
    int room = 0;
    char* at = parser.getFreeSpace(room);
    // The length must fit the parser's own buffer before anything is copied; a request that does
    // not fit is refused rather than cut.
    if (data == nullptr || length < 0 || at == nullptr || length > room) {
        HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "insufficient buffer, data len=%d, buf len=%d\n", length, room);
        return -1;
    }
    // Bytes from the first NUL on are left out, so a request that starts with a NUL has a length
    // of 0 and is refused below.
    const int copied = static_cast<int>(strnlen(data, static_cast<size_t>(length)));
    std::memcpy(at, data, static_cast<size_t>(copied));
    (void)parser.addLength(copied);
    // What is logged of a refused request: its first line only, since the
    // rest may hold credentials or the request's body.
    int firstLine = 0;
    while (firstLine < copied && data[firstLine] != '\r' && data[firstLine] != '\n') ++firstLine;
    if (copied == 0 || parser.parse() != CHttpParser::kParsed) {
        HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "http parse failed, req:%.*s\n", firstLine, data);
        return -1;
    }
    if (handleHttpRequest(sock, parser) != 0) {
        HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "handle_http_request failed, req:%.*s\n", firstLine, data);
        return -1;
    }
    return 0;
}

// The reactor names a connection by its handle while the map is keyed by cookie, hence the walk.
// The caller must hold the map's lock for as long as it uses the iterator. Paired entries keep
// their GET and are found too, so callers must look at the session themselves.
std::map<std::string, CRtspOverHttpSessionManager::HttpTunnelEntry>::iterator
CRtspOverHttpSessionManager::findByGet(int handle) {
    for (auto it = m_cookieMap.begin(); it != m_cookieMap.end(); ++it) {
        if (it->second.get && it->second.get->GetHandle() == handle) return it;
    }
    return m_cookieMap.end();
}

// The cookie and the method decide. With an unknown cookie a GET starts to wait and a POST is
// refused. With a known cookie a GET is refused, the first POST starts the session and a later
// POST replaces the request connection.
int CRtspOverHttpSessionManager::handleHttpRequest(const std::shared_ptr<VarEdovuradi::CSock>& sock,
                                                   CHttpParser& parser) {
    if (!sock || !sock->IsValid()) {
        HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "handle http request failed, invalid parameter.\n");
        return -1;
    }
    const std::string& cookie = parser.sessionCookie();
    const bool isGet = parser.method() == kHttpMethodGet;
    // Held to the end, through the send and the session's start, so two requests with one cookie
    // can neither both add an entry nor both start a session. It also covers a client that sends
    // its POST as soon as it reads the answer: that POST waits here until the GET's entry is in
    // the map.
    Ravud::CRecursiveGuard guard(m_mapLock);
    auto found = m_cookieMap.find(cookie);
    if (found == m_cookieMap.end()) {
        if (!isGet) {
            HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "POST Request,no cookie match, cookie:%s\n", cookie.c_str());
            return -1;
        }
        if (m_stopping.load() != 0) {
            HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "GET Request while stopping, cookie:%s\n", cookie.c_str());
            return -1;
        }
        // Each waiting GET holds a connection for up to 5 s: their number is
        // bounded whatever the clients do.
        if (m_waiting >= static_cast<size_t>(waitingLimit())) {
            HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "too many GET Requests waiting for their POST(%d), cookie:%s\n",
                         static_cast<int>(m_waiting), cookie.c_str());
            return -1;
        }
        // The cast below is valid for stream sockets alone.
        if (sock->GetType() != VarEdovuradi::SOCK_TYPE_STREAM) {
            HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "new_sock->Send failed ret<0, errno=%d\n", 0);
            return -1;
        }
        VarEdovuradi::CSockStream& stream = static_cast<VarEdovuradi::CSockStream&>(*sock);
        // The array's closing NUL is not sent.
        const int total = static_cast<int>(sizeof(kTunnelGetAnswer)) - 1;
        int sent = 0;
        // Send may take part of the answer: if 50 of the 88 bytes go out, the next try sends the
        // other 38. A try that sends nothing still counts, so a stuck peer cannot hold the map's
        // lock in this loop without end.
        for (int tries = 0; sent < total && tries < kAnswerSendTries; ++tries) {
            const int n = stream.Send(kTunnelGetAnswer + sent, total - sent);
            if (n < 0) break;
            sent += n;
        }
        if (sent < total) {
            HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "new_sock->Send failed ret<0, errno=%d\n", errno);
            return -1;
        }
        HttpTunnelEntry entry;
        entry.get = sock;
        // Fixed once on the monotonic clock, so neither later bytes nor a change of the wall clock
        // moves the end of the wait.
        entry.deadline = static_cast<int64_t>(Ravud::Clock::monotonicMicros()) + kTunnelPostWaitMicros;
        m_cookieMap[cookie] = entry;
        ++m_waiting;
        // Without the registration neither the client's leaving nor the time-out would be noticed,
        // so on failure the entry and its count are both taken back.
        if (RegisterSock(*sock, VarEdovuradi::NET_MASK_READ, kTunnelPostWaitMicros) != 0) {
            m_cookieMap.erase(cookie);
            --m_waiting;
            return -1;
        }
        return 0;
    }
    if (isGet) {
        HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "multicast GET with same cookie not supported, cookie:%s\n",
                     cookie.c_str());
        return -1;
    }
    HttpTunnelEntry& entry = found->second;
    if (entry.session == nullptr) {
        // A session started now would outlive the stop.
        if (m_stopping.load() != 0) {
            HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "POST Request while stopping, cookie:%s\n", cookie.c_str());
            return -1;
        }
        (void)RemoveSock(*entry.get);
        // m_waiting counts the entries without a session. This one stops counting here, so the
        // failure paths below erase it without lowering the count again.
        --m_waiting;
        CRtspOverHttpSession* session = new (std::nothrow) CRtspOverHttpSession(this);
        if (session == nullptr) {
            m_cookieMap.erase(found);
            return -1;
        }
        // The session takes the body; an empty one is not a missing one.
        static const char kEmpty[] = "";
        const char* body = parser.length() > 0 ? parser.data() : kEmpty;
        // A failed start costs the GET its entry too, so the client has to begin again with a new
        // GET. The session is not deleted here, as sessions end through collect and the timer.
        if (session->init(sock, entry.get, body, parser.length()) != 0) {
            m_cookieMap.erase(cookie);
            // The body is logged by its length only: it may carry
            // credentials.
            HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "init failed for mesg(len:%d) \n", parser.length());
            return -1;
        }
        // Set after init has succeeded. From here the reactor callbacks below leave the entry
        // alone, and handle_timeout can match it against the ended sessions.
        entry.session = session;
        return 0;
    }
    // Another POST of a running tunnel takes over its requests: only from
    // the host of the GET, or anyone who saw the cookie could drive the
    // session with its client's rights.
    if (!entry.get || !sameHost(*entry.get, *sock)) {
        HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "POST Request, cookie owner mismatch, cookie:%s\n", cookie.c_str());
        return -1;
    }
    static const char kEmpty[] = "";
    // A refused replacement leaves the entry and its session in the map.
    if (entry.session->SetPostStream(sock, parser.length(), parser.length() > 0 ? parser.data() : kEmpty) != 0) {
        HTTP_MGR_LOG(StreamSvr::SVR_LOG_ERR, "SetPostStream failed\n");
        return -1;
    }
    return 0;
}

// Serves a GET that still waits for its POST: what it sends is read and dropped, and a failed read
// means its client has gone.
int CRtspOverHttpSessionManager::handle_input(int handle) {
    Ravud::CRecursiveGuard guard(m_mapLock);
    auto it = findByGet(handle);
    // A callback may have waited for the lock while a POST paired this entry or a time-out erased
    // it; the socket is then no longer this handler's business.
    if (it == m_cookieMap.end() || it->second.session != nullptr) return 0;
    // The copy keeps the socket alive when the entry is erased below.
    std::shared_ptr<VarEdovuradi::CSock> sock = it->second.get;
    int got = -1;
    if (sock->GetType() == VarEdovuradi::SOCK_TYPE_STREAM) {
        // One read per event: the socket may block, and the reactor calls
        // again while bytes are left.
        char drain[kGetDrainSize];
        got = static_cast<VarEdovuradi::CSockStream&>(*sock).Recv(drain, sizeof(drain));
    }
    if (got < 0) {
        HTTP_MGR_LOG(StreamSvr::SVR_LOG_WARN, "http GET connection disconnected\n");
        (void)RemoveSock(*sock);
        m_cookieMap.erase(it);
        --m_waiting;
        return -1;
    }
    // The wait goes on from the GET's arrival, not from these bytes.
    const int64_t remaining = it->second.deadline - static_cast<int64_t>(Ravud::Clock::monotonicMicros());
    // If the wait is 5 s and bytes arrive 3 s after the GET, about 2 s are returned, so a client
    // cannot prolong its wait by sending.
    if (remaining > 0) return remaining;
    HTTP_MGR_LOG(StreamSvr::SVR_LOG_WARN, "http GET Request Timeout\n");
    (void)RemoveSock(*sock);
    m_cookieMap.erase(it);
    --m_waiting;
    return -1;
}

// Drops a GET whose POST did not come in time; the entry is checked again for the same reason as
// in handle_input.
int CRtspOverHttpSessionManager::handle_input_timeout(int handle) {
    Ravud::CRecursiveGuard guard(m_mapLock);
    auto it = findByGet(handle);
    if (it == m_cookieMap.end() || it->second.session != nullptr) return 0;
    HTTP_MGR_LOG(StreamSvr::SVR_LOG_WARN, "http GET Request Timeout\n");
    (void)RemoveSock(*it->second.get);
    // Erased after RemoveSock, because the entry may hold the last reference to the socket.
    m_cookieMap.erase(it);
    --m_waiting;
    return -1;
}

void CRtspOverHttpSessionManager::startCollectTimer() {
    // Under the list's lock.
    if (m_timerId != 0) return;
    // A failed start leaves the id at 0, so the next collect or stop tries again. Setting the tick
    // back to 0 does not disturb the list: a timer ends with the list empty, and sessions
    // collected while no timer could be started carry tick 0.
    const int id = SetTimer(kTunnelCollectMicros);
    m_timerId = id == -1 ? 0 : id;
    m_tick = 0;
}

// Called when a session ends; others than tunnel sessions are refused with -1. The session stays
// allocated until the timer closes it.
int CRtspOverHttpSessionManager::collect(IServerSession* ended) {
    CRtspOverHttpSession* session = dynamic_cast<CRtspOverHttpSession*>(ended);
    if (session == nullptr) return -1;
    // The map's entry goes at the next tick, not here: a session may end on
    // its channel's thread while that holds the channel's lock, and the map's
    // lock is held around calls into sessions (which take channel locks).
    HTTP_MGR_LOG(StreamSvr::SVR_LOG_INFO, "collect, session=%p \n", static_cast<void*>(session));
    std::lock_guard<std::mutex> guard(m_listLock);
    // Comes before the push, since starting a timer resets m_tick and the session must be stamped
    // with the new count.
    startCollectTimer();
    m_collectList.push_back(Collected{session, m_tick});
    return 0;
}

// One tick of the collect timer: picks the sessions that are due, clears ended ones from the map,
// closes the due ones and, after stop, ends the manager. The list's lock is released before the
// map's is taken, because a session that fails in init can be collected while the map's lock is
// held; nesting them the other way round here could deadlock.
int64_t CRtspOverHttpSessionManager::handle_timeout(int timerId) {
    std::vector<CRtspOverHttpSession*> closing;
    std::vector<CRtspOverHttpSession*> ended;
    bool listEmpty = false;
    bool stopTimer = false;
    {
        std::lock_guard<std::mutex> guard(m_listLock);
        // A late call of a timer that has already ended must not advance the count of its
        // successor.
        if (timerId != m_timerId || m_timerId == 0) return 0;
        // Sessions are appended with the current tick, so the oldest stand in front and the first
        // one not yet due ends the search. With a delay of 3 ticks, a session collected at tick 0
        // stays for three calls, which raise m_tick to 3, and is taken at the fourth.
        while (!m_collectList.empty() && m_collectList.front().tick + kTunnelCloseTicks <= m_tick) {
            closing.push_back(m_collectList.front().session);
            m_collectList.pop_front();
        }
        for (const Collected& c : m_collectList) ended.push_back(c.session);
        if (!m_collectList.empty()) {
            // While stopping, the timer runs on even with an empty list, since waiting GETs or
            // running sessions may still fill the map and a later tick has to see it empty.
            ++m_tick;
        } else if (m_stopping.load() == 0) {
            // Nothing to close: the timer ends (a later collect starts one).
            m_timerId = 0;
            stopTimer = true;
        }
        listEmpty = m_collectList.empty();
    }
    bool mapEmpty;
    {
        // Ended sessions leave the map before any of them is closed.
        Ravud::CRecursiveGuard guard(m_mapLock);
        // Sessions still serving their delay are included, so a cookie is free again at the first
        // tick after its session ended. m_waiting stays as it is, because entries with a session
        // are not counted in it.
        ended.insert(ended.end(), closing.begin(), closing.end());
        for (auto it = m_cookieMap.begin(); it != m_cookieMap.end();) {
            if (it->second.session != nullptr &&
                std::find(ended.begin(), ended.end(), it->second.session) != ended.end()) {
                it = m_cookieMap.erase(it);
            } else {
                ++it;
            }
        }
        mapEmpty = m_cookieMap.empty();
    }
    // The reactor deletes each session once none of its callbacks runs.
    for (CRtspOverHttpSession* session : closing) session->Close();
    if (listEmpty && mapEmpty && m_stopping.load() != 0) {
        HTTP_MGR_LOG(StreamSvr::SVR_LOG_INFO, "rtsp over http session manager closes\n");
        Close();
    }
    // Reads a local alone, as the object may be gone after Close. -1 ends the timer and 0 keeps
    // it.
    return stopTimer ? -1 : 0;
}

// The manager must therefore be created with new, and nobody else may delete it.
int CRtspOverHttpSessionManager::handle_close(VarEdovuradi::CNetHandler*) {
    delete this;
    return 0;
}

// Without killSessions the running sessions go on to their own end. Either way new GETs and new
// sessions are refused, and the timer closes the manager when nothing is left.
void CRtspOverHttpSessionManager::stop(bool killSessions) {
    // Set before the map is walked. A POST that passed the check earlier holds the map's lock
    // until its session is in the map, so the walk finds it; a later one sees the flag.
    m_stopping.store(1);
    if (killSessions) {
        std::vector<CRtspOverHttpSession*> running;
        {
            Ravud::CRecursiveGuard guard(m_mapLock);
            for (auto& item : m_cookieMap) {
                if (item.second.session != nullptr) running.push_back(item.second.session);
            }
        }
        // A killed session collects itself, which takes the map's lock.
        for (CRtspOverHttpSession* session : running) session->kill();
    }
    std::lock_guard<std::mutex> guard(m_listLock);
    // Needed even with nothing to collect, since the manager's end is noticed in handle_timeout.
    startCollectTimer();
}

// Acts on a change of enableSvc alone. The map's lock keeps the sessions valid during the calls,
// because handle_timeout removes a session from the map under that lock before closing it.
void CRtspOverHttpSessionManager::updateConfig(const RtspSvrConfig& before, const RtspSvrConfig& after) {
    if (before.enableSvc == after.enableSvc) return;
    Ravud::CRecursiveGuard guard(m_mapLock);
    HTTP_MGR_LOG(StreamSvr::SVR_LOG_INFO, "Update svc Config, enableSvc=%d \n", after.enableSvc ? 1 : 0);
    for (auto& item : m_cookieMap) {
        if (item.second.session != nullptr) item.second.session->notifySvc(after.enableSvc);
    }
}

// Counts waiting GETs, paired tunnels and ended sessions that the next tick has yet to remove.
size_t CRtspOverHttpSessionManager::entryCount() const {
    Ravud::CRecursiveGuard guard(m_mapLock);
    return m_cookieMap.size();
}

size_t CRtspOverHttpSessionManager::waitingCount() const {
    Ravud::CRecursiveGuard guard(m_mapLock);
    return m_waiting;
}

// Starts again from 0 with each new timer, so values are comparable within one timer's run.
uint64_t CRtspOverHttpSessionManager::tick() const {
    std::lock_guard<std::mutex> guard(m_listLock);
    return m_tick;
}

size_t CRtspOverHttpSessionManager::collectCount() const {
    std::lock_guard<std::mutex> guard(m_listLock);
    return m_collectList.size();
}

// The handle does not delete the manager, which goes by itself some time after stop. m_closed
// therefore guards each use of the pointer: once it is set, the manager may no longer exist.
CRtspOverHttpManagerHandle::CRtspOverHttpManagerHandle() : m_manager(new CRtspOverHttpSessionManager) {}

CRtspOverHttpManagerHandle::~CRtspOverHttpManagerHandle() {
    // A manager never closed goes as at a forced stop.
    if (!m_closed) m_manager->stop(true);
}

int CRtspOverHttpManagerHandle::addConnection(const char* bytes, int length,
                                              const std::shared_ptr<VarEdovuradi::CSock>& sock) {
    if (m_closed) return -1;
    return m_manager->handleConnection(bytes, length, sock);
}

// The first call decides: after close(false), a later close(true) changes nothing and the sessions
// run to their end.
void CRtspOverHttpManagerHandle::close(bool force) {
    if (m_closed) return;
    m_closed = true;
    m_manager->stop(force);
}

void CRtspOverHttpManagerHandle::configChanged(const RtspSvrConfig& before, const RtspSvrConfig& after) {
    if (!m_closed) m_manager->updateConfig(before, after);
}

}  // namespace StreamApp
}  // namespace Korvex
