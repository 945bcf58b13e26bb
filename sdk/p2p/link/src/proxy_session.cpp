/*
 * Carries one TCP connection over a message channel: bytes read from the socket are cut into data
 * messages, and data messages from the channel are written to the socket. The state steers it:
 * connect or adoptSocket supplies the socket, heartbeat and onData move the state on, and readTcp
 * reads only in sessionConnSuccess. What the socket did not take waits in m_pending, and the next
 * data message is turned down until that is gone. Only the state and the start time are under
 * m_lock, so calls that touch the socket, m_pending or the read buffer must be serialised by the
 * caller.
 */
#include "p2p_link/proxy_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "infra/clock.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnel/nyx_message.h"

namespace Korvex {
namespace Nyx {

// Turns free channel space into the number of TCP bytes to read, leaving room for a header per
// message. If a header took 10 bytes, mtu 100 and 250 free bytes would give a unit of 110, 2 whole
// messages and a rest of 30: 200 + 20 = 220 bytes in 3 messages, and 220 + 3 * 10 is 250 again.
ProxyReadBudget proxyReadBudget(uint32_t freeSpace, uint32_t mtu)
{
    ProxyReadBudget budget = {0, 0};
    if (mtu == 0) {
        return budget;
    }
    // The read buffer bounds the result too: readTcp receives budget.bytes straight into it, and
    // budget.bytes cannot exceed limit.
    uint32_t limit = freeSpace < kProxySessionReadBuffer ? freeSpace : kProxySessionReadBuffer;
    uint32_t unit = mtu + kNyxHeaderSize;
    uint32_t whole = limit / unit;
    uint32_t rest = limit % unit;
    budget.bytes = whole * mtu;
    budget.messages = whole;
    // A rest no longer than a header could not carry a single payload byte, so it is left unused.
    if (rest > kNyxHeaderSize) {
        budget.bytes += rest - kNyxHeaderSize;
        budget.messages += 1;
    }
    return budget;
}

CProxySession::CProxySession(uint32_t sessionId, const SendControl& sendControl, const QuerySpace& querySpace,
                             const SendData& sendData, const char* remoteAddress, uint16_t remotePort, uint32_t mtu)
    : m_sessionId(sessionId), m_socket(std::make_shared<Socket>(false)),
      m_startTime(Ravud::Clock::monotonicMillis()), m_state(sessionInit), m_sendControl(sendControl),
      m_querySpace(querySpace), m_sendData(sendData), m_readBuffer(new uint8_t[kProxySessionReadBuffer]),
      m_remoteAddress(remoteAddress != nullptr ? remoteAddress : ""), m_remotePort(remotePort),
      m_mtu(mtu == 0 ? kNyxDefaultMtu : mtu), m_pendingOffset(0)
{
    if (m_mtu > kNyxMaxPayload) {
        // The length field of a data message has 16 bits.
        m_mtu = kNyxMaxPayload;
    }
    NYX_LOG(nyxTrace, "CProxySession MTU :%d\n", static_cast<int>(m_mtu));
}

// The DISC is sent whatever the state, so m_sendControl must still be callable when a session is
// destroyed. A channel therefore has to destroy its sessions before the members its callbacks use.
CProxySession::~CProxySession()
{
    sendAck(nyxAckDisc);
    NYX_LOG(nyxTrace, "[%p][%u]CProxySession::~CProxySession state:[%s]()\n", static_cast<void*>(this), m_sessionId,
            sessionStateName(getState()));
    m_socket->close();
    m_pending.reset();
}

// Takes over a descriptor that is connected already and leaves the state alone. A new session thus
// stays in sessionInit, and nothing is read from the socket until the other end's CONN has come
// through onData and heartbeat. The time-out for that runs from the constructor.
bool CProxySession::adoptSocket(int fd)
{
    std::shared_ptr<Socket> adopted = std::make_shared<Socket>(fd, true);
    adopted->setOption(optRecvBuffer, kProxySessionAdoptedBuffer);
    adopted->setOption(optSendBuffer, kProxySessionAdoptedBuffer);
    adopted->setConnected(true);
    // The unconnected socket of the constructor holds no descriptor yet.
    m_socket = adopted;
    return true;
}

// Hands the descriptor to the caller, who must close it. Ownership is given up before the old
// Socket is dropped, and a fresh unconnected one takes its place so that m_socket is never null.
int CProxySession::releaseSocket()
{
    int fd = m_socket->fd();
    m_socket->setOwnsFd(false);
    m_socket = std::make_shared<Socket>(false);
    return fd;
}

// True means only that an attempt was started; heartbeat finds out how it ended. False comes with
// sessionConnFail, for an address that is null or not literal, or when no socket could be created.
bool CProxySession::connect(const char* address, uint16_t port, int recvBuffer, int sendBuffer)
{
    NYX_LOG(nyxTrace, "session connect <%s:%d>\n", address != nullptr ? address : "", static_cast<int>(port));
    // Only literal addresses: a SYN names a dotted IPv4 target, and no lookup may block the channel.
    unsigned char probe[sizeof(in6_addr)];
    bool literal = address != nullptr && (inet_pton(AF_INET, address, probe) == 1 || inet_pton(AF_INET6, address, probe) == 1);
    Address target;
    if (literal) {
        target.setIp(address);
        target.setPort(port);
    }
    {
        Ravud::CGuard guard(m_lock);
        // The time-out in heartbeat is measured from here, not from the construction of the
        // session.
        m_startTime = Ravud::Clock::monotonicMillis();
    }
    if (!literal || m_socket->createSocket(target) < 0) {
        setState(sessionConnFail);
        return false;
    }
    // Sizes are set before the connect because TCP settles its window scaling in the handshake.
    // Zero or less leaves the socket's size untouched.
    if (recvBuffer > 0) {
        m_socket->setOption(optRecvBuffer, recvBuffer);
    }
    if (sendBuffer > 0) {
        m_socket->setOption(optSendBuffer, sendBuffer);
    }
    // In progress or failed: the heartbeat tells which once the socket is writable.
    m_socket->connect(target, 0);
    setState(sessionConn);
    return true;
}

// Moves the state on without waiting; the channel has to call it repeatedly. An adopted socket
// goes from sessionInit through sessionConnAcked to sessionConnSuccess, a connecting one from
// sessionConn to sessionConnSuccess or sessionConnFail, and either may end in sessionConnTimeout.
void CProxySession::heartbeat()
{
    int state = getState();
    if (state == sessionConnSuccess) {
        return;
    }
    if (state == sessionConnAcked) {
        NYX_LOG(nyxTrace, "session [%u] connect success.\r\n", m_sessionId);
        setState(sessionConnSuccess);
        return;
    }
    if (state != sessionInit && state != sessionConn) {
        // Ended already; the channel removes it.
        return;
    }
    uint64_t start;
    {
        Ravud::CGuard guard(m_lock);
        start = m_startTime;
    }
    // The limit covers both waits: sessionInit for the other end's ACK and sessionConn for the
    // socket's own connect.
    if (Ravud::Clock::monotonicMillis() - start > kProxySessionConnectTimeoutMs) {
        NYX_LOG(nyxWarn, "connect time out, session[%u], current state[%d]\n", m_sessionId, state);
        sendAck(nyxAckDisc);
        setState(sessionConnTimeout);
        return;
    }
    // A session in sessionInit has no connect of its own to watch and leaves here; its ACK arrives
    // through onData.
    if (state != sessionConn || m_socket->select(2, 0, 0) <= 0) {
        return;
    }
    // Writable means the connect ended, refused as well as made.
    sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    // getpeername succeeds only on a connected socket, which tells a made connect from a refused
    // one. SO_ERROR then yields the reason for the log.
    if (getpeername(m_socket->fd(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        int error = 0;
        socklen_t errorLength = sizeof(error);
        getsockopt(m_socket->fd(), SOL_SOCKET, SO_ERROR, &error, &errorLength);
        NYX_LOG(nyxWarn, "session [%u] connect <%s:%d> failed, errno %d\n", m_sessionId, m_remoteAddress.c_str(),
                static_cast<int>(m_remotePort), error);
        sendAck(nyxAckDisc);
        setState(sessionConnFail);
        return;
    }
    sendAck(nyxAckConn);
    m_socket->setConnected(true);
    setState(sessionConnSuccess);
    NYX_LOG(nyxTrace, "session [%u] connect success.\r\n", m_sessionId);
}

// The two results are separate. accepted = false means the message was not consumed and must be
// offered again; the return value is true only for a CONN or SINV acknowledgement. Malformed
// messages leave accepted true, so they are dropped instead of blocking the stream.
bool CProxySession::onData(const Memory::CPacket& message, bool& accepted)
{
    accepted = true;
    NyxMessageHeader header;
    if (!readNyxHeader(message.getBuffer(), message.size(), header)) {
        NYX_LOG(nyxError, "session [%u] message shorter than a header\n", m_sessionId);
        return false;
    }
    if (header.type == nyxTypeSyn) {
        NYX_LOG(nyxError, "error message! syn message deal must on p2pchannel!\n");
        return false;
    }
    if (header.type == nyxTypeAck) {
        int code = readNyxAckCode(message.getBuffer(), message.size());
        if (code == nyxAckConn) {
            setState(sessionConnAcked);
            return true;
        }
        // sessionConnRepeatId counts as ended in SessionTable::ended, so the channel removes this
        // session at its next round.
        if (code == nyxAckSinv) {
            setState(sessionConnRepeatId);
            return true;
        }
        NYX_LOG(nyxWarn, "recv dissconn nyx message![%d]\n", getDescriptor());
        setState(sessionDisconnect);
        return false;
    }
    // Older bytes must reach the socket first, or the TCP stream would be out of order. If the
    // flush failed, m_pending is empty and the session is over: the message is not refused but
    // dropped by sendMessage below.
    if (m_pending.valid() && flushPending() != 0 && m_pending.valid()) {
        accepted = false;
        return false;
    }
    if (!m_socket->isConnected()) {
        // The device's connect has not ended yet: the channel offers it again.
        accepted = false;
        return false;
    }
    size_t offset = 0;
    // A short write still counts as accepted, since the rest is kept here. If the socket takes 600
    // of 1000 payload bytes, the offset is the header size plus 600 and flushPending goes on from
    // there.
    if (sendMessage(message, offset) == 0 && offset < message.size()) {
        m_pending = message;
        m_pendingOffset = offset;
    }
    return false;
}

// Returns 0 for a partial write as well, so callers must compare offset with the packet size.
// Offset 0 stands for a message not yet begun and is moved past the header, which must not reach
// the TCP peer.
int CProxySession::sendMessage(const Memory::CPacket& packet, size_t& offset)
{
    int state = getState();
    if (state == sessionDisconnect || state == sessionConnTimeout) {
        NYX_LOG(nyxWarn, "socket has closed!\n");
        return -1;
    }
    if (offset == 0) {
        offset = kNyxHeaderSize;
    }
    return sendNode(packet, offset);
}

int CProxySession::sendNode(const Memory::CPacket& packet, size_t& offset)
{
    size_t size = packet.size();
    if (offset >= size) {
        return 0;
    }
    // A result of 0 leaves the offset where it was and the session alive; a negative one ends the
    // session.
    int n = m_socket->send(packet.getBuffer() + offset, size - offset, 0);
    if (n >= 0) {
        offset += static_cast<size_t>(n);
        return 0;
    }
    if (getState() != sessionDisconnect) {
        NYX_LOG(nyxWarn, "send message fail![%d]\n", getDescriptor());
    }
    NYX_LOG(nyxWarn, "CProxySession::sendNode sessionDisconnect !\n");
    setState(sessionDisconnect);
    return -1;
}

// Returns 0 when nothing is left, 1 when bytes still wait and -1 when the session is over.
// m_pending and m_pendingOffset are reset together, because a stale offset would skip the start of
// the next message.
int CProxySession::flushPending()
{
    if (!m_pending.valid()) {
        return 0;
    }
    if (sendMessage(m_pending, m_pendingOffset) != 0) {
        // The session is over; what is left can go nowhere.
        m_pending.reset();
        m_pendingOffset = 0;
        return -1;
    }
    if (m_pendingOffset >= m_pending.size()) {
        m_pending.reset();
        m_pendingOffset = 0;
        return 0;
    }
    return 1;
}

bool CProxySession::hasNoPending() { return !m_pending.valid(); }

// Reads until the socket or the channel's space runs out. Returns false only when the session is
// disconnected; blocked tells readFairly that the channel had no room before this session read
// anything.
bool CProxySession::readTcp(bool& blocked)
{
    blocked = false;
    int state = getState();
    if (state == sessionDisconnect) {
        NYX_LOG(nyxWarn, "session disconnect!\n");
        return false;
    }
    if (state != sessionConnSuccess) {
        // Bytes wait in the socket until the other end confirmed the session.
        return true;
    }
    bool readSome = false;
    std::vector<Memory::CPacket> packets;
    while (true) {
        uint32_t space = m_querySpace ? m_querySpace() : 0;
        ProxyReadBudget budget = proxyReadBudget(space, m_mtu);
        // Waiting for half an mtu of room keeps the stream from breaking up into tiny messages:
        // with mtu 1000 a budget of 499 stops and 500 reads. The test for 0 matters for an mtu of
        // 1, whose half is 0.
        if (budget.bytes < m_mtu / 2 || budget.bytes == 0) {
            // A session that did read something is not blocked: the cursor moves past it and the
            // next session gets its turn.
            if (!readSome) {
                blocked = true;
            }
            return true;
        }
        int n = m_socket->recv(m_readBuffer.get(), budget.bytes, 0);
        if (n < 0) {
            NYX_LOG(nyxWarn, "[%u] CProxySession::read recv < 0 !\n", m_sessionId);
            setState(sessionDisconnect);
            return false;
        }
        if (n == 0) {
            return true;
        }
        readSome = true;
        packets.clear();
        // 2500 bytes at mtu 1000 become messages of 1000, 1000 and 500. That is never more
        // messages than budget.messages, so their headers fit in the space that was asked for.
        for (uint32_t done = 0; done < static_cast<uint32_t>(n);) {
            uint32_t length = static_cast<uint32_t>(n) - done < m_mtu ? static_cast<uint32_t>(n) - done : m_mtu;
            packets.push_back(makeNyxData(m_sessionId, m_readBuffer.get() + done, length));
            done += length;
        }
        int accepted = 0;
        if (m_sendData) {
            m_sendData(packets.data(), static_cast<int>(packets.size()), accepted);
        }
        if (accepted != static_cast<int>(packets.size())) {
            NYX_LOG(nyxError, "not send complete, need send %d, actual send %d\r\n", static_cast<int>(packets.size()),
                    accepted);
            // The bytes left out cannot be read again: going on would hand the
            // other end a stream with a hole in it.
            setState(sessionDisconnect);
            return false;
        }
        packets.clear();
        // Fewer bytes than asked for mean the socket is drained for now, which saves a further
        // recv.
        if (static_cast<uint32_t>(n) < budget.bytes) {
            return true;
        }
    }
}

// Does nothing when the message could not be built or no callback was given, and the caller is not
// told.
void CProxySession::sendAck(int code)
{
    Memory::CPacket ack = makeNyxAck(m_sessionId, code);
    if (ack.valid() && m_sendControl) {
        m_sendControl(ack);
    }
}

int CProxySession::getState()
{
    Ravud::CGuard guard(m_lock);
    return m_state;
}

void CProxySession::setState(int state)
{
    Ravud::CGuard guard(m_lock);
    m_state = state;
}

int CProxySession::getDescriptor() const { return m_socket->fd(); }

}  // namespace Nyx
}  // namespace Korvex
