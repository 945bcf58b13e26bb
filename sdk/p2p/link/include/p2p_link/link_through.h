// Link attempts: each finds a UDP path to one device for one mapped local
// port and reports once through its result callback. The direct attempt
// exchanges candidates with the device through the P2P server
// ("p2p-channel") and lets the ICE agent open the path on its link socket.
#ifndef P2P_LINK_LINK_THROUGH_H
#define P2P_LINK_LINK_THROUGH_H

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "component/com_ptr.h"
#include "infra/function.h"
#include "infra/mutex.h"
#include "p2p_nat/ice_agent.h"
#include "p2p_nat/stun_client.h"
#include "p2p_natsock/socket.h"
#include "p2p_tunnel/p2psdk_channel_client.h"
#include "p2p_tunnel/proxy_p2p_client.h"

namespace Korvex {
namespace Nyx {

enum DirectChannelState {
    directChannelInit = 0,
    directChannelWaitStun = 1,
    directChannelStunStart = 2,
    directChannelStunSuccess = 3,
    directChannelStunFail = 4,
    directChannelWaitIce = 5,
    directChannelIceStart = 6,
    directChannelIceSuccess = 7,
    directChannelIceFail = 8,
    directChannelException = 9,
    directChannelFinish = 10,
};

enum LinkResultKind { linkResultSuccess = 2, linkResultFailure = 3 };
enum LinkType { linkTypeLocal = 0, linkTypeDirect = 1, linkTypeRelay = 2 };

// What an attempt reports. A failure carries only the local port.
struct LinkResult {
    std::string deviceId;
    std::shared_ptr<Socket> socket;
    ConnInfo connInfo;
    int mediaType = 0;
    uint16_t localPort = 0;
    std::string peerVersion;
    LinkResult() : connInfo() {}
};

// (kind LinkResultKind, result, link type LinkType). Called once.
typedef Ravud::TFunction3<void, int, const LinkResult&, int> LinkResultCallback;
// The version text the device reported (empty when it sent none).
typedef Ravud::TFunction1<void, const std::string&> PeerVersionCallback;

// The whole direct attempt ends this long after construction at the latest.
const uint64_t kDirectLinkWaitMs = 10000;
const int kDirectIceTimeoutMs = 2000;
const int kLinkSocketBuffer = 1048576;
// The address given when this host has none.
extern const char* const kFallbackLocalIp;

// Every bit of a dotted IPv4 address inverted ("192.168.1.100" gives
// "63.87.254.155"); empty for a text that is no dotted IPv4 address.
std::string complementIpv4(const std::string& dotted);

class CP2PLinkThrough {
public:
    // Bits of the state word above the state number.
    static const uint32_t kPeerCandidatesBit = 1u << 30;
    static const uint32_t kLocalNatInfoBit = 1u << 31;

    CP2PLinkThrough(const std::shared_ptr<CProxyP2PClient>& owner, const std::string& deviceId,
                    const LinkResultCallback& result, int natFlag0, int natFlag12, int mediaType, uint16_t localPort);
    virtual ~CP2PLinkThrough();
    CP2PLinkThrough(const CP2PLinkThrough&) = delete;
    CP2PLinkThrough& operator=(const CP2PLinkThrough&) = delete;

    void setLocalValueT(int value);
    // Takes the STUN server's record; the attempt may start.
    void setLocalNatInfo(const StunClientConfig& config);
    void setRemoteValueT(int value);
    // The local candidate record; false before the host candidate is taken.
    bool getCandidateAddr(IceAgentConfig& out);

    // DirectChannelState of the state word.
    int getState();
    uint32_t getStateWord();
    int remoteValueT();
    // What this side tells the peer: 268435454 without the first NAT flag,
    // 268435453 with it but without the second, else the stored value.
    int localValueTForPeer();
    std::shared_ptr<Socket> linkSocket();
    uint16_t localPort() const { return m_localPort; }

protected:
    bool startStun();
    bool startIce(bool invert);
    void onIce(bool success, const ConnInfo* info, void* userData);
    void setState(int state);
    void setStateBits(uint32_t bits);
    void reportSuccess();
    void reportFailure();
    bool reported();

    std::shared_ptr<CProxyP2PClient> m_owner;
    std::string m_deviceId;
    Ravud::CMutex m_stateLock;
    std::shared_ptr<Socket> m_linkSocket;
    ConnInfo m_connInfo;
    uint64_t m_startTime;
    LinkResultCallback m_result;
    int m_mediaType;
    int32_t m_requestSeq;
    uint16_t m_localPort;
    std::set<std::string> m_localIps;
    std::string m_peerVersion;
    int m_localValueT;
    int m_remoteValueT;
    int m_directMode;
    uint32_t m_state;
    bool m_reported;
    Component::TComPtr<IICEAgent> m_iceAgent;
    StunClientConfig m_natInfo;
    IceAgentConfig m_localConfig;
    IceAgentConfig m_peerConfig;
    int m_natFlag0;
    int m_natFlag12;
};

class CP2PLinkThroughClient : public CP2PLinkThrough {
public:
    CP2PLinkThroughClient(const std::shared_ptr<CProxyP2PClient>& owner, const std::string& deviceId,
                          const LinkResultCallback& result, const PeerVersionCallback& peerVersion, int natFlag0,
                          int natFlag12, int mediaType, uint16_t localPort);
    ~CP2PLinkThroughClient() override;

    // One step of the attempt; the driver calls it about every 10 ms.
    void heartbeat();

    int32_t requestSeq() const { return m_requestSeq; }
    uint64_t resendInterval() const { return m_resendInterval; }

private:
    void readArrived();
    void onChannelStateStunSuccess();
    void onChannelStateIceWaitConfig();
    void onChannelStateUnvalid(int state);
    void onP2PResponse(const P2PSDK::P2PReply& reply);

    std::unique_ptr<P2PSDK::CP2PSDKChannelClient> m_channel;
    P2PSDK::P2PRequest m_request;
    uint64_t m_lastSend;
    uint64_t m_resendInterval;
    PeerVersionCallback m_peerVersionCallback;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
