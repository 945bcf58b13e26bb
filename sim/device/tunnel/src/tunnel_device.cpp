/*
 * Serves the device side on one thread: run polls a wake pipe, the control socket and an optional
 * LAN socket, and hands datagrams to onDatagram or onLanDatagram. A control request becomes a
 * LinkState filed in m_links by cseq, whose ICE agent or relay binding settles whether the link
 * came up; startChannels then puts a PTCP channel and a proxy on links that did. m_lock guards the
 * map and each LinkState has its own lock, taken second where both are held. stop joins the thread
 * before it tears the links down.
 */
#include "devicesim_tunnel/tunnel_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "infra/secret_compare.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/link_through.h"
#include "p2p_link/proxy_channel.h"
#include "p2p_ptcpchan/ptcp_channel.h"
#include "p2p_nat/ice_agent.h"
#include "p2p_natsock/socket.h"
#include "p2p_tunnel/p2p_message_parser.h"

using namespace Korvex::Nyx;

namespace qzsim {

// What one accepted request leads to, shared between the map and whoever is working on it. The ICE
// agent's report and the device thread both reach link, so it is read and written under lock once
// the agent may be running.
struct TunnelDeviceSim::LinkState {
    // The sessions over the link, once it is made.
    std::shared_ptr<CPtcpChannel> ptcp;
    std::unique_ptr<CProxyChannel> proxy;
    std::mutex lock;
    Link link;
    // The socket bound for this link: the relay binding and the ICE checks both run on its
    // descriptor, so the path they open belongs to the very port that was told to the asker.
    std::shared_ptr<Socket> socket = std::make_shared<Socket>(true);
    CICEAgent* agent = nullptr;
    std::string reply;
    bool answeredTrying = false;
    // A direct link whose checks wait for releaseDirect (device thread only).
    bool checksHeld = false;

    // The ICE agent's report. A success without connection data counts as a failure, so a link
    // marked successful has its descriptor and both addresses filled in. It takes only the link's
    // lock, never m_lock.
    void onIce(bool success, const ConnInfo* info, void*)
    {
        std::lock_guard<std::mutex> guard(lock);
        link.done = true;
        link.success = success && info != nullptr;
        if (link.success) {
            link.fd = info->fd;
            link.localIp = info->local.ip;
            link.localPort = info->local.port;
            link.remoteIp = info->remote.ip;
            link.remotePort = info->remote.port;
        }
    }
    ~LinkState()
    {
        // No pass, then no reactor callback, then the sessions go.
        if (proxy) {
            proxy->stop();
        }
        // The channel's callback holds a bare pointer to the proxy, so the PTCP side is closed
        // while the proxy still exists; resetting the proxy first would leave that pointer
        // dangling.
        if (ptcp) {
            ptcp->ptcp()->close();
        }
        proxy.reset();
        if (ptcp) {
            CPtcpChannelMng::instance().destroy(ptcp->getId());
            ptcp.reset();
        }
        if (agent != nullptr) {
            agent->destroy();  // joins its driver: no report after this
        }
        // The agent may report a descriptor other than the bound socket's, and then nobody else
        // here closes it. When both are the same, closing it here as well would close one
        // descriptor twice.
        if (link.fd >= 0 && link.fd != socket->fd()) {
            ::close(link.fd);
        }
    }
};

TunnelDeviceSim::TunnelDeviceSim(const Options& options) : m_options(options), m_directHeld(options.holdDirect) {}

TunnelDeviceSim::~TunnelDeviceSim() { stop(); }

bool TunnelDeviceSim::start()
{
    // A start that fails part way returns with what it opened still in the members; stop, which
    // the destructor also calls, closes it. The thread is launched last, so it finds the sockets
    // and ports already set.
    m_control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_control < 0 || ::bind(m_control, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC) != 0) {
        return false;
    }
    // The bind asked for port 0, so the system picked one; getsockname is how the real number gets
    // into m_controlPort. The LAN socket below does the same when lanPort is 0.
    socklen_t length = sizeof(addr);
    getsockname(m_control, reinterpret_cast<sockaddr*>(&addr), &length);
    m_controlPort = ntohs(addr.sin_port);
    if (!m_options.lanAddress.empty()) {
        sockaddr_in lan = {};
        lan.sin_family = AF_INET;
        lan.sin_port = htons(m_options.lanPort);
        m_lan = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_lan < 0 || inet_pton(AF_INET, m_options.lanAddress.c_str(), &lan.sin_addr) != 1 ||
            ::bind(m_lan, reinterpret_cast<sockaddr*>(&lan), sizeof(lan)) != 0) {
            return false;
        }
        length = sizeof(lan);
        getsockname(m_lan, reinterpret_cast<sockaddr*>(&lan), &length);
        m_lanPort = ntohs(lan.sin_port);
    }
    m_thread = std::thread(&TunnelDeviceSim::run, this);
    return true;
}

void TunnelDeviceSim::stop()
{
    // One byte in the pipe makes run's poll return and the loop end, without waiting for traffic.
    // After the join no new link can appear and no channel can be put on an old one.
    if (m_thread.joinable()) {
        char c = 0;
        (void)::write(m_wake[1], &c, 1);
        m_thread.join();
    }
    std::map<int, std::shared_ptr<LinkState>> links;
    {
        // The map is emptied under the lock but its links are destroyed outside it, because a
        // link's destructor waits for its ICE driver and would hold up links() or sessions() in
        // other threads.
        std::lock_guard<std::mutex> guard(m_lock);
        links.swap(m_links);
    }
    // Every link's channel stops before any link closes its PTCP channel: a
    // channel that moved reads the PTCP channel of another link.
    for (const auto& entry : links) {
        if (entry.second->proxy) {
            entry.second->proxy->stop();
        }
    }
    links.clear();
    for (int fd : m_lanLinks) {
        ::close(fd);
    }
    m_lanLinks.clear();
    // Setting each descriptor to -1 makes a second stop harmless, as happens when the destructor
    // follows an explicit call.
    for (int* fd : {&m_control, &m_lan, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

// Returns copies, so the caller sees a snapshot that later reports from the ICE agents do not
// change. The descriptors in it still belong to the device.
std::vector<TunnelDeviceSim::Link> TunnelDeviceSim::links()
{
    std::vector<Link> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& entry : m_links) {
        std::lock_guard<std::mutex> linkGuard(entry.second->lock);
        out.push_back(entry.second->link);
    }
    return out;
}

void TunnelDeviceSim::run()
{
    std::vector<char> buffer(kP2PMessageMax);
    for (;;) {
        startChannels();
        if (!m_directHeld.load()) {
            startHeldChecks();
        }
        // Without a LAN socket the third entry holds -1 and is left out of the count. The pipe is
        // looked at first after the poll, so a stop wins over datagrams that are already waiting.
        pollfd fds[3] = {{m_wake[0], POLLIN, 0}, {m_control, POLLIN, 0}, {m_lan, POLLIN, 0}};
        // Wakes every 10 ms to put sessions on links that were just made.
        if (::poll(fds, m_lan >= 0 ? 3 : 2, 10) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if (m_lan >= 0 && (fds[2].revents & POLLIN) != 0) {
            sockaddr_in from = {};
            socklen_t length = sizeof(from);
            // One byte of the buffer is held back for the terminating zero written below. At most
            // one datagram per socket is taken in a round; what is left makes the next poll return
            // at once.
            ssize_t n = ::recvfrom(m_lan, buffer.data(), buffer.size() - 1, 0, reinterpret_cast<sockaddr*>(&from),
                                   &length);
            if (n > 0) {
                buffer[static_cast<size_t>(n)] = '\0';
                char ip[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
                onLanDatagram(buffer.data(), static_cast<int>(n), ip, ntohs(from.sin_port));
            }
        }
        if ((fds[1].revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_in from = {};
        socklen_t length = sizeof(from);
        ssize_t n = ::recvfrom(m_control, buffer.data(), buffer.size() - 1, 0, reinterpret_cast<sockaddr*>(&from),
                               &length);
        if (n <= 0) {
            continue;
        }
        buffer[static_cast<size_t>(n)] = '\0';
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        onDatagram(buffer.data(), static_cast<int>(n), ip, ntohs(from.sin_port));
    }
}

// Starts the checks that onDatagram put off. The links are gathered under m_lock and started after
// it is released; the flag is cleared first, so a link is started once although the loop comes by
// here on every round.
void TunnelDeviceSim::startHeldChecks()
{
    std::vector<std::shared_ptr<LinkState>> held;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& entry : m_links) {
            if (entry.second->checksHeld) {
                held.push_back(entry.second);
            }
        }
    }
    for (const std::shared_ptr<LinkState>& state : held) {
        state->checksHeld = false;
        state->agent->startConnectCheck();
    }
}

// Sends from the control socket, so the P2P server sees the answer come from the port it forwarded
// to.
void TunnelDeviceSim::answer(const std::string& text, const std::string& ip, uint16_t port)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    ::sendto(m_control, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

namespace {
std::string replyText(int cseq, int status, const char* reason, const P2PKeys& keys)
{
    return buildP2PResponse(cseq, status, reason, buildXmlBody(keys));
}
}  // namespace

namespace {
// Binds the device's end of a relay binding: "/relay/device/<token>" from the
// socket that will carry the link, and the agent's answer, within 2 s.
bool bindAtAgent(int fd, const RelayAgentAddr& agent)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(agent.port));
    // An unusable port or a host that is not a dotted IPv4 address ends the binding before
    // anything is sent; no name lookup is done.
    if (agent.port <= 0 || inet_pton(AF_INET, agent.host.c_str(), &to.sin_addr) != 1) {
        return false;
    }
    P2PServerInfo target;
    target.address = agent.host;
    target.port = static_cast<uint16_t>(agent.port);
    int cseq = 0;
    std::string text;
    if (!writeServerRequest(target, cseq, std::string(), "/relay/device/" + agent.token, P2PKeys(), P2P_KXGET, false, 0,
                            text)) {
        return false;
    }
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    char buffer[kP2PMessageMax];
    // 200 rounds of at most 10 ms give the 2 s. The device thread sits here meanwhile, so other
    // requests wait in their sockets until the agent answers or the time is up.
    for (int round = 0; round < 200; ++round) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, buffer, sizeof(buffer) - 1, 0);
        P2PMessage reply;
        // Only a response with the cseq of our own request settles the matter; anything else that
        // reaches this socket is read and dropped. A matching answer other than 200 fails at once
        // instead of waiting out the rounds.
        if (n > 0 && parseP2PMessage(&reply, buffer, static_cast<int>(n)) > 0 && reply.method == P2P_RESPONSE &&
            reply.cseq == cseq) {
            return reply.status == 200;
        }
    }
    return false;
}

// Tells whether a request names a relay agent: it needs both agentAddr and a Token that is not
// empty. The token goes into the agent record first, and the address then decides the result.
bool readAgent(P2PKeys& keys, RelayAgentAddr& agent)
{
    P2PKeys::const_iterator addr = keys.find("agentAddr");
    P2PKeys::const_iterator token = keys.find("Token");
    if (addr == keys.end() || token == keys.end() || token->second.empty()) {
        return false;
    }
    CP2PMessageParser::string2Token(token->second, agent);
    return CP2PMessageParser::string2AgentAddr(addr->second, agent);
}
}  // namespace

void TunnelDeviceSim::onDatagram(const char* data, int length, const std::string& fromIp, uint16_t fromPort)
{
    // Only what the P2P server forwards: it checked the asker's credentials.
    if (fromIp != m_options.serverIp || fromPort != m_options.serverPort) {
        ++m_refused;
        return;
    }
    P2PMessage message;
    if (parseP2PMessage(&message, data, length) <= 0 || message.method == P2P_RESPONSE) {
        ++m_refused;
        return;
    }
    const std::string url = message.url;
    // For deviceId "DEV-1" the two accepted paths are "/device/DEV-1/p2p-channel" and
    // "/device/DEV-1/relay-channel". The whole path must match, so a request for another device
    // counts as refused.
    const bool relayChannel = url == "/device/" + m_options.deviceId + "/relay-channel";
    if (url != "/device/" + m_options.deviceId + "/p2p-channel" && !relayChannel) {
        ++m_refused;
        return;
    }
    ++m_requests;
    std::shared_ptr<LinkState> state;
    {
        // The cseq alone identifies a request. A repeated one must not build a second link, since
        // its socket and identifier would differ from those already told to the asker.
        std::lock_guard<std::mutex> guard(m_lock);
        std::map<int, std::shared_ptr<LinkState>>::iterator it = m_links.find(message.cseq);
        if (it != m_links.end()) {
            state = it->second;
        }
    }
    if (state) {
        // A resend of a request already answered: the same answer.
        std::string text;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            text = state->reply;
        }
        answer(text, fromIp, fromPort);
        return;
    }
    std::string bodyText = message.body != nullptr ? std::string(message.body, static_cast<size_t>(message.contentLength)) : "";
    P2PKeys keys;
    onXmlParse(bodyText.c_str(), keys);
    RelayAgentAddr agent;
    const bool viaAgent = readAgent(keys, agent);
    if (relayChannel) {
        // The agent is the path: bind there, then say so.
        if (!viaAgent) {
            ++m_refused;
            return;
        }
        state = std::make_shared<LinkState>();
        state->link.cseq = message.cseq;
        state->link.relay = true;
        Address local;
        // Port 0 lets the system choose; the address is read back because links() reports the
        // local port.
        if (state->socket->bind(Address("127.0.0.1", 0)) != 0 || state->socket->getLocalAddress(local) != 0) {
            ++m_refused;
            return;
        }
        // There are no ICE checks on this branch: the agent's answer alone decides the link, which
        // is therefore done at once. A failed binding is recorded too, so a resend gets the same
        // 403 without asking the agent again.
        const bool bound = bindAtAgent(state->socket->fd(), agent);
        state->link.done = true;
        state->link.success = bound;
        state->link.fd = state->socket->fd();
        state->link.localIp = "127.0.0.1";
        state->link.localPort = local.getPort();
        state->link.remoteIp = agent.host;
        state->link.remotePort = agent.port;
        state->reply = bound ? replyText(message.cseq, 200, "OK", P2PKeys())
                             : replyText(message.cseq, 403, "Forbidden", P2PKeys());
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_links[message.cseq] = state;
        }
        answer(state->reply, fromIp, fromPort);
        return;
    }
    P2PPeerAddrInfo record;
    std::memset(&record, 0, sizeof(record));
    // A request needs a readable LocalAddr unless it names an agent, which can serve as the only
    // candidate. PubAddr is optional.
    if (!CP2PMessageParser::string2Addr(keys["LocalAddr"], record, 12) && !viaAgent) {
        ++m_refused;
        return;
    }
    if (keys.count("PubAddr") != 0) {
        CP2PMessageParser::string2Addr(keys["PubAddr"], record, 2);
    }
    CP2PMessageParser::string2Identify(keys["Identify"], record);
    // The flag is searched for as exact text in the body, so any other spelling or spacing counts
    // as not set. When it is set, each candidate address goes through complementIpv4 before use.
    const bool complemented = bodyText.find("<IpEncrpt>true</IpEncrpt>") != std::string::npos;

    state = std::make_shared<LinkState>();
    state->link.cseq = message.cseq;
    if (state->socket->bind(Address("127.0.0.1", 0)) != 0) {
        ++m_refused;
        return;
    }
    Address local;
    state->socket->getLocalAddress(local);
    IceAgentConfig config = {};
    config.fd = state->socket->fd();
    // A fresh identifier is made for each link and told to the asker in the reply, while the
    // asker's own goes in as the peer's. Both sides need the pair before checks can match.
    IICEAgent::generateID(config.localId, sizeof(config.localId));
    std::memcpy(config.peerId, record.identify, sizeof(config.peerId));
    config.timeoutMs = 4000;
    int count = 0;
    // Bounded by the candidate array as well as by the record. Addresses that come out empty are
    // skipped without leaving a gap, because count moves on only for entries that were filled in.
    for (int i = 0; i < record.count && count < kIceMaxCandidates; ++i) {
        std::string ip = record.entries[i].addr;
        if (complemented) {
            ip = complementIpv4(ip);
        }
        if (ip.empty()) {
            continue;
        }
        std::snprintf(config.candidates[count].ip, sizeof(config.candidates[count].ip), "%s", ip.c_str());
        config.candidates[count].port = record.entries[i].port;
        ++count;
    }
    if (viaAgent && count < kIceMaxCandidates) {
        // Checks through the agent reach the asker's bound end.
        if (!bindAtAgent(state->socket->fd(), agent)) {
            ++m_refused;
            return;
        }
        // The agent comes after the asker's own addresses as one more candidate, and the checks
        // get 6 s instead of 4 s. The precision in the format caps the copied host at 127
        // characters.
        std::snprintf(config.candidates[count].ip, sizeof(config.candidates[count].ip), "%.127s", agent.host.c_str());
        config.candidates[count].port = agent.port;
        ++count;
        config.timeoutMs = 6000;
    }
    config.candidateCount = count;
    config.localNatValue = kIceNatNoGuess;
    config.peerNatValue = kIceNatNoGuess;

    P2PKeys reply;
    reply["Identify"] = CP2PMessageParser::identify2String(config.localId);
    const std::string here = "127.0.0.1:" + std::to_string(local.getPort());
    reply["LocalAddr"] = here;
    reply["PubAddr"] = here;
    if (!m_options.version.empty()) {
        reply["version"] = m_options.version;
    }
    reply["NatValueT"] = std::to_string(kIceNatNoGuess);
    state->reply = replyText(message.cseq, 200, "OK", reply);

    state->agent = new CICEAgent();
    // Configuration and handler are set before any check starts, or a quick result could go
    // unreported. The handler holds a bare pointer to the link; that holds because the link's
    // destructor destroys the agent before the link's memory goes.
    state->agent->setConfig(&config);
    state->agent->setConnInfoHandler(IceConnHandler(&LinkState::onIce, state.get()), nullptr);
    if (keys.count("version") != 0) {
        // A peer that tells its version inverts its checks.
        state->agent->enableInvert();
    }
    // A refused direct request gets its answer, but no check is ever
    // answered or sent: the hole never opens.
    if (!viaAgent && !relayChannel && m_directHeld.load()) {
        state->checksHeld = true;  // started by the loop once released
    } else if (!(m_options.refuseDirect && !viaAgent)) {
        state->agent->startConnectCheck();
    }
    {
        // Filed before anything is sent, so a caller that has seen the answer finds the link in
        // links(), and a resend finds the stored reply.
        std::lock_guard<std::mutex> guard(m_lock);
        m_links[message.cseq] = state;
    }
    // With trying set, a first request with cseq 7 gets 100 here; its repetition finds cseq 7 in
    // the map and gets the stored 200. The checks are not delayed by this. Relay-channel requests
    // have returned earlier and never get the 100.
    if (m_options.trying) {
        answer(replyText(message.cseq, 100, "Trying", P2PKeys()), fromIp, fromPort);
        return;
    }
    answer(state->reply, fromIp, fromPort);
}

// Called on every round of the loop, it puts a PTCP channel and a proxy on each link that has come
// up and has none yet. It works from a copied list, so m_lock is free while channels are created
// and accepted.
void TunnelDeviceSim::startChannels()
{
    if (!m_options.carrySessions) {
        return;
    }
    std::vector<std::shared_ptr<LinkState>> made;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& entry : m_links) {
            made.push_back(entry.second);
        }
    }
    for (const std::shared_ptr<LinkState>& state : made) {
        ConnInfo info = {};
        {
            std::lock_guard<std::mutex> guard(state->lock);
            // Skips links still being checked, links that failed and links that already carry a
            // channel. The last test is what keeps a later round from putting a second channel on
            // the same socket.
            if (!state->link.done || !state->link.success || state->ptcp) {
                continue;
            }
            info.fd = state->link.fd;
            std::snprintf(info.local.ip, sizeof(info.local.ip), "%s", state->link.localIp.c_str());
            info.local.port = state->link.localPort;
            std::snprintf(info.remote.ip, sizeof(info.remote.ip), "%s", state->link.remoteIp.c_str());
            info.remote.port = state->link.remotePort;
        }
        // The link's descriptor stays the link's.
        std::shared_ptr<Socket> socket = std::make_shared<Socket>(info.fd, false);
        // The proxy is created first because the PTCP channel's callback needs its address, and is
        // given the channel afterwards. Until both are moved into the link below, this function
        // has to clean them up itself.
        std::unique_ptr<CProxyChannel> proxy(new CProxyChannel(nullptr, CProxyChannel::roleDevice, 0));
        std::shared_ptr<CPtcpChannel> ptcp = CPtcpChannelMng::instance().create(
            4, 131072, 65535, PtcpChannelCallback(&CProxyChannel::onPtcpReadable, proxy.get()), info, socket,
            m_options.deviceId, state->link.relay ? 2 : 1);
        if (!ptcp) {
            std::lock_guard<std::mutex> guard(state->lock);
            // Marking the link as failed keeps the next round, some 10 ms later, from trying the
            // same link again; links() then shows it as not successful.
            state->link.success = false;
            continue;
        }
        std::vector<ProxyTarget> targets;
        for (const auto& t : m_options.targets) {
            targets.push_back(ProxyTarget{t.first, t.second});
        }
        // Channel, targets and redirects are in place before start, so the proxy handles no SYN
        // without knowing where sessions may go.
        proxy->setChannel(ptcp);
        proxy->setTargets(targets, m_options.maxSessions);
        for (const auto& r : m_options.redirects) {
            proxy->setRedirect(ProxyTarget{r.first.first, r.first.second}, ProxyTarget{r.second.first, r.second.second});
        }
        proxy->start();
        if (!ptcp->accept()) {
            // The same order as in the link's destructor: stop the proxy, close the PTCP side, and
            // only then delete the proxy its callback points to.
            proxy->stop();
            ptcp->ptcp()->close();
            proxy.reset();
            CPtcpChannelMng::instance().destroy(ptcp->getId());
            std::lock_guard<std::mutex> guard(state->lock);
            state->link.success = false;
            continue;
        }
        std::lock_guard<std::mutex> guard(state->lock);
        state->ptcp = ptcp;
        state->proxy = std::move(proxy);
    }
}

// Links without a proxy count as zero, so the sum is 0 when carrySessions is off. refusedSyns
// below adds up in the same way.
size_t TunnelDeviceSim::sessions()
{
    size_t count = 0;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& entry : m_links) {
        std::lock_guard<std::mutex> linkGuard(entry.second->lock);
        count += entry.second->proxy ? entry.second->proxy->sessionCount() : 0;
    }
    return count;
}

int TunnelDeviceSim::refusedSyns()
{
    int count = 0;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& entry : m_links) {
        std::lock_guard<std::mutex> linkGuard(entry.second->lock);
        count += entry.second->proxy ? entry.second->proxy->refusedSyns() : 0;
    }
    return count;
}

// Hands out a copy of the list, not the ownership: stop closes these descriptors, so a caller must
// neither close them nor use them after it.
std::vector<int> TunnelDeviceSim::lanLinkFds()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lanLinks;
}

bool TunnelDeviceSim::checkLanAuth(const void* raw)
{
    const P2PMessage& message = *static_cast<const P2PMessage*>(raw);
    if (message.wssePresent == 0 || m_options.lanUser != message.username) {
        return false;
    }
    std::string text = m_options.lanPassword;
    // A user name with a backslash is digested with the configured password text as it is. Any
    // other name uses realm, user and password joined by colons, so user "P2PClient" with password
    // "pw" gives the realm followed by ":P2PClient:pw".
    if (std::strchr(message.username, '\\') == nullptr) {
        text = getP2PDigestRealm() + ":" + message.username + ":" + m_options.lanPassword;
    }
    char digest[32];
    calcPasswordDigest(message.nonce, message.created, text.c_str(), digest);
    if (!Korvex::Utils::secretsEqual(digest, std::strlen(digest), message.passwordDigest,
                                     std::strlen(message.passwordDigest))) {
        return false;
    }
    int64_t created = parseServerTime(message.created);
    int64_t now = p2pNowSeconds();
    // Both ends of the window are included: with 60 seconds and a clock at 1000, creation times
    // from 940 to 1060 pass. A time of 0 is refused whatever the window.
    if (created == 0 || created > now + m_options.createdWindow || created < now - m_options.createdWindow) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // A nonce is spent by a request that passed: a replay never passes.
    return m_nonces.insert(message.nonce).second;
}

void TunnelDeviceSim::onLanDatagram(const char* data, int length, const std::string& fromIp, uint16_t fromPort)
{
    P2PMessage message;
    // A datagram that is not a local-channel request for this device gets no answer and is not
    // counted.
    if (parseP2PMessage(&message, data, length) <= 0 || message.method == P2P_RESPONSE ||
        std::string(message.url) != "/device/" + m_options.deviceId + "/local-channel") {
        return;
    }
    ++m_lanRequests;
    // The answer comes from the socket that carries the link.
    int link = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so every LAN request gets a socket and port of its own, and the asker
    // learns the path from the sender of the answer.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (link < 0 || ::bind(link, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (link >= 0) {
            ::close(link);
        }
        return;
    }
    // A forced lanStatus skips the check altogether, so no nonce is spent. A forced 401 still
    // counts as refused, and a forced 200 makes a link without credentials.
    int status = m_options.lanStatus;
    if (status == 0) {
        status = checkLanAuth(&message) ? 200 : 401;
    }
    if (status == 401) {
        ++m_lanRefused;
    }
    std::string text = replyText(message.cseq, status, status == 200 ? "OK" : "Unauthorized", P2PKeys());
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(fromPort);
    inet_pton(AF_INET, fromIp.c_str(), &to.sin_addr);
    // The link is on record before the answer leaves: whoever read the answer
    // finds it.
    if (status == 200) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lanLinks.push_back(link);
    }
    ::sendto(link, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // Only an accepted request keeps its socket, now owned by m_lanLinks; otherwise it was needed
    // just to carry the refusal.
    if (status != 200) {
        ::close(link);
    }
}

}  // namespace qzsim
