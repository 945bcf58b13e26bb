/*
 * Runs an RTSP client session whose media shares the session's own TCP channel, so no media
 * sockets are opened here. Each SETUP reserves two channel numbers per medium, and once the
 * transport channel exists it is attached to the media session. Both m_channel and m_media must be
 * set by then.
 */
#include "streamapp_rtspclient/rtsp_tcp_session.h"

#include <new>

#include "client_log.h"
#include "client_media.h"
#include "streamsvr_transport/transport_channel.h"

namespace Korvex {
namespace StreamApp {

using Ravud::CGuard;

CRtspTcpSession::CRtspTcpSession() : CRtspClientSessionImpl(RTSP_CLIENT_TCP) {
    CLIENT_LOG(CLIENT_DEBUG, "create RtspTcpSession\n");
}

CRtspTcpSession::~CRtspTcpSession() { CLIENT_LOG(CLIENT_DEBUG, "destroy RtspTcpSession\n"); }

CRtspTcpSession* CRtspTcpSession::create() { return new (std::nothrow) CRtspTcpSession; }

int CRtspTcpSession::set_setup_info(int mediaIndex) {
    MediaRecord record;
    record.trackIndex = mediaIndex;
    const char* control = m_sdp.getMediaControl(mediaIndex);
    record.control = control == nullptr ? "" : control;
    record.transport.profile = m_packetType;
    record.transport.lowerTransport = RTSP_TRANSPORT_TCP;
    // Each medium takes an even number and the odd one after it: index 0 gives 0 and 1, index 1
    // gives 2 and 3.
    record.transport.clientFirst = 2 * mediaIndex;
    record.transport.clientSecond = 2 * mediaIndex + 1;
    m_context->mediaRecords.push_back(record);
    return 0;
}

int CRtspTcpSession::on_trans_chn_create() {
    if (m_channel == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspTcpSession::on_trans_chn_create >>> invalid parameter. \n");
        return -1;
    }
    if (m_media == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspTcpSession::on_trans_chn_create >>> not initialized. \n");
        return -1;
    }
    if (m_media->setTransport(m_channel) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspTcpSession::on_trans_chn_create >>> setTransport failed. \n");
        return -1;
    }
    return 0;
}

// RTSP_PACKET_KX_OVER_TCP routes the adapter to the media session; other packet types set it on
// the channel, and without a channel the call does nothing.
void CRtspTcpSession::set_media_adapter(StreamSvr::IMediaAdapter* adapter) {
    if (m_packetType == RTSP_PACKET_KX_OVER_TCP) {
        if (m_media == nullptr || m_media->setMediaAdapter(adapter) != 0) {
            CLIENT_LOG(CLIENT_ERROR, "CRtspTcpSession set MediaAdapter failed for type(%d)\n",
                       static_cast<int>(m_packetType));
        }
        return;
    }
    if (m_channel != nullptr) m_channel->setMediaAdapter(adapter);
}

int CRtspTcpSession::handle_close(VarEdovuradi::CNetHandler*) {
    if (m_channel != nullptr) {
        m_channel->destroy();
        m_channel = nullptr;
    }
    // Must stay last: the session frees itself, so callers may not touch it after this returns.
    delete this;
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
