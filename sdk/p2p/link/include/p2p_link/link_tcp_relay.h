// The TCP relay link attempt: the P2P server is asked over UDP for a relay
// agent ("tcprelay-channel"), the agent is reached over TCP and the
// connection is bound to the device with the token the server issued. The
// same attempt serves the client ("/tcprelay/client-bind", result polled)
// and the device ("/tcprelay/device-bind", result also through a callback).
// The whole set-up has 10 s from the start; only the agent request is sent
// again (after 100, 200, 400 ... ms).
#ifndef P2P_LINK_LINK_TCP_RELAY_H
#define P2P_LINK_LINK_TCP_RELAY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p_link/link_through.h"
#include "p2p_natsock/socket.h"
#include "p2p_tunnel/p2p_message_parser.h"
#include "p2p_tunnel/p2psdk_channel_client.h"

namespace Korvex {
namespace Nyx {

// The link type a TCP relay result reports (after local, direct and relay).
const int kLinkTypeTcpRelay = 3;
const uint64_t kTcpRelayLinkWaitMs = 10000;
const uint64_t kTcpRelayFirstResendMs = 100;

enum TcpRelayLinkState {
    tcpRelayRequestAgent = 0,
    tcpRelayWaitAgent = 1,
    tcpRelayConnectAgent = 2,
    tcpRelayWaitConnect = 3,
    tcpRelayBind = 4,
    tcpRelayWaitBind = 5,
    tcpRelaySuccess = 6,
    tcpRelayFailed = 7,
};

// What getResult says.
enum TcpRelayResult { tcpRelayPending = 1, tcpRelayLinked = 2, tcpRelayLinkFailed = 3 };

class CLinkThroughTcpRelay {
public:
    // server: the P2P server (address, port and credentials; the agent is
    // bound with the same credentials). On the device side result gets
    // (2, result, 3) once, from step.
    CLinkThroughTcpRelay(bool isDevice, const std::string& deviceId, const P2PServerInfo& server, uint16_t localPort,
                         int value, const LinkResultCallback& result = LinkResultCallback());
    ~CLinkThroughTcpRelay();
    CLinkThroughTcpRelay(const CLinkThroughTcpRelay&) = delete;
    CLinkThroughTcpRelay& operator=(const CLinkThroughTcpRelay&) = delete;

    // One step; true while the attempt runs (states 0 to 5).
    bool step();
    // tcpRelayLinked with the result filled (the connected socket to the
    // agent; connInfo.remote the agent), tcpRelayLinkFailed with only the
    // local port, else tcpRelayPending.
    int getResult(LinkResult& out);
    // Starts at the agent: for an end that was told the agent and the token
    // (the device, through the P2P server). Only before the first step.
    void startWithAgent(const RelayAgentAddr& agent);
    // Takes the agent record of a reply: address, port and token.
    void setTcpRelayAgentAddr(const RelayAgentAddr& agent);

    int state() const { return m_state; }
    int32_t cseq() const { return m_cseq; }
    const std::string& token() const { return m_token; }
    // Agent requests sent (the first and every resend).
    int agentRequests() const { return m_agentRequests; }
    // When the agent request goes again if no answer came (monotonic ms).
    uint64_t resendAt() const { return m_requestTime + m_interval + 1; }
    uint64_t startTime() const { return m_startTime; }
    int bindRequests() const { return m_bindRequests; }
    // cseq of each bind request, in order.
    const std::vector<int32_t>& bindSeqs() const { return m_bindSeqs; }

private:
    void requestAgent(uint64_t now);
    void waitAgent(uint64_t now);
    void connectAgent();
    void waitConnect(uint64_t now);
    void bind();
    void waitBind(uint64_t now);
    // Reads exactly one reply from the agent's stream, never a byte past it
    // (what follows belongs to the channel).
    void readBindReply();
    void fail();
    void fillResult(LinkResult& out);

    bool m_isDevice;
    std::string m_deviceId;
    LinkResultCallback m_result;
    int32_t m_cseq;
    P2PServerInfo m_server;
    uint16_t m_localPort;
    int m_value;
    std::string m_agentAddr;
    std::string m_token;
    int m_agentPort;
    std::unique_ptr<P2PSDK::CP2PSDKChannelClient> m_channel;
    std::shared_ptr<Socket> m_udpSocket;
    int m_state;
    std::shared_ptr<Socket> m_agentSocket;
    uint64_t m_startTime;
    uint64_t m_requestTime;
    uint64_t m_interval;
    int m_agentRequests;
    int m_bindRequests;
    std::vector<int32_t> m_bindSeqs;
    bool m_reported;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
