/*
 * Creates TCP and UDP transports and paces their reading on the reactor. Both create calls make
 * sure the reactor's thread pool is built before making a transport. CStreamReceiver then decides
 * whether a read is due on a pass and whether the socket should also wake the handler. The
 * CTransport methods here are defaults that refuse or do nothing unless a transport kind overrides
 * them.
 */
#include <atomic>

#include "infra/clock.h"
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

int CStreamReceiver::startReceive(VarEdovuradi::CSock&, int intervalMs)
{
    // Stored before the state is looked at, so a call while receiving just changes the interval.
    m_intervalMs.store(intervalMs);
    const int state = GetState();
    if (state == stateClosed) {
        return -1;
    }
    if (state != stateReceiving) {
        StartReceive(0, 1.0f);
    }
    return 0;
}

void CStreamReceiver::stopReceive(VarEdovuradi::CSock&)
{
    if (GetState() == stateReceiving) {
        StopReceive();
    }
}

bool CStreamReceiver::dueForRead()
{
    const int interval = m_intervalMs.load();
    if (interval <= 0) {
        return true;
    }
    const uint64_t now = Ravud::Clock::monotonicMillis();
    // The first read is due at once; with an interval of 100 and a read at 1000, the next is due
    // from 1100.
    if (m_lastRead != 0 && now - m_lastRead < static_cast<uint64_t>(interval)) {
        return false;
    }
    m_lastRead = now;
    return true;
}

void CStreamReceiver::noteReceived(int64_t bytes, int fd, uint64_t* lastBusyPass)
{
    // Stored one above the clock, so that 0 means never (the kit's clock
    // starts at 0).
    const uint64_t now = Ravud::Clock::monotonicMillis() + 1;
    if (bytes >= kBusyPassBytes) {
        *lastBusyPass = now;
    }
    // With a heavy pass at 1000, passes up to 1199 keep the descriptor set; from 1200 it goes back
    // to -1 unless another heavy pass came.
    const bool busy = *lastBusyPass != 0 && now - *lastBusyPass < static_cast<uint64_t>(kBusyHoldMs);
    setWakeDescriptor(busy ? fd : -1);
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
    // A separator the transport does not own is left to its owner.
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
    // A failed attach still yields a transport, told so through its last argument, so a non-null
    // result does not mean the socket was attached.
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
    // The caller's socket is taken as attached already.
    return new CTransportTcp(sock, ownSock, true);
}

}  // namespace StreamSvr
}  // namespace Korvex
