// The relay link attempt: the P2P server names a relay server, the relay
// server hands out an agent and a token, the agent binds this attempt's
// socket, and the device (told through the P2P server) either takes the
// agent as the path ("relay-channel", a device that reported its version) or
// answers with candidates for ICE ("p2p-channel").
#ifndef P2P_LINK_LINK_RELAY_H
#define P2P_LINK_LINK_RELAY_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "component/com_ptr.h"
#include "infra/mutex.h"
#include "p2p_link/link_through.h"
#include "p2p_tunnel/p2p_message_parser.h"

namespace Korvex {
namespace Nyx {

enum RelayChannelState {
    relayChannelInit = 0,
    relayChannelGetRelayStart = 1,
    relayChannelGetRelaySuccess = 2,
    relayChannelGetRelayFail = 3,
    relayChannelAgentStart = 4,
    relayChannelAgentSuccess = 5,
    relayChannelAgentFail = 6,
    relayChannelBindTokenFail = 12,
    relayChannelStartWait = 13,
    relayChannelBound = 14,
    relayChannelIceWaitConfig = 16,
    relayChannelIceStart = 17,
    relayChannelIceSuccess = 18,
    relayChannelIceFail = 19,
};

const uint64_t kRelayLinkWaitMs = 10000;
const int kRelayIceTimeoutMs = 6000;

class CP2PLinkThroughRelay {
public:
    static const uint32_t kPeerCandidatesBit = 1u << 30;

    CP2PLinkThroughRelay(const std::string& deviceId, const P2PServerInfo& server, const LinkResultCallback& result,
                         int mediaType, uint16_t localPort);
    ~CP2PLinkThroughRelay();
    CP2PLinkThroughRelay(const CP2PLinkThroughRelay&) = delete;
    CP2PLinkThroughRelay& operator=(const CP2PLinkThroughRelay&) = delete;

    // One step; the driver calls it about every 10 ms.
    void heartbeat();
    // The device's protocol version as the direct attempt learned it.
    void setPeerVersion(const std::string& version);
    void setRelayAgentInfo(const RelayAgentAddr& agent);
    bool getCandidateAddr(IceAgentConfig& out);

    int getState();
    int32_t requestSeq() const { return m_requestSeq; }
    std::shared_ptr<Socket> linkSocket();

private:
    bool onRelayResponse(const P2PSDK::P2PReply& reply);
    void sendStep(const P2PServerInfo& target, const std::string& path, const std::string& device,
                  const P2PKeys& keys, int waitState);
    void waitStep(int sendState, int failState, const char* timeoutText);
    void onBindSuccess();
    bool startIce();
    void onIce(bool success, const ConnInfo* info, void* userData);
    void setState(int state);
    void report(int kind);
    void readArrived();

    P2PServerInfo m_server;
    Ravud::CMutex m_stateLock;
    uint32_t m_state;
    int32_t m_requestSeq;
    std::string m_relayAddress;
    uint16_t m_relayPort;
    P2PServerInfo m_agentTarget;
    Component::TComPtr<IICEAgent> m_iceAgent;
    RelayAgentAddr m_agent;
    std::shared_ptr<Socket> m_linkSocket;
    std::string m_deviceId;
    IceAgentConfig m_localConfig;
    IceAgentConfig m_peerConfig;
    ConnInfo m_connInfo;
    LinkResultCallback m_result;
    uint64_t m_startTime;
    uint64_t m_resendTime;
    std::map<int32_t, std::string> m_pending;
    std::unique_ptr<P2PSDK::CP2PSDKChannelClient> m_channel;
    uint64_t m_resendInterval;
    int m_mediaType;
    uint16_t m_localPort;
    std::string m_peerVersion;
    bool m_peerVersionGiven;
    bool m_reported;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
