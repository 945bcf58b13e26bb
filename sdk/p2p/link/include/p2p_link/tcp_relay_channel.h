// The sessions of one mapped port carried over a plain TCP connection to a
// TCP relay agent instead of a PTCP channel. The same Nyx messages as on a
// PTCP channel, but on a byte stream: the received bytes are split into
// messages here, and outgoing messages wait in a bounded queue of whole
// messages until the socket takes them, so messages of different sessions
// never interleave and a relay that stops reading holds the sessions back
// without memory growing. No link switch.
//
// On the client's side a SYN from the relay is refused with DISC: the user's
// machine never connects anywhere a relay names. On the device's side a SYN
// connects only to the targets given, up to a number of sessions.
#ifndef P2P_LINK_TCP_RELAY_CHANNEL_H
#define P2P_LINK_TCP_RELAY_CHANNEL_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "memory/packet.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_link/proxy_session.h"
#include "p2p_ptcp/receiver_buffer.h"
#include "p2p_tunnel/nyx_message.h"
#include "p2p_tunnel/proxy_config.h"

namespace Korvex {
namespace Nyx {

// Without a received message (keep-alives count) for this long the channel ends.
const uint64_t kTcpRelaySilenceMs = 30000;
// Room kept back from the sessions' view of the send queue.
const uint32_t kTcpRelayQueryReserve = 64;

struct TcpRelayChannelOptions {
    uint32_t mtu;            // session payload bytes per message (client option 1)
    uint32_t receiveBuffer;  // stream bytes not yet split (option 17)
    uint32_t sendQueue;      // whole messages not yet written (option 18)
    int targetRecvBuffer;    // device: socket buffers towards a SYN's target (server options 5, 8)
    int targetSendBuffer;

    static TcpRelayChannelOptions fromConfig(CProxyClientConfig& client);
    static TcpRelayChannelOptions fromConfig(CProxyServerConfig& server);
};

// The queue of whole messages, which can hand out its first messages for
// one write.
class CTcpRelaySendQueue : public CReceiverBuffer {
public:
    explicit CTcpRelaySendQueue(uint32_t capacity) : CReceiverBuffer(capacity) {}
    // Up to max parts over the first messages, the first from offset on.
    int gather(iovec* parts, int max, uint32_t offset);
};

class CTcpRelayChannel : public CNyxMessageWriter {
public:
    enum Role { roleClient = 0, roleDevice = 1 };

    // fd: the connected TCP socket to the agent, owned from here (closed by
    // the destructor). The agent's address is only reported back.
    CTcpRelayChannel(int fd, Role role, const TcpRelayChannelOptions& options, const std::string& deviceId,
                     const std::string& agentAddress, uint16_t agentPort);
    // Stops, drops every session (each says DISC) and closes the socket.
    ~CTcpRelayChannel() override;
    CTcpRelayChannel(const CTcpRelayChannel&) = delete;
    CTcpRelayChannel& operator=(const CTcpRelayChannel&) = delete;

    // Client: a connection the owner accepted becomes a session towards
    // target at the next pass (any thread; owned from here).
    void adoptLocal(int fd, const ProxyTarget& target);
    // Device: the only targets a SYN may name, and the most sessions at once.
    void setTargets(const std::vector<ProxyTarget>& targets, size_t maxSessions);

    // Runs pass() as a task of the process's proxy channel pool; stop
    // removes it, and nothing of this channel runs after stop returns.
    bool start();
    void stop();

    // One round: local connections become sessions, received messages are
    // handed out, sessions are served and the queue written; once a second
    // (monotonic clock) the liveness step. The pool calls it every 10 ms.
    bool pass();
    // The liveness step: false once the channel is over (closed, failed or
    // silent for kTcpRelaySilenceMs), which asks the owner to remove it.
    bool longTimeTaskDeal(uint64_t now);

    // Queues one whole message and writes what the socket takes: the bytes
    // queued, 0 when the message does not fit or the channel is down.
    int sendData(const Memory::CPacket& packet) override;
    // Whole messages in order until one does not fit; sent = messages taken.
    uint32_t writev(const Memory::CPacket* packets, int count, int* sent);
    // What the sessions may still hand over: free queue room less 64 bytes.
    uint32_t queryBuf();

    // proxyChannelConnSuccess from construction; proxyChannelDisconnect (final)
    // after close from the peer, a closed or failed socket, a broken stream
    // or silence.
    int getState() const { return m_state.load(); }
    size_t sessionCount();
    size_t adoptedWaiting();
    uint32_t queuedBytes();
    uint32_t sendQueueCapacity() const { return m_options.sendQueue; }
    int refusedSyns() const { return m_refusedSyns.load(); }
    // When the last message came (monotonic ms).
    uint64_t lastReceive() const { return m_lastReceive.load(); }
    const std::string& deviceId() const { return m_deviceId; }
    const std::string& agentAddress() const { return m_agentAddress; }
    uint16_t agentPort() const { return m_agentPort; }

private:
    // Reads the socket until it has nothing or the buffer is full; false
    // when the channel ended.
    bool readStream();
    bool onMessage(const uint8_t* message, uint32_t length);
    void onSyn(const uint8_t* message, uint32_t length);
    // With the send lock held.
    void sendBufferMessage();
    int queueLocked(const Memory::CPacket& packet);
    void flushControl();
    void queueControl(const Memory::CPacket& packet);
    void acceptLocal();
    void openSession(int fd, const ProxyTarget& target);
    std::unique_ptr<CProxySession> makeSession(uint32_t id, const std::string& ip, uint16_t port);
    void serveSessions();
    void fail(const char* why);

    int m_fd;
    Role m_role;
    TcpRelayChannelOptions m_options;
    std::string m_deviceId;
    std::string m_agentAddress;
    uint16_t m_agentPort;
    std::atomic<int> m_state;

    std::mutex m_sendLock;
    CTcpRelaySendQueue m_sendQueue;
    uint32_t m_sendOffset;

    CNyxStreamSplitter m_receive;
    std::atomic<uint64_t> m_lastReceive;
    uint64_t m_lastLongTask;
    uint32_t m_tickCount;
    // Bytes received and queued so far: a pass goes on while it grows.
    std::atomic<uint64_t> m_progress;

    std::mutex m_controlLock;
    std::deque<Memory::CPacket> m_control;
    std::mutex m_adoptLock;
    std::vector<std::pair<int, ProxyTarget>> m_adopted;
    std::vector<ProxyTarget> m_targets;
    size_t m_maxSessions;

    std::mutex m_sessionLock;
    std::map<uint32_t, std::unique_ptr<CProxySession>> m_sessions;
    uint32_t m_readCursor;
    std::atomic<int> m_refusedSyns;

    // Guards m_started for start() and stop().
    std::mutex m_passLock;
    // One pass at a time, also when a caller runs one beside the pool's.
    std::mutex m_passRunLock;
    bool m_started;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
