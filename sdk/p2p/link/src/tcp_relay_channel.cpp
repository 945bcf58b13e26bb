/*
 * Carries many proxied TCP sessions over one connection to a relay agent. A pool worker calls
 * pass, which opens sessions for adopted sockets and then, while bytes move, reads the stream,
 * serves the sessions and writes the send queue. Incoming messages go from readStream through
 * onMessage to onSyn or to a session's onData; session data goes out through writev, while control
 * messages wait in m_control for room. Once m_state has left proxyChannelConnSuccess it is not set
 * back. Locks nest in the order m_passRunLock, m_sessionLock, m_controlLock, m_sendLock, and a new
 * call path must keep to that.
 */
#include "p2p_link/tcp_relay_channel.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "infra/clock.h"
#include "infra/random.h"
#include "p2p_link/proxy_thread_pool.h"
#include "p2p_natsock/nyx_log.h"
#include "session_table.h"

namespace Korvex {
namespace Nyx {

namespace {
// Sockets beyond this number keep their place and wait for the next pass, so a burst of new
// connections cannot hold up the running sessions.
const int kRelayAdoptedPerPass = 16;
const uint64_t kRelayLongTaskIntervalMs = 1000;
// Counted in runs of longTimeTaskDeal, which are at least a second apart, so a keep-alive goes out
// about every five seconds.
const uint32_t kRelayKeepAliveTicks = 5;
const uint32_t kRelayMinimumQueue = 2048;
const int kRelayRoundsPerPass = 16;
// Bounds both the array on the stack and the messages handed to one sendmsg; a longer queue takes
// further turns of the loop.
const int kRelayWriteParts = 64;

uint32_t relayOptionOr(int value, uint32_t fallback)
{
    return value > 0 ? static_cast<uint32_t>(value) : fallback;
}
}  // namespace

// Fills parts with pointers into the queued packets without copying, so the packets must stay in
// the queue until the write is done. The offset applies to the first packet only: packets of 100
// and 50 bytes with offset 30 give parts of 70 and 50.
int CTcpRelaySendQueue::gather(iovec* parts, int max, uint32_t offset)
{
    Ravud::CGuard guard(m_mutex);
    int n = 0;
    for (auto it = m_packets.begin(); it != m_packets.end() && n < max; ++it, ++n) {
        const size_t skip = n == 0 && offset < it->size() ? offset : 0;
        parts[n].iov_base = it->getBuffer() + skip;
        parts[n].iov_len = it->size() - skip;
    }
    return n;
}

TcpRelayChannelOptions TcpRelayChannelOptions::fromConfig(CProxyClientConfig& client)
{
    TcpRelayChannelOptions o;
    o.mtu = relayOptionOr(client.getConfig(proxyOptSessionMtu), kNyxDefaultMtu);
    o.receiveBuffer = relayOptionOr(client.getConfig(proxyOptRelayRecvBuffer), 0x80000);
    o.sendQueue = relayOptionOr(client.getConfig(proxyOptRelaySendQueue), 0x80000);
    // Zero makes CProxySession::connect leave the buffer sizes of the target socket alone.
    o.targetRecvBuffer = 0;
    o.targetSendBuffer = 0;
    return o;
}

TcpRelayChannelOptions TcpRelayChannelOptions::fromConfig(CProxyServerConfig& server)
{
    TcpRelayChannelOptions o;
    o.mtu = relayOptionOr(server.getConfig(proxyOptSessionMtu), kNyxDefaultMtu);
    o.receiveBuffer = relayOptionOr(server.getConfig(proxyOptRelayRecvBuffer), 0x80000);
    o.sendQueue = relayOptionOr(server.getConfig(proxyOptRelaySendQueue), 0x80000);
    // These two go through without a fallback, because connect ignores values that are not above
    // zero.
    o.targetRecvBuffer = server.getConfig(5);
    o.targetSendBuffer = server.getConfig(8);
    return o;
}

namespace {
TcpRelayChannelOptions checkedRelayOptions(TcpRelayChannelOptions o)
{
    // An mtu out of range falls back to the default here and is not cut to the maximum, unlike in
    // the CProxySession constructor.
    if (o.mtu == 0 || o.mtu > kNyxMaxPayload) {
        o.mtu = kNyxDefaultMtu;
    }
    // The receive buffer must hold the longest message a session sends, and
    // the queue one such message besides the reserve.
    if (o.receiveBuffer < o.mtu + kNyxHeaderSize) {
        o.receiveBuffer = o.mtu + kNyxHeaderSize;
    }
    if (o.sendQueue < kRelayMinimumQueue) {
        o.sendQueue = kRelayMinimumQueue;
    }
    return o;
}
}  // namespace

// A negative descriptor gives a channel that starts disconnected, and its passes do nothing. The
// queue and the receive buffer are sized from m_options, so that member must be declared before
// them in the class.
CTcpRelayChannel::CTcpRelayChannel(int fd, Role role, const TcpRelayChannelOptions& options,
                                   const std::string& deviceId, const std::string& agentAddress, uint16_t agentPort)
    : m_fd(fd), m_role(role), m_options(checkedRelayOptions(options)), m_deviceId(deviceId),
      m_agentAddress(agentAddress), m_agentPort(agentPort),
      m_state(fd >= 0 ? proxyChannelConnSuccess : proxyChannelDisconnect),
      m_sendQueue(m_options.sendQueue), m_sendOffset(0), m_receive(m_options.receiveBuffer),
      m_lastReceive(Ravud::Clock::monotonicMillis()), m_lastLongTask(Ravud::Clock::monotonicMillis()),
      m_tickCount(0), m_progress(0), m_maxSessions(0), m_readCursor(0), m_refusedSyns(0), m_started(false)
{
}

// The order matters: first no pass may run any more, then the sessions go while the control list
// and queue their callbacks use still exist, then their DISC messages get one attempt at the
// socket, and the descriptors are closed last. The sessions are destroyed outside m_sessionLock.
CTcpRelayChannel::~CTcpRelayChannel()
{
    stop();
    std::map<uint32_t, std::unique_ptr<CProxySession>> sessions;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        sessions.swap(m_sessions);
    }
    sessions.clear();  // each queues its DISC
    flushControl();
    for (const auto& a : m_adopted) {
        ::close(a.first);
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// The channel owns the descriptor from here on: acceptLocal gives it to a session in a later pass,
// or the destructor closes it. Only m_adoptLock is taken, so the caller does not wait for a
// running pass.
void CTcpRelayChannel::adoptLocal(int fd, const ProxyTarget& target)
{
    if (fd < 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_adoptLock);
    m_adopted.emplace_back(fd, target);
}

size_t CTcpRelayChannel::adoptedWaiting()
{
    std::lock_guard<std::mutex> guard(m_adoptLock);
    return m_adopted.size();
}

// Consulted only when a SYN arrives, so sessions already open stay. As m_maxSessions starts at 0,
// a device refuses every SYN until this has been called.
void CTcpRelayChannel::setTargets(const std::vector<ProxyTarget>& targets, size_t maxSessions)
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    m_targets = targets;
    m_maxSessions = maxSessions;
}

// Returns false if the channel is started already, which keeps pass from being in the pool twice.
// The task is made of the method and this, and stop builds an equal one to find it again.
bool CTcpRelayChannel::start()
{
    {
        std::lock_guard<std::mutex> guard(m_passLock);
        if (m_started) {
            return false;
        }
        m_started = true;
    }
    CProxyThreadPool::instance(1)->addTask(ProxyTask(&CTcpRelayChannel::pass, this));
    return true;
}

void CTcpRelayChannel::stop()
{
    {
        // Released again before removeTask, which may have to wait for a whole pass.
        std::lock_guard<std::mutex> guard(m_passLock);
        if (!m_started) {
            return;
        }
        m_started = false;
    }
    // Waits for a pass that runs.
    CProxyThreadPool::instance(1)->removeTask(ProxyTask(&CTcpRelayChannel::pass, this));
}

size_t CTcpRelayChannel::sessionCount()
{
    std::lock_guard<std::mutex> guard(m_sessionLock);
    return m_sessions.size();
}

uint32_t CTcpRelayChannel::queuedBytes()
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    return m_sendQueue.dataLength();
}

// The exchange lets only the first failure be logged. The socket and the sessions are left as they
// are; the destructor cleans them up.
void CTcpRelayChannel::fail(const char* why)
{
    if (m_state.exchange(proxyChannelDisconnect) != proxyChannelDisconnect) {
        NYX_LOG(nyxError, "tcp relay channel of %s ends: %s\n", m_deviceId.c_str(), why);
    }
}

// The caller must hold m_sendLock. Returns the bytes queued, or 0 when the packet does not fit
// whole.
int CTcpRelayChannel::queueLocked(const Memory::CPacket& packet)
{
    const uint32_t size = static_cast<uint32_t>(packet.size());
    if (!packet.valid() || size == 0 || m_sendQueue.writeRemaining() < size) {
        return 0;  // only whole messages go in
    }
    int written = 0;
    m_sendQueue.writeOffset(packet, 0, &written);
    if (written > 0) {
        m_sendQueue.consumeWriteBuffer(static_cast<uint32_t>(written));
    }
    if (static_cast<uint32_t>(written) != size) {
        NYX_LOG(nyxWarn, "Write offset failed\n");
    }
    // pass compares this counter before and after a round to see whether anything moved.
    m_progress += static_cast<uint64_t>(written > 0 ? written : 0);
    return written;
}

// The result says what the queue took, not what reached the socket; on 0 the caller still has the
// packet to send.
int CTcpRelayChannel::sendData(const Memory::CPacket& packet)
{
    if (m_state.load() != proxyChannelConnSuccess) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(m_sendLock);
    const int queued = queueLocked(packet);
    sendBufferMessage();
    return queued;
}

uint32_t CTcpRelayChannel::writev(const Memory::CPacket* packets, int count, int* sent)
{
    int accepted = 0;
    uint32_t bytes = 0;
    if (m_state.load() == proxyChannelConnSuccess) {
        // All in under one lock, then one write: a session's messages leave together.
        std::lock_guard<std::mutex> guard(m_sendLock);
        for (int i = 0; i < count; ++i) {
            const int n = queueLocked(packets[i]);
            // Stops at the first message that does not fit. Letting a later, shorter one in would
            // leave a gap in the session's stream, so what was accepted is always the front part
            // of the array.
            if (n <= 0 || static_cast<size_t>(n) != packets[i].size()) {
                break;
            }
            bytes += static_cast<uint32_t>(n);
            ++accepted;
        }
        sendBufferMessage();
    }
    if (sent != nullptr) {
        *sent = accepted;
    }
    return bytes;
}

// The room sessions may fill. The reserve is held back for control messages, which queueLocked
// admits against the full remaining space. Comparing first keeps the unsigned subtraction from
// wrapping.
uint32_t CTcpRelayChannel::queryBuf()
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    uint32_t room = m_sendQueue.writeRemaining();
    return room > kTcpRelayQueryReserve ? room - kTcpRelayQueryReserve : 0;
}

// The caller must hold m_sendLock. Writes until the queue is empty, the socket is full or the
// channel fails; what stays is taken up by the next call, at the latest in the next pass.
void CTcpRelayChannel::sendBufferMessage()
{
    while (m_state.load() == proxyChannelConnSuccess && m_sendQueue.dataLength() > 0) {
        iovec parts[kRelayWriteParts];
        const int count = m_sendQueue.gather(parts, kRelayWriteParts, m_sendOffset);
        if (count <= 0) {
            NYX_LOG(nyxError, "Read packet failed\n");
            fail("send queue broken");
            return;
        }
        size_t total = 0;
        for (int i = 0; i < count; ++i) {
            total += parts[i].iov_len;
        }
        msghdr message = {};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t n = ::sendmsg(m_fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return;  // the socket is full: the rest goes at the next call
            }
            NYX_LOG(nyxError, "Send data failed\n");
            fail("socket write failed");
            return;
        }
        // Whole messages leave the queue; the rest of a part-written one stays first.
        size_t left = static_cast<size_t>(n);
        // With an offset of 30 into a message of 100, the parts may be 70 and 50. If 90 bytes were
        // written, the first is popped and the offset returns to 0, then the remaining 20 become
        // the offset into the second. The offset is added to, as one message may need several
        // short writes.
        for (int i = 0; i < count && left > 0; ++i) {
            if (left >= parts[i].iov_len) {
                left -= parts[i].iov_len;
                m_sendOffset = 0;
                m_sendQueue.pop();
            } else {
                m_sendOffset += static_cast<uint32_t>(left);
                left = 0;
            }
        }
        // A short write shows that the socket is full, so another attempt now would be wasted.
        if (static_cast<size_t>(n) < total) {
            return;
        }
    }
}

// Takes nothing but m_controlLock, so sessions and onSyn can call it while m_sessionLock is held.
void CTcpRelayChannel::queueControl(const Memory::CPacket& packet)
{
    std::lock_guard<std::mutex> guard(m_controlLock);
    m_control.push_back(packet);
}

void CTcpRelayChannel::flushControl()
{
    std::lock_guard<std::mutex> guard(m_controlLock);
    while (!m_control.empty() && m_state.load() == proxyChannelConnSuccess) {
        // The front message is popped only after the queue took it whole, so control messages keep
        // their order and none is lost for lack of room.
        if (sendData(m_control.front()) <= 0) {
            return;  // no room: the next pass tries again
        }
        m_control.pop_front();
    }
}

// The callbacks hold this, so a session must not outlive the channel. They also run while
// m_sessionLock is held, from heartbeat and readTcp, and so must not take that lock.
std::unique_ptr<CProxySession> CTcpRelayChannel::makeSession(uint32_t id, const std::string& ip, uint16_t port)
{
    return std::unique_ptr<CProxySession>(new CProxySession(
        id, [this](const Memory::CPacket& packet) { queueControl(packet); }, [this]() { return queryBuf(); },
        [this](Memory::CPacket* packets, int count, int& accepted) {
            int sent = 0;
            writev(packets, count, &sent);
            accepted = sent;
        },
        ip.c_str(), port, m_options.mtu));
}

void CTcpRelayChannel::acceptLocal()
{
    std::vector<std::pair<int, ProxyTarget>> adopted;
    {
        std::lock_guard<std::mutex> guard(m_adoptLock);
        const size_t n = std::min(m_adopted.size(), static_cast<size_t>(kRelayAdoptedPerPass));
        adopted.assign(m_adopted.begin(), m_adopted.begin() + static_cast<long>(n));
        m_adopted.erase(m_adopted.begin(), m_adopted.begin() + static_cast<long>(n));
    }
    // Runs after m_adoptLock is released, so that adoptLocal is not held up while sessions are
    // made.
    for (const auto& a : adopted) {
        openSession(a.first, a.second);
    }
}

void CTcpRelayChannel::openSession(int fd, const ProxyTarget& target)
{
    uint32_t id = 0;
    {
        // The lock is dropped between choosing the id and storing the session. The id stays free
        // because onSyn, the other place that adds sessions, runs in the same pass.
        std::lock_guard<std::mutex> guard(m_sessionLock);
        id = SessionTable::freshId(m_sessions);
    }
    if (id == 0) {
        ::close(fd);
        return;
    }
    NYX_LOG(nyxTrace, "CTcpRelayChannel::createSessionId: createSessionId:[%u]\n", id);
    std::unique_ptr<CProxySession> session = makeSession(id, target.ip, target.port);
    session->adoptSocket(fd);
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        m_sessions[id] = std::move(session);
    }
    // The SYN may be queued after the session is in the table: an adopted session reads nothing
    // until the ACK to this SYN, so no data can overtake it.
    queueControl(makeNyxSyn(id, target.ip.c_str(), target.port));
}

// Answers a request to open a session: a SINV or DISC goes back at once for a refusal, while a
// CONN follows from the session's heartbeat when the connect has succeeded.
void CTcpRelayChannel::onSyn(const uint8_t* message, uint32_t length)
{
    NyxMessageHeader header;
    NyxSynTarget target;
    if (!readNyxHeader(message, length, header) || !readNyxSyn(message, length, target)) {
        return;
    }
    if (m_role != roleDevice) {
        // A relay must not make the user's machine connect anywhere.
        NYX_LOG(nyxWarn, "recv error msg[nyxTypeSyn]! session %u\n", header.sessionId);
        ++m_refusedSyns;
        queueControl(makeNyxAck(header.sessionId, nyxAckDisc));
        return;
    }
    std::lock_guard<std::mutex> guard(m_sessionLock);
    bool allowed = false;
    for (const ProxyTarget& t : m_targets) {
        // Addresses are compared as text, so a target must be spelled as in the list.
        allowed = allowed || (t.ip == target.address && t.port == target.port);
    }
    int refusal = -1;
    // Tested before the target, so a repeated id gets SINV even for a target that is not allowed.
    // The session already under that id is not touched.
    if (m_sessions.count(header.sessionId) != 0) {
        NYX_LOG(nyxError, "repeat key, recreate session id[%u]\n", header.sessionId);
        refusal = nyxAckSinv;
    } else if (!allowed || m_sessions.size() >= m_maxSessions) {
        NYX_LOG(nyxWarn, "refuse syn of session %u to %s:%d\n", header.sessionId, target.address,
                static_cast<int>(target.port));
        refusal = nyxAckDisc;
    }
    if (refusal >= 0) {
        ++m_refusedSyns;
        queueControl(makeNyxAck(header.sessionId, refusal));
        return;
    }
    std::unique_ptr<CProxySession> session = makeSession(header.sessionId, target.address, target.port);
    if (session->connect(target.address, target.port, m_options.targetRecvBuffer, m_options.targetSendBuffer)) {
        m_sessions[header.sessionId] = std::move(session);
    }
    // A connect refused at once: the session said DISC and goes here.
}

// False asks the splitter to keep the message and offer it again, which only data and ACK messages
// can cause. Whatever arrives, even with an unreadable header, counts as a sign of life for the
// silence time-out.
bool CTcpRelayChannel::onMessage(const uint8_t* message, uint32_t length)
{
    m_lastReceive = Ravud::Clock::monotonicMillis();
    NyxMessageHeader header;
    if (!readNyxHeader(message, length, header)) {
        return true;
    }
    switch (header.type) {
    case nyxTypeSyn:
        onSyn(message, length);
        return true;
    case nyxTypeKeepAlive:
        return true;
    case nyxTypeClose:
        NYX_LOG(nyxWarn, "peer closed the tcp relay channel\n");
        m_state = proxyChannelDisconnect;
        return true;
    case nyxTypeData:
    case nyxTypeAck:
        break;
    default:
        NYX_LOG(nyxError, "invalid nyx message[%d]\r\n", static_cast<int>(header.type));
        return true;
    }
    Memory::CPacket packet(length, 0);
    if (!packet.valid()) {
        return false;  // no memory now: offered again
    }
    // The session gets its own copy because it may keep the packet in m_pending after this call,
    // when the receive buffer is reused.
    std::memcpy(packet.getBuffer(), message, length);
    bool accepted = true;
    std::lock_guard<std::mutex> guard(m_sessionLock);
    std::map<uint32_t, std::unique_ptr<CProxySession>>::iterator it = m_sessions.find(header.sessionId);
    // A message for an id not in the table is dropped as accepted; one may still be on its way
    // when its session ends.
    if (it != m_sessions.end()) {
        it->second->onData(packet, accepted);
    }
    return accepted;
}

// Reads until the socket is drained or the buffer is full. A message its session cannot take holds
// back those behind it, for other sessions too, because the stream is handled in order. Returns
// false when the channel has ended.
bool CTcpRelayChannel::readStream()
{
    // The state is tested for each message, so nothing behind a close message is delivered.
    const CNyxStreamSplitter::Handler handler = [this](const uint8_t* m, uint32_t n) {
        return m_state.load() == proxyChannelConnSuccess && onMessage(m, n);
    };
    // What a session could not take before goes first.
    if (!m_receive.parse(handler)) {
        fail("broken stream");
        return false;
    }
    for (;;) {
        if (m_state.load() != proxyChannelConnSuccess) {
            return false;
        }
        uint32_t room = m_receive.writeRoom();
        if (room == 0) {
            return true;  // a kept message holds the buffer: read again next pass
        }
        ssize_t n = ::recv(m_fd, m_receive.writePosition(), room, MSG_DONTWAIT);
        if (n == 0) {
            // The agent closed: nothing more will come, end at once.
            fail("the relay agent closed the connection");
            return false;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return true;
            }
            NYX_LOG(nyxWarn, "Recv failed\n");
            fail("socket read failed");
            return false;
        }
        m_receive.commit(static_cast<uint32_t>(n));
        m_progress += static_cast<uint64_t>(n);
        if (!m_receive.parse(handler)) {
            // A stream out of step cannot be read on: its sessions end now
            // rather than after the silence time-out.
            fail("broken stream");
            return false;
        }
        if (m_receive.buffered() > 0 && m_receive.writeRoom() == 0) {
            return true;
        }
    }
}

// Brings each session's state up to date, removes those that ended, and only then reads the
// sockets of the rest, so readFairly meets no ended session at its start.
void CTcpRelayChannel::serveSessions()
{
    std::vector<std::unique_ptr<CProxySession>> ended;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        for (std::map<uint32_t, std::unique_ptr<CProxySession>>::iterator it = m_sessions.begin();
             it != m_sessions.end();) {
            CProxySession& session = *it->second;
            session.heartbeat();
            int state = session.getState();
            if (state == sessionConnSuccess) {
                session.flushPending();
                // Read again because the flush itself may have ended the session.
                state = session.getState();
            }
            if (SessionTable::ended(state)) {
                // Moved out and destroyed after the lock is released, so the DISC and the closing
                // of the socket do not happen under m_sessionLock.
                ended.push_back(std::move(it->second));
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
        SessionTable::readFairly(m_sessions, m_readCursor);
    }
    ended.clear();  // each says DISC
}

// Returns true in every case, so the pool keeps the task until stop removes it, also after the
// channel has ended.
bool CTcpRelayChannel::pass()
{
    std::lock_guard<std::mutex> running(m_passRunLock);
    if (m_state.load() != proxyChannelConnSuccess) {
        return true;  // the owner removes it
    }
    // Control messages left over from the last pass get their room before new session data can
    // fill the queue.
    flushControl();
    acceptLocal();
    // Rounds while bytes move, so a busy channel is not held to one queue's
    // worth per pool tick; bounded, so the worker's other channels get their turn.
    for (int round = 0; round < kRelayRoundsPerPass; ++round) {
        const uint64_t before = m_progress.load();
        readStream();
        if (m_state.load() != proxyChannelConnSuccess) {
            break;
        }
        serveSessions();
        flushControl();
        {
            std::lock_guard<std::mutex> guard(m_sendLock);
            // Needed even when this round queued nothing, as bytes may remain from a time when the
            // socket was full.
            sendBufferMessage();
        }
        // Progress counts bytes received from the relay and bytes queued for it. If the first
        // round reads 4000 bytes and the second moves none, the loop ends after the second.
        if (m_progress.load() == before) {
            break;
        }
    }
    const uint64_t now = Ravud::Clock::monotonicMillis();
    if (now - m_lastLongTask >= kRelayLongTaskIntervalMs) {
        m_lastLongTask = now;
        longTimeTaskDeal(now);
    }
    return true;
}

bool CTcpRelayChannel::longTimeTaskDeal(uint64_t now)
{
    if (m_state.load() != proxyChannelConnSuccess) {
        return false;
    }
    const uint64_t last = m_lastReceive.load();
    // The first comparison keeps the unsigned difference from wrapping should a message be stamped
    // later than now.
    if (now > last && now - last > kTcpRelaySilenceMs) {
        NYX_LOG(nyxWarn, "Tcp relay channel heartbeat timeout![%llu] [%llu]\n", static_cast<unsigned long long>(now),
                static_cast<unsigned long long>(last));
        fail("silence");
        return false;
    }
    // The counter is tested before it is raised, so the first tick already sends one, then ticks
    // 5, 10 and so on. The flush sends it to the queue in this pass, not the next.
    if (m_tickCount++ % kRelayKeepAliveTicks == 0) {
        queueControl(makeNyxKeepAlive());
        flushControl();
    }
    return true;
}

}  // namespace Nyx
}  // namespace Korvex
