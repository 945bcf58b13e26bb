// What each answer of the server does to the media: the description becomes
// the media session, the packet type is chosen, each medium is set up and
// configured, PLAY starts the media, the decryption adapter and the
// keep-alive; redirects restart the conversation on a new connection.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "client_log.h"
#include "client_media.h"
#include "infra/clock.h"
#include "streamapp_mediaadapter/media_adapter_factory.h"
#include "streamapp_mediaadapter/mikey_adapter.h"
#include "streamapp_talksource/onviftalkstreamsource.h"
#include "streamsvr/kxseparator.h"
#include "streamsvr_transport/transport_channel.h"

namespace Korvex {
namespace StreamApp {

using Ravud::CGuard;

namespace {

// Host and port of an rtsp:// URL ("host:port"), without credentials.
std::string authority(const std::string& url) {
    if (url.compare(0, 7, "rtsp://") != 0) return std::string();
    const size_t end = url.find_first_of("/?", 7);
    std::string hostPort = url.substr(7, end == std::string::npos ? std::string::npos : end - 7);
    const size_t at = hostPort.rfind('@');
    if (at != std::string::npos) hostPort.erase(0, at + 1);
    if (hostPort.find(':') == std::string::npos || hostPort.back() == ']') hostPort += ":554";
    return hostPort;
}

// Names the talk sources of the process apart.
std::atomic<unsigned> g_talkSources{0};

bool hasCredentials(const std::string& url) {
    const size_t end = url.find_first_of("/?", 7);
    const size_t at = url.find('@', 7);
    return at != std::string::npos && (end == std::string::npos || at < end);
}

}  // namespace

void CRtspClientSessionImpl::deal_options_rsp(int status) {
    if (status != 200) {
        CLIENT_LOG(CLIENT_ERROR, "options response code error!\n");
        fail(RTSP_ERR_BAD_ANSWER);
        return;
    }
    // Only the first OPTIONS leads on; keep-alive answers change nothing.
    if (m_stateMachine.requestedState() == S_INIT) sendState(RTSP_METHOD_DESCRIBE);
}

void CRtspClientSessionImpl::deal_describe_rsp(int status) {
    if (redirect(status) != 1) {
        CLIENT_LOG(CLIENT_INFO, "deal describe rsp redirect.\n");
        return;
    }
    if (status >= 300) {
        CLIENT_LOG(CLIENT_ERROR, "describe response code between 300 and 400 is not supported temporarily!\n");
        fail(RTSP_ERR_BAD_ANSWER);
        return;
    }
    const std::string& body = m_context->describeReply.body;
    if (body.empty()) {
        CLIENT_LOG(CLIENT_ERROR, "sdp len is 0. \n");
        fail(RTSP_ERR_BAD_ANSWER);
        return;
    }
    m_sdp.attach(body.c_str());
    m_sdpInfo.set(body.c_str(), 0);
    m_sdpInfo.valid = 1;
    m_context->describeReply.media.clear();
    for (int i = 0; i < m_sdp.getMediaCount(); ++i) {
        const char* control = m_sdp.getMediaControl(i);
        m_context->describeReply.media.push_back(control == nullptr ? "" : control);
    }
    if (create_media() != 0) {
        CLIENT_LOG(CLIENT_ERROR, "create_media failed. \n");
        fail(RTSP_ERR_SEND);
        return;
    }
    int type = m_packetType;
    if (type == RTSP_PACKET_UNDECIDED) {
        type = m_sdp.getPacketizationSupported() == 0 ? RTSP_PACKET_KX : RTSP_PACKET_RTP;
        if (m_transport != RTSP_CLIENT_TCP && type == RTSP_PACKET_KX && m_sdp.isRtpPayloadSupported() != 1) {
            type = RTSP_PACKET_RTP;
        }
        m_packetType = type;
    }
    if (type != RTSP_PACKET_KX && type != RTSP_PACKET_RTP && type != RTSP_PACKET_KX_OVER_TCP) {
        CLIENT_LOG(CLIENT_ERROR, "unsupported packet type %d \n", type);
        fail(RTSP_ERR_SEND);
        return;
    }
    if (m_channel != nullptr && (type == RTSP_PACKET_RTP || type == RTSP_PACKET_KX_IN_RTP)) {
        int on = 1;
        m_channel->setOption("TransportRtpPacketOptimizing", &on, 4);
    } else if (type == RTSP_PACKET_KX) {
        // Private frames come '$', channel, 32-bit length: the channel goes on
        // with the bytes it holds under the KX framing.
        StreamSvr::CKXSeparator* separator = new (std::nothrow) StreamSvr::CKXSeparator;
        if (m_channel == nullptr || separator == nullptr || m_channel->setStreamSeparator(separator, true) != 0) {
            if (m_channel == nullptr) delete separator;
            CLIENT_LOG(CLIENT_ERROR, "setStreamSeparator failed. \n");
            fail(RTSP_ERR_SEND);
            return;
        }
    }
    if (on_describe_rsp() != 0) {
        CLIENT_LOG(CLIENT_ERROR, "on_describe_rsp failed \n");
        fail(RTSP_ERR_PARSE);
        return;
    }
    notifyOwner(MSG_RTSP_READY, 0);
}

int CRtspClientSessionImpl::create_media() {
    if (m_media == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::create_media >>> not initialized. \n");
        return -1;
    }
    RtspTalkInfo talk;
    if (m_backChannel) {
        // The server declares the back channel as a medium it only receives.
        const int count = m_sdp.getMediaCount();
        for (int i = 0; i < count; ++i) {
            if (m_sdp.getMediaDirection(i) != StreamSvr::SDP_DIR_SENDONLY) continue;
            char name[64] = {0};
            m_sdp.getEncodeName(i, name, sizeof name);
            talk.present = true;
            talk.mediaIndex = i;
            talk.clockRate = m_sdp.getClockRate(i);
            talk.channels = m_sdp.getAudioChannels(i);
            talk.codec = std::strstr(name, "PCMU") != nullptr ? 0 : std::strstr(name, "PCMA") != nullptr ? 1 : 4;
            talk.dataSourceKind = count == 1 ? 2 : 3;
            break;
        }
    }
    if (talk.dataSourceKind != 1) {
        // The media session shares a live source among all who name it the
        // same: each talk session names its own, or two sessions to devices
        // with the same path would send one talker's audio to both. The talk
        // channel id stays 0 in this client; the name has room for 255
        // characters, the end is kept.
        const int talkbackChannelId = 0;
        const std::string tail =
            std::string(m_urlInfo.content) + "&talkbackChannelId=" + std::to_string(talkbackChannelId) + "E";
        talk.dataSourceUrl = "talk" + std::to_string(++g_talkSources) + "/" + tail;
        if (talk.dataSourceUrl.size() > 255) talk.dataSourceUrl.erase(0, talk.dataSourceUrl.size() - 255);
    }
    // A new description replaces the talk path of an earlier one.
    dropTalkSource();
    {
        CGuard talkGuard(m_talkLock);
        m_talk = talk;
        m_talkStreaming = false;
    }
    StreamSvr::LiveStreamCreateProc source;
    if (talk.dataSourceKind != 1) source = StreamSvr::LiveStreamCreateProc(&CRtspClientSessionImpl::getSdpSource, this);
    const int r = m_media->setDataSource(talk.dataSourceKind, talk.dataSourceUrl.c_str(), source);
    if (r == 0 && !m_frameProc.empty() && m_media->attachFrameProc(m_frameType, m_frameProc) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "attach frame proc for packet type %d failed\n", m_frameType);
    }
    return r;
}

StreamSvr::ILiveStreamSource* CRtspClientSessionImpl::getSdpSource(const char*) {
    COnvifTalkStreamSource* source = new (std::nothrow) COnvifTalkStreamSource;
    if (source == nullptr) return nullptr;
    {
        CGuard guard(m_lock);
        source->setSdp(m_sdpInfo.text.c_str());
    }
    CGuard talkGuard(m_talkLock);
    m_talkSource = source;
    return source;
}

void CRtspClientSessionImpl::dropTalkSource() {
    CGuard talkGuard(m_talkLock);
    m_talkSource = nullptr;
}

RtspTalkInfo CRtspClientSessionImpl::talkInfo() {
    CGuard talkGuard(m_talkLock);
    return m_talk;
}

int CRtspClientSessionImpl::sendTalkFrame(StreamSvr::CMediaFrame& frame) {
    CGuard talkGuard(m_talkLock);
    if (m_talk.mediaIndex == -1) {
        CLIENT_LOG(CLIENT_ERROR, "Invalid onvif talk media index %d \n", m_talk.mediaIndex);
        return -1;
    }
    if (m_talkSource == nullptr) return -1;
    frame.setType('A');
    // The application's frames carry no time, and RTP time is taken from it:
    // without one every packet of the talk would carry the same RTP time. It
    // then follows the moment each frame is handed over, as a talker paces
    // its audio.
    if (frame.getTimeStamp(0) == 0) frame.setTimeStamp(Ravud::Clock::monotonicMillis(), 0);
    m_talkSource->putFrame(m_talk.mediaIndex, frame);
    return 0;
}

int CRtspClientSessionImpl::send_setup_request(int mediaIndex) {
    CGuard guard(m_lock);
    const int count = m_sdp.getMediaCount();
    bool refused = (count == 0 && mediaIndex != -1) || mediaIndex < 0 || mediaIndex >= count;
    for (const MediaRecord& r : m_context->mediaRecords) {
        if (r.trackIndex == mediaIndex) refused = true;
    }
    if (refused) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::send_setup_request >>> check media index failed. \n");
        return -1;
    }
    if (m_packetType == RTSP_PACKET_UNDECIDED) {
        CLIENT_LOG(CLIENT_WARN, "CRtspClientSessionImpl::send_setup_request >>> packet_type error. \n");
        m_packetType = RTSP_PACKET_RTP;
    }
    if (set_setup_info(mediaIndex) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::send_setup_request >>> set setup info failed. \n");
        return -1;
    }
    sendState(RTSP_METHOD_SETUP);
    return 0;
}

int CRtspClientSessionImpl::deal_setup_rsp(uint32_t cseq, int status) {
    const int redirected = redirect(status);
    if (redirected != 1) {
        // 0: the redirect is under way (or already reported).
        if (redirected < 0) CLIENT_LOG(CLIENT_ERROR, "deal setup rsp failed.\n");
        return redirected;
    }
    const int type = m_packetType;
    CLIENT_LOG(CLIENT_INFO, "deal_setup_rsp packet_type %d \n", type);
    if (m_context->setupReplies.empty()) return -1;
    const SetupReply& reply = m_context->setupReplies.back();
    ClientMediaConfig config;
    config.mediaIndex = reply.trackIndex;
    const bool sending = m_backChannel && m_sdp.getMediaDirection(reply.trackIndex) == StreamSvr::SDP_DIR_SENDONLY;
    config.direction = sending ? 2 : 1;
    config.firstChannel = reply.transport.clientFirst;
    config.secondChannel = reply.transport.clientSecond;
    if (m_transport == RTSP_CLIENT_TCP && sending && type == RTSP_PACKET_KX) {
        config.mediaIndex = config.firstChannel / 2;
        CGuard talkGuard(m_talkLock);
        m_talk.mediaIndex = config.mediaIndex;
    } else if (m_transport != RTSP_CLIENT_TCP) {
        config.firstChannel = 2 * reply.trackIndex;
        config.secondChannel = 2 * reply.trackIndex + 1;
    }
    config.packetType = type;
    if (type == RTSP_PACKET_KX) {
        if (m_transport == RTSP_CLIENT_TCP) {
            config.packetType = RTSP_PACKET_KX_INTERLEAVED;
        } else if (m_transport == RTSP_CLIENT_UDP || m_transport == RTSP_CLIENT_MULTICAST) {
            config.packetType = RTSP_PACKET_KX_IN_RTP;
        } else {
            CLIENT_LOG(CLIENT_ERROR, "deal setup rsp trans_type = %d failed.\n", m_transport);
            return -1;
        }
    } else if (type == RTSP_PACKET_KX_OVER_TCP) {
        config.packetType = RTSP_PACKET_KX_IN_RTP;
    }
    config.privateTransformat = type == RTSP_PACKET_KX || type == RTSP_PACKET_KX_OVER_TCP;
    config.sdp = m_sdpInfo;
    config.packetOption = (m_transport != RTSP_CLIENT_MULTICAST && !m_backChannel &&
                           (config.packetType == RTSP_PACKET_KX_IN_RTP || config.packetType == RTSP_PACKET_RTP))
                              ? m_packetOption
                              : 0;
    config.packetSize = 1460;
    if (m_media == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::deal_setup_rsp >>> not initialized. \n");
        return -1;
    }
    if (m_media->configMedia(config) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::deal_setup_rsp >>> configMedia failed. \n");
        return -1;
    }
    if (m_transport == RTSP_CLIENT_TCP && m_channel != nullptr) {
        m_channel->addInterleaveChannel(config.firstChannel);
        m_channel->addInterleaveChannel(config.secondChannel);
    }
    return on_setup_rsp(cseq, config.mediaIndex);
}

int CRtspClientSessionImpl::Play() {
    CGuard guard(m_lock);
    if (m_media == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSessionImpl::Play >>> not initialized. \n");
        return -1;
    }
    if (m_context->mediaRecords.empty()) {
        const int count = m_sdp.getMediaCount();
        if (count == 0) {
            CLIENT_LOG(CLIENT_ERROR, "invalid sdp, media num is 0!\n");
            return -1;
        }
        for (int i = 0; i < count; ++i) send_setup_request(i);
    }
    sendState(RTSP_METHOD_PLAY);
    return 0;
}

int CRtspClientSessionImpl::Pause() {
    CGuard guard(m_lock);
    m_context->playRequest.range.kind = 5;
    sendState(RTSP_METHOD_PAUSE);
    return 0;
}

void CRtspClientSessionImpl::deal_play_rsp() {
    for (const RtpInfoEntry& entry : m_context->playReply.rtpInfo) {
        if (entry.track == -1) continue;
        const MediaRecord* record = nullptr;
        for (const MediaRecord& r : m_context->mediaRecords) {
            CLIENT_LOG(CLIENT_DEBUG, " deal_play_rsp index is %d mediaIndex is %d\n", entry.track, r.trackIndex);
            if (r.trackIndex == entry.track) {
                record = &r;
                break;
            }
        }
        if (record == nullptr) {
            CLIENT_LOG(CLIENT_ERROR, "can not find this trackid in setup requset!\n");
            fail(RTSP_ERR_BAD_ANSWER);
            return;
        }
        on_play_rsp(record->transport.clientFirst, entry.seq);
    }

    std::string url = m_context->url;
    if (url.find("encrypt=1") == std::string::npos && m_sessionEncrypt) url += "encrypt=1";
    CMediaAdapterFactory* factory = CMediaAdapterFactory::instance();
    StreamSvr::IMediaAdapter* adapter = factory->createMediaAdapter(url.c_str(), CMediaAdapterFactory::kClientSide);
    if (adapter != nullptr) {
        if (m_transport != RTSP_CLIENT_TCP) {
            CLIENT_LOG(CLIENT_ERROR, "encryption support tcp only! now transtype is %d\n", m_transport);
            factory->destoryMediaAdapter(adapter);
            fail(0);
            return;
        }
        AdapterParameterInfo parameter;
        parameter.rtspInfo = m_context.get();
        parameter.sdp = m_sdpInfo.text.c_str();
        parameter.encrypt = m_encryptParams.get();
        const int r = adapter->setParameter(&parameter);
        if (r < 0) {
            CLIENT_LOG(CLIENT_ERROR, "set adapter parameter failed\n");
            factory->destoryMediaAdapter(adapter);
            fail(r == -2 ? RTSP_ERR_KEY : RTSP_ERR_SEND);
            return;
        }
        set_media_adapter(adapter);
    } else if (m_sessionEncrypt) {
        CLIENT_LOG(CLIENT_ERROR, "createMediaAdapter failed, m_session_encrypt:%d \n", 1);
        fail(0);
        return;
    }
    // The talk medium streams from the first PLAY answer on; a resumed play
    // finds it streaming (a second start would attach the send road again).
    bool talking;
    {
        CGuard talkGuard(m_talkLock);
        talking = m_talk.present && !m_talkStreaming;
        if (talking) m_talkStreaming = true;
    }
    if (talking && m_media != nullptr && m_media->startStreaming() != 0) {
        CLIENT_LOG(CLIENT_ERROR, "start streaming of the talk medium failed\n");
    }

    if (m_aliveInterval == -1) {
        m_aliveInterval = m_context->sessionTimeout > 0 && m_context->sessionTimeout < 0x7fffffffu
                              ? static_cast<int>(m_context->sessionTimeout)
                              : 30;
    }
    {
        CGuard state(m_stateLock);
        if (m_state != 2 && m_keepAliveTimer == nullptr && m_keepAliveMethod != -1) {
            m_keepAliveTimer = CSessionAliveTimer::create(GetID());
            if (m_keepAliveTimer != nullptr) {
                {
                    CGuard timers(m_timerLock);
                    m_aliveTimerId = m_keepAliveTimer->GetID();
                }
                const int period = m_aliveInterval * 2 / 3;
                m_keepAliveTimer->start(period < 1 ? 1 : period,
                                        CSessionAliveTimer::Procedure(&CRtspClientSessionImpl::onKeepAliveTimer, this));
            }
            CLIENT_LOG(CLIENT_INFO, "alive_timerid:%ld, alive_interval:%d \n", static_cast<long>(m_aliveTimerId),
                       m_aliveInterval);
        }
        if (m_firstReplyTimer != nullptr && m_firstReplyTimer->runState() == CSessionAliveTimer::runStarted) {
            m_firstReplyTimer->stop();
        }
    }
    notifyOwner(MSG_RTSP_PLAY, 0);
}

void CRtspClientSessionImpl::deal_pause_rsp(int status) {
    if (status == 200) {
        notifyOwner(MSG_RTSP_PAUSE, 0);
        return;
    }
    CLIENT_LOG(CLIENT_ERROR, "pause response code error: %d!\n", status);
    fail(RTSP_ERR_BAD_ANSWER);
}

void CRtspClientSessionImpl::deal_teardown_rsp() {
    const std::string& overrideUrl = m_context->teardownRequest.urlOverride;
    for (int i = 0; i < m_sdp.getMediaCount(); ++i) {
        const char* control = m_sdp.getMediaControl(i);
        if (control != nullptr && *control != '\0' && overrideUrl.find(control) != std::string::npos) {
            m_context->removeMediaRecords(i);
        }
    }
    if (!m_context->mediaRecords.empty() && !overrideUrl.empty()) return;
    if (m_stateMachine.reset() == S_FINISH) CLIENT_LOG(CLIENT_INFO, "deal_teardown_rsp RtspState::S_FINISH!\n");
}

int CRtspClientSessionImpl::redirect(int status) {
    if (status != 301 && status != 302) return 1;
    if (m_redirectDisabled) {
        // The owner decides; the session follows no redirect of any request,
        // and what was queued behind the redirected one does not leave.
        CLIENT_LOG(CLIENT_INFO, "notify redirect message \n");
        m_stateMachine.reset();
        int sink;
        {
            CGuard owner(m_ownerLock);
            sink = m_clientSink;
        }
        if (sink != 0) Notify(sink, MSG_RTSP_REDIRECT, 0);
        return 0;
    }
    const std::string location = m_context->url.substr(0, 255);
    const std::string previous = m_lastUrl;
    if (location.compare(0, 7, "rtsp://") != 0 || ++m_redirects > kMaxRedirects) {
        CLIENT_LOG(CLIENT_ERROR, "redirect fail! url:%s\n", Ravud::redactUrl(location).c_str());
        fail(RTSP_ERR_REDIRECT);
        return 0;
    }
    if (m_stateMachine.reset() == S_FINISH) {
        CLIENT_LOG(CLIENT_ERROR, "session_reset failed. \n");
        CLIENT_LOG(CLIENT_ERROR, "redirect failed! \n");
        return -1;
    }
    // Credentials stay with the server they were given for.
    if (authority(location) != authority(previous) && !hasCredentials(location)) {
        m_auth.username.clear();
        m_auth.password.clear();
        m_challenge.clear();
        m_auth.setChallenge(std::string());
        m_context->commonHeaders.remove_if([](const ExtraHeader& h) { return h.name == "Authorization"; });
    }
    m_authTries = 0;
    m_context->reset();
    m_context->mediaRecords.clear();
    m_context->setupReplies.clear();
    if (m_channel != nullptr && m_channel->setExceptionCallback(StreamSvr::ChannelExceptionProc()) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "CRtspClientSession::create_trans_channel >>> setCommandCallback failed.\n");
    }
    // The new connection is made from the session's own thread, away from
    // the receive callback of the connection being left.
    m_redirectUrl = location;
    m_redirectPending = true;
    Notify(GetID(), kMsgRedirect, 0);
    return 0;
}

void CRtspClientSessionImpl::runRedirect() {
    StreamSvr::CTransportChannelInterleave* old;
    {
        // A close that came first keeps the channel to stop it; one that
        // comes later finds none.
        CGuard guard(m_lock);
        CGuard state(m_stateLock);
        if (m_state == 2) return;
        old = m_channel;
        m_channel = nullptr;
    }
    // The transport's own channels feed the media session that Init replaces.
    dropTalkSource();
    on_redirect();
    if (old != nullptr) old->destroy();
    std::string url;
    {
        CGuard guard(m_lock);
        m_redirectPending = false;
        url = m_redirectUrl;
    }
    {
        CGuard state(m_stateLock);
        if (m_state == 2) return;
    }
    int sink;
    RtspMessageProc proc;
    {
        CGuard owner(m_ownerLock);
        sink = m_clientSink;
        proc = m_messageProc;
    }
    if (Init(url.c_str(), sink, 0, proc) != 0) {
        CLIENT_LOG(CLIENT_ERROR, "redirect fail! url:%s\n", Ravud::redactUrl(url).c_str());
        fail(RTSP_ERR_REDIRECT);
    }
}

bool CRtspClientSessionImpl::makerServer() {
    return m_sdp.getPacketizationSupported() == 0 || m_sdp.isRtpPayloadSupported() == 1;
}

int CRtspClientSessionImpl::sendParameter(const char* body) {
    CGuard parameter(m_parameterLock);
    CGuard guard(m_lock);
    const std::string type = m_context->parameterRequest.contentType;
    const std::string saved = m_context->parameterRequest.body;
    m_context->parameterRequest.contentType = "text/parameters";
    m_context->parameterRequest.body = body;
    sendState(RTSP_METHOD_SET_PARAMETER);
    m_context->parameterRequest.contentType = type;
    m_context->parameterRequest.body = saved;
    return 0;
}

bool CRtspClientSessionImpl::forceIFrame() {
    {
        CGuard guard(m_lock);
        if (m_sdpInfo.valid == 0) {
            CLIENT_LOG(CLIENT_ERROR, "invalid paramter NULL\n");
            return false;
        }
        if (!makerServer()) return false;
    }
    sendParameter("Request:Force IFrame");
    return true;
}

int CRtspClientSessionImpl::setBufferStrategy(int len, const int* strategy) {
    {
        CGuard guard(m_lock);
        if (m_sdpInfo.valid == 0) {
            CLIENT_LOG(CLIENT_ERROR, "invalid paramter NULL\n");
            return -1;
        }
        if (!makerServer()) return -2;
    }
    if (len != 4 || strategy == nullptr) {
        CLIENT_LOG(CLIENT_ERROR, "invalid param opt = %p, len = %d, stLen = %d\n", static_cast<const void*>(strategy),
                   len, 4);
        return -3;
    }
    static const char* const kBodies[] = {"Request:Buffer default", "Request:Buffer fluency",
                                          "Request:Buffer realtime"};
    if (*strategy < 0 || *strategy > 2) {
        CLIENT_LOG(CLIENT_ERROR, "invalid buffer strategy = %d\n", *strategy);
        return 0;
    }
    sendParameter(kBodies[*strategy]);
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
