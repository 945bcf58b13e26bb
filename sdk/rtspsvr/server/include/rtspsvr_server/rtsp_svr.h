// The plain RTSP server: one listening socket and the session manager. It
// accepts connections on the reactor and takes over sockets the device
// accepted elsewhere. Ends with stop(); deletes itself afterwards.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "rtspsvr_server/session_manager.h"
#include "varedovuradi/sock.h"
#include "varedovuradi/sock_addr.h"

namespace Korvex {
namespace StreamApp {

class CRtspSvr : public VarEdovuradi::CNetHandler {
public:
    explicit CRtspSvr(std::shared_ptr<IServerSessionFactory> factory);

    int open(const VarEdovuradi::CSockAddrStorage& address);
    // Takes handle only on success; on -1 the caller still owns it.
    int addNewConnect(int handle, const char* bytes, const ConnectAttr* attr);
    // Closes the listener and the manager; with force and wait, returns once
    // every session has gone. The object is deleted afterwards on the
    // reactor: do not use it after the call.
    void stop(bool force, bool wait);

    int handle_input(int handle) override;
    int handle_message(int fromId, int msg, int attach) override;
    int handle_close(VarEdovuradi::CNetHandler* handler) override;

    int ipType() const { return m_ipType; }
    // The bound port (after a port-0 open), 0 when nothing listens.
    uint16_t listenPort();
    // Null once stopped.
    CSessionManager* sessionManager() {
        std::lock_guard<std::mutex> guard(m_managerLock);
        return m_manager;
    }

private:
    ~CRtspSvr() override;

    VarEdovuradi::CSockAcceptor m_acceptor;
    std::mutex m_managerLock;  // the acceptor and the manager pointer
    CSessionManager* m_manager;
    int m_ipType = 1;
    std::mutex m_stopLock;
    std::condition_variable m_stopCond;
    bool m_managerClosed = false;
};

}  // namespace StreamApp
}  // namespace Korvex
