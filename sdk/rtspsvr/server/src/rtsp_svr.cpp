/*
 * Accepts RTSP connections on one listening socket and passes each to the session manager, which
 * starts the sessions. Sockets come in either from the acceptor through handle_input or already
 * open through addNewConnect. Both run under m_managerLock, which also covers the moment when stop
 * closes the acceptor and takes the manager pointer away. The manager reports its end by a
 * message, which wakes a waiting stop, and the object then deletes itself in handle_close.
 */
#include "rtspsvr_server/rtsp_svr.h"

#include "streamsvr/svrlog.h"

#define SVR_OBJ_LOG(level, ...) \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), __VA_ARGS__)

namespace Korvex {
namespace StreamApp {

using VarEdovuradi::CSockAddrStorage;
using VarEdovuradi::CSockStream;

// The manager gets this handler's id, the address for its closing message.
CRtspSvr::CRtspSvr(std::shared_ptr<IServerSessionFactory> factory)
    : m_manager(new CSessionManager(GetID(), std::move(factory))) {
    SVR_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "create rtspsvr\n");
}

// The manager is still set here only when stop was not called before.
CRtspSvr::~CRtspSvr() {
    if (m_manager != nullptr) {
        CSessionManager* manager = m_manager;
        m_manager = nullptr;
        manager->close(true);
    }
}

int CRtspSvr::open(const CSockAddrStorage& address) {
    // Port 0 is allowed: the system picks one, read back with listenPort.
    const int family = address.GetHeldFamily();
    if (family != 1 && family != 2) {
        SVR_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "listen_addr is invalid \n");
        return -1;
    }
    if (m_acceptor.Open(address) != 0) {
        SVR_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "open listen failed, port:%d\n", address.GetPort());
        return -1;
    }
    m_ipType = family == 1 ? 1 : 2;
    SVR_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "Start RTSP Server success! listen port: %d, ip_type: %d \n", listenPort(),
                m_ipType);
    // A listener the reactor does not watch would never accept, so it is closed again and
    // listenPort returns 0.
    if (RegisterSock(m_acceptor, VarEdovuradi::NET_MASK_READ, 0) != 0) {
        m_acceptor.Close();
        return -1;
    }
    return 0;
}

uint16_t CRtspSvr::listenPort() {
    if (!m_acceptor.IsValid()) return 0;
    CSockAddrStorage local;
    if (m_acceptor.GetLocalAddr(local) != 0) return 0;
    return local.GetPort();
}

int CRtspSvr::handle_input(int) {
    // Drain what is waiting: one readable event may stand for many.
    std::lock_guard<std::mutex> guard(m_managerLock);
    for (;;) {
        auto sock = std::make_shared<CSockStream>();
        if (!m_acceptor.IsValid() || m_acceptor.Accept(*sock) != 0) break;
        // A refused connection closes when sock goes.
        if (m_manager != nullptr) (void)m_manager->addConnection(sock);
    }
    return 0;
}

int CRtspSvr::addNewConnect(int handle, const char* bytes, const ConnectAttr* attr) {
    std::lock_guard<std::mutex> guard(m_managerLock);
    if (m_manager == nullptr) return -1;
    if (handle < 0) {
        SVR_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "addNewConnect failed! sock:%d. \n", handle);
        return -1;
    }
    auto sock = std::make_shared<CSockStream>();
    if (sock->Attach(handle) != 0) {
        SVR_OBJ_LOG(StreamSvr::SVR_LOG_ERR, "attach sock failed!\n");
        return -1;
    }
    const int result = m_manager->addNewConnect(attr, sock, bytes);
    // A count of 1 means the manager kept no reference, so detaching cannot take the handle away
    // from another holder.
    if (result != 0 && sock.use_count() == 1) {
        // Refused: the handle goes back to the caller, which closes it once.
        (void)sock->Detach();
    }
    return result;
}

void CRtspSvr::stop(bool force, bool wait) {
    CSessionManager* manager = nullptr;
    {
        // Once this returns no accept uses the manager any more.
        std::lock_guard<std::mutex> guard(m_managerLock);
        if (m_acceptor.IsValid()) {
            RemoveSock(m_acceptor);
            m_acceptor.Close();
        }
        manager = m_manager;
        m_manager = nullptr;
    }
    // The pointer was cleared under the lock, so a second stop finds null and does not close the
    // manager twice.
    if (manager != nullptr) manager->close(force);
    if (force && wait) {
        SVR_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "wait for all session closed \n");
        std::unique_lock<std::mutex> lock(m_stopLock);
        // The flag covers a message that arrives before the wait begins. Do not wait on the thread
        // that delivers handle_message, or the flag could never be set.
        m_stopCond.wait(lock, [this] { return m_managerClosed; });
        SVR_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "all session has closed \n");
    }
    Close();
}

int CRtspSvr::handle_message(int, int msg, int) {
    if (msg == kManagerClosedMsg) {
        SVR_OBJ_LOG(StreamSvr::SVR_LOG_INFO, "session manger closed \n");
        std::lock_guard<std::mutex> guard(m_stopLock);
        m_managerClosed = true;
        m_stopCond.notify_all();
    }
    return 0;
}

int CRtspSvr::handle_close(VarEdovuradi::CNetHandler*) {
    // No member may be touched after this; the return value is a constant.
    delete this;
    return -1;
}

}  // namespace StreamApp
}  // namespace Korvex
