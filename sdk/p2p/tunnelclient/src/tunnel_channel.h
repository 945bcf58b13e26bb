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

#include <functional>
#include <string>

#include "p2p_link/multi_stun_client.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_tunnelclient/proxy_client_impl.h"

namespace Korvex {
namespace Nyx {

// Starts a direct-only attempt towards the device (local port 0).
typedef std::function<std::shared_ptr<CLinkThroughClient>(const std::string& deviceId)> BackgroundStarter;

// A direct attempt made while a channel runs over the relay ends after this.
const uint64_t kBackgroundDirectTimeoutMs = 100000;

class CTunnelChannel : public ITunnelChannel {
public:
    // starter empty: no direct attempt while on the relay; prober null: the process's.
    CTunnelChannel(const LinkAttemptInfo& link, int kind, const std::shared_ptr<CProxyClientConfig>& config,
                   const BackgroundStarter& starter = BackgroundStarter(), CMultiStunClient* prober = nullptr,
                   const TraversalInfoHandler& handler = TraversalInfoHandler());
    ~CTunnelChannel() override;

    int state() override;
    int kind() override;
    bool createTcpSession(int fd, const std::string& ip, uint16_t port) override;
    void heartbeat(uint64_t now) override;
    bool longTimeTaskDeal(uint64_t now) override;
    bool replaceLink(const std::shared_ptr<CLinkThroughClient>& attempt) override;
    void notifyFirstP2PFinish() override;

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
    bool switchOpenSessionsLocked(const LinkAttemptInfo& link);
    // While on the relay with a device that can move channels: one direct
    // attempt more, when the prober grants it (they are spaced out over all
    // channels), never after a failed one. m_lock held.
    bool shouldStartBackground();
    void followBackground(uint64_t now);
    void onGrant();
    // The link the channel ended up on goes to the traversal handler once,
    // when no move to a direct link can come any more.
    bool heartbeatLocked(uint64_t now, PtcpTraversalInfo& info);
    bool traversalReportDue(PtcpTraversalInfo& info);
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
    BackgroundStarter m_starter;
    CMultiStunClient* m_prober;
    std::string m_deviceId;
    std::string m_peerVersion;
    bool m_firstP2PFinished = false;
    bool m_probeRequested = false;
    std::mutex m_grantLock;
    bool m_granted = false;
    std::shared_ptr<CLinkThroughClient> m_background;
    uint64_t m_backgroundStart = 0;
    int m_backgroundFailures = 0;
    TraversalInfoHandler m_handler;
    bool m_reportPending;
};

}  // namespace Nyx
}  // namespace Korvex

#endif
