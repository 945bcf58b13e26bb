/*
 * Receives RTSP media over separate UDP sockets, unicast or multicast. The description opens one
 * RTP/RTCP socket pair per medium, and at least one. A SETUP request then offers the next pair's
 * ports; its reply claims the first unclaimed pair, rebinds it if the server answered with other
 * ports, and hands sockets to one data channel that feeds the media session. Pairs must therefore
 * exist before a SETUP, and replies must be handled in the order of their requests. A redirect
 * drops the data channel; closing destroys both channels and then the session.
 */
#include "streamapp_rtspclient/rtsp_udp_session.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "client_log.h"
#include "client_media.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_session/port_pair.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr_transport/transport_channel.h"
#include "varedovuradi/sock_addr.h"

namespace Korvex {
namespace StreamApp {

using Ravud::CGuard;

namespace {

// Ports below this need privileges; a description naming one gets a pair of
// the allocator's instead.
const int kFirstUnprivilegedPort = 1024;
// Pairs of the allocator tried for one medium before the session gives up.
const int kPairAttempts = 16;

// Receive-buffer and SSRC options of the independent channel.
const int kChannelOptRecvBuffer = 1;
const int kChannelOptSsrc = 6;

// "0.0.0.0" and "::" name no address.
std::string connectionAddress(const char* text) {
    // An empty result lets openPair choose the wildcard address of the server's family instead.
    if (text == nullptr || std::strcmp(text, "0.0.0.0") == 0 || std::strcmp(text, "::") == 0) return std::string();
    return text;
}

// A multicast group address (IPv4 224/4 or IPv6 ff00::/8).
bool isMulticastAddress(const std::string& text) {
    if (text.empty()) return false;
    // A colon marks the text as IPv6, where the first two hex digits decide: "ff02::1" is a group,
    // "fe80::1" is not.
    if (text.find(':') != std::string::npos) return text.size() >= 2 && (text[0] == 'f' || text[0] == 'F') &&
                                                     (text[1] == 'f' || text[1] == 'F');
    const int first = std::atoi(text.c_str());
    return first >= 224 && first <= 239;
}

}  // namespace

CRtspUdpSession::CRtspUdpSession(int transport) : CRtspClientSessionImpl(transport) {
    CLIENT_LOG(CLIENT_DEBUG, "create RtspUdpSession,transProtocol=%d\n", transport);
}

// Closes the sockets still held by the pairs; those detached for the data channel are no longer
// theirs to close.
CRtspUdpSession::~CRtspUdpSession() {
    closeSocketPairs();
    CLIENT_LOG(CLIENT_DEBUG, "destroy RtspUdpSession\n");
}

// Returns null for any other transport as well as on failed allocation. The methods below rely on
// this: they test for multicast alone and treat the rest as unicast UDP.
CRtspUdpSession* CRtspUdpSession::create(int transport) {
    if (transport != RTSP_CLIENT_UDP && transport != RTSP_CLIENT_MULTICAST) return nullptr;
    return new (std::nothrow) CRtspUdpSession(transport);
}

// Reports 0 until the pair array exists, whatever m_pairCount holds.
int CRtspUdpSession::pairCount() {
    CGuard guard(m_lock);
    return m_sock_pairs ? m_pairCount : 0;
}

// On false both output ports are left untouched, so the caller must check the result before using
// them.
bool CRtspUdpSession::pairPorts(int n, int& rtpPort, int& rtcpPort) {
    CGuard guard(m_lock);
    if (!m_sock_pairs || n < 0 || n >= m_pairCount) return false;
    rtpPort = m_sock_pairs[n].rtpPort;
    rtcpPort = m_sock_pairs[n].rtcpPort;
    return true;
}

bool CRtspUdpSession::serverIsIpv6() {
    // A connected session knows the family its server's name resolved to.
    const int family = addressFamily();
    // The two sources encode the family differently: addressFamily() uses 2 for IPv6 and 0 for not
    // known, while the parsed URL uses 6. A URL that cannot be parsed counts as IPv4.
    if (family != 0) return family == 2;
    RtspHostPort hostPort = {};
    return CRtspParser::getIpPortFromUrl(m_context->url.c_str(), this, hostPort) == 0 && hostPort.family == 6;
}

// Binds both sockets of the pair or neither. The ports must already be in the pair; an empty
// address means the wildcard of the server's family.
int CRtspUdpSession::openPair(SockPair& pair, const std::string& address) {
    const char* host = !address.empty() ? address.c_str() : serverIsIpv6() ? "::" : "0.0.0.0";
    VarEdovuradi::CSockAddrStorage rtp;
    VarEdovuradi::CSockAddrStorage rtcp;
    if (rtp.SetAddr(host, static_cast<uint16_t>(pair.rtpPort)) != 0 ||
        rtcp.SetAddr(host, static_cast<uint16_t>(pair.rtcpPort)) != 0) {
        return -1;
    }
    // The same pair is tried again with other ports after a failed attempt, so a socket left open
    // is closed before it is reopened.
    if (pair.rtpSocket.IsValid()) pair.rtpSocket.Close();
    if (pair.rtcpSocket.IsValid()) pair.rtcpSocket.Close();
    // Receivers of one group share its ports.
    const bool group = isMulticastAddress(address);
    if (pair.rtpSocket.Open(&rtp, group) != 0 || pair.rtcpSocket.Open(&rtcp, group) != 0) {
        pair.rtpSocket.Close();
        pair.rtcpSocket.Close();
        return -1;
    }
    return 0;
}

// Fills and opens the first count pairs. On -1 the pairs opened so far stay open until
// closeSocketPairs runs, and m_pairCount must already cover them.
int CRtspUdpSession::generateSocketPairs(int count) {
    if (!m_sock_pairs) {
        m_sock_pairs.reset(new (std::nothrow) SockPair[static_cast<size_t>(count)]);
        if (!m_sock_pairs) return -1;
    }
    std::string sessionAddress;
    int sessionTtl = 0;
    bool sessionConnection = false;
    std::vector<StreamSvr::SdpConnection> connections;
    // The session-level connection is the default for media that carry none of their own. Of
    // several connections, the first is used.
    if (m_sdp.getSessionConnections(connections) == 0 && !connections.empty()) {
        sessionAddress = connectionAddress(connections[0].address);
        sessionTtl = connections[0].ttl;
        sessionConnection = true;
    }
    const int media = m_sdp.getMediaCount();
    for (int i = 0; i < count; ++i) {
        SockPair& pair = m_sock_pairs[i];
        connections.clear();
        // The index check matters because count is 1 even when the description lists no media.
        if (i < media && m_sdp.getMediaConnections(i, connections) == 0 && !connections.empty()) {
            pair.address = connectionAddress(connections[0].address);
            pair.ttl = connections[0].ttl;
        } else if (sessionConnection) {
            pair.address = sessionAddress;
            pair.ttl = sessionTtl;
        } else {
            pair.address.clear();
            pair.ttl = 0;
            CLIENT_LOG(CLIENT_WARN, "no conn ip info in sdp!\n");
        }
        // Multicast binds to the group address. Unicast binds to the wildcard, though pair.address
        // still keeps what the description named.
        const std::string bindAddress = m_transport == RTSP_CLIENT_MULTICAST ? pair.address : std::string();
        const int port = i < media ? m_sdp.getMediaPort(i) : 0;
        bool opened = false;
        // RTCP takes the next port up, so 5004 gives 5004 and 5005. The upper limit keeps port + 1
        // within 65535.
        if (port >= kFirstUnprivilegedPort && port < 65535) {
            pair.rtpPort = port;
            pair.rtcpPort = port + 1;
            // A port of the description that is taken falls back to a pair
            // of the allocator's.
            opened = openPair(pair, bindAddress) == 0;
            if (!opened) CLIENT_LOG(CLIENT_WARN, "sdp port %d is not available, take another pair\n", port);
        } else if (port > 0) {
            CLIENT_LOG(CLIENT_WARN, "sdp port %d is privileged, take another pair\n", port);
        }
        // The allocator only probes its pairs: another program may bind one
        // before we do, and then the next pair is taken.
        for (int attempt = 0; !opened && attempt < kPairAttempts; ++attempt) {
            int taken = 0;
            if (getContinuousPair(&taken, &pair.rtpPort, &pair.rtcpPort) != 0) {
                CLIENT_LOG(CLIENT_ERROR, "getContinuousPair fail!\n");
                return -1;
            }
            opened = openPair(pair, bindAddress) == 0;
        }
        if (!opened) {
            CLIENT_LOG(CLIENT_ERROR, "open rtp or rtcp socket error!\n");
            return -1;
        }
    }
    return 0;
}

// The array itself is kept, so after this call pairCount still reports the pairs and
// on_describe_rsp still refuses another description.
void CRtspUdpSession::closeSocketPairs() {
    CGuard guard(m_pairsLock);
    if (!m_sock_pairs) {
        CLIENT_LOG(CLIENT_WARN, "m_sock_pairs is NULL!\n");
        return;
    }
    for (int i = 0; i < m_pairCount; ++i) {
        m_sock_pairs[i].rtpSocket.Close();
        m_sock_pairs[i].rtcpSocket.Close();
    }
}

int CRtspUdpSession::on_describe_rsp() {
    // A second description (after a redirected SETUP) ends the session.
    if (m_sock_pairs && m_pairCount != 0) return -1;
    const int media = m_sdp.getMediaCount();
    // Set before the sockets are opened, so that cleanup after a partial failure reaches the whole
    // array. No media still gives one pair; three media give three.
    m_pairCount = media > 1 ? media : 1;
    if (generateSocketPairs(m_pairCount) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "generateSocketPairs fail!\n");
        // A failure to open sockets is passed to failPairs and the method still returns 0; -1 is
        // kept for the repeated description above.
        failPairs();
    }
    return 0;
}

int CRtspUdpSession::set_setup_info(int mediaIndex) {
    if (!m_sock_pairs) {
        CLIENT_LOG(CLIENT_ERROR, "m_sock_pairs is NULL!\n");
        failPairs();
        return -1;
    }
    // The number of records already stored picks the pair, not mediaIndex: the first SETUP offers
    // pair 0 and the second pair 1. on_setup_rsp claims pairs in the same order.
    const size_t n = m_context->mediaRecords.size();
    if (n >= static_cast<size_t>(m_pairCount)) {
        // Every pair is offered already: no SETUP without sockets.
        CLIENT_LOG(CLIENT_ERROR, "too many setup channel!\n");
        failPairs();
        return -1;
    }
    const SockPair& pair = m_sock_pairs[n];
    MediaRecord record;
    record.trackIndex = mediaIndex;
    const char* control = m_sdp.getMediaControl(mediaIndex);
    record.control = control == nullptr ? "" : control;
    record.transport.profile = m_packetType;
    record.transport.clientFirst = pair.rtpPort;
    record.transport.clientSecond = pair.rtcpPort;
    if (m_transport == RTSP_CLIENT_MULTICAST) {
        record.transport.lowerTransport = RTSP_TRANSPORT_MULTICAST;
        record.transport.multicast = 1;
        // Copies at most 127 characters; strncpy adds no terminator when the text fills that
        // space, so the next line sets it.
        std::strncpy(record.transport.destination, pair.address.c_str(), 127);
        record.transport.destination[127] = '\0';
        // An unspecified ttl of 0 is offered as 1.
        record.transport.ttl = pair.ttl == 0 ? 1 : pair.ttl;
    } else {
        record.transport.lowerTransport = RTSP_TRANSPORT_UDP;
    }
    m_context->mediaRecords.push_back(record);
    return 0;
}

// Returns -1 if the reply is not stored or the data channel cannot be set up. Socket trouble goes
// through failPairs and returns 0.
int CRtspUdpSession::on_setup_rsp(uint32_t cseq, int mediaIndex) {
    const SetupReply* reply = nullptr;
    for (const SetupReply& r : m_context->setupReplies) {
        // The loop does not stop at a match, so the last stored reply with this cseq wins.
        if (static_cast<uint32_t>(r.cseq) == cseq) reply = &r;
    }
    if (reply == nullptr) return -1;
    if (!m_sock_pairs) {
        CLIENT_LOG(CLIENT_ERROR, "m_sock_pairs is NULL!\n");
        return -1;
    }
    SockPair* pair = nullptr;
    for (int i = 0; i < m_pairCount; ++i) {
        if (m_sock_pairs[i].setupCSeq == 0) {
            pair = &m_sock_pairs[i];
            break;
        }
    }
    if (pair == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "too many setup channel!\n");
        failPairs();
        return 0;
    }
    const TransportInfo& transport = reply->transport;
    // A nonzero setupCSeq marks the pair as claimed, which moves the next reply on to the
    // following pair.
    pair->setupCSeq = static_cast<int>(cseq);
    pair->ssrc = transport.ssrc;
    const bool multicast = transport.lowerTransport == RTSP_TRANSPORT_MULTICAST || transport.multicast != 0;

    // One differing port is enough to reopen both sockets, on the ports the server answered with.
    if (transport.clientFirst != pair->rtpPort || transport.clientSecond != pair->rtcpPort) {
        CLIENT_LOG(CLIENT_WARN, "rtsp setup response port %d is different with request %d!\n", transport.clientFirst,
                   pair->rtpPort);
        const std::string host = multicast ? connectionAddress(transport.destination)
                                           : std::string(serverIsIpv6() ? "::" : "0.0.0.0");
        VarEdovuradi::CSockAddrStorage rtp;
        VarEdovuradi::CSockAddrStorage rtcp;
        // The server may name no privileged port for us to bind.
        const bool rtpOk = transport.clientFirst >= kFirstUnprivilegedPort && transport.clientFirst <= 65535 &&
                           rtp.SetAddr(host.empty() ? "0.0.0.0" : host.c_str(),
                                       static_cast<uint16_t>(transport.clientFirst)) == 0;
        const bool group = isMulticastAddress(host);
        // The old socket has to go first: if only the RTCP port differs, the RTP port stays the
        // same and our own socket would still hold it.
        if (pair->rtpSocket.IsValid()) pair->rtpSocket.Close();
        if (!rtpOk || pair->rtpSocket.Open(&rtp, group) != 0) {
            CLIENT_LOG(CLIENT_ERROR, "Open rtp Addr fail!\n");
            failPairs();
            return 0;
        }
        // Updated only once the socket is open, so pairPorts reports the port really bound.
        pair->rtpPort = transport.clientFirst;
        // The range is checked before the cast to 16 bits, where 70000 would wrap to 4464.
        const bool rtcpOk = transport.clientSecond >= kFirstUnprivilegedPort && transport.clientSecond <= 65535 &&
                            rtcp.SetAddr(host.empty() ? "0.0.0.0" : host.c_str(),
                                         static_cast<uint16_t>(transport.clientSecond)) == 0;
        if (pair->rtcpSocket.IsValid()) pair->rtcpSocket.Close();
        if (!rtcpOk || pair->rtcpSocket.Open(&rtcp, group) != 0) {
            CLIENT_LOG(CLIENT_ERROR, "Open rtcp Addr fail!\n");
            failPairs();
            return 0;
        }
        pair->rtcpPort = transport.clientSecond;
    }

    // The first reply creates the channel and attaches it to the media session; replies for
    // further media add their sockets to the same one.
    if (m_dataChannel == nullptr) {
        m_dataChannel = StreamSvr::CTransportChannelIndepent::create(StreamSvr::CTransportChannelIndepent::workModeSendRecv);
        if (m_dataChannel == nullptr) {
            CLIENT_LOG(CLIENT_ERROR, "CRtspUdpSession::on_setup_rsp >>> create failed.");
            return -1;
        }
        if (m_media == nullptr) {
            CLIENT_LOG(CLIENT_ERROR, "CRtspUdpSession::on_setup_rsp >>> not initialized. \n");
            return -1;
        }
        if (m_media->setTransport(m_dataChannel) != 0) {
            CLIENT_LOG(CLIENT_ERROR, "CRtspUdpSession::on_setup_rsp >>> setTransport failed. \n");
            return -1;
        }
    }
    // The channel owns the descriptors from here on. A unicast answer's
    // server ports make the sockets take datagrams from the server only.
    const int rtpChannel = 2 * mediaIndex;
    // Media index 1 uses channel 2 for RTP and 3 for RTCP. A failed add is logged and does not
    // change the result.
    if (m_dataChannel->addDataChannel(pair->rtpSocket.Detach(), rtpChannel, transport.source, transport.serverFirst,
                                      true) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "addDataChannel for rtp channel %d failed. \n", rtpChannel);
    } else {
        // A udpRecvBuffer() of 0 leaves the channel's own buffer setting in place.
        if (udpRecvBuffer() != 0) m_dataChannel->setChannelOption(rtpChannel, kChannelOptRecvBuffer, udpRecvBuffer());
        m_dataChannel->setChannelOption(rtpChannel, kChannelOptSsrc, static_cast<int>(pair->ssrc));
    }
    // For multicast the RTCP socket is not handed over; it stays in its pair until
    // closeSocketPairs.
    if (!multicast) {
        const int rtcpChannel = rtpChannel + 1;
        if (m_dataChannel->addDataChannel(pair->rtcpSocket.Detach(), rtcpChannel, transport.source,
                                          transport.serverSecond, true) == 0) {
            CLIENT_LOG(CLIENT_INFO, "add udp rtcp channel %d with port %d \n", rtcpChannel, pair->rtcpPort);
        } else {
            CLIENT_LOG(CLIENT_ERROR, "addDataChannel for rtcp channel %d failed. remoteip is %s:%d !\n", rtcpChannel,
                       transport.source, transport.serverSecond);
        }
    }
    return 0;
}

void CRtspUdpSession::set_media_adapter(StreamSvr::IMediaAdapter* adapter) {
    // The adapter is not remembered here, so it takes effect only once a SETUP reply has created
    // the data channel.
    if (m_dataChannel != nullptr) m_dataChannel->setMediaAdapter(adapter);
}

void CRtspUdpSession::on_redirect() {
    // The data channel delivers to the media session a redirect destroys;
    // it goes first, waiting for a delivery in progress.
    StreamSvr::CTransportChannelIndepent* channel;
    {
        CGuard guard(m_lock);
        channel = m_dataChannel;
        m_dataChannel = nullptr;
    }
    // Destroyed outside m_lock: it waits for a running delivery, and one that needed the lock
    // could not finish while we held it.
    if (channel != nullptr) channel->destroy();
}

int CRtspUdpSession::handle_close(VarEdovuradi::CNetHandler*) {
    if (m_channel != nullptr) {
        m_channel->destroy();
        m_channel = nullptr;
    }
    if (m_dataChannel != nullptr) {
        m_dataChannel->destroy();
        m_dataChannel = nullptr;
    }
    // Must stay last: the destructor closes the remaining pair sockets, and the session may not be
    // used once this returns.
    delete this;
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
