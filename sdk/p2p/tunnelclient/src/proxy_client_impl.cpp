/*
 * Maps loopback ports to device ports and carries accepted connections over the link each port
 * obtains. addPort binds the socket, starts the attempts and enters the port in
 * m_linkThroughTable; the event thread's tick reads the results and gives the port a channel in
 * m_channelTable, hands it to the TCP relay table when all else failed, or closes it. A port on an
 * early relay channel is in the pending and the channel table at once. Where table locks nest, the
 * order is pending, TCP relay, channel. Listening sockets leave the reactor before they close.
 */
#include "p2p_tunnelclient/proxy_client_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "infra/clock.h"
#include "p2p_link/multi_stun_client.h"
#include "p2p_natsock/address.h"
#include "p2p_natsock/nyx_log.h"
#include "tunnel_channel.h"

namespace Korvex {
namespace Nyx {

namespace {

const uint64_t kLongTaskPeriodMs = 1000;
const int kListenBacklog = 16;
const int kDeviceOnlineWaitMs = 3000;
const char kDefaultClientName[] = "P2PClient";

uint64_t nowMs() { return Ravud::Clock::monotonicMillis(); }

}  // namespace

// Depends on nothing but the record, so queryLinkState can ask again with the same copy and get
// the same answer.
LinkAction decideLink(const LinkThroughResult& r)
{
    if (r.p2pState == linkAttemptSucceeded) {
        return linkActionUseP2P;
    }
    if (r.localState == linkAttemptSucceeded) {
        return linkActionUseLocal;
    }
    if (r.relayState == linkAttemptSucceeded) {
        // A LAN attempt that still runs does not hold this up: P2P 3, relay 2 and LAN 1 give the
        // final relay action.
        if (r.p2pState == linkAttemptFailed) {
            return linkActionUseRelayFinal;
        }
        // P2P is still open here. A peer that cannot switch links would stay on the relay for
        // good, so its port waits for the P2P outcome instead.
        return r.peerSupportsLinkSwitch ? linkActionUseRelayEarly : linkActionWait;
    }
    // "Not started" counts as out, so with relay and LAN switched off a P2P failure alone means
    // all failed. While P2P still runs the port waits, even when both others have failed.
    const bool relayOut = r.relayState == linkAttemptNotStarted || r.relayState == linkAttemptFailed;
    const bool localOut = r.localState == linkAttemptNotStarted || r.localState == linkAttemptFailed;
    if (r.p2pState == linkAttemptFailed && relayOut && localOut) {
        return linkActionAllFailed;
    }
    return linkActionWait;
}

// Fires the user's event when its scope ends, unless it stayed "none".
struct CProxyClientImpl::Notice {
    // Points at the owner's callback instead of copying it, so the client must outlive the notice.
    const ProxyEventCallback* callback;
    int port = -1;
    int code = proxyEventNone;
    std::string message;
    explicit Notice(const ProxyEventCallback* cb) : callback(cb) {}
    // Firing from the destructor covers every return path of the scope, so a failing step only has
    // to call set() and return.
    ~Notice()
    {
        if (code != proxyEventNone && callback != nullptr && !callback->empty()) {
            (*callback)(port, code, message.c_str());
        }
    }
    // A later call replaces an earlier one, so one notice reports at most one event.
    void set(int p, int c, const char* m)
    {
        port = p;
        code = c;
        message = m;
    }
};

// The three maps change under one lock, so get() cannot see a half-entered port. Adding over an
// existing port would leave the old descriptor in m_ports, which is why createLocalPort releases a
// mapped port first.
void CPortResource::add(uint16_t port, const PortKey& key, const std::shared_ptr<Socket>& socket)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_keys[port] = key;
    m_sockets[port] = socket;
    if (socket) {
        m_ports[socket->fd()] = port;
    }
}

// Goes from descriptor to port, then to socket and key. The port is written before the later
// lookups, so the outputs count only when the result is true. The shared pointer handed out keeps
// the listening socket open even if the port is removed meanwhile.
bool CPortResource::get(int fd, uint16_t& port, PortKey& key, std::shared_ptr<Socket>& socket)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto p = m_ports.find(fd);
    if (p == m_ports.end()) {
        NYX_LOG(nyxError, "can not find fd [%d]\r\n", fd);
        return false;
    }
    port = p->second;
    auto s = m_sockets.find(port);
    if (s == m_sockets.end() || !s->second) {
        NYX_LOG(nyxError, "can not find socket with port [%d]\r\n", static_cast<int>(port));
        return false;
    }
    auto k = m_keys.find(port);
    if (k == m_keys.end()) {
        NYX_LOG(nyxError, "can not find key with port [%d]\r\n", static_cast<int>(port));
        return false;
    }
    socket = s->second;
    key = k->second;
    return true;
}

bool CPortResource::getKey(uint16_t port, PortKey& key)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto k = m_keys.find(port);
    if (k == m_keys.end()) {
        return false;
    }
    key = k->second;
    return true;
}

// On false, fd keeps the caller's value. The number is only good while the socket is held, so
// callers use it to leave the reactor before they call remove().
bool CPortResource::getFd(uint16_t port, int& fd)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto s = m_sockets.find(port);
    if (s == m_sockets.end()) {
        return false;
    }
    if (!s->second) {
        NYX_LOG(nyxError, "socket with port [%d] is not exist.\r\n", static_cast<int>(port));
        return false;
    }
    fd = s->second->fd();
    return true;
}

bool CPortResource::isKeyExist(uint16_t port)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_keys.count(port) != 0;
}

void CPortResource::remove(uint16_t port)
{
    std::shared_ptr<Socket> socket;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_keys.erase(port);
        auto s = m_sockets.find(port);
        if (s != m_sockets.end()) {
            socket = s->second;
            if (socket) {
                // The reverse entry goes while the socket is still held; once it closes, the
                // system may give the same number to another socket.
                m_ports.erase(socket->fd());
            }
            m_sockets.erase(s);
        }
    }
    // Closed outside the lock (the reactor registration is gone by now).
    socket.reset();
}

size_t CPortResource::size()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_keys.size();
}

CProxyClientImpl::CProxyClientImpl(const std::string& serverAddr, uint16_t serverPort, const std::string& authKey,
                                   const ProxyEventCallback& eventCallback, const std::string& clientName,
                                   const Hooks& hooks)
    : m_p2pClient(hooks.p2pClient ? hooks.p2pClient : std::make_shared<CProxyP2PClient>(1)),
      m_hooks(hooks),
      m_lastLongTaskTime(nowMs()),
      m_eventCallback(eventCallback),
      m_config(std::make_shared<CProxyClientConfig>())
{
    // No IPv4 address or host name contains a colon, so one marks an IPv6 address.
    if (serverAddr.find(':') != std::string::npos) {
        setIpv6Mode(true);
        NYX_LOG(nyxWarn, "Enable Ipv6\n");
    }
    m_serverInfo.address = serverAddr.empty() ? "0.0.0.0" : serverAddr;
    m_serverInfo.port = serverPort;
    m_serverInfo.password = authKey;
    m_serverInfo.user = clientName.empty() ? kDefaultClientName : clientName;
    // A client supplied through the hooks is used as it is; only one created here is started, and
    // only then does the process's prober learn the server.
    if (!hooks.p2pClient) {
        m_p2pClient->start(m_serverInfo);
        CMultiStunClient::instance()->setServerInfo(m_serverInfo);
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Created after the server record and the other members are ready, because its thread may call
    // onEventTick straight away. m_reactor is set one line later, which is early enough: the tick
    // needs it only for mapped ports, and none exist before the constructor returns.
    m_eventDriver.reset(new CProxyEventDriver(CProxyEventDriver::TickProc(&CProxyClientImpl::onEventTick, this)));
    m_reactor = m_eventDriver->getReactor();
}

CProxyClientImpl::~CProxyClientImpl()
{
    // Nothing of the event thread runs after this.
    m_eventDriver->stop();
    m_eventDriver.reset();
    m_reactor.reset();
    // Swapping the tables into locals lets the destructors of channels and attempts run with no
    // table lock held. The listening sockets stay in m_portResource and are let go when that
    // member is destroyed.
    std::map<uint16_t, std::shared_ptr<ITunnelChannel>> channels;
    std::map<uint16_t, std::shared_ptr<CLinkThroughClient>> attempts;
    {
        std::lock_guard<std::mutex> guard(m_linkThroughLock);
        attempts.swap(m_linkThroughTable);
    }
    {
        std::lock_guard<std::mutex> guard(m_tcpRelayLock);
        m_tcpRelayLinkTable.clear();
    }
    {
        std::lock_guard<std::mutex> guard(m_channelLock);
        channels.swap(m_channelTable);
    }
    channels.clear();
    attempts.clear();
}

// On success the socket listens, *localPort holds the bound port and m_portResource has its
// entries, but the reactor does not know the socket yet. On failure the notice carries the reason
// and no entry is added.
bool CProxyClientImpl::createLocalPort(const std::string& deviceId, const std::string& remoteIp, uint16_t remotePort,
                                       uint16_t* localPort, Notice& notice, std::shared_ptr<Socket>& socket)
{
    // A port mapped already is released first: on this system a second
    // socket cannot bind a port that one listens on.
    if (*localPort != 0 && m_portResource.isKeyExist(*localPort)) {
        NYX_LOG(nyxWarn, "local Port[%d] has mapped, remove it.\n", static_cast<int>(*localPort));
        release(*localPort);
    }
    const bool v6 = getIpv6Mode();
    // Non-blocking, so accept4 cannot stall the event thread when a waiting connection has
    // vanished. Close-on-exec keeps programs started by this process from inheriting the port.
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        NYX_LOG(nyxError, "[%s] bind socket fail\n", deviceId.c_str());
        notice.set(*localPort, proxyEventBindFail, "bind socket fail");
        return false;
    }
    socket = std::make_shared<Socket>(fd, true);
    const int on = 1;
    // Lets the port be bound again while connections of an earlier listener are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Loopback only: a mapped port reaches the device, so only programs on
    // this machine may use it.
    sockaddr_storage storage = {};
    socklen_t length = 0;
    if (v6) {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(*localPort);
        length = sizeof(*a);
    } else {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(*localPort);
        length = sizeof(*a);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        NYX_LOG(nyxError, "[%s] bind socket fail\n", deviceId.c_str());
        notice.set(*localPort, proxyEventBindFail, "bind socket fail");
        return false;
    }
    length = sizeof(storage);
    // Port 0 lets the kernel choose, so 0 may come back as, say, 40123. The tables are keyed by
    // this real number; a port asked for by number reads back unchanged.
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    *localPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    NYX_LOG(nyxTrace, "[%s] bind local port[%d] success\n", deviceId.c_str(), static_cast<int>(*localPort));
    PortKey key;
    key.deviceId = deviceId;
    key.remoteIp = remoteIp;
    key.remotePort = remotePort;
    // The check at the top skips port 0, so an entry under the number the kernel chose is only
    // found here. It has to go before add() puts the new socket under the same key.
    if (m_portResource.isKeyExist(*localPort)) {
        NYX_LOG(nyxWarn, "local Port[%d] has mapped, remove it.\n", static_cast<int>(*localPort));
        release(*localPort);
    }
    // From here connections queue in the backlog until addPort registers the socket with the
    // reactor, so none is refused while the attempts are being set up.
    if (::listen(fd, kListenBacklog) != 0) {
        NYX_LOG(nyxError, "listen socket fail\n");
        notice.set(*localPort, proxyEventBindFail, "listen socket fail");
        return false;
    }
    m_portResource.add(*localPort, key, socket);
    return true;
}

bool CProxyClientImpl::addPort(const std::string* deviceId, const std::string& remoteIp, uint16_t remotePort,
                               uint16_t* localPort, int flag)
{
    // Declared first and therefore destroyed last: the event goes out after the local socket
    // pointer is released and with no table lock held.
    Notice notice(&m_eventCallback);
    if (deviceId == nullptr || localPort == nullptr) {
        NYX_LOG(nyxError, "invalid uuid\n");
        return false;
    }
    std::shared_ptr<Socket> socket;
    if (!createLocalPort(*deviceId, remoteIp, remotePort, localPort, notice, socket)) {
        return false;
    }
    std::shared_ptr<CLinkThroughClient> attempt =
        m_hooks.linkStarter ? m_hooks.linkStarter(*deviceId, *localPort, flag)
                            : std::make_shared<CLinkThroughClient>(m_p2pClient, m_serverInfo, m_config, *deviceId,
                                                                   *localPort, flag, false);
    {
        // The pending entry exists before the reactor can report a connection and before addPort
        // returns. A query made right after the call, such as the first poll of addPortSync,
        // therefore finds the port linking, not unknown.
        std::lock_guard<std::mutex> guard(m_linkThroughLock);
        m_linkThroughTable[*localPort] = attempt;
    }
    m_reactor->registFd(socket->fd(), FdHandler(&CProxyClientImpl::onTcpAccept, this));
    notice.set(*localPort, proxyEventAddPort, "add port success");
    return true;
}

// Runs when a listening socket is readable and takes one connection per call. It returns false
// only when the descriptor belongs to no mapped port.
bool CProxyClientImpl::onTcpAccept(int fd)
{
    uint16_t port = 0;
    PortKey key;
    std::shared_ptr<Socket> socket;
    if (!m_portResource.get(fd, port, key, socket)) {
        NYX_LOG(nyxError, "can't find info with fd[%d]\n", fd);
        return false;
    }
    NYX_LOG(nyxTrace, "ProxyClient accept fd[%d]\n", fd);
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn <= 0) {
        // A connection that went before we took it: the port keeps listening.
        NYX_LOG(nyxError, "accept fail, ret[%d]\n", conn);
        return true;
    }
    std::shared_ptr<ITunnelChannel> channel;
    // The pointer is filled for a channel that is still connecting too, so the state decides, not
    // whether a channel was found.
    if (queryChannelState(port, &channel) == portLinked) {
        // The channel owns conn from here even if it refuses the session, so closing it on failure
        // would close the descriptor twice.
        channel->createTcpSession(conn, key.remoteIp, key.remotePort);
        return true;
    }
    NYX_LOG(nyxWarn, "can't find channel or channel on connecting, please wait!\n");
    ::close(conn);
    return true;
}

// Looks in the channel table first, because a port on an early relay channel is still pending as
// well and must read as linked. The locks are taken one after another, never nested.
int CProxyClientImpl::queryChannelState(uint16_t port, std::shared_ptr<ITunnelChannel>* channel)
{
    const auto inChannelTable = [&](int& state) {
        std::lock_guard<std::mutex> guard(m_channelLock);
        auto it = m_channelTable.find(port);
        if (it == m_channelTable.end()) {
            return false;
        }
        // The caller's shared pointer keeps the channel alive after the lock is gone, even if the
        // port is released meanwhile.
        if (channel != nullptr) {
            *channel = it->second;
        }
        // Only state 2 counts as linked. A channel that is gone (1) reads as linking until
        // longTimeTaskDeal removes it.
        state = it->second->state() == 2 ? portLinked : portLinking;
        return true;
    };
    int state = portUnknown;
    if (inChannelTable(state)) {
        return state;
    }
    {
        std::lock_guard<std::mutex> guard(m_linkThroughLock);
        if (m_linkThroughTable.count(port) != 0) {
            return portLinking;
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_tcpRelayLock);
        if (m_tcpRelayLinkTable.count(port) != 0) {
            return portLinking;
        }
    }
    // A port enters its next table before it leaves the last one: one that
    // got its channel while the tables above were read is found now.
    return inChannelTable(state) ? state : portUnknown;
}

int CProxyClientImpl::queryPortState(uint16_t port, LinkInfo* info)
{
    if (info != nullptr) {
        std::memset(info, 0, sizeof(*info));
    }
    std::shared_ptr<ITunnelChannel> channel;
    const int state = queryChannelState(port, &channel);
    PortKey key;
    // The record is filled as soon as a channel exists, even while that channel is still
    // connecting; a port without one reads all zero. Texts longer than 63 characters are cut.
    if (info != nullptr && channel && m_portResource.getKey(port, key)) {
        std::snprintf(info->deviceId, sizeof(info->deviceId), "%s", key.deviceId.c_str());
        std::snprintf(info->remoteIp, sizeof(info->remoteIp), "%s", key.remoteIp.c_str());
        info->remotePort = key.remotePort;
    }
    return state;
}

// Takes the port out of each table under that table's own lock, then out of the reactor, and lets
// go of the socket after that. Each step accepts a missing entry, so releasing an unknown port
// changes nothing.
void CProxyClientImpl::release(uint16_t port)
{
    std::shared_ptr<ITunnelChannel> channel;
    std::shared_ptr<CLinkThroughClient> attempt;
    {
        std::lock_guard<std::mutex> guard(m_channelLock);
        auto it = m_channelTable.find(port);
        if (it != m_channelTable.end()) {
            channel = it->second;
            m_channelTable.erase(it);
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_linkThroughLock);
        auto it = m_linkThroughTable.find(port);
        if (it != m_linkThroughTable.end()) {
            attempt = it->second;
            m_linkThroughTable.erase(it);
        }
    }
    std::shared_ptr<CLinkThroughTcpRelay> tcpRelay;
    {
        std::lock_guard<std::mutex> guard(m_tcpRelayLock);
        auto it = m_tcpRelayLinkTable.find(port);
        if (it != m_tcpRelayLinkTable.end()) {
            tcpRelay = it->second;
            m_tcpRelayLinkTable.erase(it);
        }
    }
    tcpRelay.reset();
    int fd = -1;
    // The descriptor has to be fetched before remove() erases it. The reactor entry goes first, in
    // the same order as in longTimeTaskDeal.
    if (m_portResource.getFd(port, fd)) {
        m_reactor->unregistFd(fd);
    }
    m_portResource.remove(port);
    // Dropped with no table lock held: a channel's end waits for its threads.
    channel.reset();
    attempt.reset();
    NYX_LOG(nyxTrace, "release port[%d] success\n", static_cast<int>(port));
}

int CProxyClientImpl::getState(const std::string& deviceId)
{
    return m_p2pClient->isDeviceOnline(deviceId, kDeviceOnlineWaitMs) ? 3 : 2;
}

// makeChannel copies the handler whenever it builds a channel, so a change reaches only channels
// made after it.
void CProxyClientImpl::regTraversalInfoHandler(const TraversalInfoHandler& handler)
{
    std::lock_guard<std::mutex> guard(m_handlerLock);
    m_traversalInfoHandler = handler;
}

// Counts ports whose decision is still open, including those already carried by an early relay
// channel.
size_t CProxyClientImpl::pendingPorts()
{
    std::lock_guard<std::mutex> guard(m_linkThroughLock);
    return m_linkThroughTable.size();
}

int CProxyClientImpl::linkKind(uint16_t port)
{
    std::lock_guard<std::mutex> guard(m_channelLock);
    auto it = m_channelTable.find(port);
    return it != m_channelTable.end() ? it->second->kind() : -1;
}

// Dead channels are dropped before the heartbeats, and links are decided before them too, so a
// channel made in this tick gets its first heartbeat at once. The heartbeats run under
// m_channelLock, so a channel must not ask this object for port state from inside one.
void CProxyClientImpl::onEventTick()
{
    const uint64_t now = nowMs();
    longTimeTaskDeal(now);
    queryLinkState();
    stepTcpRelayLinks();
    std::lock_guard<std::mutex> guard(m_channelLock);
    for (auto& entry : m_channelTable) {
        entry.second->heartbeat(now);
    }
}

void CProxyClientImpl::unregister(const std::vector<int>& fds)
{
    for (int fd : fds) {
        m_reactor->unregistFd(fd);
    }
}

void CProxyClientImpl::longTimeTaskDeal(uint64_t now)
{
    // After a run at 5000 ms, a tick at 5990 returns here and one at 6000 goes on. The next period
    // counts from the actual run, so a late tick shifts the ones after it.
    if (now < m_lastLongTaskTime + kLongTaskPeriodMs) {
        return;
    }
    m_lastLongTaskTime = now;
    std::vector<int> closing;
    std::vector<uint16_t> gone;
    std::vector<std::shared_ptr<ITunnelChannel>> dropped;
    {
        std::lock_guard<std::mutex> guard(m_channelLock);
        for (auto it = m_channelTable.begin(); it != m_channelTable.end();) {
            if (it->second->longTimeTaskDeal(now)) {
                ++it;
                continue;
            }
            const uint16_t port = it->first;
            NYX_LOG(nyxTrace, "release proxy channel client, localport[%d]\n", static_cast<int>(port));
            {
                Notice notice(&m_eventCallback);
                notice.set(port, proxyEventChannelRelease, "proxy channel release");
            }
            // This reference keeps erase() from destroying the channel under m_channelLock; the
            // destructor runs at the end of the function instead.
            dropped.push_back(it->second);
            it = m_channelTable.erase(it);
            gone.push_back(port);
        }
    }
    // The reactor registrations go before the sockets close, so a reused
    // descriptor number never meets a stale registration.
    for (uint16_t port : gone) {
        int fd = -1;
        // False means the port has no socket entry any more, so there is nothing to take out of
        // the reactor.
        if (m_portResource.getFd(port, fd)) {
            closing.push_back(fd);
        }
    }
    unregister(closing);
    // A lost channel ends the whole mapping: the listening socket goes with it, and the port has
    // to be added again to be used.
    for (uint16_t port : gone) {
        m_portResource.remove(port);
    }
    dropped.clear();
}

// applyLink calls this with m_channelLock held, and m_handlerLock is taken inside it, so code
// holding m_handlerLock must not take m_channelLock.
std::shared_ptr<ITunnelChannel> CProxyClientImpl::makeChannel(const LinkAttemptInfo& link, int kind)
{
    TraversalInfoHandler handler;
    {
        std::lock_guard<std::mutex> guard(m_handlerLock);
        handler = m_traversalInfoHandler;
    }
    if (m_hooks.channelFactory) {
        return m_hooks.channelFactory(link, kind, m_config, handler);
    }
    // A second direct attempt for a channel on the relay: direct only, value T from the prober.
    BackgroundStarter starter;
    // With a scripted starter the background attempt is scripted as well, with the same local port
    // 0 and flag 1 that the real one gets.
    if (m_hooks.linkStarter) {
        LinkStarter hook = m_hooks.linkStarter;
        starter = [hook](const std::string& deviceId) { return hook(deviceId, 0, 1); };
    } else {
        // The starter captures copies, not this, so it can still be called while the client's own
        // members are being destroyed. The config values are read when it runs, not now.
        std::shared_ptr<CProxyP2PClient> p2pClient = m_p2pClient;
        P2PServerInfo server = m_serverInfo;
        std::shared_ptr<CProxyClientConfig> config = m_config;
        starter = [p2pClient, server, config](const std::string& deviceId) {
            return std::make_shared<CLinkThroughClient>(p2pClient, server, false, config->getConfig(0) != 0, false,
                                                        config->getConfig(10) != 0, config->getConfig(12) != 0,
                                                        deviceId, 0, 1, true);
        };
    }
    return std::make_shared<CTunnelChannel>(link, kind, m_config, starter, m_hooks.prober, handler);
}

// Called with m_linkThroughLock held. A typical course: P2P 1 and relay 2 create a relay channel
// and return false; a later tick with P2P 2 finds that channel, calls replaceLink and returns
// true. The caller then takes the port off the pending table.
bool CProxyClientImpl::applyLink(uint16_t port, const std::shared_ptr<CLinkThroughClient>& attempt,
                                 const LinkThroughResult& r, std::vector<int>& closing)
{
    const LinkAction action = decideLink(r);
    switch (action) {
    case linkActionUseP2P:
    case linkActionUseLocal: {
        const bool p2p = action == linkActionUseP2P;
        const LinkAttemptInfo& link = p2p ? r.p2pLink : r.localLink;
        std::lock_guard<std::mutex> guard(m_channelLock);
        // A channel found here comes from an earlier relay action. It stays in the table and is
        // moved to the new link, while a port without one gets a fresh channel.
        auto it = m_channelTable.find(link.localPort);
        if (it == m_channelTable.end()) {
            std::shared_ptr<ITunnelChannel> channel = makeChannel(link, p2p ? channelKindP2P : channelKindLocal);
            channel->notifyFirstP2PFinish();
            m_channelTable[link.localPort] = channel;
        } else {
            if (!it->second->replaceLink(attempt)) {
                // The port stays pending and its attempt alive, so the next tick sees the same
                // success and tries the move again.
                return false;
            }
            it->second->notifyFirstP2PFinish();
        }
        NYX_LOG(nyxWarn, p2p ? "Use P2P Link! localPort:%d\n" : "Use Local Link! localPort:%d\n",
                static_cast<int>(port));
        return true;
    }
    case linkActionUseRelayEarly:
    case linkActionUseRelayFinal: {
        std::lock_guard<std::mutex> guard(m_channelLock);
        auto it = m_channelTable.find(r.relayLink.localPort);
        // The early action comes back on every tick while P2P is still running, so an existing
        // channel must be kept, not built anew.
        if (it == m_channelTable.end()) {
            m_channelTable[r.relayLink.localPort] = makeChannel(r.relayLink, channelKindRelay);
            NYX_LOG(nyxWarn, "Use Relay Link! localPort:%d\n", static_cast<int>(port));
        }
        if (action == linkActionUseRelayEarly) {
            return false;
        }
        it = m_channelTable.find(port);
        // The early relay case has returned already, so the channel gets this call only once the
        // port's decision is final.
        if (it != m_channelTable.end()) {
            it->second->notifyFirstP2PFinish();
        }
        return true;
    }
    case linkActionAllFailed: {
        NYX_LOG(nyxError, "All Link failed! localPort:%d\n", static_cast<int>(port));
        int fd = -1;
        // Only collected here: the caller unregisters the descriptor and removes the port after it
        // has let go of the pending table's lock.
        if (m_portResource.getFd(port, fd)) {
            closing.push_back(fd);
        }
        return true;
    }
    case linkActionWait:
    default:
        return false;
    }
}

void CProxyClientImpl::queryLinkState()
{
    std::vector<int> closing;
    std::vector<uint16_t> failed;
    std::vector<std::shared_ptr<CLinkThroughClient>> finished;
    {
        std::lock_guard<std::mutex> guard(m_linkThroughLock);
        for (auto it = m_linkThroughTable.begin(); it != m_linkThroughTable.end();) {
            // One copy serves both decisions and applyLink. With a fresh read each time, a result
            // arriving in between could make them disagree about the same port.
            const LinkThroughResult r = it->second->getResult();
            // TCP relay is the last resort. If it starts, the port leaves the pending table with
            // its listening socket still open; if not, applyLink hands the socket over for
            // closing.
            if (decideLink(r) == linkActionAllFailed && startTcpRelay(it->first)) {
                finished.push_back(it->second);
                it = m_linkThroughTable.erase(it);
                continue;
            }
            if (applyLink(it->first, it->second, r, closing)) {
                // applyLink also returns true for a port that got its link; only one with no link
                // left may lose its listening socket.
                if (decideLink(r) == linkActionAllFailed) {
                    failed.push_back(it->first);
                }
                // Holds the attempt past the erase, because the handle's destructor takes the link
                // thread's locks and may end the attempts.
                finished.push_back(it->second);
                it = m_linkThroughTable.erase(it);
            } else {
                ++it;
            }
        }
    }
    unregister(closing);
    // Runs after unregister(), so no reactor entry is left when the socket is let go. From then on
    // the port reads as unknown, which ends a waiting addPortSync.
    for (uint16_t port : failed) {
        m_portResource.remove(port);
    }
    // Attempts end outside the table lock.
    finished.clear();
}

}  // namespace Nyx
}  // namespace Korvex
