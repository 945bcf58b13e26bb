/*
 * Runs one attempt at a direct UDP link to a device as a state machine whose step sits in the low
 * byte of m_state, with flag bits beside it. heartbeat() has to be called repeatedly: it reads the
 * link socket, handles the server's replies and then acts on the current step. The path goes from
 * setLocalNatInfo through startStun, the p2p-channel request and its 200 reply to startIce, and
 * onIce records the outcome for a later heartbeat to report. m_stateLock guards the state shared
 * with the ICE agent's driver, and the result callback runs once per attempt.
 */
#include "p2p_link/link_through.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "component/component.h"
#include "infra/clock.h"
#include "p2p_link/nyx_state_names.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnel/p2p_message_parser.h"

namespace Korvex {
namespace Nyx {

const char* const kFallbackLocalIp = "192.168.1.100";

namespace {
// Selects the step within the state word; the bits outside it are flags such as
// kPeerCandidatesBit, which survive a change of step.
const uint32_t kStateMask = 0xFFu;
const int kLocalAddrItems = 12;
const int kDatagramMax = 8191;
// Datagrams one step takes from the link socket at most.
const int kReadsPerStep = 64;
}  // namespace

std::string complementIpv4(const std::string& dotted)
{
    in_addr address;
    if (inet_pton(AF_INET, dotted.c_str(), &address) != 1) {
        return std::string();
    }
    address.s_addr = ~address.s_addr;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// The link socket is bound to port 0, so the system picks its port. localPort is not bound here;
// it is kept for the log lines and handed back in the result.
CP2PLinkThrough::CP2PLinkThrough(const std::shared_ptr<CProxyP2PClient>& owner, const std::string& deviceId,
                                 const LinkResultCallback& result, int natFlag0, int natFlag12, int mediaType,
                                 uint16_t localPort)
    : m_owner(owner), m_deviceId(deviceId), m_linkSocket(std::make_shared<Socket>(true)), m_connInfo(),
      m_startTime(Ravud::Clock::monotonicMillis()), m_result(result), m_mediaType(mediaType), m_requestSeq(0),
      m_localPort(localPort), m_localValueT(kIceNatUnknown), m_remoteValueT(kIceNatUnknown), m_directMode(1),
      m_state(directChannelInit), m_reported(false), m_natInfo(), m_localConfig(), m_peerConfig(),
      m_natFlag0(natFlag0), m_natFlag12(natFlag12)
{
    // Descriptor 0 is a valid one, so -1 marks that no connection exists yet.
    m_connInfo.fd = -1;
    // Registered here so that the factories are in place before startIce asks for an IICEAgent
    // component.
    registerIceAgentFactory();
    registerStunClientFactory();
    if (m_linkSocket->bind(Address("0.0.0.0", 0)) != 0) {
        NYX_LOG(nyxError, "bind link socket failed! localPort:%d\n", static_cast<int>(localPort));
    }
    Address::getLocalIP(m_localIps);
}

CP2PLinkThrough::~CP2PLinkThrough()
{
    NYX_LOG(nyxTrace, "[%p][%u]release CP2PLinkThrough state[%s]! localPort:%d\n", static_cast<void*>(this),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)), directChannelStateName(getState()),
            static_cast<int>(m_localPort));
    // Joins the agent's driver: no report arrives after this.
    m_iceAgent.reset();
    // Taken after the agent is gone: onIce takes this lock too, so joining the driver while
    // holding it could wait forever. getState() in the log line above takes it as well.
    Ravud::CGuard guard(m_stateLock);
    m_linkSocket.reset();
    m_owner.reset();
}

void CP2PLinkThrough::setLocalValueT(int value)
{
    Ravud::CGuard guard(m_stateLock);
    m_localValueT = value;
    NYX_LOG(nyxWarn, "set Local Value T: %d\n", value);
}

void CP2PLinkThrough::setRemoteValueT(int value)
{
    Ravud::CGuard guard(m_stateLock);
    m_remoteValueT = value;
    NYX_LOG(nyxWarn, "set Remote Value T: %d\n", value);
}

// Puts the step back to directChannelInit and raises the flag that startStun demands, so the next
// heartbeat starts from the host candidate again. The peer candidates flag is carried over,
// because a reply may already have been stored; m_reported is not cleared, so an attempt that has
// reported stays finished.
void CP2PLinkThrough::setLocalNatInfo(const StunClientConfig& config)
{
    Ravud::CGuard guard(m_stateLock);
    m_natInfo = config;
    m_state = directChannelInit | kLocalNatInfoBit | (m_state & kPeerCandidatesBit);
}

// Copies the local candidate and id out once startStun has filled them. The test relies on the
// numeric order of the steps: those below directChannelStunSuccess come before the data exists.
// The failure step is tested by itself, so its own number does not matter. On false, out is left
// untouched.
bool CP2PLinkThrough::getCandidateAddr(IceAgentConfig& out)
{
    Ravud::CGuard guard(m_stateLock);
    int state = static_cast<int>(m_state & kStateMask);
    if (state == directChannelStunFail || state < directChannelStunSuccess) {
        NYX_LOG(nyxError, "get nat info error, check stun server!\n");
        return false;
    }
    out = m_localConfig;
    return true;
}

int CP2PLinkThrough::getState()
{
    Ravud::CGuard guard(m_stateLock);
    return static_cast<int>(m_state & kStateMask);
}

// Gives the step and the flags together, for callers that test a bit; comparing this value with a
// step would go wrong as soon as a flag is set.
uint32_t CP2PLinkThrough::getStateWord()
{
    Ravud::CGuard guard(m_stateLock);
    return m_state;
}

int CP2PLinkThrough::remoteValueT()
{
    Ravud::CGuard guard(m_stateLock);
    return m_remoteValueT;
}

// Picks the value announced to the peer and given to the ICE agent. The order of the tests
// matters: a zero m_natFlag0 wins over everything, then a zero m_natFlag12, and the value from
// setLocalValueT counts only when both are non-zero. With m_natFlag0 at 0 and a local value of 3,
// the result is kIceNatNoGuess.
int CP2PLinkThrough::localValueTForPeer()
{
    Ravud::CGuard guard(m_stateLock);
    if (m_natFlag0 == 0) {
        return kIceNatNoGuess;
    }
    if (m_natFlag12 == 0) {
        return kIceNatOldFlow;
    }
    return m_localValueT;
}

// Hands out a shared reference, so a caller can go on using the socket even if onIce puts another
// one in its place meanwhile.
std::shared_ptr<Socket> CP2PLinkThrough::linkSocket()
{
    Ravud::CGuard guard(m_stateLock);
    return m_linkSocket;
}

// Replaces the low byte and keeps the flags: a word of 0x105 set to step 7 becomes 0x107.
void CP2PLinkThrough::setState(int state)
{
    Ravud::CGuard guard(m_stateLock);
    m_state = (m_state & ~kStateMask) | (static_cast<uint32_t>(state) & kStateMask);
}

// Adds flags without clearing others. The bits must lie outside kStateMask, or they would be mixed
// into the step.
void CP2PLinkThrough::setStateBits(uint32_t bits)
{
    Ravud::CGuard guard(m_stateLock);
    m_state |= bits;
}

bool CP2PLinkThrough::reported()
{
    Ravud::CGuard guard(m_stateLock);
    return m_reported;
}

// Fills candidate 0 and a fresh local id, then moves to directChannelStunSuccess under the same
// lock, so nobody sees that step with half a configuration. It returns false and changes nothing
// while the local NAT info is missing; other failures leave directChannelStunFail, which the next
// heartbeat turns into a failure report.
bool CP2PLinkThrough::startStun()
{
    if ((getStateWord() & kLocalNatInfoBit) == 0) {
        return false;
    }
    // The link socket's own address is the host candidate; no binding is run.
    Address local;
    std::shared_ptr<Socket> socket = linkSocket();
    if (socket->getLocalAddress(local) != 0) {
        NYX_LOG(nyxError, "get link socket address failed\n");
        setState(directChannelStunFail);
        return false;
    }
    Ravud::CGuard guard(m_stateLock);
    m_localConfig.fd = socket->fd();
    const char* ip = local.getIp();
    std::snprintf(m_localConfig.candidates[0].ip, sizeof(m_localConfig.candidates[0].ip), "%s",
                  ip != nullptr ? ip : "");
    m_localConfig.candidates[0].port = local.getPort();
    m_localConfig.candidateCount = 1;
    if (!IICEAgent::generateID(m_localConfig.localId, sizeof(m_localConfig.localId))) {
        NYX_LOG(nyxError, "generate ice id failed\n");
        // Written straight into m_state because the lock is already held here and setState would
        // take it again.
        m_state = (m_state & ~kStateMask) | directChannelStunFail;
        return false;
    }
    m_state = (m_state & ~kStateMask) | directChannelStunSuccess;
    return true;
}

// Merges the peer's data with the local data and starts the connectivity check. A true return
// means only that the check is running; its outcome comes through onIce. Failures after the first
// test leave directChannelIceFail, which a later heartbeat reports.
bool CP2PLinkThrough::startIce(bool invert)
{
    if ((getStateWord() & kPeerCandidatesBit) == 0) {
        return false;
    }
    m_iceAgent = Component::createComponentObject<IICEAgent>();
    if (!m_iceAgent) {
        setState(directChannelIceFail);
        NYX_LOG(nyxError, "create ice agent failed\n");
        return false;
    }
    IceAgentConfig config;
    // Fetched before the block below, since localValueTForPeer takes m_stateLock itself.
    int localValue = localValueTForPeer();
    {
        Ravud::CGuard guard(m_stateLock);
        // The peer's id and candidates come from the reply; the fields written after this line are
        // the local side's share.
        config = m_peerConfig;
        config.fd = m_linkSocket->fd();
        config.timeoutMs = m_directMode == 1 ? kDirectIceTimeoutMs : 4000;
        config.localNatValue = localValue;
        config.peerNatValue = m_remoteValueT;
        std::memcpy(config.localId, m_localConfig.localId, sizeof(config.localId));
    }
    m_iceAgent->setConfig(&config);
    m_iceAgent->setConnInfoHandler(IceConnHandler(&CP2PLinkThrough::onIce, this), nullptr);
    // Set before the check starts: onIce may run on the agent's driver right away, and setting the
    // step afterwards could overwrite the outcome it stored.
    setState(directChannelIceStart);
    if (invert) {
        m_iceAgent->enableInvert();
    }
    if (!m_iceAgent->startConnectCheck()) {
        setState(directChannelIceFail);
        NYX_LOG(nyxError, "start ice fail!\n");
        return false;
    }
    return true;
}

// Called by the agent, possibly while heartbeat runs on another thread. It just records the
// outcome and leaves the reporting to heartbeat. Success without connection data counts as
// failure, as there would be no descriptor to hand over.
void CP2PLinkThrough::onIce(bool success, const ConnInfo* info, void*)
{
    if (!success || info == nullptr) {
        NYX_LOG(nyxWarn, "ICE check fail!\n");
        setState(directChannelIceFail);
        return;
    }
    NYX_LOG(nyxTrace, "ICE check sucess!\n");
    Ravud::CGuard guard(m_stateLock);
    m_connInfo = *info;
    // If the link socket itself won, its existing object stays, so that one descriptor does not
    // end up with two owners.
    if (m_linkSocket == nullptr || info->fd != m_linkSocket->fd()) {
        // The winner is one of the agent's own sockets: it is ours from now on.
        m_linkSocket = std::make_shared<Socket>(info->fd, true);
    }
    m_linkSocket->setOption(optRecvBuffer, kLinkSocketBuffer);
    m_linkSocket->setOption(optSendBuffer, kLinkSocketBuffer);
    m_state = (m_state & ~kStateMask) | directChannelIceSuccess;
}

// Hands the connected socket to the result callback. m_reported is tested and set under one lock,
// so of all calls to this method and reportFailure just the first gets through. The callback runs
// after the lock is released and may therefore call back into this object.
void CP2PLinkThrough::reportSuccess()
{
    LinkResult result;
    {
        Ravud::CGuard guard(m_stateLock);
        if (m_reported) {
            return;
        }
        m_reported = true;
        result.deviceId = m_deviceId;
        result.socket = m_linkSocket;
        result.connInfo = m_connInfo;
        result.mediaType = m_mediaType;
        result.localPort = m_localPort;
        result.peerVersion = m_peerVersion;
    }
    NYX_LOG(nyxTrace, "P2P Channel Success\n");
    m_result(linkResultSuccess, result, linkTypeDirect);
}

// Shares m_reported with reportSuccess, so a failure cannot follow a success or the other way
// round. The result carries just the local port, and the step ends at directChannelFinish.
void CP2PLinkThrough::reportFailure()
{
    LinkResult result;
    {
        Ravud::CGuard guard(m_stateLock);
        if (m_reported) {
            return;
        }
        m_reported = true;
        result.localPort = m_localPort;
        m_state = (m_state & ~kStateMask) | directChannelFinish;
    }
    m_result(linkResultFailure, result, linkTypeDirect);
}

// The base class is built first, so m_linkSocket exists when the channel takes it. Requests to the
// server and the ICE check thus share one socket and one local port.
CP2PLinkThroughClient::CP2PLinkThroughClient(const std::shared_ptr<CProxyP2PClient>& owner,
                                             const std::string& deviceId, const LinkResultCallback& result,
                                             const PeerVersionCallback& peerVersion, int natFlag0, int natFlag12,
                                             int mediaType, uint16_t localPort)
    : CP2PLinkThrough(owner, deviceId, result, natFlag0, natFlag12, mediaType, localPort),
      m_channel(new P2PSDK::CP2PSDKChannelClient(m_linkSocket)), m_lastSend(0), m_resendInterval(0),
      m_peerVersionCallback(peerVersion)
{
}

// Derived members are destroyed before the base destructor runs, so the agent's driver has to be
// stopped here; the reset in the base then finds nothing left to do.
CP2PLinkThroughClient::~CP2PLinkThroughClient()
{
    // The agent reads the link socket: it goes first.
    m_iceAgent.reset();
}

void CP2PLinkThroughClient::readArrived()
{
    std::shared_ptr<Socket> socket = linkSocket();
    char buffer[kDatagramMax + 1];
    for (int i = 0; i < kReadsPerStep; ++i) {
        Address from;
        int n = socket->recvFrom(buffer, kDatagramMax, from, 0);
        if (n <= 0) {
            return;
        }
        // The buffer has one byte more than kDatagramMax, so even a datagram of 8191 bytes leaves
        // index 8191 free for the terminator.
        buffer[n] = '\0';
        m_channel->onUdpDatagram(buffer, n, from);
    }
}

// Makes one step per call. Replies are handled before the step is looked at, so a 200 that has
// just been read can start ICE in the same call. After a result has been reported it does nothing.
void CP2PLinkThroughClient::heartbeat()
{
    if (reported()) {
        return;
    }
    // From directChannelIceStart on, the agent reads this socket; reading here as well would take
    // datagrams away from its check.
    if (getState() < directChannelIceStart) {
        readArrived();
    }
    if (m_owner != nullptr && m_owner->getState() == p2pClientOnline) {
        P2PSDK::P2PReply reply;
        while (m_channel->popReply(reply)) {
            onP2PResponse(reply);
        }
    }
    // Read after the replies, because onP2PResponse may have changed the step.
    int state = getState();
    switch (state) {
    case directChannelInit:
        if ((getStateWord() & kLocalNatInfoBit) != 0) {
            startStun();
        } else {
            // Without NAT info the attempt parks here until setLocalNatInfo puts it back to
            // directChannelInit.
            setState(directChannelWaitStun);
        }
        break;
    // No work for these steps: directChannelWaitStun is left through setLocalNatInfo and
    // directChannelIceStart through onIce.
    case directChannelWaitStun:
    case directChannelStunStart:
    case directChannelIceStart:
    case directChannelFinish:
        break;
    case directChannelStunSuccess:
        onChannelStateStunSuccess();
        break;
    case directChannelWaitIce:
        if ((getStateWord() & kPeerCandidatesBit) != 0) {
            bool invert;
            {
                Ravud::CGuard guard(m_stateLock);
                // A non-empty version means that the peer's reply named one, and that is what
                // turns the invert option on.
                invert = !m_peerVersion.empty();
            }
            startIce(invert);
        } else {
            onChannelStateIceWaitConfig();
        }
        break;
    case directChannelIceSuccess:
        reportSuccess();
        break;
    case directChannelIceFail:
        reportFailure();
        break;
    // Steps without a case of their own end here, among them directChannelStunFail and
    // directChannelException, so setting one of those is enough to have the attempt reported as
    // failed.
    default:
        onChannelStateUnvalid(state);
        break;
    }
}

void CP2PLinkThroughClient::onChannelStateUnvalid(int state)
{
    NYX_LOG(nyxError, "unvalid p2p channel state[%d:%s]\n", state, directChannelStateName(state));
    reportFailure();
}

// Builds the p2p-channel request, sends it and moves on to waiting for the answer. Resends take
// the same way, as onChannelStateIceWaitConfig puts the step back to directChannelStunSuccess, so
// the request is rebuilt each time with the current local value.
void CP2PLinkThroughClient::onChannelStateStunSuccess()
{
    IceAgentConfig local;
    if (!getCandidateAddr(local)) {
        NYX_LOG(nyxError, "call getCandidateAddr failed!\n");
        return;
    }
    std::set<std::string> ips;
    {
        Ravud::CGuard guard(m_stateLock);
        // The constructor may have run before an interface had an address, so an empty list is
        // fetched once more; the fallback keeps the set from being empty.
        if (m_localIps.empty()) {
            Address::getLocalIP(m_localIps);
        }
        if (m_localIps.empty()) {
            NYX_LOG(nyxError, "get localIP failed\n");
            m_localIps.insert(kFallbackLocalIp);
        }
        ips = m_localIps;
    }
    // Only inverted addresses enter this set, and those that are not IPv4 text drop out.
    std::set<std::string> complemented;
    for (const std::string& ip : ips) {
        std::string inverted = complementIpv4(ip);
        if (!inverted.empty()) {
            complemented.insert(inverted);
        }
    }
    P2PPeerAddrInfo record;
    std::memset(&record, 0, sizeof(record));
    // Copies the length of record.identify, so localId must be at least that long.
    std::memcpy(record.identify, local.localId, sizeof(record.identify));
    std::snprintf(record.entries[0].addr, sizeof(record.entries[0].addr), "%s", local.candidates[0].ip);
    record.entries[0].port = local.candidates[0].port;
    record.count = 1;

    P2PKeys keys;
    keys["IpEncrpt"] = "true";
    keys["version"] = "6.0.0";
    keys["NatValueT"] = std::to_string(localValueTForPeer());
    keys["Type"] = std::to_string(m_mediaType);
    CP2PMessageParser::localAddr2Message(record, complemented, keys, kLocalAddrItems);

    m_request.path = "p2p-channel";
    m_request.device = m_deviceId;
    m_request.keys = keys;
    // The cseq drawn by the first send stays: every resend is the same request.
    m_request.cseq = m_requestSeq;
    P2PServerInfo server = m_owner != nullptr ? m_owner->getServerInfo() : P2PServerInfo();
    if (!m_channel->sendUdpRequest(server, m_request, true)) {
        NYX_LOG(nyxError, "send p2p-channel request failed! device[%s] localPort[%d]\n", m_deviceId.c_str(),
                static_cast<int>(m_localPort));
        if (m_request.cseq == 0) {
            // Nothing can be sent for this device: no use waiting for an answer.
            setState(directChannelException);
            return;
        }
    }
    // Also reached when a send failed but a cseq had been drawn: the attempt then waits like any
    // other and the next resend tries again.
    m_requestSeq = m_request.cseq;
    // Waits double with each send: 100, 200, 400, 800 ms and so on, until the total wait for a
    // reply runs out.
    m_resendInterval = m_resendInterval == 0 ? 100 : m_resendInterval * 2;
    m_lastSend = Ravud::Clock::monotonicMillis();
    setState(directChannelWaitIce);
}

// The total wait counts from the construction of this object, not from the first send, so time
// spent waiting for NAT info uses it up too.
void CP2PLinkThroughClient::onChannelStateIceWaitConfig()
{
    uint64_t now = Ravud::Clock::monotonicMillis();
    if (now - m_startTime >= kDirectLinkWaitMs) {
        NYX_LOG(nyxWarn, "wait p2p-channel response timeout! seq[%d] localPort[%d]\n", m_requestSeq,
                static_cast<int>(m_localPort));
        reportFailure();
        return;
    }
    // Only changes the step; the resend itself goes out with the next heartbeat. With a send at
    // 1000 and an interval of 100, a call at 1100 still waits and one at 1101 triggers it.
    if (now > m_lastSend + m_resendInterval) {
        setState(directChannelStunSuccess);
    }
}

// Sorts the server's answers: 100 prolongs the wait, 200 delivers the peer's data, 401 is logged
// and leaves the wait running, and other codes end the attempt. A cseq of 0 means that no request
// has gone out yet, so no reply can belong to it.
void CP2PLinkThroughClient::onP2PResponse(const P2PSDK::P2PReply& reply)
{
    if (m_requestSeq == 0 || reply.cseq != m_requestSeq) {
        // Only answers to the request this attempt sent count.
        NYX_LOG(nyxWarn, "ignore reply [%d] of cseq %d, waiting for %d\n", reply.status, reply.cseq, m_requestSeq);
        return;
    }
    // The server is still working on it: restarting the timer holds back the next resend, while
    // the total wait runs on.
    if (reply.status == 100) {
        m_lastSend = Ravud::Clock::monotonicMillis();
        return;
    }
    if (reply.status == 200) {
        if ((getStateWord() & kPeerCandidatesBit) != 0) {
            return;  // a repeated answer to a resend
        }
        P2PPeerAddrInfo record;
        // On a parse failure the peer flag stays clear, so resends go on and a later reply can
        // still be used.
        if (!CP2PMessageParser::parsePeerAddr(reply.keys, record)) {
            NYX_LOG(nyxError, "parse p2p-channel reply failed\n");
            return;
        }
        std::string version;
        P2PKeys::const_iterator it = reply.keys.find("version");
        if (it != reply.keys.end()) {
            version = it->second;
        }
        {
            Ravud::CGuard guard(m_stateLock);
            std::memset(&m_peerConfig, 0, sizeof(m_peerConfig));
            std::memcpy(m_peerConfig.peerId, record.identify, sizeof(m_peerConfig.peerId));
            // The reply's count is cut to the size of the candidates array before it bounds the
            // loop.
            int count = record.count < kIceMaxCandidates ? record.count : kIceMaxCandidates;
            for (int i = 0; i < count; ++i) {
                std::snprintf(m_peerConfig.candidates[i].ip, sizeof(m_peerConfig.candidates[i].ip), "%.127s",
                              record.entries[i].addr);
                m_peerConfig.candidates[i].port = record.entries[i].port;
            }
            m_peerConfig.candidateCount = count;
            m_peerVersion = version;
        }
        // Called without the lock, and before the peer flag is set, so the version is known to the
        // listener before ICE starts.
        if (!m_peerVersionCallback.empty()) {
            m_peerVersionCallback(version);
        }
        it = reply.keys.find("NatValueT");
        int remote = kIceNatUnknown;
        if (it != reply.keys.end()) {
            char* end = nullptr;
            long value = std::strtol(it->second.c_str(), &end, 10);
            // The whole text has to be a number: "3" gives 3, while "3x" or an empty text leaves
            // kIceNatUnknown.
            if (end != it->second.c_str() && *end == '\0') {
                remote = static_cast<int>(value);
            }
        }
        setRemoteValueT(remote);
        // The records are complete before the bit announces them.
        setStateBits(kPeerCandidatesBit);
        return;
    }
    if (reply.status == 401) {
        NYX_LOG(nyxWarn, "server return [%d, %s]!\n", reply.status, reply.reason.c_str());
        return;
    }
    NYX_LOG(nyxError, "server error, [%d, %s]!\n", reply.status, reply.reason.c_str());
    // The heartbeat that delivered this reply reads the step next and reports the failure in the
    // same call.
    setState(directChannelException);
}

}  // namespace Nyx
}  // namespace Korvex
