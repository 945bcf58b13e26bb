// The TCP relay fallback of the tunnel client: when the direct, LAN and UDP
// relay attempts of a port all failed (datagrams blocked on the way), the
// port waits on one more attempt over TCP through a relay agent, and its
// sessions then run on a TCP relay channel.
#include <cstring>
#include <memory>
#include <vector>

#include "p2p_link/tcp_relay_channel.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnelclient/proxy_client_impl.h"

namespace Korvex {
namespace Nyx {

namespace {

// The port's sessions on the connection to the agent. The channel runs on
// the proxy channel pool; the client only hands it connections and asks
// whether it still lives.
class CTcpRelayTunnelChannel : public ITunnelChannel {
public:
    CTcpRelayTunnelChannel(const LinkResult& link, const std::shared_ptr<CProxyClientConfig>& config)
    {
        int fd = -1;
        if (link.socket) {
            link.socket->setOwnsFd(false);
            fd = link.socket->fd();
        }
        const uint16_t agentPort = static_cast<uint16_t>(link.connInfo.remote.port);
        m_channel.reset(new CTcpRelayChannel(fd, CTcpRelayChannel::roleClient,
                                             TcpRelayChannelOptions::fromConfig(*config), link.deviceId,
                                             link.connInfo.remote.ip, agentPort));
        m_channel->start();
    }
    ~CTcpRelayTunnelChannel() override { m_channel->stop(); }

    int state() override { return m_channel->getState() == proxyChannelConnSuccess ? 2 : 1; }
    int kind() override { return channelKindTcpRelay; }
    bool createTcpSession(int fd, const std::string& ip, uint16_t port) override
    {
        m_channel->adoptLocal(fd, ProxyTarget{ip, port});
        return true;
    }
    void heartbeat(uint64_t) override {}
    // The channel keeps its own time (keep-alives, 30 s of silence); it is
    // over once it says so.
    bool longTimeTaskDeal(uint64_t) override { return m_channel->getState() == proxyChannelConnSuccess; }
    bool replaceLink(const std::shared_ptr<CLinkThroughClient>&) override { return false; }
    void notifyFirstP2PFinish() override {}

private:
    std::unique_ptr<CTcpRelayChannel> m_channel;
};

}  // namespace

bool CProxyClientImpl::startTcpRelay(uint16_t port)
{
    if (m_hooks.linkStarter) {
        return false;
    }
    PortKey key;
    if (!m_portResource.getKey(port, key)) {
        return false;
    }
    NYX_LOG(nyxWarn, "All Link failed, try TCP Relay Link! localPort:%d\n", static_cast<int>(port));
    std::shared_ptr<CLinkThroughTcpRelay> attempt =
        std::make_shared<CLinkThroughTcpRelay>(false, key.deviceId, m_serverInfo, port, 0);
    std::lock_guard<std::mutex> guard(m_tcpRelayLock);
    m_tcpRelayLinkTable[port] = attempt;
    return true;
}

size_t CProxyClientImpl::tcpRelayAttempts()
{
    std::lock_guard<std::mutex> guard(m_tcpRelayLock);
    return m_tcpRelayLinkTable.size();
}

void CProxyClientImpl::stepTcpRelayLinks()
{
    std::vector<uint16_t> failed;
    std::vector<std::shared_ptr<CLinkThroughTcpRelay>> finished;
    {
        std::lock_guard<std::mutex> guard(m_tcpRelayLock);
        for (auto it = m_tcpRelayLinkTable.begin(); it != m_tcpRelayLinkTable.end();) {
            it->second->step();
            LinkResult result;
            const int outcome = it->second->getResult(result);
            if (outcome == tcpRelayPending) {
                ++it;
                continue;
            }
            if (outcome == tcpRelayLinked) {
                // In the channel table before it leaves this one, so the port
                // never reads unknown in between.
                std::shared_ptr<ITunnelChannel> channel = std::make_shared<CTcpRelayTunnelChannel>(result, m_config);
                std::lock_guard<std::mutex> channelGuard(m_channelLock);
                m_channelTable[it->first] = channel;
                NYX_LOG(nyxWarn, "Use TCP Relay Link! localPort:%d\n", static_cast<int>(it->first));
            } else {
                failed.push_back(it->first);
            }
            finished.push_back(it->second);
            it = m_tcpRelayLinkTable.erase(it);
        }
    }
    std::vector<int> closing;
    for (uint16_t port : failed) {
        NYX_LOG(nyxError, "TCP Relay Link failed! localPort:%d\n", static_cast<int>(port));
        int fd = -1;
        if (m_portResource.getFd(port, fd)) {
            closing.push_back(fd);
        }
    }
    unregister(closing);
    for (uint16_t port : failed) {
        m_portResource.remove(port);
    }
    finished.clear();
}

}  // namespace Nyx
}  // namespace Korvex
