// ICE agent: opens a direct UDP path to a peer behind NAT by running many
// connectivity-check sessions in parallel, with port guessing chosen by the
// NAT classification of both sides.
#ifndef P2P_NAT_ICE_AGENT_H
#define P2P_NAT_ICE_AGENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "component/factory.h"
#include "component/unknown.h"
#include "infra/function.h"
#include "p2p_nat/sc_link.h"
#include "p2p_natsock/address.h"
#include "p2p_natsock/socket.h"

namespace Korvex {
namespace Nyx {

class CNATEventDriver;

struct IceCandidate {
    // Dotted IPv4 text; empty marks an unused entry. Host names are not
    // looked up.
    char ip[128];
    int port;
    int reserved1;
    int reserved2;
};

const int kIceMaxCandidates = 16;

// Special NAT values.
const int kIceNatUnknown = 0x0FFFFFFF;
const int kIceNatNoGuess = 0x0FFFFFFE;
const int kIceNatOldFlow = 0x0FFFFFFD;

struct IceAgentConfig {
    // The caller's UDP socket; never closed by the agent.
    int fd;
    uint8_t localId[8];
    // Received checks must carry this identifier.
    uint8_t peerId[8];
    // Session time-out of the plain strategies; above 10000 taken as 10000.
    int timeoutMs;
    // The peer's addresses; the last used one is its public address.
    IceCandidate candidates[kIceMaxCandidates];
    int candidateCount;
    // 0 cone, above 0 symmetric with that port step, or a special value.
    int localNatValue;
    int peerNatValue;
};

struct ConnInfo {
    // The socket that won; the caller owns it from the report on.
    int fd;
    // This side's address as the peer addressed it.
    IceCandidate local;
    // The peer's address as seen here.
    IceCandidate remote;
};

static_assert(offsetof(IceAgentConfig, candidates) == 24, "config layout");
static_assert(offsetof(IceAgentConfig, candidateCount) == 2264, "config layout");
static_assert(offsetof(IceAgentConfig, peerNatValue) == 2272, "config layout");
static_assert(sizeof(ConnInfo) == 284, "result layout");

typedef Ravud::TFunction3<void, bool, const ConnInfo*, void*> IceConnHandler;

struct IceSessionConfig {
    int socketIndex;
    std::string ip;
    // Always within 1024 to 65535 (see icePortRule).
    int port;
    int timeoutMs;
};

// |port - 1024| mod 64512 + 1024.
int icePortRule(int port);

// Process-wide budget of check sessions shared by all agents.
const int kIceSessionLimit = 800;
const int kIceSessionReserve = 256;
const int kIceGuesses = 400;
const int kIceSymmetricSockets = 16;
const int kIceOldFlowPorts = 16;
const int kIceGuessTimeoutMs = kIceGuesses * 40 + 2000;
const int kIceSymmetricTimeoutMs = kIceSymmetricSockets * 17 / 2 * 40 + 2000;
// Sessions an agent may add for check senders it never targeted.
const int kIceLearnedSessions = 16;

// Sessions reserved by all agents now.
int iceReservedSessions();

class IICEAgent : public Component::IUnknown {
public:
    static constexpr const char* iid = "ICEAgent";

    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IICEAgent* create() = 0;
    };

    // Fills buffer with length identifier bytes in 0 to 254 from the
    // system's cryptographic generator. false when length is below 8 or the
    // generator failed.
    static bool generateID(uint8_t* buffer, size_t length);

    virtual bool setConfig(const IceAgentConfig* config) = 0;
    virtual bool setConnInfoHandler(const IceConnHandler& handler, void* userData) = 0;
    virtual bool startConnectCheck() = 0;
    virtual bool enableInvert() = 0;
};

// Registers the "Local" factory of IICEAgent once (it stays until exit).
void registerIceAgentFactory();

enum IceSessionState { iceNew = 0, iceSynSent = 2, iceSynReceived = 3, iceSynAckReceived = 4, iceAckReceived = 5,
                       iceConnected = 6, iceTimedOut = 7, iceFinished = 8, iceSendFailed = 9 };
enum IceAgentState { agentIdle = 0, agentChecking = 1, agentConnected = 6, agentDone = 8, agentFailed = 9 };

// One connectivity check towards one target: SYN, SYNACK and ACK as STUN
// Binding messages.
class CICESession {
public:
    CICESession(int index, const std::shared_ptr<Socket>& socket, const std::shared_ptr<CSCLink>& link,
                const Address& target, uint64_t start, int timeoutMs, bool invert);
    bool heartbeat(uint64_t now);
    void onMessage(const CStunMSG& msg, const Address& sender);

    int index() const { return m_index; }
    int state() const { return m_state; }
    void setState(int state) { m_state = state; }
    int fd() const { return m_socket->fd(); }
    const Address& localAddr() const { return m_localAddr; }
    const Address& remoteAddr() const { return m_remoteAddr; }

private:
    void sendSyn();

    Address m_localAddr;
    Address m_remoteAddr;
    uint8_t m_transactionId[kStunTransactionIdSize] = {};
    int m_index;
    int m_state = iceNew;
    std::shared_ptr<Socket> m_socket;
    std::shared_ptr<CSCLink> m_link;
    int64_t m_start;
    int64_t m_lastSend;
    int64_t m_timeoutMs;
    int64_t m_interval = 100;
    bool m_synAckDue = false;
    bool m_invert;
};

class CICEAgent : public IICEAgent {
public:
    typedef std::function<uint32_t()> Random;

    CICEAgent();

    void destroy() override;
    Ravud::CVersion getVersion() const override;
    bool setConfig(const IceAgentConfig* config) override;
    bool setConnInfoHandler(const IceConnHandler& handler, void* userData) override;
    bool startConnectCheck() override;
    bool enableInvert() override;

    // The check plan for the stored configuration. random gives the port
    // guesses (31 bits); localPort and localIps describe socket 0's host.
    std::vector<IceSessionConfig> getSessionConfig(const Random& random) const;
    // The generator of the guesses (default: the kit's, not for secrets).
    void setGuessRandom(const Random& random) { m_random = random; }

    // startConnectCheck without the driver: builds the sessions (state 1).
    // Tests and the fuzz target then drive heartbeat and onDatagram.
    bool prepareChecks();
    // One tick: true while it goes on.
    bool heartbeat(uint64_t now);
    // What the receive step does with one datagram that arrived on socket
    // socketIndex (complemented first when inversion is on).
    void onDatagram(int socketIndex, uint8_t* data, size_t length, const Address& from, uint64_t now);
    int state();
    int socketCount();
    int sessionCount();
    int reserved();
    int timeoutMs();
    int localNatValue();

protected:
    ~CICEAgent() override;

private:
    void openSockets(int count);
    void checkSessions(uint64_t now);
    void recvMessage(uint64_t now);
    void dealDatagram(int socketIndex, uint8_t* data, size_t length, const Address& from, uint64_t now);
    void addSession(int socketIndex, const Address& target, int timeoutMs, uint64_t now);

    std::mutex m_lock;
    std::map<int, std::shared_ptr<Socket>> m_sockets;
    std::map<int, std::shared_ptr<CSCLink>> m_links;
    IceConnHandler m_handler;
    void* m_userData = nullptr;
    IceAgentConfig m_config{};
    bool m_configured = false;
    ConnInfo m_result{};
    int m_state = agentIdle;
    std::map<int, std::shared_ptr<CICESession>> m_sessions;
    int m_nextIndex = 0;
    int m_sessionCap = 0;
    std::set<std::string> m_targeted;
    bool m_invert = false;
    int m_reserved = 0;
    Random m_random;
    std::shared_ptr<CNATEventDriver> m_driver;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
