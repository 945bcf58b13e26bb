// One TCP connection carried over a tunnel channel as Nyx messages: its
// bytes leave as data messages of at most MTU payload bytes, and data
// messages of its id arriving on the channel are written to it. On the
// client's side the connection is one a local program made to the mapped
// port (adoptSocket); on the device's side the session connects to the
// target a SYN named (connect).
#ifndef P2P_LINK_PROXY_SESSION_H
#define P2P_LINK_PROXY_SESSION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "infra/mutex.h"
#include "memory/packet.h"
#include "p2p_link/nyx_state_names.h"
#include "p2p_natsock/socket.h"

namespace Korvex {
namespace Nyx {

// Bytes one read of the TCP connection moves at most.
const uint32_t kProxySessionReadBuffer = 131072;
// Socket buffers of an adopted connection.
const int kProxySessionAdoptedBuffer = 524288;
// No ACK (client) or no TCP connection (device) within this ends the session.
const uint64_t kProxySessionConnectTimeoutMs = 5000;

// How many payload bytes in how many data messages fit into free bytes of
// the channel's send buffer (each message costs its 12-byte header).
struct ProxyReadBudget {
    uint32_t bytes;
    uint32_t messages;
};
ProxyReadBudget proxyReadBudget(uint32_t freeSpace, uint32_t mtu);

class CProxySession {
public:
    // Queues one control message (ACK) on the channel.
    typedef std::function<void(const Memory::CPacket& packet)> SendControl;
    // Free bytes of the channel's send buffer.
    typedef std::function<uint32_t()> QuerySpace;
    // Hands data messages to the channel; accepted says how many it took.
    typedef std::function<void(Memory::CPacket* packets, int count, int& accepted)> SendData;

    // mtu 0 gives 1280; more than a data message can carry is cut to that.
    CProxySession(uint32_t sessionId, const SendControl& sendControl, const QuerySpace& querySpace,
                  const SendData& sendData, const char* remoteAddress, uint16_t remotePort, uint32_t mtu);
    // Sends DISC, then closes the TCP connection.
    ~CProxySession();
    CProxySession(const CProxySession&) = delete;
    CProxySession& operator=(const CProxySession&) = delete;

    // Takes ownership of an accepted connection: closed once, by this session.
    bool adoptSocket(int fd);
    // Hands the TCP connection back (-1 without one): the session no longer
    // closes it, so another session can carry the same connection.
    int releaseSocket();
    // Starts a connect to address:port without waiting (state Conn). false
    // when the connect fails at once (state Conn Fail).
    bool connect(const char* address, uint16_t port, int recvBuffer, int sendBuffer);
    // The connect and time-out step; the channel's thread.
    void heartbeat();
    // One message of this session from the channel. For a data message,
    // accepted = false means: not taken, offer it again later (an earlier
    // payload is still being written). false also for a data message taken.
    bool onData(const Memory::CPacket& message, bool& accepted);
    // Moves what the TCP connection has into data messages, as far as the
    // channel has room; blocked = true when it had none.
    bool readTcp(bool& blocked);
    // 0 when nothing is pending any more, else non-zero.
    int flushPending();
    bool hasNoPending();
    // Builds the ACK (NyxAckCode) and queues it through send-control.
    void sendAck(int code);

    int getState();
    void setState(int state);
    int getDescriptor() const;
    uint32_t sessionId() const { return m_sessionId; }
    uint32_t mtu() const { return m_mtu; }
    const std::string& remoteAddress() const { return m_remoteAddress; }
    uint16_t remotePort() const { return m_remotePort; }

    // Writes the payload of packet from offset (0: start of the payload).
    int sendMessage(const Memory::CPacket& packet, size_t& offset);
    int sendNode(const Memory::CPacket& packet, size_t& offset);

private:
    uint32_t m_sessionId;
    std::shared_ptr<Socket> m_socket;
    uint64_t m_startTime;
    Ravud::CMutex m_lock;
    int m_state;
    SendControl m_sendControl;
    QuerySpace m_querySpace;
    SendData m_sendData;
    std::unique_ptr<uint8_t[]> m_readBuffer;
    std::string m_remoteAddress;
    uint16_t m_remotePort;
    uint32_t m_mtu;
    Memory::CPacket m_pending;
    size_t m_pendingOffset;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
