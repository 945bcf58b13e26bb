/*
 * Looks for a device on the local network by sending it a "local-channel" request over UDP and
 * taking the address that answers as the path to it. The owner drives everything by calling
 * heartbeat repeatedly: a call first reads replies that have arrived, then acts on the state,
 * which goes from Init (send) to Wait and back to Init for a resend, until it ends in Success or
 * Fail. The outcome reaches the owner once through the result callback, and on success that
 * carries the very socket the answer came in on.
 */
#include "p2p_link/link_local.h"

#include <cstdio>
#include <cstring>

#include "infra/clock.h"
#include "p2p_client/p2p_client.h"
#include "p2p_client/p2p_message.h"
#include "p2p_link/nyx_state_names.h"
#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {

const char* const kLanDefaultUser = "P2PClient";

namespace {
const int kLanDatagramMax = 8191;
const int kLanReadsPerStep = 64;
}  // namespace

// The socket binds to a free port chosen by the system; localPort is not bound here, only logged
// and handed back in the result.
CP2PLinkThroughLocal::CP2PLinkThroughLocal(const std::string& deviceId, const LinkResultCallback& result,
                                           int mediaType, uint16_t localPort, const std::string& user,
                                           const std::string& password)
    : m_state(localChannelInit), m_linkSocket(std::make_shared<Socket>(true)), m_deviceId(deviceId), m_user(user),
      m_password(password), m_connInfo(), m_result(result), m_mediaType(mediaType), m_localPort(localPort),
      m_startTime(Ravud::Clock::monotonicMillis()), m_resendTime(m_startTime), m_resendInterval(0),
      m_reported(false)
{
    // Zero would be a valid descriptor, so -1 marks that no connection is known yet.
    m_connInfo.fd = -1;
    if (m_linkSocket->bind(Address("0.0.0.0", 0)) != 0) {
        NYX_LOG(nyxError, "bind local link socket failed! localPort:%d\n", static_cast<int>(localPort));
    }
    m_linkSocket->setOption(optBroadcast, 1);
    m_channel.reset(new P2PSDK::CP2PSDKChannelClient(m_linkSocket));
}

CP2PLinkThroughLocal::~CP2PLinkThroughLocal()
{
    NYX_LOG(nyxTrace, "[%p]release CP2PLinkThroughLocal state[%s]! localPort:%d\n", static_cast<void*>(this),
            localChannelStateName(getState()), static_cast<int>(m_localPort));
}

int CP2PLinkThroughLocal::getState()
{
    Ravud::CGuard guard(m_lock);
    return m_state;
}

void CP2PLinkThroughLocal::setState(int state)
{
    Ravud::CGuard guard(m_lock);
    m_state = state;
}

void CP2PLinkThroughLocal::readArrived()
{
    char buffer[kLanDatagramMax + 1];
    // The bound keeps a flood of datagrams from holding up one heartbeat; what is left waits for
    // the next.
    for (int i = 0; i < kLanReadsPerStep; ++i) {
        Address from;
        int n = m_linkSocket->recvFrom(buffer, kLanDatagramMax, from, 0);
        if (n <= 0) {
            return;
        }
        // At most 8191 bytes are read into 8192, so the terminator fits even after a full read.
        buffer[n] = '\0';
        P2PMessage message;
        if (parseP2PMessage(&message, buffer, n) <= 0 || message.method != P2P_RESPONSE) {
            continue;
        }
        // Only an answer to a request this attempt sent names the path; any
        // other host on the LAN could answer otherwise.
        if (m_sent.count(message.cseq) == 0) {
            NYX_LOG(nyxWarn, "local channel reply of cseq %d not sent here\n", message.cseq);
            continue;
        }
        // A refusal does not end the attempt: another answer may still come, and otherwise the
        // time limit decides.
        if (message.status != 200) {
            continue;
        }
        Address local;
        m_linkSocket->getLocalAddress(local);
        // getIp's text lasts until its next call.
        const char* text = from.getIp();
        const std::string peerIp = text != nullptr ? text : "";
        text = local.getIp();
        const std::string localIp = text != nullptr ? text : "";
        Ravud::CGuard guard(m_lock);
        m_connInfo.fd = m_linkSocket->fd();
        std::snprintf(m_connInfo.remote.ip, sizeof(m_connInfo.remote.ip), "%s", peerIp.c_str());
        m_connInfo.remote.port = from.getPort();
        std::snprintf(m_connInfo.local.ip, sizeof(m_connInfo.local.ip), "%s", localIp.c_str());
        m_connInfo.local.port = local.getPort();
        m_linkSocket->setOption(optRecvBuffer, kLinkSocketBuffer);
        m_linkSocket->setOption(optSendBuffer, kLinkSocketBuffer);
        m_state = localChannelSuccess;
        // Reading stops at the accepted answer, so later datagrams stay queued in the socket for
        // whoever receives it.
        return;
    }
}

void CP2PLinkThroughLocal::sendRequest()
{
    P2PServerInfo target;
    getP2PLanTarget(target.address, target.port);
    target.user = m_user;
    target.password = m_password;
    P2PSDK::P2PRequest request;
    request.path = "local-channel";
    request.device = m_deviceId;
    // Only a failed send that left cseq at 0 ends the attempt; with a cseq set it counts as sent,
    // and the resend covers the loss.
    if (!m_channel->sendUdpRequest(target, request, true) && request.cseq == 0) {
        NYX_LOG(nyxError, "send local-channel request failed! device[%s]\n", m_deviceId.c_str());
        setState(localChannelFail);
        report(linkResultFailure);
        return;
    }
    // The cseq of every resend is kept, so a late answer to an earlier request still counts.
    m_sent.insert(request.cseq);
    // The wait doubles with each send: 100, 200, 400 ms, which puts the requests at roughly 0,
    // 100, 300 and 700 ms, plus the heartbeat's delay.
    m_resendInterval = m_resendInterval == 0 ? 100 : m_resendInterval * 2;
    m_resendTime = Ravud::Clock::monotonicMillis() + m_resendInterval;
    setState(localChannelWait);
}

void CP2PLinkThroughLocal::onChannelWait()
{
    uint64_t now = Ravud::Clock::monotonicMillis();
    if (now > m_resendTime) {
        setState(localChannelInit);
    }
    // Checked after the resend so that Fail overwrites Init; the other order would send again
    // after the failure was reported.
    if (now - m_startTime >= kLocalLinkWaitMs) {
        NYX_LOG(nyxWarn, "wait local channel response timeout!\n");
        setState(localChannelFail);
        report(linkResultFailure);
    }
}

// Later calls return early because m_reported is set under the lock. A failure result carries only
// the local port.
void CP2PLinkThroughLocal::report(int kind)
{
    LinkResult result;
    {
        Ravud::CGuard guard(m_lock);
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
        }
    }
    // Called after the guard's scope has ended, so the owner's code does not run with m_lock held.
    m_result(kind, result, linkTypeLocal);
}

void CP2PLinkThroughLocal::heartbeat()
{
    if (getState() < localChannelSuccess) {
        readArrived();
    }
    switch (getState()) {
    case localChannelInit:
        sendRequest();
        break;
    case localChannelWait:
        onChannelWait();
        break;
    case localChannelSuccess:
        if (!m_reported) {
            NYX_LOG(nyxTrace, "Local Channel Success\n");
        }
        // Reached on every heartbeat in this state; only the first one calls the owner.
        report(linkResultSuccess);
        break;
    default:
        break;
    }
}

}  // namespace Nyx
}  // namespace Korvex
