/*
 * Serves SETUP for one track at a time: it settles packet type and transport, opens ports or adds
 * a multicast group, configures the media and fills the reply. A SETUP that arrives before the
 * source is ready is parked, and on_source_ready runs it later, so the ready and pending flags
 * change under the lock. The request comes from the newest media record, and what is settled for
 * the track is kept in m_media_entries. The helpers at the top map values between the parsed
 * request, the session and the answer. Each refusal answers first and then ends the session.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "rtspsvr_session/setup_transport.h"
#include "rtspsvr_session/svr_session_base.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediasession/media_session.h"

namespace Korvex {
namespace StreamApp {

#define SESSION_SETUP_LOG(level, ...)                                                                  \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)

namespace {

// The video codec a description names that multicast sends as private
// frames over RTP.
const int kVideoSvac = 3;

// Returns 0 for RTSP_PROFILE_KX, which means undecided: that packet type depends on the transport,
// and deal_setup_request picks it once both are known.
int requestedPacketType(const TransportInfo& transport)
{
    if (transport.profile == RTSP_PROFILE_KX) {
        return 0;
    }
    return transport.profile == RTSP_PROFILE_KX_RTP ? kPacketKxOverRtp : kPacketRtp;
}

int requestedTransportType(const TransportInfo& transport)
{
    switch (transport.lowerTransport) {
    case RTSP_TRANSPORT_TCP:
    case RTSP_TRANSPORT_TCP_FIXED:
        return kSetupTransportInterleaved;
    case RTSP_TRANSPORT_UDP:
        return kSetupTransportUdp;
    case RTSP_TRANSPORT_KXTP:
        return kSetupTransportKxtp;
    case RTSP_TRANSPORT_MULTICAST:
        return kSetupTransportMulticast;
    default:
        return kSetupTransportNone;
    }
}

// The profile the answer names for the packet type the session sends.
int answerProfile(int packetType)
{
    if (packetType == kPacketKxInterleaved) {
        return RTSP_PROFILE_KX;
    }
    return packetType == kPacketKxOverRtp ? RTSP_PROFILE_KX_RTP : RTSP_PROFILE_RTP;
}

// The media whose control names the track: "trackID=N" not followed by a
// further digit. -1 when none does.
int mediaOfTrack(const StreamSvr::CSdpParser& sdp, int track)
{
    char needle[32];
    std::snprintf(needle, sizeof needle, "trackID=%d", track);
    const size_t length = std::strlen(needle);
    for (int i = 0; i < sdp.getMediaCount(); ++i) {
        const char* control = sdp.getMediaControl(i);
        // For track 1 a control with trackID=12 is a hit followed by the digit 2 and is passed
        // over; the search goes on one character later. A null control gives no hit at all.
        for (const char* hit = control == nullptr ? nullptr : std::strstr(control, needle); hit != nullptr;
             hit = std::strstr(hit + 1, needle)) {
            if (hit[length] < '0' || hit[length] > '9') {
                return i;
            }
        }
    }
    return -1;
}

}  // namespace

int CSvrSessionBase::config_media(const StreamSvr::MediaConfigInfo& info, uint32_t* ssrc)
{
    if (m_media_session == nullptr) {
        return -1;
    }
    int index = 0;
    return m_media_session->configMedia(info, &index, ssrc);
}

// Whichever comes second, the ready source or the SETUP, gets the work done. The pending flag is
// cleared under the lock, so a repeated event does not run the same SETUP again, and the SETUP
// itself runs after this lock is released.
void CSvrSessionBase::on_source_ready()
{
    bool run = false;
    uint32_t cseq = 0;
    {
        Ravud::CRecursiveGuard guard(m_lock);
        m_source_ready = true;
        run = m_setup_pending;
        m_setup_pending = false;
        cseq = m_setup_cseq;
    }
    if (run) {
        deal_setup_request(cseq);
    }
}

// A return of 0 can also mean that the SETUP was parked and not yet answered; on_source_ready then
// calls again with the same cseq.
int CSvrSessionBase::deal_setup_request(uint32_t cseq)
{
    {
        // Test and parking happen under one lock. Otherwise the source could become ready between
        // the two, and the parked SETUP would miss the event that should run it.
        Ravud::CRecursiveGuard guard(m_lock);
        if (!m_source_ready) {
            m_setup_pending = true;
            m_setup_cseq = cseq;
            return 0;
        }
        m_setup_pending = false;
    }
    const auto refuse = [this, cseq](int status) {
        answerRequest(cseq, RTSP_METHOD_SETUP, status, true);
        exit(true);
        return -1;
    };
    if (m_rtsp_info.mediaRecords.empty() || m_rtsp_info.setupReplies.empty()) {
        return refuse(451);
    }
    const MediaRecord& request = m_rtsp_info.mediaRecords.back();
    SetupReply& reply = m_rtsp_info.setupReplies.back();
    const int track = request.trackIndex;

    StreamSvr::CSdpParser sdp;
    sdp.attach(m_session_sdp.c_str());
    // The track number indexes m_media_entries further down, so its range is checked before an
    // entry is touched.
    const int mediaCount = sdp.getMediaCount();
    // A description without media has no track to send.
    if (track < 0 || track >= kMaxTracks || mediaCount <= 0) {
        SESSION_SETUP_LOG(StreamSvr::SVR_LOG_ERR, "invalid trackID:%d MediaTotal is %d \n", track, mediaCount);
        return refuse(451);
    }
    int media = mediaOfTrack(sdp, track);
    // Without a matching control the first media stands in. It only decides the direction further
    // down; the track number stays as asked.
    if (media < 0) {
        media = 0;
    }

    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    MediaTransportEntry& entry = m_media_entries[track];
    const int transportType = requestedTransportType(request.transport);
    int packetType = requestedPacketType(request.transport);
    entry.transportType = transportType;
    int videoMedia = -1;
    // The first match wins and may override the client's profile. A type still 0 is settled by the
    // transport: over TCP it becomes kPacketKxInterleaved, answered as RTSP_PROFILE_KX, and over
    // UDP kPacketKxOverRtp, answered as RTSP_PROFILE_KX_RTP.
    if (m_url_info.multicast && sdp.getVideoEncodeType(&videoMedia) == kVideoSvac) {
        packetType = kPacketKxOverRtp;
    } else if (m_url_info.privateMulticast) {
        packetType = kPacketKxOverRtp;
    } else if (m_url_info.proto == 3) {
        packetType = kPacketTsOverRtp;
    } else if (packetType == 0) {
        packetType = transportType == kSetupTransportInterleaved ? kPacketKxInterleaved : kPacketKxOverRtp;
        SESSION_SETUP_LOG(StreamSvr::SVR_LOG_INFO, "transType(%d) change media packet type from KX to %s. \n",
                          transportType, packetType == kPacketKxInterleaved ? "KXInterleaved" : "RtpKX");
    }
    m_packet_type = packetType;
    entry.packetType = packetType;

    // Checked only now because the packet type may differ from the one the client named.
    if (!checkTansportSupport(config->transportSupportMask, packetType, transportType)) {
        SESSION_SETUP_LOG(StreamSvr::SVR_LOG_WARN, "checkTansportSupport false. packetType:%d \n", packetType);
        return refuse(461);
    }

    // Starting from the client's transport sends back whatever is not replaced below, such as its
    // own ports.
    TransportInfo answer = request.transport;
    answer.ssrc = reply.transport.ssrc;
    answer.profile = answerProfile(packetType);
    switch (transportType) {
    case kSetupTransportInterleaved:
        if (m_url_info.multicast) {
            SESSION_SETUP_LOG(StreamSvr::SVR_LOG_WARN, "the request url is for Multicast, don't suport RtpOverRtsp\n");
            return refuse(461);
        }
        // Two ids per track, RTP even and RTCP odd: track 0 gets 0 and 1, track 1 gets 2 and 3.
        // The client's own numbers are kept apart in the entry.
        entry.rtpChannelId = 2 * track;
        entry.rtcpChannelId = 2 * track + 1;
        entry.clientRtpInterleave = request.transport.clientFirst;
        entry.clientRtcpInterleave = request.transport.clientSecond;
        // The server numbers the channels, whatever the client asked.
        answer.serverFirst = entry.rtpChannelId;
        answer.serverSecond = entry.rtcpChannelId;
        break;
    case kSetupTransportUdp:
        if (m_url_info.multicast) {
            SESSION_SETUP_LOG(StreamSvr::SVR_LOG_ERR, "checkMulticastAttr true !\n");
            return refuse(461);
        }
        entry.rtpChannelId = 2 * track;
        entry.rtcpChannelId = 2 * track + 1;
        // A repeated SETUP of a track keeps the sockets it has, and the ports stored in the entry
        // are answered again.
        if (entry.serverRtpSock > 0 || entry.serverRtcpSock > 0) {
            SESSION_SETUP_LOG(StreamSvr::SVR_LOG_WARN,
                              "rtp and rtcp port has get already! index:%d, rtp_sock:%d, rtcp_sock:%d \n", track,
                              entry.serverRtpSock, entry.serverRtcpSock);
        } else {
            // Locals are filled first, so a failed allocation leaves the server sockets and ports
            // in the entry as they were.
            int rtpSock = -1;
            int rtcpSock = -1;
            int rtpPort = 0;
            int rtcpPort = 0;
            const bool ipv6 = m_peer_addr.GetFamilyType() == VarEdovuradi::SOCKADDR_TYPE_IPV6;
            if (alloc_port_pair(ipv6, rtpSock, rtpPort, rtcpSock, rtcpPort) != 0) {
                return refuse(400);
            }
            entry.serverRtpSock = rtpSock;
            entry.serverRtcpSock = rtcpSock;
            entry.serverRtpPort = rtpPort;
            entry.serverRtcpPort = rtcpPort;
        }
        answer.serverFirst = entry.serverRtpPort;
        answer.serverSecond = entry.serverRtcpPort;
        entry.clientRtpPort = request.transport.clientFirst;
        entry.clientRtcpPort = request.transport.clientSecond;
        break;
    case kSetupTransportMulticast: {
        if (!m_url_info.multicast) {
            SESSION_SETUP_LOG(StreamSvr::SVR_LOG_INFO, "deal with multicast by unicast url\n");
        }
        if (m_url_info.urlType == 1) {
            SESSION_SETUP_LOG(StreamSvr::SVR_LOG_ERR, "VOD unsupport Multicast\n");
            return refuse(461);
        }
        MulticastCfgInfo group;
        group.ttl = 64;
        const int item = m_url_info.privateMulticast ? 1 : 0;
        const bool found = config->get_multicast_cfginfo(item, group, this, m_url_info.channel, m_url_info.subtype,
                                                         track) == 0;
        if (!found) {
            group = MulticastCfgInfo();
        }
        // The client's destination wins over the configured address but must be a multicast one;
        // with neither there is nowhere to send. Port and ttl below also prefer the client's
        // value.
        if (request.transport.destination[0] != '\0') {
            if (!is_multicast_address(request.transport.destination)) {
                SESSION_SETUP_LOG(StreamSvr::SVR_LOG_ERR, "invalid multicast IP %s!\n", request.transport.destination);
                return refuse(461);
            }
            group.multicastAddr = request.transport.destination;
        } else if (group.multicastAddr.empty()) {
            SESSION_SETUP_LOG(StreamSvr::SVR_LOG_ERR, "not support multicast transport! [no ip addr]\n");
            return refuse(461);
        }
        // The copy takes size + 1 bytes, so an address exactly as long as the buffer is refused as
        // well.
        if (group.multicastAddr.size() >= sizeof answer.destination) {
            return refuse(461);
        }
        std::memcpy(answer.destination, group.multicastAddr.c_str(), group.multicastAddr.size() + 1);
        // A port the client gave is already in the answer, copied with its transport, so only a
        // configured one is written there.
        if (request.transport.clientFirst != 0) {
            group.port = request.transport.clientFirst;
        } else {
            if (group.port <= 0) {
                SESSION_SETUP_LOG(StreamSvr::SVR_LOG_ERR, "not support multicast transport! [no port]\n");
                return refuse(461);
            }
            answer.clientFirst = group.port;
        }
        // A ttl of 0 in the request means none was given. A 0 left in the group becomes 1, as
        // packets sent with 0 would not leave the host.
        if (request.transport.ttl != 0) {
            group.ttl = request.transport.ttl;
        } else if (group.ttl == 0) {
            group.ttl = 1;
        }
        if (group.localAddrType.empty()) {
            group.localAddrType = group.multicastAddr.find(':') != std::string::npos ? "IPV6" : "IPV4";
        }
        entry.rtpChannelId = 2 * track;
        entry.rtcpChannelId = 2 * track + 1;
        // The channel id is the track's RTP id; release_media passes the same pair of group and id
        // to remove it again.
        if (update_multicast_group(track, group, 2 * track) < 0) {
            SESSION_SETUP_LOG(StreamSvr::SVR_LOG_ERR, "update multicast transport error!\n");
            return refuse(461);
        }
        answer.ttl = group.ttl;
        break;
    }
    default:
        SESSION_SETUP_LOG(StreamSvr::SVR_LOG_ERR, "unsupported transport type!\n");
        return refuse(461);
    }

    if (update_transport(track) < 0) {
        SESSION_SETUP_LOG(StreamSvr::SVR_LOG_ERR, "update transport info failed!\n");
        return refuse(461);
    }

    StreamSvr::MediaConfigInfo media_config;
    media_config.mediaIndex = track;
    // The direction is told from the client's side: sendonly marks a track on which the client
    // talks, so its data comes in here.
    const bool clientSends = sdp.getMediaDirection(media) == StreamSvr::SDP_DIR_SENDONLY;
    media_config.dataDirection = clientSends ? StreamSvr::dataIn : StreamSvr::dataOut;
    media_config.rtpChannel = entry.rtpChannelId;
    media_config.rtcpChannel = entry.rtcpChannelId;
    media_config.pkttype = packetType;
    media_config.packetSize = config->mtu;
    media_config.transformatCreateProc = config->transformatCreateProc;
    if (clientSends) {
        media_config.sdp.set(m_session_sdp.c_str(), m_sdp_mark);
    }
    // Multicast gets no RTCP whatever the configuration says. Otherwise it is for the three packet
    // types carried over RTP, so kPacketKxInterleaved goes without.
    if (transportType == kSetupTransportMulticast) {
        media_config.needRtcp = false;
    } else {
        media_config.needRtcp = (packetType == kPacketRtp || packetType == kPacketTsOverRtp ||
                                 packetType == kPacketKxOverRtp) &&
                                config->RtspSvrConfigNeedRtcp;
    }
    uint32_t ssrc = 0;
    if (config_media(media_config, &ssrc) < 0) {
        SESSION_SETUP_LOG(StreamSvr::SVR_LOG_ERR, "config media failed!, media_session[%p]\n",
                          static_cast<void*>(m_media_session));
        return refuse(461);
    }
    // The SSRC is taken from the talk sink, then from the media session, and else stays as the
    // reply had it; 0 means none.
    const uint32_t sinkSsrc = clientSends ? talk_sink_ssrc() : 0;
    if (sinkSsrc != 0) {
        answer.ssrc = sinkSsrc;
    } else if (ssrc != 0) {
        answer.ssrc = ssrc;
    }
    // RTSP_TRANSPORT_TCP_FIXED is answered as plain TCP; the other transports keep the client's
    // value.
    answer.lowerTransport = transportType == kSetupTransportInterleaved ? RTSP_TRANSPORT_TCP : answer.lowerTransport;
    reply.transport = answer;
    // A configured keep-alive of 0 or less is answered as 60 seconds.
    reply.sessionTimeout = config->RtspSvrConfigKeepAliveSeconds > 0 ? config->RtspSvrConfigKeepAliveSeconds : 60;
    answerRequest(cseq, RTSP_METHOD_SETUP, 200, true);
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
