// The session channel on a real link: a PTCP channel on the link's socket
// with a client proxy channel on it. A device that can move a channel gets
// its open sessions moved from the relay to a direct link; otherwise moving
// to a better link puts a new pair on the new link, which takes new
// connections once it is connected, and the old pair serves its sessions
// until they end.
#ifndef P2P_TUNNELCLIENT_TUNNEL_CHANNEL_H
#define P2P_TUNNELCLIENT_TUNNEL_CHANNEL_H

#include <memory>
#include <mutex>
#include <vector>

#include "p2p_link/proxy_channel.h"
#include "p2p_tunnelclient/proxy_client_impl.h"

namespace Korvex {
namespace Nyx {

class CTunnelChannel : public ITunnelChannel {
public:
    CTunnelChannel(const LinkAttemptInfo& link, int kind, const std::shared_ptr<CProxyClientConfig>& config);
    ~CTunnelChannel() override;

    int state() override;
    int kind() override;
    bool createTcpSession(int fd, const std::string& ip, uint16_t port) override;
    void heartbeat(uint64_t now) override;
    bool longTimeTaskDeal(uint64_t now) override;
    bool replaceLink(const std::shared_ptr<CLinkThroughClient>& attempt) override;
    void notifyFirstP2PFinish() override {}

private:
    struct Carrier {
        std::shared_ptr<CPtcpChannel> ptcp;
        std::unique_ptr<CProxyChannel> proxy;
        int kind = channelKindP2P;
        ~Carrier();
    };
    std::unique_ptr<Carrier> carry(const LinkAttemptInfo& link, int kind);
    // A device that can move a channel: the open sessions go to the direct
    // link with the proxy channel's pause and resume. false: not this way.
    bool switchOpenSessions(const LinkAttemptInfo& link);
    // The move's end: the channel that carries on, the ones let go. m_lock held.
    void followSwitch(uint64_t now);

    std::shared_ptr<CProxyClientConfig> m_config;
    std::mutex m_lock;
    std::unique_ptr<Carrier> m_current;
    // The better link while its PTCP channel connects; it takes over new
    // connections once connected, so none is refused during the move.
    std::unique_ptr<Carrier> m_next;
    std::vector<std::unique_ptr<Carrier>> m_draining;
    // The direct link's PTCP channel while the current proxy channel moves to it.
    std::shared_ptr<CPtcpChannel> m_switching;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
