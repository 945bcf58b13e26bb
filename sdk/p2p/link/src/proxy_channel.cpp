/*
 * Carries local TCP connections as numbered sessions over one PTCP channel. The client end
 * announces each local socket with a SYN, and the device end connects to the target if its list
 * allows it. A thread pool task runs the passes: channel state, link switch, control messages, new
 * sockets, received messages, then the sessions themselves. Messages are also taken from the
 * readable callback, so m_receiveLock keeps reception to one thread at a time, while m_sessionLock
 * guards the sessions and the messages held for them. Targets, redirects and the listener are read
 * without a lock and must be set before start().
 */
#include "p2p_link/proxy_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnel/nyx_message.h"
#include "session_table.h"

namespace Korvex {
namespace Nyx {

namespace {
// Bounds the accepts from the listening socket, so that a burst of local connections cannot hold
// up a pass; the rest wait in the backlog. Sockets from adoptLocal() are not counted.
const int kAdoptedLimitPerPass = 16;
const int kMessagesPerPass = 4096;
const int kSessionSocketBuffer = 524288;
const int kControlReserve = 256;
}  // namespace

// True needs two dots and a leading number of at least 5: "5.0.0" passes, "4.9.9" fails on the
// number, and "5.1" fails because it has one dot.
bool isPeerSupportLinkSwitchAndLocalP2P(const std::string& version)
{
    if (version.empty()) {
        NYX_LOG(nyxTrace, "peer version is old version.\r\n");
        return false;
    }
    NYX_LOG(nyxTrace, "peer p2p version:%s.\r\n", version.c_str());
    size_t first = version.find('.');
    if (first == std::string::npos || version.find('.', first + 1) == std::string::npos) {
        return false;
    }
    // Leading blanks, a sign, then digits; a number too large to hold reads
    // as the largest (atoi's overflow is undefined).
    return std::strtol(version.c_str(), nullptr, 10) >= 5;
}

CProxyChannel::CProxyChannel(const std::shared_ptr<CPtcpChannel>& channel, Role role, uint32_t mtu)
    : m_channel(channel), m_role(role), m_mtu(mtu == 0 ? kNyxDefaultMtu : mtu), m_listen(-1), m_localPort(0),
      m_clientTarget(), m_maxSessions(0), m_heldBytes(0), m_nextKeepAlive(0), m_readPaused(false), m_switchState(switchStateInit),
      m_switchFailures(0), m_refusedResumes(0), m_pauseTime(0), m_relayResumeTime(0), m_token(), m_resumedToken(),
      m_handedOver(false), m_refusedSyns(0), m_state(proxyChannelInit), m_reopened(0), m_readCursor(0), m_started(false), m_receiving(false)
{
}

// Takes no lock, so it belongs before start(); while passes run, the channel is replaced under
// m_receiveLock by the link switch.
void CProxyChannel::setChannel(const std::shared_ptr<CPtcpChannel>& channel) { m_channel = channel; }

void CProxyChannel::onPtcpReadable(uint64_t, uint32_t)
{
    receiveMessages();
}

// The order matters. The pass and reception stop first, then the resume tokens go so that no other
// channel can offer a link to this one. Sessions end while m_control and m_channel still exist,
// because their last messages are queued here and then flushed.
CProxyChannel::~CProxyChannel()
{
    stop();
    forgetResumeTokens(this);
    std::map<uint32_t, std::unique_ptr<CProxySession>> sessions;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        sessions.swap(m_sessions);
    }
    sessions.clear();
    if (m_channel) {
        flushControl();
    }
    if (m_listen >= 0) {
        ::close(m_listen);
    }
    // These sockets were handed over but no pass turned them into sessions, so they are still
    // owned here.
    for (const auto& adopted : m_adopted) {
        ::close(adopted.first);
    }
}

bool CProxyChannel::listenLocal(uint16_t port, const ProxyTarget& target)
{
    m_clientTarget = target;
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() is caught by the first test. A socket that fails to bind or listen stays
    // in m_listen until the destructor closes it.
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen, 16) != 0) {
        NYX_LOG(nyxError, "listen on local port %d failed\n", static_cast<int>(port));
        return false;
    }
    // With port 0 the system picks a free port, so the real one is read back from the socket.
    socklen_t length = sizeof(addr);
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &length);
    m_localPort = ntohs(addr.sin_port);
    return true;
}

// Until this is called the list is empty and the limit is 0, so the device end refuses every SYN.
void CProxyChannel::setTargets(const std::vector<ProxyTarget>& targets, size_t maxSessions)
{
    m_targets = targets;
    m_maxSessions = maxSessions;
}

bool CProxyChannel::start()
{
    if (m_started) {
        return false;
    }
    if (!m_channel) {
        return false;
    }
    m_started = true;
    {
        // Set before the task is added, so that the first pass can already receive.
        std::lock_guard<std::mutex> guard(m_receiveLock);
        m_receiving = true;
    }
    CProxyThreadPool::instance(1)->addTask(ProxyTask(&CProxyChannel::task, this));
    return true;
}

void CProxyChannel::stop()
{
    if (!m_started) {
        return;
    }
    m_started = false;
    CProxyThreadPool::instance(1)->removeTask(ProxyTask(&CProxyChannel::task, this));
    // Getting this lock means that a reception in progress has finished; a readable callback that
    // comes later sees false and returns.
    std::lock_guard<std::mutex> guard(m_receiveLock);
    m_receiving = false;
}

size_t CProxyChannel::sessionCount()
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    return m_sessions.size();
}

// Takes m_controlLock alone, so it may be called with m_sessionLock held, as onSyn() does. The
// nesting must stay that way round: session lock first, control lock inside.
void CProxyChannel::queueControl(const Memory::CPacket& packet)
{
    std::lock_guard<std::mutex> guard(m_controlLock);
    m_control.push_back(packet);
}

// Sends in queue order and erases a message only once the channel has taken it. During a move the
// other messages are passed over but keep their places: with an ACK queued before a resume, the
// resume goes now and the ACK after the move.
void CProxyChannel::flushControl()
{
    std::lock_guard<std::mutex> guard(m_controlLock);
    // While a move runs only its own messages go: a SYN or an ACK sent on
    // the old channel after the peer moved would never be read.
    const bool moving = m_role == roleClient ? m_switchState.load() != switchStateInit : m_readPaused.load();
    for (std::deque<Memory::CPacket>::iterator it = m_control.begin(); it != m_control.end();) {
        NyxMessageHeader header;
        // Relies on the link switch types being numbered without a gap from nyxTypePause to
        // nyxTypeResumeSuccess.
        const bool own = readNyxHeader(it->getBuffer(), it->size(), header) && header.type >= nyxTypePause &&
                         header.type <= nyxTypeResumeSuccess;
        if (moving && !own) {
            ++it;
            continue;
        }
        if (m_channel->send(*it) <= 0) {
            return;  // no room: the next pass tries again
        }
        it = m_control.erase(it);
    }
}

// The callbacks capture this channel, so a session must not outlive it; the destructor ends them
// all before the members go.
std::unique_ptr<CProxySession> CProxyChannel::makeSession(uint32_t id, const std::string& ip, uint16_t port)
{
    // The channel's current PTCP channel, which a link switch replaces;
    // both run only on the pass's thread, which is where it is replaced.
    return std::unique_ptr<CProxySession>(new CProxySession(
        id, [this](const Memory::CPacket& packet) { queueControl(packet); },
        [this]() {
            // Room kept back for control messages (ACKs, keep-alives).
            int space = m_channel->sendFreeSpace() - kControlReserve;
            // Clamped before the cast: 1000 free bytes offer 744 to the session, while 200 would
            // give -56 and, unsigned, a huge window.
            return space > 0 ? static_cast<uint32_t>(space) : 0u;
        },
        [this](Memory::CPacket* packets, int count, int& accepted) {
            int sent = 0;
            m_channel->writev(packets, count, &sent);
            accepted = sent;
        },
        ip.c_str(), port, m_mtu));
}

// The channel owns the descriptor from here on. It only waits in the list, and the next pass that
// reaches acceptLocal() makes the session.
void CProxyChannel::adoptLocal(int fd, const ProxyTarget& target)
{
    if (fd < 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_adoptLock);
    m_adopted.emplace_back(fd, target);
}

size_t CProxyChannel::adoptedWaiting()
{
    std::lock_guard<std::mutex> guard(m_adoptLock);
    return m_adopted.size();
}

void CProxyChannel::setRedirect(const ProxyTarget& named, const ProxyTarget& actual)
{
    m_redirects.emplace_back(named, actual);
}

void CProxyChannel::acceptLocal()
{
    {
        // Held while they open, so adoptedWaiting never misses one in between.
        std::lock_guard<std::mutex> guard(m_adoptLock);
        for (const auto& a : m_adopted) {
            openSession(a.first, a.second);
        }
        m_adopted.clear();
    }
    if (m_listen < 0) {
        return;
    }
    for (int i = 0; i < kAdoptedLimitPerPass; ++i) {
        // The listener does not block, so an empty backlog also ends the loop here.
        int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        openSession(fd);
    }
}

void CProxyChannel::openSession(int fd)
{
    openSession(fd, m_clientTarget);
}

void CProxyChannel::openSession(int fd, const ProxyTarget& target)
{
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        id = SessionTable::freshId(m_sessions);
    }
    // Id 0 means that no id could be found; the local connection is closed, as nothing else owns
    // it.
    if (id == 0) {
        ::close(fd);
        return;
    }
    std::unique_ptr<CProxySession> session = makeSession(id, target.ip, target.port);
    session->adoptSocket(fd);
    {
        // In the map before the SYN goes, so that an early answer finds it.
        std::lock_guard<std::mutex> guard(m_sessionLock);
        m_sessions[id] = std::move(session);
    }
    // Queued and not sent directly, so a session opened during a link switch has its SYN wait
    // until the move is over.
    queueControl(makeNyxSyn(id, target.ip.c_str(), target.port));
}

void CProxyChannel::onSyn(const Memory::CPacket& packet)
{
    NyxMessageHeader header;
    NyxSynTarget target;
    if (!readNyxHeader(packet.getBuffer(), packet.size(), header) ||
        !readNyxSyn(packet.getBuffer(), packet.size(), target)) {
        return;
    }
    if (m_role != roleDevice) {
        // Only the device end connects to targets.
        NYX_LOG(nyxWarn, "recv error msg[nyxTypeSyn]! session %u\n", header.sessionId);
        ++m_refusedSyns;
        queueControl(makeNyxAck(header.sessionId, nyxAckDisc));
        return;
    }
    bool allowed = false;
    for (const ProxyTarget& t : m_targets) {
        allowed = allowed || (t.ip == target.address && t.port == target.port);
    }
    // Held from the checks to the insertion, so neither the session limit nor the test for a
    // repeated id can be overtaken.
    std::lock_guard<std::mutex> guard(m_sessionLock);
    int refusal = -1;
    // The limit is tested before the id, so a repeated id on a full channel is answered with
    // nyxAckDisc and not nyxAckSinv.
    if (!allowed || m_sessions.size() >= m_maxSessions) {
        refusal = nyxAckDisc;
    } else if (m_sessions.count(header.sessionId) != 0) {
        refusal = nyxAckSinv;
    }
    if (refusal >= 0) {
        NYX_LOG(nyxWarn, "refuse syn of session %u to %s:%d\n", header.sessionId, target.address,
                static_cast<int>(target.port));
        ++m_refusedSyns;
        queueControl(makeNyxAck(header.sessionId, refusal));
        return;
    }
    std::string connectIp = target.address;
    uint16_t connectPort = target.port;
    // Applied after the permission check, so the list has to name the address the client asks for,
    // not the one connected to. If several redirects match, the last one wins.
    for (const auto& r : m_redirects) {
        if (r.first.ip == target.address && r.first.port == target.port) {
            connectIp = r.second.ip;
            connectPort = r.second.port;
        }
    }
    std::unique_ptr<CProxySession> session = makeSession(header.sessionId, connectIp, connectPort);
    session->connect(connectIp.c_str(), connectPort, kSessionSocketBuffer, kSessionSocketBuffer);
    m_sessions[header.sessionId] = std::move(session);
}

void CProxyChannel::receiveMessages()
{
    std::lock_guard<std::mutex> receiving(m_receiveLock);
    // After a hand-over the PTCP channel has another reader, and reading on here would take
    // messages meant for it.
    if (!m_receiving || !m_channel || m_handedOver.load() || m_state.load() == proxyChannelDisconnect) {
        return;
    }
    if (receiveFrom(*m_channel) && m_switch && m_state.load() != proxyChannelDisconnect) {
        // What the device sends after a resume on the new channel comes after
        // all it sent on the old one before its pause-ack, which was taken.
        receiveFrom(*m_switch);
    }
}

// The caller holds m_receiveLock. A message stays at the head of the channel until discardFirst(),
// so each path either discards it or leaves it for a later pass. False means that the peer closed
// or the channel now belongs to another; true also covers an empty channel, a full hold and a
// used-up message limit.
bool CProxyChannel::receiveFrom(CPtcpChannel& channel)
{
    for (int i = 0; i < kMessagesPerPass; ++i) {
        Memory::CPacket packet;
        if (channel.receive(packet) <= 0) {
            return true;
        }
        NyxMessageHeader header;
        if (!checkNyxPacket(packet.getBuffer(), packet.size()) ||
            !readNyxHeader(packet.getBuffer(), packet.size(), header)) {
            channel.discardFirst();
            continue;
        }
        if (header.type == nyxTypeSyn) {
            onSyn(packet);
            channel.discardFirst();
            continue;
        }
        if (header.type == nyxTypeClose) {
            NYX_LOG(nyxWarn, "peer closed the proxy channel\n");
            m_state = proxyChannelDisconnect;
            channel.discardFirst();
            return false;
        }
        if (header.type >= nyxTypePause && header.type <= nyxTypeResumeSuccess) {
            const bool mine = onSwitchMessage(header, packet, channel);
            channel.discardFirst();
            // The resume that gave the channel away is already discarded, so the new owner starts
            // with the message behind it.
            if (!mine) {
                return false;
            }
            continue;
        }
        // Types without a handler are still consumed, or they would block everything behind them.
        if (header.type != nyxTypeData && header.type != nyxTypeAck) {
            channel.discardFirst();
            continue;
        }
        // Stays true when the session is not found, so late messages for an ended session are
        // dropped and do not stall the channel.
        bool accepted = true;
        {
            std::lock_guard<std::mutex> guard(m_sessionLock);
            std::map<uint32_t, std::unique_ptr<CProxySession>>::iterator it = m_sessions.find(header.sessionId);
            if (it != m_sessions.end()) {
                accepted = deliverOrHold(it->first, *it->second, packet) != holdFull;
            }
        }
        if (!accepted) {
            return true;  // kept: offered again in the next pass
        }
        channel.discardFirst();
    }
    return true;
}

size_t CProxyChannel::heldBytes()
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    return m_heldBytes;
}

// Called with m_sessionLock held. Direct delivery is tried only when nothing waits for this
// session, since a newer message must not overtake a held one.
CProxyChannel::HoldResult CProxyChannel::deliverOrHold(uint32_t id, CProxySession& session,
                                                       const Memory::CPacket& packet)
{
    std::map<uint32_t, Held>::iterator held = m_held.find(id);
    if (held == m_held.end() || held->second.messages.empty()) {
        bool accepted = true;
        session.onData(packet, accepted);
        if (accepted) {
            return holdDelivered;
        }
    }
    // Behind what the session has not taken yet, in order. Only when its
    // queue or the channel's is full does the channel wait for it.
    Held& queue = m_held[id];
    // Tested before the message is added, so a limit can be passed by one message: with 1 byte
    // left, a message of 1400 bytes is still queued and the next one is refused.
    if (queue.bytes >= kProxyHeldBytesPerSession || m_heldBytes >= kProxyHeldBytesPerChannel) {
        return holdFull;
    }
    queue.messages.push_back(packet);
    queue.bytes += packet.size();
    m_heldBytes += packet.size();
    return holdQueued;
}

// Called with m_sessionLock held. It keeps m_heldBytes equal to the sum of all queue.bytes, and a
// session that refuses a message stops only its own queue.
void CProxyChannel::drainHeld()
{
    for (std::map<uint32_t, Held>::iterator held = m_held.begin(); held != m_held.end();) {
        std::map<uint32_t, std::unique_ptr<CProxySession>>::iterator it = m_sessions.find(held->first);
        Held& queue = held->second;
        while (it != m_sessions.end() && !queue.messages.empty()) {
            bool accepted = true;
            it->second->onData(queue.messages.front(), accepted);
            if (!accepted) {
                break;
            }
            queue.bytes -= queue.messages.front().size();
            m_heldBytes -= queue.messages.front().size();
            queue.messages.pop_front();
        }
        if (it == m_sessions.end() || queue.messages.empty()) {
            // For a drained queue this subtracts 0. For an ended session with two held messages of
            // 1500 bytes it gives back all 3000.
            m_heldBytes -= queue.bytes;  // a session that ended drops what waited for it
            held = m_held.erase(held);
        } else {
            ++held;
        }
    }
}

void CProxyChannel::sendKeepAliveWhenDue()
{
    const uint64_t now = Ravud::Clock::monotonicMillis();
    if (now < m_nextKeepAlive) {
        return;
    }
    // Counted from now and not from the missed time, so a late pass sends one keep-alive and not a
    // series.
    m_nextKeepAlive = now + kProxyKeepAliveIntervalMs;
    queueControl(makeNyxKeepAlive());
}

// Carries the PTCP channel's state over to this one. Disconnect is final: the first test keeps a
// later success from reviving the channel, and states not named in the switch change nothing.
void CProxyChannel::transferState()
{
    if (m_state.load() == proxyChannelDisconnect || !m_channel) {
        return;
    }
    switch (m_channel->state()) {
    case ptcpChannelConnSuccess:
        if (m_state.load() == proxyChannelInit) {
            // The connect itself was traffic: the first keep-alive is one interval on.
            m_nextKeepAlive = Ravud::Clock::monotonicMillis() + kProxyKeepAliveIntervalMs;
        }
        m_state = proxyChannelConnSuccess;
        break;
    case ptcpChannelConnFail:
    case ptcpChannelDisconnect:
        m_state = proxyChannelDisconnect;
        break;
    default:
        break;
    }
}

// Sessions are served under the lock, but ended ones are moved out and reopened ones collected, to
// be handled after it is released. openSession() takes the same lock and would deadlock inside it.
void CProxyChannel::serveSessions()
{
    std::vector<std::unique_ptr<CProxySession>> ended;
    std::vector<std::pair<int, ProxyTarget>> reopen;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        for (std::map<uint32_t, std::unique_ptr<CProxySession>>::iterator it = m_sessions.begin();
             it != m_sessions.end();) {
            CProxySession& session = *it->second;
            session.heartbeat();
            int state = session.getState();
            if (state == sessionConnSuccess) {
                // What a slow local reader left over goes first, whatever the send side does.
                session.flushPending();
                state = session.getState();
            }
            if (state == sessionConnRepeatId && m_role == roleClient) {
                // The same local connection goes on under a new id; the old
                // session says DISC for its id but leaves the connection open.
                NYX_LOG(nyxWarn, "repeat session id[%u], recreate session!\n", it->first);
                // The socket is taken out before the session is destroyed, so that the local
                // connection survives it.
                int fd = session.releaseSocket();
                if (fd >= 0) {
                    reopen.emplace_back(fd, ProxyTarget{session.remoteAddress(), session.remotePort()});
                }
            }
            if (SessionTable::ended(state)) {
                ended.push_back(std::move(it->second));
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
        // Runs after the removal above, so what was held for a session that just ended is dropped
        // in this pass.
        drainHeld();
        // A pause stops only new reads from the sockets; messages already held are still
        // delivered.
        if (!m_readPaused.load()) {
            SessionTable::readFairly(m_sessions, m_readCursor);
        }
    }
    ended.clear();  // each says DISC
    // After ended.clear(), so the old id's DISC is queued ahead of the SYN for the new id.
    for (const auto& r : reopen) {
        openSession(r.first, r.second);
        ++m_reopened;
    }
}

// One pass, which returns true on every path. The state is refreshed first because the later steps
// need a connected channel.
bool CProxyChannel::task()
{
    if (m_handedOver.load()) {
        return true;
    }
    transferState();
    if (!m_channel || m_state.load() != proxyChannelConnSuccess) {
        return true;
    }
    const uint64_t now = Ravud::Clock::monotonicMillis();
    if (m_role == roleClient) {
        procLinkSwitch(now);
    } else {
        adoptResumed();
    }
    // The link switch may have timed out just now and set the state to disconnect.
    if (m_state.load() != proxyChannelConnSuccess) {
        return true;
    }
    sendKeepAliveWhenDue();
    flushControl();
    acceptLocal();
    receiveMessages();
    if (m_state.load() == proxyChannelDisconnect) {
        return true;
    }
    serveSessions();
    // A second flush, so that SYNs, ACKs and DISCs queued during this pass need not wait for the
    // next one.
    flushControl();
    return true;
}

}  // namespace Nyx
}  // namespace Korvex
