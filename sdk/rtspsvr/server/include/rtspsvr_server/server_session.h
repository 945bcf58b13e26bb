// What the connection side of the RTSP server (listener and session manager)
// needs of the sessions it starts, kept as small interfaces so that the
// sessions and the RTSP-over-HTTP pairing can be built apart from it.
#pragma once

#include <cstdint>
#include <memory>

#include "rtspsvr_svrconfig/rtsp_svr_config.h"
#include "rtspsvr_svrconfig/session_info.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamApp {

// Attributes handed with a connection from the application through the
// loader and the manager to the session.
struct ConnectAttr {
    int32_t kind = 2;
    // The session writes its handle here once it exists.
    std::shared_ptr<uintptr_t> sessionSlot;
    int32_t values[8] = {};
};

class IServerSession;

// The manager as a session sees it.
class IRtspSessionManager {
public:
    virtual ~IRtspSessionManager() = default;
    // The session has ended; the manager deletes it later on another thread.
    // 0, or -1 for a null session.
    virtual int collect(IServerSession* session) = 0;
};

// Media object facts for the statistics.
struct SessionMediaFacts {
    bool hasMedia = false;
    int kind = 2;  // 0 live, 1 playback, other talk
    uint64_t bytes = 0;
};

// A running server session. Deleted by the manager only, never on its own
// thread.
class IServerSession {
public:
    virtual ~IServerSession() = default;
    // Takes the connection and parses bytes (may be null) as its first
    // request(s). Negative on failure; the session then keeps no reference
    // to sock (the caller gives a refused handle back exactly once) and
    // disposes of itself by collecting itself.
    virtual int init(const ConnectAttr* attr, const std::shared_ptr<VarEdovuradi::CSock>& sock, const char* bytes,
                     int length) = 0;
    virtual void notifySvc(bool enable) = 0;
    virtual void reloadFrameEventFlags() = 0;
    virtual bool isMulticast() const = 0;
    // Under the session's state lock: a running session (state 0) becomes
    // killed (4) and runs its clean-up; true then, false for any other state.
    virtual bool kill(int event) = 0;
    virtual void sessionInfo(int method, RtspSessionInfo& info) = 0;
    virtual SessionMediaFacts mediaFacts() = 0;
    virtual bool isTalk() const = 0;
};

// Pairs the GET and POST connections of RTSP tunnelled over HTTP.
class IRtspOverHttpManager {
public:
    virtual ~IRtspOverHttpManager() = default;
    // 0 when taken; a refused sock is not kept.
    virtual int addConnection(const char* bytes, int length, const std::shared_ptr<VarEdovuradi::CSock>& sock) = 0;
    virtual void close(bool force) = 0;
    virtual void configChanged(const RtspSvrConfig& before, const RtspSvrConfig& after) = 0;
};

// Makes the sessions; also the source of the process-wide session count.
class IServerSessionFactory {
public:
    virtual ~IServerSessionFactory() = default;
    virtual IServerSession* createSession(IRtspSessionManager& manager) = 0;
    // Null when RTSP over HTTP is not served.
    virtual std::unique_ptr<IRtspOverHttpManager> createHttpManager() = 0;
    virtual int sessionCount() = 0;
};

}  // namespace StreamApp
}  // namespace Korvex
