// The sessions of one link: proxy sessions joined to a PTCP channel. On the
// client's side it accepts local connections on a port of 127.0.0.1 and opens
// a session for each towards the device's target; on the device's side it
// answers each SYN by connecting to the target, only to the targets it was
// given and up to a number of sessions. Its work runs as a task of the
// process's proxy channel pool.
#ifndef P2P_LINK_PROXY_CHANNEL_H
#define P2P_LINK_PROXY_CHANNEL_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "memory/packet.h"
#include "p2p_link/proxy_session.h"
#include "p2p_link/proxy_thread_pool.h"
#include "p2p_ptcpchan/ptcp_channel.h"
#include "p2p_tunnel/nyx_message.h"

namespace Korvex {
namespace Nyx {

struct ProxyTarget {
    std::string ip;  // dotted IPv4
    uint16_t port;
};

// Whether a device of this P2P version can move a channel from a relay link
// to a direct one: a text "a.b.c..." whose first number is 5 or more.
bool isPeerSupportLinkSwitchAndLocalP2P(const std::string& version);

// Received bytes that may wait for one session whose local side is slow,
// and for all of a channel's sessions together; beyond either the channel
// stops taking messages until the queues drain (nothing is dropped).
const size_t kProxyHeldBytesPerSession = 2u << 20;
const size_t kProxyHeldBytesPerChannel = 8u << 20;
// A connected channel says it is alive this often, so that an idle one
// outlives the PTCP channel's 30 s silence limit at both ends.
const uint64_t kProxyKeepAliveIntervalMs = 5000;

// The client's move of a channel's sessions to another PTCP channel.
enum LinkSwitchState {
    switchStateInit = 0,
    switchStateIceCheck = 1,
    switchStateIceSuccess = 2,
    switchStatePause = 3,
    switchStatePauseAck = 4,
    switchStateResume = 5,
    switchStateResumeAckTimeout = 6,
    switchStateResumeRelay = 7,
    switchStateSwitchSuccess = 8
};
// Each answer of the move must come within this (foundation clock).
const uint64_t kLinkSwitchStepTimeoutMs = 2000;

enum ProxyChannelState { proxyChannelInit = 0, proxyChannelDisconnect = 1, proxyChannelConnSuccess = 2 };

class CProxyChannel {
public:
    enum Role { roleClient = 0, roleDevice = 1 };

    // channel: connected or connecting (or null, then setChannel before
    // start); mtu 0 gives 1280.
    CProxyChannel(const std::shared_ptr<CPtcpChannel>& channel, Role role, uint32_t mtu);
    void setChannel(const std::shared_ptr<CPtcpChannel>& channel);
    // Bind the PTCP channel's owner callback here to take messages as they
    // arrive (on its reactor thread) rather than at the next pass. The PTCP
    // channel must then be closed before this object goes.
    void onPtcpReadable(uint64_t now, uint32_t channelId);
    // Stops, then drops every session (each says DISC).
    ~CProxyChannel();
    CProxyChannel(const CProxyChannel&) = delete;
    CProxyChannel& operator=(const CProxyChannel&) = delete;

    // Client: listens on 127.0.0.1:port (0: any free port); every connection
    // becomes a session towards target. false when the port cannot be had.
    bool listenLocal(uint16_t port, const ProxyTarget& target);
    uint16_t localPort() const { return m_localPort; }
    // Client: a connection the owner accepted itself becomes a session
    // towards target at the next pass (any thread; the channel owns fd from
    // here, also when it cannot be used).
    void adoptLocal(int fd, const ProxyTarget& target);
    // Connections handed over and not yet sessions. Read it before
    // sessionCount: one being opened counts here until it counts there.
    size_t adoptedWaiting();
    // Device: the only targets a SYN may name, and the most sessions at once.
    void setTargets(const std::vector<ProxyTarget>& targets, size_t maxSessions);
    // Device: a SYN naming `named` (one of the targets) connects to `actual`.
    void setRedirect(const ProxyTarget& named, const ProxyTarget& actual);

    // Registers the task with the pool; stop removes it (waiting for a pass
    // that runs) and waits for a running onPtcpReadable, so nothing of this
    // channel runs after stop returns.
    bool start();
    void stop();

    // Client: moves every session to next (connecting or connected, its
    // owner callback bound to onPtcpReadable of this channel): pause on the
    // current channel, resume with the device's token on next, and next
    // carries on; when next does not answer or drops, the sessions resume on
    // the current one. false unless connected and no move is running.
    bool beginSwitch(const std::shared_ptr<CPtcpChannel>& next);
    int switchState() const { return m_switchState.load(); }
    // Moves that ended on the old channel.
    int switchFailures() const { return m_switchFailures.load(); }
    // The PTCP channel carrying the sessions now.
    std::shared_ptr<CPtcpChannel> currentChannel();
    // PTCP channels no longer used (the old one after a move, the new one
    // after a fall-back): the owner closes and destroys them.
    std::vector<std::shared_ptr<CPtcpChannel>> takeRetired();
    // Device: the channel a resume arrived on went to the paused channel its
    // token names; this one no longer reads it.
    bool handedOver();
    // Device: resumes refused (a wrong, replaced or spent token).
    int refusedResumes() const { return m_refusedResumes.load(); }

    size_t sessionCount();
    // proxyChannelInit until the PTCP channel is up, then
    // proxyChannelConnSuccess; proxyChannelDisconnect (final) when it fails or
    // the peer says close.
    int getState() const { return m_state.load(); }
    // Sessions opened again under a new id after the peer said the id was taken.
    int reopenedSessions() const { return m_reopened.load(); }
    // SYNs refused: a target not given, too many sessions, an id in use.
    int refusedSyns() const { return m_refusedSyns.load(); }
    // Bytes of received messages waiting for sessions whose local side has
    // not taken the earlier ones yet.
    size_t heldBytes();

private:
    bool task();
    void acceptLocal();
    void receiveMessages();
    void onSyn(const Memory::CPacket& packet);
    void flushControl();
    void queueControl(const Memory::CPacket& packet);
    std::unique_ptr<CProxySession> makeSession(uint32_t id, const std::string& ip, uint16_t port);
    // Client: a session for a local connection, with a fresh id and a SYN.
    void openSession(int fd);
    void openSession(int fd, const ProxyTarget& target);
    void transferState();
    void serveSessions();
    // What a session could not take yet waits in its own queue, so that one
    // slow local reader does not stop the messages of the others. Session
    // lock held.
    enum HoldResult { holdDelivered, holdQueued, holdFull };
    HoldResult deliverOrHold(uint32_t id, CProxySession& session, const Memory::CPacket& packet);
    void drainHeld();
    void sendKeepAliveWhenDue();
    // Takes the messages of one PTCP channel (receive lock held); false
    // when nothing more is to be read now (closed, or given away).
    bool receiveFrom(CPtcpChannel& channel);
    // Pause, resume and their answers; false when the channel was handed over.
    bool onSwitchMessage(const NyxMessageHeader& header, const Memory::CPacket& packet, CPtcpChannel& from);
    void procLinkSwitch(uint64_t now);
    void fallBackToMain(uint64_t now);
    void retire(const std::shared_ptr<CPtcpChannel>& channel);
    // Device: a resume with this channel's token came on another channel.
    void offerResumed(const std::shared_ptr<CPtcpChannel>& channel, const NyxResumeToken& token);
    void adoptResumed();
    // Device: the process's tokens of paused channels.
    static bool issueResumeToken(CProxyChannel* channel, NyxResumeToken& token);
    // The paused channel the token names (once), offered `on` unless it is the taker.
    static CProxyChannel* takeResumeToken(const NyxResumeToken& token, const std::shared_ptr<CPtcpChannel>& on,
                                          const CProxyChannel* taker);
    static void forgetResumeTokens(const CProxyChannel* channel);

    std::shared_ptr<CPtcpChannel> m_channel;
    Role m_role;
    uint32_t m_mtu;
    int m_listen;
    uint16_t m_localPort;
    ProxyTarget m_clientTarget;
    std::vector<ProxyTarget> m_targets;
    std::vector<std::pair<ProxyTarget, ProxyTarget>> m_redirects;
    std::mutex m_adoptLock;
    std::vector<std::pair<int, ProxyTarget>> m_adopted;
    size_t m_maxSessions;
    std::mutex m_controlLock;
    std::deque<Memory::CPacket> m_control;
    std::mutex m_sessionLock;
    std::map<uint32_t, std::unique_ptr<CProxySession>> m_sessions;
    struct Held {
        std::deque<Memory::CPacket> messages;
        size_t bytes = 0;
    };
    std::map<uint32_t, Held> m_held;
    size_t m_heldBytes;
    // Next keep-alive (foundation clock); 0 until the channel is up.
    uint64_t m_nextKeepAlive;
    // No local connection is read while a move runs (the device: from its
    // pause to the resume-success).
    std::atomic<bool> m_readPaused;
    std::atomic<int> m_switchState;
    std::atomic<int> m_switchFailures;
    std::atomic<int> m_refusedResumes;
    // The channel being moved to; swapped under the receive lock.
    std::shared_ptr<CPtcpChannel> m_switch;
    uint64_t m_pauseTime;
    uint64_t m_relayResumeTime;
    std::mutex m_tokenLock;
    NyxResumeToken m_token;
    std::mutex m_retiredLock;
    std::vector<std::shared_ptr<CPtcpChannel>> m_retired;
    std::mutex m_resumeLock;
    std::shared_ptr<CPtcpChannel> m_resumedOn;
    NyxResumeToken m_resumedToken;
    std::atomic<bool> m_handedOver;
    std::atomic<int> m_refusedSyns;
    std::atomic<int> m_state;
    std::atomic<int> m_reopened;
    // The session that last found the channel full is served first next time.
    uint32_t m_readCursor;
    bool m_started;
    // Serialises taking messages (peek, hand over, discard) between the
    // pass and the reactor's callback; open while started.
    std::mutex m_receiveLock;
    bool m_receiving;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
