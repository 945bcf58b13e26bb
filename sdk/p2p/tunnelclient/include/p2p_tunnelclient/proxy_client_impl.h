// The tunnel client proper: the listening sockets of the mapped ports, the
// link attempts per port, the link decision and the ports' session channels,
// all driven by one event thread.
#ifndef P2P_TUNNELCLIENT_PROXY_CLIENT_IMPL_H
#define P2P_TUNNELCLIENT_PROXY_CLIENT_IMPL_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "infra/function.h"
#include "p2p_natsock/socket.h"
#include "p2p_link/multi_stun_client.h"
#include "p2p_tunnel/proxy_config.h"
#include "p2p_tunnel/proxy_event_driver.h"
#include "p2p_tunnel/proxy_p2p_client.h"
#include "p2p_link/link_tcp_relay.h"
#include "p2p_tunnelclient/link_through_client.h"

namespace Korvex {
namespace Nyx {

// (local port, event code, message).
typedef Ravud::TFunction3<void, int, int, const char*> ProxyEventCallback;
enum ProxyEventCode {
    proxyEventBindFail = 0,  // also "listen socket fail"
    proxyEventAddPort = 1,
    proxyEventChannelRelease = 6,
    proxyEventNone = 7,
};
enum PortState { portLinking = 0, portLinked = 1, portUnknown = 2 };
enum ChannelKind { channelKindLocal = 0, channelKindP2P = 1, channelKindRelay = 2, channelKindTcpRelay = 3 };

// Filled by queryPortState; zeroed first, so an unknown port reads all zero.
struct LinkInfo {
    char deviceId[64];
    char remoteIp[64];
    uint16_t remotePort;
};
static_assert(sizeof(LinkInfo) == 130, "port record layout");

// (device id, device address, device port, client address, client port, result).
typedef Ravud::TFunction<void, const char*, const char*, uint16_t, const char*, uint16_t, int> TraversalInfoHandler;

// The session channel of one port, on the link the decision chose.
class ITunnelChannel {
public:
    virtual ~ITunnelChannel() {}
    // 2 connected, 1 gone, 0 connecting.
    virtual int state() = 0;
    virtual int kind() = 0;
    // The channel takes fd in every case.
    virtual bool createTcpSession(int fd, const std::string& ip, uint16_t port) = 0;
    virtual void heartbeat(uint64_t now) = 0;
    // false: the channel is dead and goes.
    virtual bool longTimeTaskDeal(uint64_t now) = 0;
    // Moves new sessions to the better link the attempt found; false when it
    // cannot now (the decision asks again on the next tick).
    virtual bool replaceLink(const std::shared_ptr<CLinkThroughClient>& attempt) = 0;
    virtual void notifyFirstP2PFinish() = 0;
};

typedef std::function<std::shared_ptr<ITunnelChannel>(const LinkAttemptInfo& link, int kind,
                                                      const std::shared_ptr<CProxyClientConfig>& config,
                                                      const TraversalInfoHandler& handler)>
    ChannelFactory;
typedef std::function<std::shared_ptr<CLinkThroughClient>(const std::string& deviceId, uint16_t localPort, int flag)>
    LinkStarter;

// What the decision does with one pending port.
enum LinkAction {
    linkActionWait = 0,
    linkActionUseP2P = 1,
    linkActionUseLocal = 2,
    // A relay channel now; the port stays pending for a better link.
    linkActionUseRelayEarly = 3,
    // A relay channel now, and the port's decision is final.
    linkActionUseRelayFinal = 4,
    linkActionAllFailed = 5,
};
// P2P over LAN over relay; relay early only when the peer can switch links;
// all failed once P2P failed and LAN and relay are not running or won.
LinkAction decideLink(const LinkThroughResult& result);

struct PortKey {
    std::string deviceId;
    std::string remoteIp;
    uint16_t remotePort = 0;
};

// The listening sockets of the mapped ports, under one lock (innermost).
class CPortResource {
public:
    void add(uint16_t port, const PortKey& key, const std::shared_ptr<Socket>& socket);
    bool get(int fd, uint16_t& port, PortKey& key, std::shared_ptr<Socket>& socket);
    bool getKey(uint16_t port, PortKey& key);
    bool getFd(uint16_t port, int& fd);
    bool isKeyExist(uint16_t port);
    // The socket of the port leaves with its entries (and closes once the
    // last holder lets go).
    void remove(uint16_t port);
    size_t size();

private:
    std::mutex m_lock;
    std::map<uint16_t, PortKey> m_keys;
    std::map<uint16_t, std::shared_ptr<Socket>> m_sockets;
    std::map<int, uint16_t> m_ports;
};

class CProxyClientImpl {
public:
    struct Hooks {
        // Empty: the real ones.
        LinkStarter linkStarter;
        ChannelFactory channelFactory;
        std::shared_ptr<CProxyP2PClient> p2pClient;
        // Grants the direct attempts of channels on the relay; null: the process's.
        CMultiStunClient* prober;
        Hooks() : prober(nullptr) {}
    };
    CProxyClientImpl(const std::string& serverAddr, uint16_t serverPort, const std::string& authKey,
                     const ProxyEventCallback& eventCallback, const std::string& clientName,
                     const Hooks& hooks = Hooks());
    ~CProxyClientImpl();
    CProxyClientImpl(const CProxyClientImpl&) = delete;
    CProxyClientImpl& operator=(const CProxyClientImpl&) = delete;

    bool addPort(const std::string* deviceId, const std::string& remoteIp, uint16_t remotePort, uint16_t* localPort,
                 int flag);
    int queryChannelState(uint16_t port, std::shared_ptr<ITunnelChannel>* channel);
    int queryPortState(uint16_t port, LinkInfo* info);
    void release(uint16_t port);
    int getState(const std::string& deviceId);
    void regTraversalInfoHandler(const TraversalInfoHandler& handler);

    // Event thread.
    void onEventTick();
    bool onTcpAccept(int fd);
    void longTimeTaskDeal(uint64_t now);
    void queryLinkState();

    const P2PServerInfo& serverInfo() const { return m_serverInfo; }
    size_t pendingPorts();
    // The ChannelKind carrying the port, -1 without a channel.
    int linkKind(uint16_t port);
    size_t mappedPorts() { return m_portResource.size(); }
    // Ports waiting on a TCP relay attempt.
    size_t tcpRelayAttempts();
    std::shared_ptr<CProxyP2PClient> p2pClient() const { return m_p2pClient; }

private:
    struct Notice;
    bool createLocalPort(const std::string& deviceId, const std::string& remoteIp, uint16_t remotePort,
                         uint16_t* localPort, Notice& notice, std::shared_ptr<Socket>& socket);
    std::shared_ptr<ITunnelChannel> makeChannel(const LinkAttemptInfo& link, int kind);
    // Decision step for one port; true when the port leaves the pending table.
    bool applyLink(uint16_t port, const std::shared_ptr<CLinkThroughClient>& attempt, const LinkThroughResult& r,
                   std::vector<int>& closing);
    void unregister(const std::vector<int>& fds);
    // TCP relay: started by the decision when all else failed (true: the
    // port waits on it), stepped on every tick (tcp_relay_link.cpp). Only
    // with the real link attempts: a scripted starter has no server behind it.
    bool startTcpRelay(uint16_t port);
    void stepTcpRelayLinks();

    std::shared_ptr<CProxyP2PClient> m_p2pClient;
    P2PServerInfo m_serverInfo;
    Hooks m_hooks;
    std::mutex m_linkThroughLock;
    std::map<uint16_t, std::shared_ptr<CLinkThroughClient>> m_linkThroughTable;
    // After the pending table, before the channel table.
    std::mutex m_tcpRelayLock;
    std::map<uint16_t, std::shared_ptr<CLinkThroughTcpRelay>> m_tcpRelayLinkTable;
    std::mutex m_channelLock;
    std::map<uint16_t, std::shared_ptr<ITunnelChannel>> m_channelTable;
    uint64_t m_lastLongTaskTime;
    ProxyEventCallback m_eventCallback;
    std::shared_ptr<CProxyClientConfig> m_config;
    CPortResource m_portResource;
    std::mutex m_handlerLock;
    TraversalInfoHandler m_traversalInfoHandler;
    std::shared_ptr<ReactorSelect> m_reactor;
    // Last: its thread stops first in the destructor, before anything it uses.
    std::unique_ptr<CProxyEventDriver> m_eventDriver;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
