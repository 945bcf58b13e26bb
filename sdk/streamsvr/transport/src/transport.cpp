#include <atomic>

#include "streamsvr/svrlog.h"
#include "transport_impl.h"

namespace Korvex {
namespace StreamSvr {

namespace {

std::atomic<int> g_live{0};

// Transports are reactor handlers; the pool is built on first need.
bool ensureReactor()
{
    if (VarEdovuradi::CNetThread::IsPoolBuilt()) {
        return true;
    }
    return VarEdovuradi::CNetThread::CreateThreadPool(4, false) == 0;
}

}  // namespace

// ---- CStreamReceiver

int CStreamReceiver::startReceive(VarEdovuradi::CSock& sock, int intervalMs)
{
    Ravud::CGuard guard(m_watchLock);
    if (m_watched != nullptr) {
        return 0;
    }
    m_receiving.store(true);
    int ret;
    if (intervalMs > 0) {
        m_timerId = SetTimer(static_cast<int64_t>(intervalMs) * 1000);
        // Timer ids are negative; -1 means none was made.
        ret = m_timerId == -1 ? -1 : 0;
    } else {
        ret = RegisterSock(sock, VarEdovuradi::NET_MASK_READ, 0);
    }
    if (ret != 0) {
        m_receiving.store(false);
        m_timerId = 0;
        return -1;
    }
    m_watched = &sock;
    return 0;
}

void CStreamReceiver::stopReceive(VarEdovuradi::CSock&)
{
    m_receiving.store(false);
    stopWatch();
}

void CStreamReceiver::stopWatch()
{
    Ravud::CGuard guard(m_watchLock);
    if (m_watched == nullptr) {
        return;
    }
    if (m_timerId < 0) {
        DestroyTimer(m_timerId);
    } else {
        RemoveSock(*m_watched);
    }
    m_timerId = 0;
    m_watched = nullptr;
}

int CStreamReceiver::handle_input(int)
{
    if (!m_receiving.load()) {
        return -1;
    }
    if (handle_stream_input() < 0) {
        m_receiving.store(false);
        stopWatch();
    }
    return 0;
}

int64_t CStreamReceiver::handle_timeout(int timerId)
{
    {
        Ravud::CGuard guard(m_watchLock);
        if (timerId != m_timerId || !m_receiving.load()) {
            return -1;
        }
    }
    if (handle_stream_input() < 0) {
        m_receiving.store(false);
        Ravud::CGuard guard(m_watchLock);
        if (m_timerId == timerId) {
            m_timerId = 0;
            m_watched = nullptr;
        }
        return -1;
    }
    return 0;
}

// ---- CTransport

CTransport::CTransport(bool ownSock) : m_own_sock(ownSock)
{
    g_live.fetch_add(1);
}

int CTransport::liveCount()
{
    return g_live.load();
}

CTransport::~CTransport()
{
    if (m_own_separator) {
        delete m_stream_separator;
    }
    m_stream_separator = nullptr;
    // Last: a test waiting for zero may end the process right after.
    g_live.fetch_sub(1);
}

void CTransport::close() {}

int CTransport::setOption(int, const void*, int)
{
    return -1;
}

void CTransport::startRecv() {}

void CTransport::stopRecv() {}

int CTransport::setChannelId(int)
{
    return -1;
}

int CTransport::setStreamSeparator(IStreamSeparator*, bool)
{
    return -1;
}

int CTransport::sendRaw(const char*, int)
{
    return -1;
}

CTransport* CTransport::create(int sockType, int descriptor, bool ownSock)
{
    if (sockType != sockTypeTcp && sockType != sockTypeUdp) {
        SVR_ERR(" create failed, unsupport sockType[%d].\n", sockType);
        return nullptr;
    }
    if (!ensureReactor()) {
        SVR_ERR(" create failed, the reactor cannot start.\n");
        return nullptr;
    }
    if (sockType == sockTypeUdp) {
        return new CTransportUdp(descriptor, ownSock);
    }
    std::shared_ptr<VarEdovuradi::CSockStream> sock = std::make_shared<VarEdovuradi::CSockStream>();
    bool attached = sock->Attach(descriptor) == 0;
    if (!attached) {
        SVR_ERR("fd(%d) attach failed\n", descriptor);
    }
    return new CTransportTcp(sock, ownSock, attached);
}

CTransport* CTransport::create(const std::shared_ptr<VarEdovuradi::CSockStream>& sock, bool ownSock)
{
    if (!sock) {
        SVR_ERR(" create failed, sock is null.\n");
        return nullptr;
    }
    if (!ensureReactor()) {
        SVR_ERR(" create failed, the reactor cannot start.\n");
        return nullptr;
    }
    return new CTransportTcp(sock, ownSock, true);
}

}  // namespace StreamSvr
}  // namespace Korvex
