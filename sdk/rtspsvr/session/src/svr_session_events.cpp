/*
 * Carries events out of and into a running session. Stream and media events come in and either
 * mark activity, adjust the sending or end the session; notify_session_event reports to the
 * application's eventProc. end_session tells the application, stops the timer, sends an offline
 * notice if a reason was set, and destroys the session last. The rest sends keep-alive requests
 * and looks up the source key and the network adaption flag.
 */
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "infra/clock.h"
#include "rtspsvr_session/svr_session_base.h"
#include "rtspsvr_svrconfig/naa_config.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamapp_rtsp/rtsp_req_parser.h"
#include "streamapp_session/session_alive_timer.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediasession/media_session.h"

namespace Korvex {
namespace StreamApp {

#define SESSION_EVENT_LOG(level, ...)                                                                  \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)
#define SE_INFO StreamSvr::SVR_LOG_INFO
#define SE_WARN StreamSvr::SVR_LOG_WARN
#define SE_ERR StreamSvr::SVR_LOG_ERR

namespace {

// These values and the media values below do not overlap. 0 and 1 are missing because
// onStreamEvent handles them before it passes an event on.
enum {
    kStreamSdpChange = 2,
    kStreamPlayComplete = 3,
    kStreamInternalError = 4,
    kStreamEncryptChange = 8,
    kStreamPlayOver = 11,
    kStreamSourceReady = 12,
    kStreamMisrouted = 13,
    kStreamSdpChanging = 14,
};

enum {
    kMediaRtcpBye = 5,
    kMediaSendRtcp = 6,
    kMediaRecvRtcp = 7,
    kMediaLostFrame = 9,
    kMediaPacket = 10,
    kMediaFrameSent = 15,
    kMediaContentChange = 16,
};

// Subscription bits of the request events, by stream kind.
int subscriptionBit(const char* kind)
{
    // The bits combine into a mask, so 6 subscribes to live and vod. Any other kind gives 0 and
    // matches no mask.
    if (std::strcmp(kind, "talk") == 0) {
        return 1;
    }
    if (std::strcmp(kind, "live") == 0) {
        return 2;
    }
    if (std::strcmp(kind, "vod") == 0) {
        return 4;
    }
    return 0;
}

}  // namespace

// The meaning of the argument depends on the event: a record pointer for a sent frame, an
// exception flag for the end of a live session, an RTSP method for a request. Without an eventProc
// nothing is reported.
void CSvrSessionBase::notify_session_event(int event, std::intptr_t argument)
{
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    if (event == kSessionEventNone) {
        return;
    }
    if (config->eventProc.empty()) {
        SESSION_EVENT_LOG(SE_ERR, "eventProc is empty \n");
        return;
    }
    if (event == kSessionEventFrameSent) {
        const StreamSvr::MediaEventRecord* record = reinterpret_cast<const StreamSvr::MediaEventRecord*>(argument);
        if (record == nullptr) {
            SESSION_EVENT_LOG(SE_ERR, "arg null point \n");
            return;
        }
        // Lives on the stack, so the pointer the callback gets is valid only during the call.
        SessionFrameEvent data;
        std::memset(&data, 0, sizeof(data));
        data.frameIndex = record->value;
        data.session = this;
        config->eventProc(event, &data, static_cast<int>(sizeof(data)));
        return;
    }
    // Relies on the numeric order of the event constants: whatever lies outside this range is
    // dropped without a log line.
    if (event < kSessionEventLiveDescribe || event > kSessionEventRequest) {
        return;
    }
    SESSION_EVENT_LOG(SE_INFO, "notify_session_event, event = %d, arg = %p \n", event,
                      reinterpret_cast<const void*>(argument));
    // 2 is the ordinary state. The end of a live session gives 1 after an exception and 0
    // otherwise, and a TEARDOWN request event gives 1.
    int state = 2;
    int method = static_cast<int>(argument);
    if (event == kSessionEventLiveEnd) {
        state = argument != 0 ? 1 : 0;
        method = RTSP_METHOD_TEARDOWN;
    } else if (event == kSessionEventLiveDescribe) {
        method = RTSP_METHOD_DESCRIBE;
    } else if (method == RTSP_METHOD_TEARDOWN) {
        state = 1;
    }
    std::unique_ptr<RtspSessionInfo> info(new (std::nothrow) RtspSessionInfo);
    if (!info || get_rtspsession_state(state, *info, method) < 0) {
        SESSION_EVENT_LOG(SE_ERR, "get_rtspsession_state failed. \n");
        return;
    }
    // Only request events are filtered by subscription. With a mask of 4 a live session has bit 2,
    // 4 & 2 is 0, and the event is dropped.
    if (event == kSessionEventRequest &&
        (config->RtspSvrConfigSubcribeRtspState & subscriptionBit(info->streamKind)) == 0) {
        return;
    }
    config->eventProc(event, info.get(), static_cast<int>(sizeof(RtspSessionInfo)));
}

// Returns 0 when the session goes on and -1 after it was told to exit.
int CSvrSessionBase::on_session_stream_event(int event, std::intptr_t data)
{
    const char* content = m_url_info.content.c_str();
    switch (event) {
    case kStreamSdpChange:
    case kStreamSdpChanging: {
        SESSION_EVENT_LOG(SE_WARN, "rtsp session:%s sdp %s!, disconnect:%d, proto=%d \n", content,
                          event == kStreamSdpChange ? "Changed" : "Changing", m_disconnect_on_encode_change ? 1 : 0,
                          m_packet_type);
        const SdpInfo* sdp = reinterpret_cast<const SdpInfo*>(data);
        // Covers both SDP events. A null description or an unchanged mark needs no action, and the
        // session goes on either way.
        if (m_packet_type == 1 && !m_disconnect_on_encode_change) {
            // Private frames carry their own description: only the sending
            // follows the new source.
            bool changed = false;
            {
                // The lock guards the mark only; setAlgorithm is called after it is released.
                Ravud::CRecursiveGuard guard(m_lock);
                if (sdp != nullptr && sdp->kind != m_sdp_mark) {
                    m_sdp_mark = sdp->kind;
                    changed = true;
                }
            }
            if (changed) {
                setAlgorithm(1);
            }
            return 0;
        }
        // If the client was told ABCD, a new text AB is its start and the session goes on. ABCDE
        // is not, so the session ends. An announced change that is not complete yet does not get
        // this check.
        if (event == kStreamSdpChange && sdp != nullptr) {
            bool goesOn = false;
            {
                Ravud::CRecursiveGuard guard(m_lock);
                const std::string& ours = m_rtsp_info.describeReply.body;
                // The client keeps what it was told when the new description
                // is the start of the old one.
                if (sdp->kind != m_sdp_mark && !ours.empty() && ours.compare(0, sdp->text.size(), sdp->text) == 0 &&
                    sdp->text.size() <= ours.size()) {
                    m_sdp_mark = sdp->kind;
                    goesOn = true;
                }
            }
            if (goesOn) {
                setAlgorithm(1);
                return 0;
            }
        }
        // The client would otherwise go on decoding with a description that no longer fits the
        // stream.
        exit(true);
        return -1;
    }
    case kStreamPlayComplete:
        SESSION_EVENT_LOG(SE_WARN, "rtsp session:%s play complete!\n", content);
        // The session stays open after this event, unlike after play over, which ends it.
        if (is_playback_by_token()) {
            hand_replay_parameter(1);
        }
        return 0;
    case kStreamInternalError:
        SESSION_EVENT_LOG(SE_ERR, "rtsp session:%s internal error!\n", content);
        // The reason must be set before end_session runs, because it picks the notice text from
        // it. Other packet types set no reason here and get no notice.
        if (m_packet_type == 1 || m_packet_type == 5) {
            m_offline_reason = kOfflineInternalError;
        }
        exit(true);
        return -1;
    case kStreamEncryptChange:
        SESSION_EVENT_LOG(SE_INFO, "rtsp session:%s encrypt config Change!\n", content);
        exit(true);
        return -1;
    case kStreamPlayOver:
        SESSION_EVENT_LOG(SE_INFO, "rtsp session:%s play over!\n", content);
        if (m_packet_type == 1 || m_packet_type == 5) {
            m_offline_reason = kOfflineFileOver;
        }
        exit(true);
        return -1;
    case kStreamSourceReady:
        SESSION_EVENT_LOG(SE_INFO, "rtsp session:Src Ready!\n");
        on_source_ready();
        return 0;
    case kStreamMisrouted:
        SESSION_EVENT_LOG(SE_WARN, "This is a wrong way.\n");
        return 0;
    default:
        SESSION_EVENT_LOG(SE_ERR, "rtsp session: %s recv unknown eventType:%d!\n", content, event);
        exit(true);
        return -1;
    }
}

// The result is -1 for every event, so it says nothing about success.
int CSvrSessionBase::onMediaEvent(int event, const StreamSvr::MediaEventRecord* record)
{
    switch (event) {
    // The exchange reads and clears the flag in one step. Of the thousands of packets between two
    // timer ticks only the first stamps the time, which spares the rest a clock read and a timer
    // reset.
    case kMediaPacket:
        // Packets count as activity once per keep-alive check.
        if (!m_keep_alive_tick.exchange(false)) {
            break;
        }
        // fall through
    case kMediaSendRtcp:
    case kMediaRecvRtcp:
        mark_activity();
        break;
    case kMediaRtcpBye:
        SESSION_EVENT_LOG(SE_INFO, "receive streamEventReceiveRtcpBYE \n");
        // A BYE is an ordinary end, hence false where the error paths pass true.
        exit(false);
        break;
    case kMediaLostFrame:
        notify_session_event(kSessionEventNone, 0);
        break;
    case kMediaFrameSent:
        notify_session_event(kSessionEventFrameSent, reinterpret_cast<std::intptr_t>(record));
        break;
    case kMediaContentChange:
        SESSION_EVENT_LOG(SE_INFO, "receive streamEventContentChange,auth rechallenge \n");
        // A missing module is only logged. When the new challenge fails, the state is set to
        // refused before the session exits.
        if (m_auth_module == nullptr) {
            SESSION_EVENT_LOG(SE_ERR, "auth_module is null \n");
        } else if (m_auth_module->reChallenge() != 0) {
            SESSION_EVENT_LOG(SE_ERR, "auth rechallenge failed,close session\n");
            m_auth_state = kAuthStateRefused;
            exit(true);
        }
        break;
    default:
        break;
    }
    return -1;
}

// The order matters: the application is told while the session data is still there, the notice
// needs the connection, and destroy_session comes last so that nothing here touches the session
// after it.
void CSvrSessionBase::end_session(bool exception)
{
    m_playing = false;
    if (m_url_info.urlType == 0) {
        notify_session_event(kSessionEventLiveEnd, exception ? 1 : 0);
    }
    // The application sees a TEARDOWN whatever ended the session; what it
    // answers goes nowhere.
    std::string answer;
    // An empty answer is accepted for TEARDOWN only. The request text is not empty, so the record
    // carries state 0.
    notify_rtsp_msg("TEARDOWN", answer, RTSP_METHOD_TEARDOWN, 1);
    // A quick test for any subscription; notify_session_event then checks the bit of this stream
    // kind.
    if (currentRtspSvrConfig()->RtspSvrConfigSubcribeRtspState != 0) {
        notify_session_event(kSessionEventRequest, RTSP_METHOD_TEARDOWN);
    }
    stop_alive_timer();
    const char* notice = nullptr;
    if (m_offline_reason == kOfflineFileOver) {
        notice = "OffLine:File Over";
    } else if (m_offline_reason == kOfflineInternalError) {
        notice = "OffLine:Internal Error";
    }
    if (notice != nullptr) {
        // The notice is a GET_PARAMETER request with the reason as its body. It is sent without
        // waiting for a reply.
        CRtspInfo info;
        info.parameterRequest.contentType = "text/parameters";
        info.parameterRequest.body = notice;
        CRtspReqParser builder;
        RtspText text = builder.getRequest(RTSP_METHOD_GET_PARAMETER, 1, &info);
        if (text) {
            SESSION_EVENT_LOG(SE_INFO, "send get parameter:%s\n", text.get());
            send_msg(text.get(), static_cast<int>(std::strlen(text.get())));
        }
    }
    destroy_session();
}

// Called from the timer check when the session is not idle for too long. If the client replies,
// recv_request stamps the time and so keeps the session alive. Switching this off does not switch
// off the time-out.
void CSvrSessionBase::send_keep_alive()
{
    if (!currentRtspSvrConfig()->RtspSvrConfigSendKeepAliveEnable) {
        return;
    }
    char host[64] = "0.0.0.0";
    if (m_peer_addr.IsValid()) {
        m_peer_addr.GetIpStr(host, sizeof(host));
    }
    const int port = m_peer_addr.IsValid() ? m_peer_addr.GetPort() : 0;
    CRtspInfo info;
    char url[512];
    // Names the peer's host and port and the content path; a longer text is cut to 511 characters.
    std::snprintf(url, sizeof(url), "rtsp://%s:%d/%s", host, port, m_url_info.content.c_str());
    info.url = url;
    info.userAgent = "Rtsp Server/3.0";
    CRtspReqParser builder;
    // The sequence number rises with each request, even when the send fails.
    RtspText text = builder.getRequest(m_keep_alive_method, ++m_keep_alive_cseq, &info);
    if (text) {
        send_msg(text.get(), static_cast<int>(std::strlen(text.get())));
    }
}

// Fills the key only for a live URL with a channel and subtype of at least 0. In all other cases
// it returns -1 and leaves the key untouched; the media session only decides which error is
// logged.
int CSvrSessionBase::get_source_key(SessionSourceKey& key)
{
    if (m_url_info.urlType == 0 && m_url_info.channel >= 0 && m_url_info.subtype >= 0) {
        key.channel = m_url_info.channel;
        key.subtype = m_url_info.subtype;
        key.session = this;
        return 0;
    }
    if (m_media_session == nullptr) {
        SESSION_EVENT_LOG(SE_ERR, "mediasession invalid \n");
        return -1;
    }
    // The media session has no source query of its own here.
    SESSION_EVENT_LOG(SE_ERR, "get source info failed\n");
    return -1;
}

// Returns 0 even when no entry applies, and then leaves the flag as it was, so the caller must set
// a default first.
int CSvrSessionBase::get_naa_flag(uint8_t& flag)
{
    const NetAutoAdaptorConfigPtr config = currentNetAutoAdaptorConfig();
    const int channel = m_url_info.channel;
    const int subtype = m_url_info.subtype;
    // The bounds protect the table access: with a count of 16 the last valid channel is 15, and
    // subtypes run from 0 to 3.
    if (config && config->entries != nullptr && channel >= 0 && channel < config->count && subtype >= 0 &&
        subtype < 4) {
        flag = config->entries[channel].adapt[subtype] ? 1 : 0;
        SESSION_EVENT_LOG(SE_INFO, "NetAutoAdaptorConfig channel_num=%d, stream_type=%d, SessionNaaFlag=%d\n", channel,
                          subtype, flag);
    }
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
