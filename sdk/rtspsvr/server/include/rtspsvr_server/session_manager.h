// Sits between the listener and the sessions: reads the first request of a
// new connection, tells RTSP from RTSP over HTTP, enforces the connection
// limit, starts sessions, deletes ended ones after a grace period and
// publishes the configuration to them. No thread of its own.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "rtspsvr_config/config_items.h"
#include "rtspsvr_server/server_session.h"
#include "varedovuradi/net_handler.h"

namespace Korvex {
namespace StreamApp {

// Bytes a pending connection may send before its header ends.
constexpr int kPendingBufferSize = 2048;
// Time a pending connection has for its first request (microseconds).
constexpr int32_t kAcceptedPendingMicros = 5000000;
constexpr int32_t kHandedPendingMicros = 10000000;
// Timer ticks between collection and deletion of a session.
constexpr uint64_t kCollectGraceTicks = 3;
// Message the manager sends its server when it has closed.
constexpr int kManagerClosedMsg = 1;

enum SessionManagerStatus { kManagerRunning = 0, kManagerClosing = 2, kManagerWaiting = 3, kManagerCleaned = 4 };

// Connections are refused while more than maxConns + 10 sessions exist; a
// negative maximum means no limit.
bool connectionLimitRefuses(int maxConns, int sessionCount);
// "GET /" or "POST /" anywhere in the bytes, letter case ignored.
bool looksLikeHttp(const char* bytes, int length);

class CSessionManager : public VarEdovuradi::CNetHandler, public IRtspSessionManager {
public:
    CSessionManager(int serverHandlerId, std::shared_ptr<IServerSessionFactory> factory);
    ~CSessionManager() override;

    int addConnection(const std::shared_ptr<VarEdovuradi::CSock>& sock);
    int addNewConnect(const ConnectAttr* attr, const std::shared_ptr<VarEdovuradi::CSock>& sock, const char* bytes);
    int collect(IServerSession* session) override;
    void setConfig(const RtspSvrConfig& record);
    void close(bool force);
    bool closeSession(int kind, uintptr_t value);
    int getStatistics(Json::Value& out);
    void dumpSessions(bool detail);

    int handle_input(int handle) override;
    int handle_exception(int handle) override;
    int handle_input_timeout(int handle) override;
    int64_t handle_timeout(int timerId) override;
    int handle_close(VarEdovuradi::CNetHandler* handler) override;

    // For tests and the console.
    int status() const;
    uint64_t tick() const;
    size_t pendingCount() const;
    size_t sessionListSize() const;
    size_t collectedCount() const;

    struct ConnectInfo {
        std::shared_ptr<VarEdovuradi::CSock> sock;
        char buffer[kPendingBufferSize + 1] = {};
        int length = 0;
        ConnectAttr attr;
        bool hasAttr = false;
        int64_t deadline = 0;  // monotonic microseconds
    };

private:
    int registerPending(const std::shared_ptr<ConnectInfo>& info, int32_t timeoutMicros);
    int startSession(const ConnectAttr* attr, const std::shared_ptr<VarEdovuradi::CSock>& sock, const char* bytes,
                     int length);
    void retire(int handle);
    int dropPending(int handle, const char* what);
    int overflow(int handle, ConnectInfo& info);
    void sweepDead();
    void startTimer();
    void killSession(IServerSession* session, int event);
    void cleanup();
    int maxConns() const;

    std::shared_ptr<IServerSessionFactory> m_factory;

    mutable std::mutex m_pendingLock;
    std::map<int, std::shared_ptr<ConnectInfo>> m_pending;

    std::mutex m_deadLock;
    struct DeadEntry {
        int age;
        std::shared_ptr<VarEdovuradi::CSock> sock;
    };
    std::list<DeadEntry> m_dead;

    std::unique_ptr<IRtspOverHttpManager> m_httpManager;
    CMulticastConfig m_multicast;

    mutable std::mutex m_sessionLock;
    std::list<IServerSession*> m_sessions;

    mutable std::mutex m_collectedLock;
    struct Collected {
        IServerSession* session;
        uint64_t tick;
    };
    std::list<Collected> m_collected;
    int m_timerId = 0;
    uint64_t m_tick = 0;

    mutable std::mutex m_statusLock;
    int m_status = kManagerRunning;
    int m_serverId;
};

}  // namespace StreamApp
}  // namespace Korvex
