/*
 * Runs a tunnel's sessions over a carrier, which pairs a proxy channel with the ptcp channel
 * beneath it, and moves them to a better link when one turns up. Open sessions on a relay can
 * change ptcp channel under the same proxy; otherwise a second carrier connects alongside, takes
 * over new sessions, and the old one drains. heartbeat drives both moves forward and sends the
 * one-time traversal report, while longTimeTaskDeal drops drained carriers and starts the
 * background direct attempt. m_lock guards the carriers and the move state, and the grant flag has
 * its own lock.
 */
#include "tunnel_channel.h"

#include <unistd.h>

#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

// The ptcp callback holds a bare pointer to the proxy, so the ptcp channel is closed before the
// proxy is freed. A carrier that carry() could not build has neither part, and nothing happens
// here.
CTunnelChannel::Carrier::~Carrier()
{
    // No pass, then no reactor callback, then the sessions go.
    if (proxy) {
        proxy->stop();
    }
    if (ptcp) {
        ptcp->ptcp()->close();
    }
    proxy.reset();
    if (ptcp) {
        CPtcpChannelMng::instance().destroy(ptcp->getId());
    }
}

// A null prober falls back to the shared instance. With an empty handler no report is ever
// pending, which is why heartbeat can call m_handler without testing it.
CTunnelChannel::CTunnelChannel(const LinkAttemptInfo& link, int kind, const std::shared_ptr<CProxyClientConfig>& config,
                               const BackgroundStarter& starter, CMultiStunClient* prober,
                               const TraversalInfoHandler& handler)
    : m_config(config), m_starter(starter), m_prober(prober != nullptr ? prober : CMultiStunClient::instance()),
      m_deviceId(link.deviceId), m_peerVersion(link.peerVersion), m_handler(handler), m_reportPending(!handler.empty())
{
    m_current = carry(link, kind);
}

void CTunnelChannel::notifyFirstP2PFinish()
{
    NYX_LOG(nyxTrace, "First P2P Finished\n");
    std::lock_guard<std::mutex> guard(m_lock);
    m_firstP2PFinished = true;
}

// Takes m_grantLock rather than m_lock, so a grant that arrives while longTimeTaskDeal holds
// m_lock does not wait for it. The flag is picked up on a later look by longTimeTaskDeal.
void CTunnelChannel::onGrant()
{
    std::lock_guard<std::mutex> guard(m_grantLock);
    m_granted = true;
}

// Call with m_lock held. One failed background attempt or one failed switch is enough to hold this
// false, since both failure counts must be 0; config 10 set to 0 turns the attempt off.
bool CTunnelChannel::shouldStartBackground()
{
    return m_starter && m_current && m_current->proxy && m_current->kind == channelKindRelay &&
           m_config->getConfig(10) != 0 && !m_switching && !m_next && !m_background && m_firstP2PFinished &&
           m_backgroundFailures == 0 && m_current->proxy->switchFailures() == 0 &&
           m_current->proxy->getState() == proxyChannelConnSuccess && isPeerSupportLinkSwitchAndLocalP2P(m_peerVersion);
}

void CTunnelChannel::followBackground(uint64_t now)
{
    if (!m_background) {
        return;
    }
    const LinkThroughResult r = m_background->getResult();
    // Success is tested before the deadline, so a link that comes up late is still used. A switch
    // that cannot begin counts as a failure, just as a failed attempt does.
    if (r.p2pState == linkAttemptSucceeded) {
        if (!switchOpenSessionsLocked(r.p2pLink)) {
            ++m_backgroundFailures;
        }
        m_background.reset();
    } else if (r.p2pState == linkAttemptFailed || now > m_backgroundStart + kBackgroundDirectTimeoutMs) {
        NYX_LOG(nyxTrace, "Link Through Notify Exception! device:%s\n", m_deviceId.c_str());
        ++m_backgroundFailures;
        m_background.reset();
    }
}

namespace {

void release(const std::shared_ptr<CPtcpChannel>& ptcp)
{
    if (ptcp) {
        ptcp->ptcp()->close();
        CPtcpChannelMng::instance().destroy(ptcp->getId());
    }
}

}  // namespace

CTunnelChannel::~CTunnelChannel()
{
    // Done before m_lock is taken and before any member goes, because the callback is bound to
    // this object.
    if (m_prober != nullptr) {
        // Not called after this returns.
        m_prober->removeGrant(StunGrantCallback(&CTunnelChannel::onGrant, this));
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_background.reset();
    if (m_current && m_current->proxy) {
        // The proxy channel may hold the move's channel: stop it first.
        m_current->proxy->stop();
        for (const std::shared_ptr<CPtcpChannel>& c : m_current->proxy->takeRetired()) {
            release(c);
        }
    }
    // A channel that is already m_current->ptcp is left to the Carrier destructor, which closes
    // and destroys it; releasing it here too would do that twice.
    if (m_switching && (!m_current || m_switching != m_current->ptcp)) {
        release(m_switching);
    }
    m_switching.reset();
    m_next.reset();
    m_draining.clear();
    m_current.reset();
}

// Never returns null: a carrier that could not be built comes back with a null proxy, and callers
// test for that. Proxy and ptcp are set or cleared together, so code that has seen a proxy may use
// ptcp unchecked.
std::unique_ptr<CTunnelChannel::Carrier> CTunnelChannel::carry(const LinkAttemptInfo& link, int kind)
{
    std::unique_ptr<Carrier> c(new Carrier());
    c->kind = kind;
    const int mtu = m_config->getConfig(1);
    // Created without a channel because the ptcp callback below needs its address first;
    // setChannel closes the loop. A negative mtu must not be cast to unsigned: -1 becomes 0, while
    // 1400 passes through.
    c->proxy.reset(new CProxyChannel(nullptr, CProxyChannel::roleClient, mtu > 0 ? static_cast<uint32_t>(mtu) : 0));
    const int linkType = kind == channelKindLocal ? linkTypeLocal : kind == channelKindRelay ? linkTypeRelay : linkTypeDirect;
    c->ptcp = CPtcpChannelMng::instance().create(m_config->getConfig(4), m_config->getConfig(6), m_config->getConfig(7),
                                                 PtcpChannelCallback(&CProxyChannel::onPtcpReadable, c->proxy.get()),
                                                 link.connInfo, link.socket, link.deviceId, linkType);
    if (!c->ptcp || !link.socket) {
        NYX_LOG(nyxError, "create ptcp channel failed, localPort[%d]\n", static_cast<int>(link.localPort));
        c->ptcp.reset();
        c->proxy.reset();
        return c;
    }
    c->proxy->setChannel(c->ptcp);
    if (!c->ptcp->connect() || !c->proxy->start()) {
        // Only logged: the carrier keeps both parts, and state(), heartbeat and longTimeTaskDeal
        // judge it by its channel states.
        NYX_LOG(nyxError, "connect ptcp channel failed, localPort[%d]\n", static_cast<int>(link.localPort));
    }
    return c;
}

// Gives 1 for no usable carrier or an ended one, 2 once the proxy is connected and 0 in between.
// The ptcp state is tested first, so a dead ptcp channel yields 1 even if the proxy still reads
// connected.
int CTunnelChannel::state()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_current || !m_current->proxy) {
        return 1;
    }
    const int ptcpState = m_current->ptcp->state();
    if (ptcpState == ptcpChannelConnFail || ptcpState == ptcpChannelDisconnect ||
        m_current->proxy->getState() == proxyChannelDisconnect) {
        return 1;
    }
    return m_current->proxy->getState() == proxyChannelConnSuccess ? 2 : 0;
}

int CTunnelChannel::kind()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_current ? m_current->kind : channelKindP2P;
}


// On false the fd has already been closed, so the caller must not close it again. Sessions go to
// m_current, so those created after a new carrier takes over run on the new link.
bool CTunnelChannel::createTcpSession(int fd, const std::string& ip, uint16_t port)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_current || !m_current->proxy) {
        ::close(fd);
        return false;
    }
    m_current->proxy->adoptLocal(fd, ProxyTarget{ip, port});
    return true;
}

// Call with m_lock held; true at most once, as m_reportPending is cleared with the report.
// Example: a relay link that may still move is held back. If the background attempt fails, the
// count becomes 1 and the relay is reported; if the move succeeds, the kind is no longer relay and
// the direct link is reported.
bool CTunnelChannel::traversalReportDue(PtcpTraversalInfo& info)
{
    if (!m_reportPending || !m_current || !m_current->ptcp || !m_current->proxy ||
        m_current->proxy->getState() != proxyChannelConnSuccess) {
        return false;
    }
    // Not while a move to a direct link may still come.
    const bool moveMayCome = m_current->kind == channelKindRelay && m_starter && m_config->getConfig(10) != 0 &&
                             isPeerSupportLinkSwitchAndLocalP2P(m_peerVersion) && m_backgroundFailures == 0 &&
                             m_current->proxy->switchFailures() == 0;
    if (moveMayCome || m_switching) {
        return false;
    }
    m_current->ptcp->traversalInfo(info);
    m_reportPending = false;
    return true;
}

void CTunnelChannel::heartbeat(uint64_t now)
{
    PtcpTraversalInfo info;
    if (heartbeatLocked(now, info)) {
        // Outside the lock: the handler is the application's.
        m_handler(info.deviceId.c_str(), info.remoteAddress, static_cast<uint16_t>(info.remotePort), info.localAddress,
                  static_cast<uint16_t>(info.localPort), info.linkType);
        NYX_LOG(nyxTrace, "[%s] LinkType: %d\n", info.deviceId.c_str(), info.linkType);
    }
}

bool CTunnelChannel::heartbeatLocked(uint64_t now, PtcpTraversalInfo& info)
{
    // Declared before the guard so that it is destroyed after the unlock: the Carrier destructor
    // stops a proxy channel, which should not happen under m_lock.
    std::unique_ptr<Carrier> failed;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_current && m_current->ptcp) {
        m_current->ptcp->heartbeat(now);
    }
    for (const std::unique_ptr<Carrier>& c : m_draining) {
        c->ptcp->heartbeat(now);
    }
    if (m_switching) {
        // Ticked separately, since m_current->ptcp is still the old channel until followSwitch
        // swaps it. followSwitch may clear m_switching, so the heartbeat comes first.
        m_switching->heartbeat(now);
        followSwitch(now);
    }
    followBackground(now);
    if (m_next) {
        m_next->ptcp->heartbeat(now);
        const int s = m_next->ptcp->state();
        if (m_next->proxy->getState() == proxyChannelConnSuccess) {
            // Open sessions stay on the old carrier until they end. One without a proxy is not
            // kept, because the draining loops use ptcp and proxy unchecked.
            if (m_current && m_current->proxy) {
                m_draining.push_back(std::move(m_current));
            }
            m_current = std::move(m_next);
        } else if (s == ptcpChannelConnFail || s == ptcpChannelDisconnect) {
            NYX_LOG(nyxError, "better link failed to connect, stay on the current one\n");
            failed = std::move(m_next);
        }
    }
    return traversalReportDue(info);
}

// The result speaks for the current carrier alone; draining carriers and one still connecting do
// not keep the tunnel alive.
bool CTunnelChannel::longTimeTaskDeal(uint64_t now)
{
    std::vector<std::unique_ptr<Carrier>> ended;
    bool alive = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto it = m_draining.begin(); it != m_draining.end();) {
            (*it)->ptcp->longTimeTaskDeal(now);
            const int s = (*it)->ptcp->state();
            // Both counts must be 0: with one adopted connection waiting and no sessions yet, the
            // carrier has to stay.
            const bool idle = (*it)->proxy->adoptedWaiting() == 0 && (*it)->proxy->sessionCount() == 0;
            if (idle || s == ptcpChannelDisconnect || s == ptcpChannelConnFail) {
                ended.push_back(std::move(*it));
                it = m_draining.erase(it);
            } else {
                ++it;
            }
        }
        if (m_switching) {
            m_switching->longTimeTaskDeal(now);
        }
        if (shouldStartBackground()) {
            // A refused request leaves the flag false, so the next pass asks again.
            if (!m_probeRequested && m_prober != nullptr) {
                m_probeRequested = m_prober->addGrant(now, StunGrantCallback(&CTunnelChannel::onGrant, this));
            }
            bool granted = false;
            {
                std::lock_guard<std::mutex> grant(m_grantLock);
                granted = m_granted;
                // Reading and clearing under one lock makes each grant good for one attempt.
                m_granted = false;
            }
            if (granted) {
                m_background = m_starter(m_deviceId);
                m_backgroundStart = now;
                m_probeRequested = false;
            }
        }
        if (m_current && m_current->ptcp) {
            m_current->ptcp->longTimeTaskDeal(now);
            const int s = m_current->ptcp->state();
            alive = s != ptcpChannelDisconnect && s != ptcpChannelConnFail &&
                    m_current->proxy->getState() != proxyChannelDisconnect;
        }
    }
    ended.clear();
    return alive;
}

bool CTunnelChannel::switchOpenSessions(const LinkAttemptInfo& link)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return switchOpenSessionsLocked(link);
}

// Call with m_lock held. True means the move has begun, not that it is done; followSwitch settles
// it on later heartbeats. It is refused while another move or a next carrier is pending.
bool CTunnelChannel::switchOpenSessionsLocked(const LinkAttemptInfo& link)
{
    if (!m_current || !m_current->proxy || m_current->kind != channelKindRelay || m_next || m_switching ||
        !link.socket || !isPeerSupportLinkSwitchAndLocalP2P(link.peerVersion) ||
        m_current->proxy->getState() != proxyChannelConnSuccess) {
        return false;
    }
    // The callback is bound to the current proxy, so the new channel feeds the same sessions as
    // the old one.
    std::shared_ptr<CPtcpChannel> ptcp = CPtcpChannelMng::instance().create(
        m_config->getConfig(4), m_config->getConfig(6), m_config->getConfig(7),
        PtcpChannelCallback(&CProxyChannel::onPtcpReadable, m_current->proxy.get()), link.connInfo, link.socket,
        link.deviceId, linkTypeDirect);
    if (!ptcp) {
        return false;
    }
    if (!ptcp->connect() || !m_current->proxy->beginSwitch(ptcp)) {
        NYX_LOG(nyxError, "connect failed.\r\n");
        release(ptcp);
        return false;
    }
    NYX_LOG(nyxInfo, "ice success, begin to link switch!\n");
    m_switching = ptcp;
    return true;
}

// Back in the initial state, the switch is over either way, and the proxy's current channel tells
// which. If it is not the new one, the carrier keeps its old ptcp and stays a relay.
void CTunnelChannel::followSwitch(uint64_t)
{
    CProxyChannel& proxy = *m_current->proxy;
    if (proxy.switchState() != switchStateInit) {
        return;
    }
    if (proxy.currentChannel() == m_switching) {
        m_current->ptcp = m_switching;
        m_current->kind = channelKindP2P;
        NYX_LOG(nyxInfo, "link switch success.\r\n");
    }
    m_switching.reset();
    // Runs after m_current->ptcp has been updated, so the carrier no longer points at the old
    // channel when it is released.
    for (const std::shared_ptr<CPtcpChannel>& c : proxy.takeRetired()) {
        release(c);
    }
}

// Call without m_lock, since switchOpenSessions takes it. A direct link is preferred over a local
// one and first tried as an in-place move; a local link, or a refused move, gets a new carrier
// that heartbeat promotes once connected.
bool CTunnelChannel::replaceLink(const std::shared_ptr<CLinkThroughClient>& attempt)
{
    const LinkThroughResult r = attempt->getResult();
    const bool p2p = r.p2pState == linkAttemptSucceeded;
    if (!p2p && r.localState != linkAttemptSucceeded) {
        return false;
    }
    if (p2p && switchOpenSessions(r.p2pLink)) {
        return true;
    }
    std::unique_ptr<Carrier> next = carry(p2p ? r.p2pLink : r.localLink, p2p ? channelKindP2P : channelKindLocal);
    if (!next->proxy) {
        return false;
    }
    // Takes an earlier next carrier that had not connected yet, and outlives the guard so that it
    // is torn down after the unlock.
    std::unique_ptr<Carrier> replaced;
    std::lock_guard<std::mutex> guard(m_lock);
    replaced = std::move(m_next);
    m_next = std::move(next);
    return true;
}

}  // namespace Nyx
}  // namespace Korvex
