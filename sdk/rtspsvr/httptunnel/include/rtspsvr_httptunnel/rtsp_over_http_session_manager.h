// Pairs the two HTTP connections of an RTSP-over-HTTP tunnel by their
// x-sessioncookie: answers the GET, starts the tunnelled session when its
// POST arrives, hands later POST connections of the client to the running
// session, drops GETs whose POST does not come within 5 s, and closes
// ended sessions three ticks (seconds) after they collect themselves. Lives
// on the reactor: after stop it closes and deletes itself once its last
// session is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "infra/recursive_mutex.h"
#include "rtspsvr_server/server_session.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace VarEdovuradi {
class CSock;
}
namespace StreamApp {

class CHttpParser;
class CRtspOverHttpSession;

// The answer to a tunnel's GET, byte for byte.
extern const char kTunnelGetAnswer[];
// Time a GET waits for its POST (microseconds).
constexpr int32_t kTunnelPostWaitMicros = 5000000;
// Period of the collect timer (microseconds) and ticks before an ended
// session is closed.
constexpr int64_t kTunnelCollectMicros = 1000000;
constexpr uint64_t kTunnelCloseTicks = 3;
// Fewest GETs allowed to wait for their POST at once, whatever the
// connection limit.
constexpr int kTunnelMinWaitingGets = 64;

class CRtspOverHttpSessionManager : public VarEdovuradi::CNetHandler, public IRtspSessionManager {
public:
    struct HttpTunnelEntry {
        CRtspOverHttpSession* session = nullptr;  // not owned; null while the GET waits
        std::shared_ptr<VarEdovuradi::CSock> get;
        // When a waiting GET is dropped (monotonic microseconds): counted from
        // the GET, so bytes trickling in on it do not extend its wait.
        int64_t deadline = 0;
    };

    CRtspOverHttpSessionManager();

    // The first bytes of a new connection, up to the end of its HTTP header
    // and what followed it. 0 when taken, -1 when refused (the socket is
    // then not kept).
    int handleConnection(const char* data, int length, const std::shared_ptr<VarEdovuradi::CSock>& sock);
    int handleHttpRequest(const std::shared_ptr<VarEdovuradi::CSock>& sock, CHttpParser& parser);
    // Kills the running sessions when asked; from now on the manager closes
    // itself once no entry and no ended session is left.
    void stop(bool killSessions);
    void updateConfig(const RtspSvrConfig& before, const RtspSvrConfig& after);
    // IRtspSessionManager: a tunnelled session has ended.
    int collect(IServerSession* session) override;

    int handle_input(int handle) override;
    int handle_input_timeout(int handle) override;
    int64_t handle_timeout(int timerId) override;
    int handle_close(VarEdovuradi::CNetHandler* handler) override;

    // For tests.
    size_t entryCount() const;
    size_t waitingCount() const;
    size_t collectCount() const;
    uint64_t tick() const;
    int waitingLimit() const;

private:
    ~CRtspOverHttpSessionManager() override;
    // The entry whose GET socket has this descriptor.
    std::map<std::string, HttpTunnelEntry>::iterator findByGet(int handle);
    void startCollectTimer();

    mutable Ravud::CRecursiveMutex m_mapLock;
    std::map<std::string, HttpTunnelEntry> m_cookieMap;
    size_t m_waiting = 0;

    mutable std::mutex m_listLock;
    struct Collected {
        CRtspOverHttpSession* session;
        uint64_t tick;
    };
    std::list<Collected> m_collectList;
    int m_timerId = 0;
    uint64_t m_tick = 0;

    std::atomic<int> m_stopping{0};
};

// What the session manager holds: forwards to the tunnel manager, which
// outlives it on the reactor.
class CRtspOverHttpManagerHandle : public IRtspOverHttpManager {
public:
    CRtspOverHttpManagerHandle();
    ~CRtspOverHttpManagerHandle() override;
    int addConnection(const char* bytes, int length, const std::shared_ptr<VarEdovuradi::CSock>& sock) override;
    void close(bool force) override;
    void configChanged(const RtspSvrConfig& before, const RtspSvrConfig& after) override;
    CRtspOverHttpSessionManager* manager() const { return m_manager; }

private:
    CRtspOverHttpSessionManager* m_manager;
    bool m_closed = false;
};

}  // namespace StreamApp
}  // namespace Korvex
