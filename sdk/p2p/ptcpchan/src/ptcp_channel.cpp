/*
 * Runs channels that each wrap a CPtcp engine bound to a shared link socket, and keeps them in a
 * registry keyed by a nonzero id. CPtcpChannelMng::create() builds and registers a channel, which
 * stays idle until connect() or accept() starts it. From then on the engine reports back through
 * onConnect(), onReadable() and onException(), which move the state and stamp the last receive
 * time. Timeouts are noticed only when a caller passes the current time to heartbeat() and
 * longTimeTaskDeal(). The state, the id and the two timestamps each have their own lock, held just
 * for the read or write, so no two of them nest.
 */
#include "p2p_ptcpchan/ptcp_channel.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {

// Both limits are compared with a strict "greater than", so a channel exactly at its limit is
// still kept.
const uint64_t kConnectTimeoutMs = 10000;
const uint64_t kSilenceTimeoutMs = 30000;

uint64_t nowMs()
{
    return Ravud::Clock::monotonicMillis();
}

// Copies what fits and terminates (room > 0).
void copyText(char* out, size_t room, const char* text)
{
    // Reserving one byte for the terminator truncates long text: with room 16 and 20 characters,
    // 15 are copied and out[15] becomes the terminator.
    const size_t length = strnlen(text, room - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
}

}  // namespace

// Returns string literals, so the result stays valid and must not be freed. Values outside the
// five states get the default text, not null.
const char* ptcpChannelStateText(int state)
{
    switch (state) {
    case ptcpChannelInit: return "ptcp channel Init";
    case ptcpChannelConnStart: return "ptcp channel Conn Start";
    case ptcpChannelConnFail: return "ptcp channel Conn Fail";
    case ptcpChannelConnSuccess: return "ptcp channel Conn Success";
    case ptcpChannelDisconnect: return "ptcp channel Disconnect";
    default: return "unkown state";
    }
}

CPtcpChannel::CPtcpChannel(int recvTimerValue, int sendBufferSize, int recvBufferSize,
                           const PtcpChannelCallback& callback, const ConnInfo& info,
                           const std::shared_ptr<Socket>& linkSocket, const std::string& deviceId, int linkType)
    : m_callback(callback),
      m_connectStart(nowMs()),
      m_info(info),
      m_linkSocket(linkSocket),
      m_deviceId(deviceId),
      m_linkType(linkType),
      m_sendBufferSize(sendBufferSize),
      m_recvBufferSize(recvBufferSize),
      m_ptcp(new CPtcp(this, recvTimerValue))
{
}

CPtcpChannel::~CPtcpChannel()
{
    NYX_LOG(nyxTrace, "~CPtcpChannel [%p][%u]\r\n", static_cast<void*>(this), getId());
    // Stops both threads' handlers before the engine goes.
    m_ptcp->close();
    // The engine works on the link socket's descriptor, so it is released before this channel
    // gives up its reference to the socket.
    m_ptcp.reset();
    m_linkSocket.reset();
}

bool CPtcpChannel::connect()
{
    return start(true);
}

bool CPtcpChannel::accept()
{
    return start(false);
}

// Shared by both roles, which differ only in the engine call made after binding. Returns false
// with the state at ConnFail when either step fails; the next heartbeat() then moves the channel
// to Disconnect.
bool CPtcpChannel::start(bool sendConnect)
{
    const int packetMode = 1;
    const int ackDelay = 10;
    m_ptcp->setsockopt(8, &packetMode, sizeof(int));
    m_ptcp->setsockopt(0, &m_sendBufferSize, sizeof(int));
    m_ptcp->setsockopt(2, &m_recvBufferSize, sizeof(int));
    m_ptcp->setsockopt(5, &ackDelay, sizeof(int));
    bool result = false;
    // A channel without a link socket passes -1, and any nonzero result from bind() ends in
    // ConnFail.
    const int fd = m_linkSocket ? m_linkSocket->fd() : -1;
    if (m_ptcp->bind(fd) != 0) {
        NYX_LOG(nyxError, "ptcp bind fd[%d] fail\n", fd);
        setState(ptcpChannelConnFail);
    } else {
        // Set before the engine is started: onConnect() may report from another thread, and a
        // later write of ConnStart would overwrite its result.
        setState(ptcpChannelConnStart);
        const char* address = m_info.remote.ip;
        const int port = m_info.remote.port;
        const int ret = sendConnect ? m_ptcp->connect(address, port) : m_ptcp->listen(address, port);
        if (ret != 0) {
            NYX_LOG(nyxError, "ptcp connect addr<%s:%d> fail\n", address, port);
            setState(ptcpChannelConnFail);
        } else {
            result = true;
        }
    }
    const uint64_t now = nowMs();
    {
        Ravud::CGuard guard(m_startLock);
        // Restarts the connect timeout here, because a channel may sit idle between construction
        // and start, and that time must not count.
        m_connectStart = now;
    }
    {
        Ravud::CGuard guard(m_recvTimeLock);
        m_lastRecv = now;
    }
    return result;
}

void CPtcpChannel::setState(int state)
{
    Ravud::CGuard guard(m_stateLock);
    m_state = state;
}

int CPtcpChannel::state()
{
    Ravud::CGuard guard(m_stateLock);
    return m_state;
}

void CPtcpChannel::setId(uint32_t id)
{
    Ravud::CGuard guard(m_idLock);
    m_id = id;
}

uint32_t CPtcpChannel::getId()
{
    Ravud::CGuard guard(m_idLock);
    return m_id;
}

// Advances the states that depend on time or polling. A failed channel keeps ConnFail until the
// following call, which turns it into Disconnect whatever the time.
void CPtcpChannel::heartbeat(uint64_t now)
{
    const int current = state();
    switch (current) {
    case ptcpChannelConnStart: {
        uint64_t start;
        {
            Ravud::CGuard guard(m_startLock);
            start = m_connectStart;
        }
        // With a start of 5000, a call at 15000 still waits and one at 15001 fails the attempt.
        if (now > start + kConnectTimeoutMs) {
            setState(ptcpChannelConnFail);
            NYX_LOG(nyxError, "state[%d:%s] ptcpChannel[%p]\n", ptcpChannelConnFail,
                    ptcpChannelStateText(ptcpChannelConnFail), static_cast<void*>(this));
        }
        break;
    }
    case ptcpChannelConnFail:
        setState(ptcpChannelDisconnect);
        break;
    case ptcpChannelInit:
    case ptcpChannelConnSuccess:
    case ptcpChannelDisconnect:
        break;
    default:
        NYX_LOG(nyxError, "error ptcp channel state[%d]\r\n", current);
        break;
    }
}

// Checks silence only while connected, since the connecting phase has its own limit in
// heartbeat(). With a last receive at 5000, the channel survives a call at 35000 and is
// disconnected at 35001.
void CPtcpChannel::longTimeTaskDeal(uint64_t now)
{
    if (state() != ptcpChannelConnSuccess) {
        return;
    }
    uint64_t last;
    {
        Ravud::CGuard guard(m_recvTimeLock);
        last = m_lastRecv;
    }
    if (now > last + kSilenceTimeoutMs) {
        NYX_LOG(nyxWarn, "ptcp channel heartbeat timeout![%" PRIu64 "] [%" PRIu64 "]\n", now, last);
        setState(ptcpChannelDisconnect);
    }
}

// Unlike receive(), this does not look at the channel state; the engine's result goes back
// unchanged.
int CPtcpChannel::send(const Memory::CPacket& packet)
{
    return m_ptcp->send(packet);
}

int CPtcpChannel::writev(const Memory::CPacket* packets, int count, int* sent)
{
    return m_ptcp->writev(packets, count, sent);
}

// Peeks at the first packet: it stays queued and is returned again until discardFirst() removes
// it. Outside ConnSuccess the result is -1 even if data is waiting.
int CPtcpChannel::receive(Memory::CPacket& packet)
{
    if (state() != ptcpChannelConnSuccess) {
        return -1;
    }
    return m_ptcp->recv(packet, true);
}

void CPtcpChannel::discardFirst()
{
    m_ptcp->discardFirst();
}

// Returns -1 when the query fails, which keeps an error distinct from a full buffer at 0.
int CPtcpChannel::sendFreeSpace()
{
    int space = 0;
    return m_ptcp->getsockopt(6, &space, sizeof(space)) == 0 ? space : -1;
}

void CPtcpChannel::traversalInfo(PtcpTraversalInfo& out)
{
    out.deviceId = m_deviceId;
    copyText(out.remoteAddress, sizeof(out.remoteAddress), m_info.remote.ip);
    out.remotePort = m_info.remote.port;
    copyText(out.localAddress, sizeof(out.localAddress), m_info.local.ip);
    out.localPort = m_info.local.port;
    out.linkType = m_linkType;
}

void CPtcpChannel::portLinkInfo(PtcpLinkInfo& out)
{
    // Clears the whole record first, so the bytes behind the copied strings are zero too.
    std::memset(&out, 0, sizeof(out));
    copyText(out.deviceId, sizeof(out.deviceId), m_deviceId.c_str());
    copyText(out.remoteAddress, sizeof(out.remoteAddress), m_info.remote.ip);
    out.remotePort = static_cast<uint16_t>(m_info.remote.port);
}

void CPtcpChannel::stopRecvTimer()
{
    m_ptcp->stopRecvTimer();
    NYX_LOG(nyxTrace, "Stop RecvTimer [%p][%u]\r\n", static_cast<void*>(this), getId());
}

// Only a result of 1 means failure; every other value is taken as connected.
void CPtcpChannel::onConnect(int result)
{
    if (result == 1) {
        NYX_LOG(nyxWarn, "CPtcpChannel::onConnect: ptcp connect fail!\n");
        setState(ptcpChannelConnFail);
        return;
    }
    NYX_LOG(nyxTrace, "ptcp connect sucess, ptcpChannel[%p]!\n", static_cast<void*>(this));
    {
        Ravud::CGuard guard(m_recvTimeLock);
        // Refreshed before the state changes, so longTimeTaskDeal() cannot see a connected channel
        // with a receive time left from start().
        m_lastRecv = nowMs();
    }
    setState(ptcpChannelConnSuccess);
}

void CPtcpChannel::onException(int code)
{
    NYX_LOG(nyxWarn, "CPtcpChannel::onException: PTCP disconnect[%d]!\n", code);
    setState(ptcpChannelDisconnect);
}

void CPtcpChannel::onClose()
{
    NYX_LOG(nyxWarn, "CPtcpChannel::onClose: ptcp close!\n");
}

void CPtcpChannel::onReadable()
{
    const uint64_t now = nowMs();
    {
        Ravud::CGuard guard(m_recvTimeLock);
        m_lastRecv = now;
    }
    // The owner is called with no channel lock held, so it can call receive() or getId() from
    // inside the callback.
    if (!m_callback.empty()) {
        m_callback(now, getId());
    }
}

void CPtcpChannel::onWritable() {}

// ---- registry ----

CPtcpChannelMng::CPtcpChannelMng() {}

CPtcpChannelMng& CPtcpChannelMng::instance()
{
    // Never freed: channels may be destroyed while the process exits.
    static CPtcpChannelMng* registry = new CPtcpChannelMng;
    return *registry;
}

void CPtcpChannelMng::setIdSource(const IdSource& source)
{
    Ravud::CGuard guard(m_lock);
    m_idSource = source;
}

// A configured source replaces the random generator entirely; if it fails, there is no fallback to
// random bytes. create() calls this with m_lock held, so a source must not call back into the
// registry.
bool CPtcpChannelMng::createId(uint32_t& id)
{
    const bool ok = m_idSource ? m_idSource(id) : Ravud::Random::bytes(&id, sizeof(id));
    if (ok) {
        NYX_LOG(nyxTrace, "CPtcpChannelMng::createId:[%u]\n", id);
    }
    return ok;
}

std::shared_ptr<CPtcpChannel> CPtcpChannelMng::create(int recvTimerValue, int sendBufferSize, int recvBufferSize,
                                                      const PtcpChannelCallback& callback, const ConnInfo& info,
                                                      const std::shared_ptr<Socket>& linkSocket,
                                                      const std::string& deviceId, int linkType)
{
    // Built before the guard is taken, so on the failure return below the guard is released first
    // and the channel is destroyed outside the lock.
    std::shared_ptr<CPtcpChannel> channel(new CPtcpChannel(recvTimerValue, sendBufferSize, recvBufferSize, callback,
                                                           info, linkSocket, deviceId, linkType));
    Ravud::CGuard guard(m_lock);
    uint32_t id = 0;
    // 0 is the id of a channel not yet registered, so it is never handed out.
    for (;;) {
        if (!createId(id)) {
            NYX_LOG(nyxError, "channel id generator failed\n");
            return nullptr;
        }
        if (id != 0 && m_channels.find(id) == m_channels.end()) {
            break;
        }
        NYX_LOG(nyxWarn, "repeat key[%d], recreate channel id\n", static_cast<int>(id));
    }
    // The id is set before the channel enters the map, so find() cannot return one that still has
    // id 0.
    channel->setId(id);
    m_channels[id] = channel;
    return channel;
}

// Removes only the registry's reference. If a caller still holds the channel, its engine keeps
// running until that reference goes too.
bool CPtcpChannelMng::destroy(uint32_t id)
{
    std::shared_ptr<CPtcpChannel> last;
    {
        Ravud::CGuard guard(m_lock);
        auto it = m_channels.find(id);
        if (it == m_channels.end()) {
            NYX_LOG(nyxWarn, "not found the channel id[%u]\n", id);
            return false;
        }
        last = it->second;
        m_channels.erase(it);
    }
    // The channel may die here, outside the registry lock.
    last.reset();
    return true;
}

// The returned reference keeps the channel alive even if another thread destroys the id meanwhile;
// an unknown id gives null.
std::shared_ptr<CPtcpChannel> CPtcpChannelMng::find(uint32_t id)
{
    Ravud::CGuard guard(m_lock);
    auto it = m_channels.find(id);
    return it == m_channels.end() ? nullptr : it->second;
}

size_t CPtcpChannelMng::size()
{
    Ravud::CGuard guard(m_lock);
    return m_channels.size();
}

}  // namespace Nyx
}  // namespace Korvex
