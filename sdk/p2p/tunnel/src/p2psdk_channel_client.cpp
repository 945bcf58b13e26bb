/*
 * Sends signed or plain requests to a P2P server over UDP or TCP and collects the replies in a
 * queue. Each send path builds the text and notes its sequence number through sendOutstanding;
 * received bytes are parsed into messages, pass through takeReply and wait there until popReply
 * fetches them. A 401 reply with a date also corrects m_timeOffset, which the next built request
 * uses. The poll methods do one receive per call, so the owner has to call them repeatedly.
 */
#include "p2p_tunnel/p2psdk_channel_client.h"

#include <cstring>
#include <vector>

#include "p2p_natsock/nyx_log.h"

namespace Korvex {
namespace Nyx {
namespace P2PSDK {

namespace {

// One byte less than the zero-filled buffers it is used with, so a zero always follows the
// received data.
const int kUdpReceiveMax = kP2PMessageMax - 1;

}  // namespace

// With m_hasPeer false, onUdpDatagram ignores everything until sendUdpRequest has named a server.
CP2PSDKChannelClient::CP2PSDKChannelClient(const std::shared_ptr<Socket>& socket)
    : m_socket(socket), m_timeOffset(0), m_recvFill(0), m_hasPeer(false), m_outstandingCseq(0)
{
    std::memset(m_recvBuffer, 0, sizeof(m_recvBuffer));
}

CP2PSDKChannelClient::~CP2PSDKChannelClient() = default;

bool CP2PSDKChannelClient::buildRequest(const P2PRequestTarget& target, P2PRequest& request, bool withAuth,
                                        int method, std::string& out)
{
    return writeServerRequest(target, request.cseq, request.device, request.path, request.keys, method, withAuth,
                              m_timeOffset.load(), out);
}

// The number is noted only after a successful build, so a failed one leaves the earlier number in
// force. It is noted before the text goes out, so a quick 401 already finds it.
bool CP2PSDKChannelClient::sendOutstanding(const P2PRequestTarget& target, P2PRequest& request, bool withAuth,
                                           int method, std::string& text)
{
    if (!buildRequest(target, request, withAuth, method, text)) {
        return false;
    }
    m_outstandingCseq = request.cseq;
    return true;
}

// A request without keys goes out as P2P_KXGET, one with keys as P2P_KXPOST. The target becomes
// the one accepted peer, so after a request to another server, onUdpDatagram drops late replies
// from the former one.
bool CP2PSDKChannelClient::sendUdpRequest(const P2PRequestTarget& target, P2PRequest& request, bool withAuth)
{
    std::string text;
    if (m_socket == nullptr ||
        !sendOutstanding(target, request, withAuth, request.keys.empty() ? P2P_KXGET : P2P_KXPOST, text)) {
        return false;
    }
    Address to(target.address.c_str(), target.port);
    m_peer = to;
    m_hasPeer = true;
    return m_socket->sendTo(text.data(), text.size(), to) > 0;
}

// The target only shapes the request text. No address is given to the socket, which therefore has
// to be connected beforehand.
bool CP2PSDKChannelClient::sendTcpRequest(const P2PRequestTarget& target, P2PRequest& request, bool withAuth)
{
    std::string text;
    if (m_socket == nullptr ||
        !sendOutstanding(target, request, withAuth, request.keys.empty() ? P2P_GET : P2P_POST, text)) {
        return false;
    }
    // A partly sent request counts as failed, since the server could not read it as a whole.
    if (m_socket->send(text.data(), text.size(), 3000) != static_cast<int>(text.size())) {
        NYX_LOG(nyxError, "Send Tcp Request Failed\n");
        return false;
    }
    return true;
}

// withKeys has the body parsed into reply.keys; offsetRule turns on the handling of 401 replies.
// The result is false only for a 401 that was dropped, and then nothing is queued.
bool CP2PSDKChannelClient::takeReply(const P2PMessage& message, bool withKeys, bool offsetRule)
{
    // A 401 for another request must neither be seen nor move the clock.
    if (offsetRule && message.status == 401 && message.cseq != m_outstandingCseq) {
        return false;
    }
    P2PReply reply;
    reply.cseq = message.cseq;
    reply.status = message.status;
    reply.reason = message.reason;
    if (withKeys && message.contentLength > 0) {
        // The copy gives the parser a zero-terminated text that ends exactly at contentLength,
        // whatever follows in the receive buffer.
        const std::string body(message.body, static_cast<size_t>(message.contentLength));
        onXmlParse(body.c_str(), reply.keys);
    }
    {
        // The lock covers only the push, so parsing the body does not hold up a popReply on
        // another thread.
        Ravud::CPlainGuard guard(m_replyLock);
        m_replies.push_back(reply);
    }
    if (offsetRule && message.status == 401 && message.date[0] != '\0') {
        const int64_t serverTime = parseServerTime(message.date);
        // A Date that does not read as a time would put every later
        // request decades back.
        if (serverTime > 0) {
            // The offset is local time minus server time: a local clock at 1000 and a server at
            // 940 store 60.
            m_timeOffset.store(static_cast<int>(p2pNowSeconds() - serverTime));
        }
    }
    return true;
}

void CP2PSDKChannelClient::onUdpDatagram(const char* data, int length, const Address& from)
{
    // Anyone can send a datagram to this port: only the server asked counts.
    if (!m_hasPeer || !m_peer.sameAs(from)) {
        return;
    }
    P2PMessage message;
    if (parseP2PMessage(&message, data, length) < 0) {
        return;
    }
    takeReply(message, true, true);
}

void CP2PSDKChannelClient::pollUdp()
{
    if (m_socket == nullptr) {
        return;
    }
    std::vector<char> datagram(kP2PMessageMax);
    Address from;
    const int n = m_socket->recvFrom(datagram.data(), kUdpReceiveMax, from, 0);
    if (n <= 0) {
        return;
    }
    onUdpDatagram(datagram.data(), n, from);
}

// Takes a reply from whichever address sent it and hands that address to the caller. Accordingly
// the body is not parsed and a 401 does not move the clock offset. from is written only on
// success.
bool CP2PSDKChannelClient::pollUdpFrom(Address& from)
{
    if (m_socket == nullptr) {
        return false;
    }
    std::vector<char> datagram(kP2PMessageMax);
    Address sender;
    const int n = m_socket->recvFrom(datagram.data(), kUdpReceiveMax, sender, 0);
    if (n <= 0) {
        return false;
    }
    P2PMessage message;
    if (parseP2PMessage(&message, datagram.data(), n) < 0 || !takeReply(message, false, false)) {
        return false;
    }
    from = sender;
    return true;
}

void CP2PSDKChannelClient::pollTcp()
{
    if (m_socket == nullptr) {
        return;
    }
    // The last byte of the buffer is never filled. splitStream always leaves some room behind, so
    // the check below is only a guard.
    const int room = kP2PSDKTcpBufferSize - 1 - m_recvFill;
    if (room <= 0) {
        return;
    }
    const int n = m_socket->recv(m_recvBuffer + m_recvFill, static_cast<size_t>(room), 0);
    if (n <= 0) {
        return;
    }
    m_recvFill += n;
    splitStream();
}

// Returns how many bytes were taken, which can be fewer than offered: with room for 100, a call
// with 150 returns 100, and the caller must offer the other 50 again.
int CP2PSDKChannelClient::onTcpBytes(const char* data, int length)
{
    const int room = kP2PSDKTcpBufferSize - 1 - m_recvFill;
    const int n = length < room ? length : room;
    if (data == nullptr || n <= 0) {
        return 0;
    }
    std::memcpy(m_recvBuffer + m_recvFill, data, static_cast<size_t>(n));
    m_recvFill += n;
    splitStream();
    return n;
}

// Takes all complete replies from the front of the buffer and keeps an unfinished one for the next
// receive. A positive parse result is the number of bytes the message used.
void CP2PSDKChannelClient::splitStream()
{
    int used = 0;
    while (used < m_recvFill) {
        const char* start = m_recvBuffer + used;
        const int rest = m_recvFill - used;
        P2PMessage message;
        const int n = parseP2PMessage(&message, start, rest);
        if (n > 0) {
            // The result is ignored on purpose of the stream position: even a dropped 401 has used
            // its bytes and must be stepped over.
            takeReply(message, true, true);
            used += n;
            continue;
        }
        if (n == -2 || ::memmem(start, static_cast<size_t>(rest), "\r\n\r\n", 4) == nullptr) {
            break;  // the rest of the reply is still on its way
        }
        // A complete header that does not read: nothing behind it can be
        // told apart from it.
        NYX_LOG(nyxError, "invalid tcp reply, %d bytes dropped\n", rest);
        used = m_recvFill;
    }
    if (used > 0) {
        // Source and target can overlap, hence memmove. With 500 bytes held and 320 used, the last
        // 180 move to the front, where the next receive appends to them.
        std::memmove(m_recvBuffer, m_recvBuffer + used, static_cast<size_t>(m_recvFill - used));
        m_recvFill -= used;
    }
    if (m_recvFill >= kP2PSDKTcpBufferSize - 1) {
        // No reply this long can be kept: waiting would stall the stream.
        NYX_LOG(nyxError, "tcp reply longer than %d bytes dropped\n", kP2PSDKTcpBufferSize - 1);
        m_recvFill = 0;
    }
}

// Hands out replies in order of arrival; out is left alone when none is waiting.
bool CP2PSDKChannelClient::popReply(P2PReply& out)
{
    Ravud::CPlainGuard guard(m_replyLock);
    if (m_replies.empty()) {
        return false;
    }
    out = std::move(m_replies.front());
    m_replies.pop_front();
    return true;
}

}  // namespace P2PSDK
}  // namespace Nyx
}  // namespace Korvex
