/*
 * Builds a link to a device through a UDP relay, one step at a time, as heartbeat() moves the
 * state on. The server names a relay, the relay names an agent and a token, this end binds at the
 * agent, and the device is then told of the agent by way of the server. For a peer with a version
 * the device's 200 completes the link; for one without, its candidates go to an ICE agent, whose
 * answer comes in through onIce(). m_stateLock guards the state and the data shared with that
 * callback. The outcome, good or bad, leaves through report() once.
 */
#include "p2p_link/link_relay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "component/component.h"
#include "infra/clock.h"
#include "p2p_link/nyx_state_names.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

namespace {
// The low eight bits of m_state hold the current step. setState() leaves the bits above alone, so
// a flag kept there outlasts a change of step.
const uint32_t kRelayStateMask = 0xFFu;
const int kRelayDatagramMax = 8191;
// Bounds one heartbeat: a flood of datagrams can hold up the state machine for 64 reads at most,
// and the rest wait for the next beat.
const int kRelayReadsPerStep = 64;

bool containsText(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A token goes into the path of the next request: letters, digits and
// "-_." only, so a relay server cannot put a blank, a line end or a '/' there.
bool isPathSafeToken(const std::string& token)
{
    // A token of 128 characters passes and one of 129 does not. An empty one would leave the path
    // ending at "/relay/start/".
    if (token.empty() || token.size() > 128) {
        return false;
    }
    for (char c : token) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}
}  // namespace

CP2PLinkThroughRelay::CP2PLinkThroughRelay(const std::string& deviceId, const P2PServerInfo& server,
                                           const LinkResultCallback& result, int mediaType, uint16_t localPort)
    : m_server(server), m_state(relayChannelInit), m_requestSeq(0), m_relayPort(0),
      m_linkSocket(std::make_shared<Socket>(true)), m_deviceId(deviceId), m_localConfig(), m_peerConfig(),
      m_connInfo(), m_result(result), m_startTime(Ravud::Clock::monotonicMillis()), m_resendTime(m_startTime),
      m_resendInterval(0), m_mediaType(mediaType), m_localPort(localPort), m_peerVersionGiven(false),
      m_reported(false)
{
    m_connInfo.fd = -1;
    registerIceAgentFactory();
    // Port 0 lets the system choose the port. localPort is not bound here; it is only logged and
    // handed back in the result.
    if (m_linkSocket->bind(Address("0.0.0.0", 0)) != 0) {
        NYX_LOG(nyxError, "bind relay link socket failed! localPort:%d\n", static_cast<int>(localPort));
    }
    m_channel.reset(new P2PSDK::CP2PSDKChannelClient(m_linkSocket));
    // Only a starting value: the reply to /relay/agent replaces the whole target before the first
    // request goes to it.
    m_agentTarget.port = 3478;
}

CP2PLinkThroughRelay::~CP2PLinkThroughRelay()
{
    NYX_LOG(nyxTrace, "[%p][%d] release CP2PLinkThroughRelay state[%s]!\n", static_cast<void*>(this), m_requestSeq,
            relayChannelStateName(getState()));
    // Joins the agent's driver: no report arrives after this.
    m_iceAgent.reset();
    m_channel.reset();
}

// Takes m_stateLock, so code that already holds the lock works on m_state directly instead of
// calling this or setState().
int CP2PLinkThroughRelay::getState()
{
    Ravud::CGuard guard(m_stateLock);
    return static_cast<int>(m_state & kRelayStateMask);
}

void CP2PLinkThroughRelay::setState(int state)
{
    Ravud::CGuard guard(m_stateLock);
    m_state = (m_state & ~kRelayStateMask) | (static_cast<uint32_t>(state) & kRelayStateMask);
}

// Hands out a shared copy taken under the lock, so the caller's socket stays alive even if onIce()
// puts another one in its place meanwhile.
std::shared_ptr<Socket> CP2PLinkThroughRelay::linkSocket()
{
    Ravud::CGuard guard(m_stateLock);
    return m_linkSocket;
}

// An empty version is a valid answer and selects the p2p-channel path, so a separate flag records
// that the answer has come. Until then onBindSuccess() holds the link in the bound state.
void CP2PLinkThroughRelay::setPeerVersion(const std::string& version)
{
    Ravud::CGuard guard(m_stateLock);
    m_peerVersion = version;
    m_peerVersionGiven = true;
}

void CP2PLinkThroughRelay::setRelayAgentInfo(const RelayAgentAddr& agent)
{
    m_agent = agent;
    NYX_LOG(nyxTrace, "CRelayChannel::setRelayAgentInfo [addr:%s:%u]\n", agent.host.c_str(),
            static_cast<unsigned>(agent.port));
}

bool CP2PLinkThroughRelay::getCandidateAddr(IceAgentConfig& out)
{
    // Passes in state 8 and in those above 9. On a refusal out is left as it was, and
    // onBindSuccess() then sends its request without a local address record.
    int state = getState();
    if (state == 9 || state <= 7) {
        NYX_LOG(nyxError, "CRelayChannel::getCandidateAddr get nat error, check stun server!\n");
        return false;
    }
    Ravud::CGuard guard(m_stateLock);
    out = m_localConfig;
    return true;
}

void CP2PLinkThroughRelay::readArrived()
{
    std::shared_ptr<Socket> socket = linkSocket();
    // One byte more than a read may fill, so the terminator written at buffer[n] still fits when a
    // datagram takes all 8191.
    char buffer[kRelayDatagramMax + 1];
    for (int i = 0; i < kRelayReadsPerStep; ++i) {
        Address from;
        int n = socket->recvFrom(buffer, kRelayDatagramMax, from, 0);
        if (n <= 0) {
            return;
        }
        buffer[n] = '\0';
        m_channel->onUdpDatagram(buffer, n, from);
    }
}

// Sends the request of one step and moves to the state that waits for its reply. m_requestSeq is 0
// for a new step; the number found in the request after the call is kept, so a resend goes out
// under the same number and its reply still finds the path in m_pending.
void CP2PLinkThroughRelay::sendStep(const P2PServerInfo& target, const std::string& path, const std::string& device,
                                    const P2PKeys& keys, int waitState)
{
    P2PSDK::P2PRequest request;
    request.cseq = m_requestSeq;
    request.path = path;
    request.device = device;
    request.keys = keys;
    // Only a send that fails without having got a number ends the link. With a number it counts as
    // sent, and the resend timer tries again.
    if (!m_channel->sendUdpRequest(target, request, true) && request.cseq == 0) {
        NYX_LOG(nyxError, "send relay request %s failed\n", path.c_str());
        setState(relayChannelIceFail);
        report(linkResultFailure);
        return;
    }
    m_requestSeq = request.cseq;
    m_pending[request.cseq] = path;
    // The wait doubles with each send of the same step: 100 ms, then 200, then 400. A step that
    // succeeds puts the interval back to 0, so the next one starts at 100 again.
    m_resendInterval = m_resendInterval == 0 ? 100 : m_resendInterval * 2;
    m_resendTime = Ravud::Clock::monotonicMillis() + m_resendInterval;
    setState(waitState);
}

// Goes back to sendState once the resend time has passed; the next heartbeat then sends again. No
// reply is looked at here, as heartbeat() has handled those before it calls this.
void CP2PLinkThroughRelay::waitStep(int sendState, int failState, const char* timeoutText)
{
    uint64_t now = Ravud::Clock::monotonicMillis();
    if (now > m_resendTime) {
        setState(sendState);
    }
    // Measured from construction, so all the steps share one time limit. This test comes second so
    // that failState wins when a resend is due in the same beat.
    if (now - m_startTime >= kRelayLinkWaitMs) {
        NYX_LOG(nyxWarn, "%s", timeoutText);
        setState(failState);
    }
}

void CP2PLinkThroughRelay::heartbeat()
{
    if (m_reported) {
        return;
    }
    // From the ICE start on, the agent works on the same descriptor. Reading here as well would
    // take datagrams meant for its checks.
    if (getState() < relayChannelIceStart) {
        readArrived();
        P2PSDK::P2PReply reply;
        while (m_channel->popReply(reply)) {
            onRelayResponse(reply);
        }
    }
    // Read after the replies were handled, so a step that has just been answered is followed by
    // the next request in the same beat.
    int state = getState();
    switch (state) {
    case relayChannelInit:
        sendStep(m_server, "/online/relay", std::string(), P2PKeys(), relayChannelGetRelayStart);
        break;
    case relayChannelGetRelayStart:
        waitStep(relayChannelInit, relayChannelGetRelayFail, "wait relay config timeout!!!\n");
        break;
    case relayChannelGetRelaySuccess: {
        // A copy of m_server with only address and port changed, so the other server settings go
        // along to the relay.
        P2PServerInfo relay = m_server;
        relay.address = m_relayAddress;
        relay.port = m_relayPort;
        sendStep(relay, "/relay/agent", std::string(), P2PKeys(), relayChannelAgentStart);
        break;
    }
    case relayChannelAgentStart:
        waitStep(relayChannelGetRelaySuccess, relayChannelAgentFail, "wait relay agent timeout!!!\n");
        break;
    case relayChannelAgentSuccess: {
        P2PKeys keys;
        // Nothing learns a mapped address here: a colon and port 0.
        keys["Client"] = ":0";
        sendStep(m_agentTarget, "/relay/start/" + m_agent.token, std::string(), keys, relayChannelStartWait);
        break;
    }
    case relayChannelStartWait:
        waitStep(relayChannelAgentSuccess, relayChannelGetRelayFail, "wait relay start config timeout!!!\n");
        break;
    case relayChannelBound:
        onBindSuccess();
        break;
    case relayChannelIceWaitConfig: {
        bool candidates;
        {
            // The flag sits outside the step bits, so getState() masks it off and m_state has to
            // be read under the lock.
            Ravud::CGuard guard(m_stateLock);
            candidates = (m_state & kPeerCandidatesBit) != 0;
        }
        if (candidates) {
            startIce();
        } else {
            // A resend goes back through the bound state, so onBindSuccess() builds the request
            // anew. A relay-channel link does not need the candidates: its 200 moves the state
            // straight to success.
            waitStep(relayChannelBound, relayChannelIceFail, "relay bind token timeout!!!\n");
        }
        break;
    }
    case relayChannelIceSuccess:
        report(linkResultSuccess);
        break;
    // Each failed step ends here, one beat or less after it was set, and is folded into the one
    // final failure state before the report.
    case relayChannelGetRelayFail:
    case relayChannelAgentFail:
    case 9:
    case relayChannelBindTokenFail:
    case relayChannelIceFail:
        NYX_LOG(nyxWarn, "relay unvalid p2p channel state[%d:%s]\n", state, relayChannelStateName(state));
        setState(relayChannelIceFail);
        report(linkResultFailure);
        break;
    // The running ICE check lands here. Nothing is timed in this state; the agent got its own
    // limit in startIce(), and onIce() sets the next state.
    default:
        break;
    }
}

void CP2PLinkThroughRelay::onBindSuccess()
{
    // The bound state has no waitStep() of its own, so the time limit is tested here. Without it a
    // peer version that never comes would hold the link open for good.
    if (Ravud::Clock::monotonicMillis() - m_startTime >= kRelayLinkWaitMs) {
        NYX_LOG(nyxWarn, "onBindSucess timeout!!!\n");
        setState(relayChannelIceFail);
        return;
    }
    std::string version;
    {
        Ravud::CGuard guard(m_stateLock);
        if (!m_peerVersionGiven) {
            return;
        }
        version = m_peerVersion;
    }
    P2PKeys keys;
    std::string path;
    // A peer with a version uses the agent path as it is. One without gets p2p-channel, and both
    // ends then run an ICE check.
    if (!version.empty()) {
        NYX_LOG(nyxTrace, "peer version:%s, we use relay-channel to link!\n", version.c_str());
        path = "relay-channel";
    } else {
        NYX_LOG(nyxTrace, "peer version is empty, we use p2p-channel to link!\n");
        path = "p2p-channel";
        IceAgentConfig local;
        if (getCandidateAddr(local)) {
            P2PPeerAddrInfo record;
            // Zeroed first because only identify and count are filled in: the one entry counted
            // below carries no address. The copy takes the size of identify, so localId must be at
            // least as long.
            std::memset(&record, 0, sizeof(record));
            std::memcpy(record.identify, local.localId, sizeof(record.identify));
            record.count = 1;
            CP2PMessageParser::localAddr2Message(record, std::set<std::string>(), keys, 12);
        }
    }
    CP2PMessageParser::agentAddr2Message(m_agent.host, m_agent.port, keys);
    // The device binds its end at the agent with the token.
    keys["Token"] = m_agent.token;
    // Type is left out for 0, is "audio" for 1 and "video" for every other value.
    if (m_mediaType != 0) {
        keys["Type"] = m_mediaType == 1 ? "audio" : "video";
    }
    sendStep(m_server, path, m_deviceId, keys, relayChannelIceWaitConfig);
}

// Finds the request by its number and moves the state by the path that was sent. The result is
// false for a failure, for a peer record that does not parse and for a reply with no pending
// request; heartbeat() does not use it.
bool CP2PLinkThroughRelay::onRelayResponse(const P2PSDK::P2PReply& reply)
{
    std::map<int32_t, std::string>::iterator pending = m_pending.find(reply.cseq);
    const std::string path = pending != m_pending.end() ? pending->second : std::string();
    bool result = true;
    int state = getState();
    // The order of these tests matters: a token may itself contain "p2p-channel", so
    // "/relay/start/" has to be tried before that name.
    if (containsText(path, "/online/relay")) {
        // A 200 that comes when the step is already past changes nothing, so it cannot pull the
        // state back; its pending entry is still erased below.
        if (reply.status == 200 && state < relayChannelGetRelaySuccess) {
            RelayAgentAddr relay;
            P2PKeys::const_iterator it = reply.keys.find("Address");
            if (it == reply.keys.end() || !CP2PMessageParser::string2AgentAddr(it->second, relay)) {
                NYX_LOG(nyxError, "relay server address missing\n");
                setState(relayChannelGetRelayFail);
                result = false;
            } else {
                // Zero asks for a fresh number and a fresh 100 ms interval for the next step,
                // which is a new request and not a resend.
                m_requestSeq = 0;
                m_resendInterval = 0;
                m_relayAddress = relay.host;
                m_relayPort = static_cast<uint16_t>(relay.port);
                setState(relayChannelGetRelaySuccess);
            }
        } else if (reply.status == 401) {
            // Back to the sending state with number and interval kept. The pending entry is erased
            // below, and sendStep() puts it in again under the same number.
            setState(relayChannelInit);
        } else if (reply.status != 200) {
            NYX_LOG(nyxError, "resp code:[%d][%s]\n", reply.status, reply.reason.c_str());
            setState(relayChannelGetRelayFail);
            result = false;
        }
    } else if (containsText(path, "/relay/agent")) {
        if (reply.status == 200 && state < relayChannelAgentSuccess) {
            RelayAgentAddr agent;
            P2PKeys::const_iterator it = reply.keys.find("Agent");
            P2PKeys::const_iterator token = reply.keys.find("Token");
            // The token is checked before it is stored, as the next step puts it into the path of
            // a request.
            if (it == reply.keys.end() || !CP2PMessageParser::string2AgentAddr(it->second, agent) ||
                token == reply.keys.end() || !isPathSafeToken(token->second)) {
                NYX_LOG(nyxError, "relay agent or token missing\n");
                setState(relayChannelAgentFail);
                result = false;
            } else {
                CP2PMessageParser::string2Token(token->second, agent);
                m_requestSeq = 0;
                m_resendInterval = 0;
                setRelayAgentInfo(agent);
                m_agentTarget = m_server;
                // Cut to 127 characters here, while m_agent keeps the full host for the message to
                // the device.
                m_agentTarget.address = agent.host.substr(0, 127);
                m_agentTarget.port = static_cast<uint16_t>(agent.port);
                setState(relayChannelAgentSuccess);
            }
        } else if (reply.status == 401) {
            setState(relayChannelGetRelaySuccess);
        } else if (reply.status != 200) {
            NYX_LOG(nyxError, "resp code:[%d][%s]\n", reply.status, reply.reason.c_str());
            setState(relayChannelAgentFail);
            result = false;
        }
    } else if (containsText(path, "/relay/start/")) {
        NYX_LOG(nyxTrace, "%s resp code: %d\n", "/relay/start/", reply.status);
        if (reply.status == 401) {
            // Again at once, with fresh credentials.
            setState(relayChannelAgentSuccess);
        } else if (reply.status != 200) {
            // The agent did not bind this end: telling the device to use it
            // would only end in a path that carries nothing.
            NYX_LOG(nyxError, "resp code:[%d][%s]\n", reply.status, reply.reason.c_str());
            setState(relayChannelBindTokenFail);
            result = false;
        } else if (state < relayChannelBound) {
            m_requestSeq = 0;
            m_resendInterval = 0;
            setState(relayChannelBound);
        }
    } else if (containsText(path, "p2p-channel")) {
        // Provisional: the return skips the erase below, so the final reply under the same number
        // still finds its path.
        if (reply.status == 100) {
            return true;
        }
        if (reply.status == 200) {
            P2PPeerAddrInfo record;
            // The pending entry stays, so the request is sent again until a usable record comes or
            // the time limit ends the link.
            if (!CP2PMessageParser::parsePeerAddr(reply.keys, record)) {
                return false;
            }
            {
                Ravud::CGuard guard(m_stateLock);
                std::memset(&m_peerConfig, 0, sizeof(m_peerConfig));
                std::memcpy(m_peerConfig.peerId, record.identify, sizeof(m_peerConfig.peerId));
                // Bounds the copy to the candidates array: entries past kIceMaxCandidates are
                // dropped.
                int count = record.count < kIceMaxCandidates ? record.count : kIceMaxCandidates;
                for (int i = 0; i < count; ++i) {
                    std::snprintf(m_peerConfig.candidates[i].ip, sizeof(m_peerConfig.candidates[i].ip), "%.127s",
                                  record.entries[i].addr);
                    m_peerConfig.candidates[i].port = record.entries[i].port;
                }
                m_peerConfig.candidateCount = count;
                // The records are complete before the bit announces them.
                m_state |= kPeerCandidatesBit;
            }
        } else if (reply.status == 401) {
            setState(relayChannelBound);
        } else {
            NYX_LOG(nyxError, "resp code:[%d][%s]\n", reply.status, reply.reason.c_str());
            setState(relayChannelAgentFail);
            result = false;
        }
    } else if (containsText(path, "relay-channel")) {
        NYX_LOG(nyxTrace, "Relay Channel Response!\n");
        if (reply.status == 100) {
            return true;
        }
        if (reply.status == 200) {
            Address local;
            // Fetched before the guard below, since linkSocket() takes the same lock.
            std::shared_ptr<Socket> socket = linkSocket();
            socket->getLocalAddress(local);
            const char* ip = local.getIp();
            Ravud::CGuard guard(m_stateLock);
            m_connInfo.fd = socket->fd();
            std::snprintf(m_connInfo.remote.ip, sizeof(m_connInfo.remote.ip), "%.127s", m_agent.host.c_str());
            m_connInfo.remote.port = m_agent.port;
            std::snprintf(m_connInfo.local.ip, sizeof(m_connInfo.local.ip), "%.127s", ip != nullptr ? ip : "");
            m_connInfo.local.port = local.getPort();
            // Written directly because setState() would take the lock already held here. The
            // connection data is filled in first, so whoever sees the success state finds it
            // complete.
            m_state = (m_state & ~kRelayStateMask) | relayChannelIceSuccess;
        } else if (reply.status == 401) {
            setState(relayChannelBound);
        } else {
            NYX_LOG(nyxError, "resp code:[%d][%s]\n", reply.status, reply.reason.c_str());
            setState(relayChannelAgentFail);
            result = false;
        }
    } else if (containsText(path, "/relay/unbind/")) {
        NYX_LOG(nyxTrace, "%s resp code: %d\n", "/relay/unbind/", reply.status);
    } else {
        // No entry is left for this number, as with a second reply to a request that was sent
        // twice: the first reply erased it.
        NYX_LOG(nyxWarn, "recv retran message, [%d, %s]!\n", reply.status, reply.reason.c_str());
        return false;
    }
    if (pending != m_pending.end()) {
        m_pending.erase(pending);
    }
    return result;
}

// Runs on the heartbeat once the peer's candidates are in. The agent shares the link socket's
// descriptor, so the checks leave from the port the earlier requests used.
bool CP2PLinkThroughRelay::startIce()
{
    m_iceAgent = Component::createComponentObject<IICEAgent>();
    if (!m_iceAgent) {
        setState(relayChannelIceFail);
        NYX_LOG(nyxError, "CRelayChannel::startIce create ice agent failed\n");
        return false;
    }
    IceAgentConfig config;
    {
        Ravud::CGuard guard(m_stateLock);
        // Starts from the peer's record, which brings its id and candidates; the fields of this
        // end are then laid over it.
        config = m_peerConfig;
        config.fd = m_linkSocket->fd();
        std::memcpy(config.localId, m_localConfig.localId, sizeof(config.localId));
    }
    config.timeoutMs = kRelayIceTimeoutMs;
    config.localNatValue = kIceNatNoGuess;
    config.peerNatValue = kIceNatNoGuess;
    m_iceAgent->setConfig(&config);
    m_iceAgent->setConnInfoHandler(IceConnHandler(&CP2PLinkThroughRelay::onIce, this), nullptr);
    // Set before the check starts, because onIce() may run before startConnectCheck() returns. Set
    // afterwards, it could overwrite the outcome and the link would never report.
    setState(relayChannelIceStart);
    if (!m_iceAgent->startConnectCheck()) {
        setState(relayChannelIceFail);
        NYX_LOG(nyxError, "CRelayChannel::startIce start ice fail!\n");
        return false;
    }
    return true;
}

// Called by the agent. It only records the outcome; the next heartbeat sees the state and makes
// the report.
void CP2PLinkThroughRelay::onIce(bool success, const ConnInfo* info, void*)
{
    if (!success || info == nullptr) {
        NYX_LOG(nyxWarn, "CRelayChannel::onIce ICE check fail!\n");
        setState(relayChannelIceFail);
        return;
    }
    NYX_LOG(nyxTrace, "CRelayChannel::onIce ICE check sucess!\n");
    Ravud::CGuard guard(m_stateLock);
    m_connInfo = *info;
    // The check may settle on a descriptor other than the one it was given. The link then gets a
    // new Socket around it, and the buffer sizes below apply to whichever one is kept.
    if (info->fd != m_linkSocket->fd()) {
        m_linkSocket = std::make_shared<Socket>(info->fd, true);
    }
    m_linkSocket->setOption(optRecvBuffer, kLinkSocketBuffer);
    m_linkSocket->setOption(optSendBuffer, kLinkSocketBuffer);
    m_state = (m_state & ~kRelayStateMask) | relayChannelIceSuccess;
}

// Only the first call gets through, as m_reported is tested and set under one lock. A failure
// carries nothing but the local port.
void CP2PLinkThroughRelay::report(int kind)
{
    LinkResult result;
    {
        Ravud::CGuard guard(m_stateLock);
        if (m_reported) {
            return;
        }
        m_reported = true;
        result.localPort = m_localPort;
        if (kind == linkResultSuccess) {
            result.deviceId = m_deviceId;
            result.socket = m_linkSocket;
            result.connInfo = m_connInfo;
            result.mediaType = m_mediaType;
            result.peerVersion = m_peerVersion;
        }
    }
    // Called with the lock released, so the callback may use methods of this object that take it.
    m_result(kind, result, linkTypeRelay);
}

}  // namespace Nyx
}  // namespace Korvex
