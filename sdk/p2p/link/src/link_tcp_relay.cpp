/*
 * Builds a link over TCP through a relay agent, one state per call of step(). An agent is either
 * asked for over UDP or handed in through startWithAgent(); the code then connects to it without
 * blocking and binds with the token, after which the same TCP socket is the link. m_channel
 * follows the phases: it sits on the UDP socket, then on the TCP socket, and is gone once the link
 * stands or has failed. A device end gets its success through the callback, while getResult()
 * tells either end how things stand. No lock is taken here.
 */
#include "p2p_link/link_tcp_relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "infra/clock.h"
#include "p2p_natsock/nyx_log.h"
#include "p2p_tunnel/p2p_message_parser.h"

namespace Korvex {
namespace Nyx {

namespace {
const char* const kTcpRelayAgentPath = "tcprelay-channel";
const size_t kTcpRelayAgentAddressMax = 127;
}  // namespace

CLinkThroughTcpRelay::CLinkThroughTcpRelay(bool isDevice, const std::string& deviceId, const P2PServerInfo& server,
                                           uint16_t localPort, int value, const LinkResultCallback& result)
    : m_isDevice(isDevice), m_deviceId(deviceId), m_result(result), m_cseq(0), m_server(server),
      m_localPort(localPort), m_value(value), m_agentPort(0), m_udpSocket(std::make_shared<Socket>(true)),
      m_state(tcpRelayRequestAgent), m_agentSocket(std::make_shared<Socket>(false)),
      m_startTime(Ravud::Clock::monotonicMillis()), m_requestTime(m_startTime), m_interval(0), m_agentRequests(0),
      m_bindRequests(0), m_reported(false)
{
    // Only an IPv6 address has a colon in its text, and the request socket must be of the same
    // family as the server it sends to.
    const bool v6 = server.address.find(':') != std::string::npos;
    if (m_udpSocket->bind(Address(v6 ? "::" : "0.0.0.0", 0)) != 0) {
        NYX_LOG(nyxError, "bind tcp relay request socket failed! localPort: %d\n", static_cast<int>(localPort));
    }
    m_channel.reset(new P2PSDK::CP2PSDKChannelClient(m_udpSocket));
}

CLinkThroughTcpRelay::~CLinkThroughTcpRelay() = default;

void CLinkThroughTcpRelay::setTcpRelayAgentAddr(const RelayAgentAddr& agent)
{
    m_agentAddr = agent.host;
    m_agentPort = agent.port;
    m_token = agent.token;
    NYX_LOG(nyxTrace, "CLinkThroughTcpRelay::setTcpRelayAgentAddr [addr:%s:%u] localport: %d\n", m_agentAddr.c_str(),
            static_cast<unsigned>(m_agentPort), static_cast<int>(m_localPort));
}

// Skips the UDP request when the agent is already known. It works only before the first request
// has gone out; later calls are ignored. An agent without host, port or token fails at once.
void CLinkThroughTcpRelay::startWithAgent(const RelayAgentAddr& agent)
{
    if (m_state != tcpRelayRequestAgent || m_agentRequests != 0) {
        return;
    }
    setTcpRelayAgentAddr(agent);
    // The channel works on the UDP socket, so it goes first. Neither is needed again, as
    // connectAgent() builds a channel on the TCP socket.
    m_channel.reset();
    m_udpSocket.reset();
    m_state = agent.host.empty() || agent.port <= 0 || agent.token.empty() ? static_cast<int>(tcpRelayFailed)
                                                                           : static_cast<int>(tcpRelayConnectAgent);
}

// Leaves m_channel null, so a caller must return, or test the state, before it touches the channel
// again.
void CLinkThroughTcpRelay::fail()
{
    m_state = tcpRelayFailed;
    m_channel.reset();
    m_agentSocket->close();
}

// Returns true as long as further calls are needed, and false once the link stands or has failed.
bool CLinkThroughTcpRelay::step()
{
    const uint64_t now = Ravud::Clock::monotonicMillis();
    switch (m_state) {
    case tcpRelayRequestAgent:
        requestAgent(now);
        return true;
    case tcpRelayWaitAgent:
        waitAgent(now);
        break;
    case tcpRelayConnectAgent:
        connectAgent();
        break;
    case tcpRelayWaitConnect:
        waitConnect(now);
        break;
    case tcpRelayBind:
        bind();
        break;
    case tcpRelayWaitBind:
        waitBind(now);
        break;
    default:
        break;
    }
    // Only a device end with a callback is told, and only of success. A failure shows in the
    // return value and in getResult().
    if (m_state == tcpRelaySuccess && m_isDevice && !m_reported && !m_result.empty()) {
        // Set before the call, so a callback that comes back into step() does not cause a second
        // report.
        m_reported = true;
        LinkResult result;
        fillResult(result);
        m_result(linkResultSuccess, result, kLinkTypeTcpRelay);
    }
    return m_state != tcpRelaySuccess && m_state != tcpRelayFailed;
}

// A failed send is logged and still counts as a request: the state moves on to waiting, and the
// timer brings it back here. Number and interval carry over, so resends keep their number and wait
// twice as long each time.
void CLinkThroughTcpRelay::requestAgent(uint64_t now)
{
    P2PSDK::P2PRequest request;
    request.cseq = m_cseq;
    request.path = kTcpRelayAgentPath;
    request.device = m_deviceId;
    if (!m_channel || !m_channel->sendUdpRequest(m_server, request, true)) {
        NYX_LOG(nyxError, "send tcp relay agent request failed! localPort: %d\n", static_cast<int>(m_localPort));
    }
    ++m_agentRequests;
    m_cseq = request.cseq;
    m_interval = m_interval == 0 ? kTcpRelayFirstResendMs : m_interval * 2;
    m_requestTime = now;
    m_state = tcpRelayWaitAgent;
}

void CLinkThroughTcpRelay::waitAgent(uint64_t now)
{
    // With a first interval of kTcpRelayFirstResendMs the second wait is twice that and the third
    // four times, until the overall limit is reached.
    if (now > m_requestTime + m_interval) {
        m_state = tcpRelayRequestAgent;
    }
    if (now >= m_startTime + kTcpRelayLinkWaitMs) {
        NYX_LOG(nyxError, "get tcp relay agent timeout! localPort: %d\n", static_cast<int>(m_localPort));
        // Sets the state without fail(), which would drop the channel that is still polled below
        // for a last reply.
        m_state = tcpRelayFailed;
    }
    // A reply handled now overrides the time-out.
    m_channel->pollUdp();
    P2PSDK::P2PReply reply;
    while (m_channel->popReply(reply)) {
        if (reply.cseq != m_cseq) {
            continue;
        }
        if (reply.status == 401) {
            m_state = tcpRelayRequestAgent;  // again, now in the server's time
            continue;
        }
        if (reply.status == 200) {
            // The results of the parsers are not looked at; the test on host, port and token below
            // catches a part that is missing.
            RelayAgentAddr agent;
            std::map<std::string, std::string>::const_iterator a = reply.keys.find("Agent");
            std::map<std::string, std::string>::const_iterator t = reply.keys.find("Token");
            if (a != reply.keys.end()) {
                CP2PMessageParser::string2AgentAddr(a->second, agent);
            }
            if (t != reply.keys.end()) {
                CP2PMessageParser::string2Token(t->second, agent);
            }
            if (agent.host.empty() || agent.port <= 0 || agent.token.empty()) {
                // Nothing to connect to or bind with: no use waiting on.
                NYX_LOG(nyxError, "tcp relay agent reply without agent or token! localPort: %d\n",
                        static_cast<int>(m_localPort));
                fail();
                return;
            }
            m_cseq = 0;
            m_interval = 0;
            setTcpRelayAgentAddr(agent);
            m_channel.reset();
            m_udpSocket.reset();
            m_state = tcpRelayConnectAgent;
            // Has to leave the loop here, as the channel it pops from has just been released.
            return;
        }
        NYX_LOG(nyxError, "state[%d] resp code:[%d][%s]! localPort: %d\n", static_cast<int>(tcpRelayWaitAgent),
                reply.status, reply.reason.c_str(), static_cast<int>(m_localPort));
        fail();
        return;
    }
}

void CLinkThroughTcpRelay::connectAgent()
{
    if (m_agentSocket->connect(Address(m_agentAddr.c_str(), static_cast<uint16_t>(m_agentPort)), 0) != 0) {
        // A nonzero result with a valid descriptor is taken as a connect under way, and
        // waitConnect() finds out how it ended. Without a descriptor there is nothing to wait for.
        if (m_agentSocket->fd() < 0) {
            NYX_LOG(nyxError, "tcp relay agent socket failed! localPort: %d\n", static_cast<int>(m_localPort));
            fail();
            return;
        }
        m_state = tcpRelayWaitConnect;
        return;
    }
    m_state = tcpRelayBind;
    m_channel.reset(new P2PSDK::CP2PSDKChannelClient(m_agentSocket));
    NYX_LOG(nyxTrace, "Tcp Relay Agent Connect Success Immediately! localPort: %d\n", static_cast<int>(m_localPort));
}

void CLinkThroughTcpRelay::waitConnect(uint64_t now)
{
    if (now > m_startTime + kTcpRelayLinkWaitMs) {
        NYX_LOG(nyxError, "Wait Connect Agent Timeout! localPort: %d\n", static_cast<int>(m_localPort));
        fail();
        return;
    }
    // A zero timeout keeps step() from blocking. When nothing is ready the next call looks again,
    // until the time limit.
    pollfd p = {m_agentSocket->fd(), POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return;
    }
    // Writable also means refused: the pending error tells.
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (getsockopt(m_agentSocket->fd(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
        NYX_LOG(nyxError, "Connect Agent failed [%d]! localPort: %d\n", pending, static_cast<int>(m_localPort));
        fail();
        return;
    }
    // The connect ended outside the Socket object, so it has to be told.
    m_agentSocket->setConnected(true);
    m_state = tcpRelayBind;
    m_channel.reset(new P2PSDK::CP2PSDKChannelClient(m_agentSocket));
    NYX_LOG(nyxTrace, "Tcp Relay Agent Connect Success! localPort: %d\n", static_cast<int>(m_localPort));
}

// Names the role of this end and shows the token. There is no timed resend: a failed send is only
// logged, and waitBind() then runs into the time limit. Only a 401 leads back here.
void CLinkThroughTcpRelay::bind()
{
    P2PSDK::P2PRequest request;
    request.cseq = m_cseq;
    request.path = m_isDevice ? "/tcprelay/device-bind" : "/tcprelay/client-bind";
    request.keys["Token"] = m_token;
    if (!m_channel->sendTcpRequest(m_server, request, true)) {
        NYX_LOG(nyxError, "send tcp relay bind failed! localPort: %d\n", static_cast<int>(m_localPort));
    }
    ++m_bindRequests;
    m_cseq = request.cseq;
    m_bindSeqs.push_back(m_cseq);
    m_state = tcpRelayWaitBind;
}

// Takes exactly the bind reply off the stream. The peer's first data may follow right behind it
// and must stay in the socket for the user of the link, so the bytes are peeked at first. With 150
// bytes waiting and a reply of 120, the 120 are read and 30 remain.
void CLinkThroughTcpRelay::readBindReply()
{
    char peek[P2PSDK::kP2PSDKTcpBufferSize];
    const ssize_t n = ::recv(m_agentSocket->fd(), peek, sizeof(peek) - 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero from recv() means the agent closed the connection, unlike a negative result with
    // EAGAIN, which only means no data yet.
    if (n == 0) {
        NYX_LOG(nyxError, "tcp relay agent closed before the bind reply! localPort: %d\n",
                static_cast<int>(m_localPort));
        fail();
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail();
        }
        return;
    }
    P2PMessage message;
    const int whole = parseP2PMessage(&message, peek, static_cast<int>(n));
    const bool headerEnded = std::string(peek, static_cast<size_t>(n)).find("\r\n\r\n") != std::string::npos;
    // A result of -2 waits for more. A -1 does so only while the blank line that ends the header
    // is missing and the peek buffer has room; after that, more bytes would not help.
    if (whole == -2 || (whole == -1 && !headerEnded && n < static_cast<ssize_t>(sizeof(peek) - 1))) {
        return;  // not all here yet
    }
    if (whole <= 0) {
        NYX_LOG(nyxError, "tcp relay agent sent no reply! localPort: %d\n", static_cast<int>(m_localPort));
        fail();
        return;
    }
    char taken[P2PSDK::kP2PSDKTcpBufferSize];
    const ssize_t got = ::recv(m_agentSocket->fd(), taken, static_cast<size_t>(whole), MSG_DONTWAIT);
    // These bytes were just seen waiting, so a shorter read means the stream can no longer be
    // relied on.
    if (got != whole) {
        fail();
        return;
    }
    m_channel->onTcpBytes(taken, whole);
}

void CLinkThroughTcpRelay::waitBind(uint64_t now)
{
    if (now > m_startTime + kTcpRelayLinkWaitMs) {
        NYX_LOG(nyxError, "Wait Agent Bind Timeout! localPort: %d\n", static_cast<int>(m_localPort));
        fail();
        return;
    }
    readBindReply();
    // readBindReply() may have failed the link and released the channel, which the loop below
    // would then use through a null pointer.
    if (m_state != tcpRelayWaitBind) {
        return;
    }
    P2PSDK::P2PReply reply;
    while (m_channel->popReply(reply)) {
        if (reply.cseq != m_cseq) {
            continue;
        }
        if (reply.status == 401) {
            m_state = tcpRelayBind;  // the same token again
            continue;
        }
        if (reply.status == 200) {
            m_cseq = 0;
            NYX_LOG(nyxTrace, "Tcp Relay Bind Success! localPort: %d\n", static_cast<int>(m_localPort));
            m_state = tcpRelaySuccess;
            // The protocol ends here: what arrives from now on is link data, so the channel goes
            // while the socket stays open.
            m_channel.reset();
            return;
        }
        NYX_LOG(nyxError, "state[%d] resp code:[%d][%s]! localPort: %d\n", static_cast<int>(tcpRelayWaitBind),
                reply.status, reply.reason.c_str(), static_cast<int>(m_localPort));
        fail();
        return;
    }
}

void CLinkThroughTcpRelay::fillResult(LinkResult& out)
{
    out.deviceId = m_deviceId;
    out.socket = m_agentSocket;
    // The cut to 127 together with the memset below keeps the text terminated, provided remote.ip
    // has room for 128. The local address stays zeroed.
    std::string address = m_agentAddr.substr(0, kTcpRelayAgentAddressMax);
    std::memset(&out.connInfo, 0, sizeof(out.connInfo));
    out.connInfo.fd = m_agentSocket->fd();
    std::memcpy(out.connInfo.remote.ip, address.data(), address.size());
    out.connInfo.remote.port = m_agentPort;
    out.mediaType = m_value;
    out.localPort = m_localPort;
    out.peerVersion.clear();
}

// May be called at any stage and as often as needed. While pending, out is left as it was; a
// failure clears it except for the local port; success hands out the same shared socket each time.
int CLinkThroughTcpRelay::getResult(LinkResult& out)
{
    if (m_state == tcpRelaySuccess) {
        fillResult(out);
        return tcpRelayLinked;
    }
    if (m_state == tcpRelayFailed) {
        out = LinkResult();
        out.localPort = m_localPort;
        return tcpRelayLinkFailed;
    }
    return tcpRelayPending;
}

}  // namespace Nyx
}  // namespace Korvex
