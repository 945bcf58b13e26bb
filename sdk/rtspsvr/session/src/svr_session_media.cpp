/*
 * Serves an RTSP DESCRIBE by turning the parsed URL into a media session, and later takes that
 * session apart. deal_describe_request checks the URL, joins a shared multicast channel or creates
 * a session of its own, sets options, starts the talk sink if one is wanted and attaches the
 * source last. SessionObserver carries the media's events back into CSvrSessionBase. release_media
 * detaches everything and may run inside a callback; finish_media calls it and then destroys what
 * had to outlive that callback.
 */
#include <cstring>
#include <string>

#include "rtspsvr_multicast/multicast_channel.h"
#include "rtspsvr_session/svr_session_base.h"
#include "rtspsvr_source/talk_sink.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediasession/media_session.h"

namespace Korvex {
namespace StreamApp {

#define SESSION_MEDIA_LOG(level, ...)                                                                  \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)

namespace {

const char kBackChannelTag[] = "www.onvif.org/ver20/backchannel";
// sourceId receives at most 255 characters plus the terminator, 256 bytes in all, so its buffer
// must hold that much before this limit is raised.
const size_t kContentLimit = 255;

// Kinds of media session a DESCRIBE makes.
enum { kKindStream = 2, kKindStreamAndBackChannel = 3 };

// Passes the media session's events to the session.
class SessionObserver : public StreamSvr::IMediaEventObserver {
public:
    // The pointer is borrowed: the session deletes the observer in finish_media and so must
    // outlive it.
    explicit SessionObserver(CSvrSessionBase* session) : m_session(session) {}
    int onSdpEvent(int event, std::intptr_t data) override { return m_session->onStreamEvent(event, data); }
    int onMediaEvent(int event, const StreamSvr::MediaEventRecord* record) override;

private:
    CSvrSessionBase* m_session;
};

// A header line of the request whose name contains "Require" and whose
// value names the back channel.
bool asksBackChannel(const std::string& request)
{
    // Walks the request line by line. A last line without CRLF runs to the end of the text, and at
    // then passes the size and ends the loop.
    size_t at = 0;
    while (at < request.size()) {
        size_t end = request.find("\r\n", at);
        if (end == std::string::npos) {
            end = request.size();
        }
        const std::string line = request.substr(at, end - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && line.compare(0, colon, "Require") == 0 &&
            line.find(kBackChannelTag, colon) != std::string::npos) {
            return true;
        }
        if (end == at) {
            break;  // the blank line ends the headers
        }
        at = end + 2;
    }
    return false;
}

}  // namespace

int SessionObserver::onMediaEvent(int event, const StreamSvr::MediaEventRecord* record)
{
    return m_session->onMediaEvent(event, record);
}

// On success nothing is answered here: m_describe_cseq keeps the number of the request that is
// still open. Each refusal answers with its status, ends the session and returns -1.
int CSvrSessionBase::deal_describe_request(uint32_t cseq)
{
    m_describe_cseq = cseq;
    const auto refuse = [this, cseq](int status) {
        answerRequest(cseq, RTSP_METHOD_DESCRIBE, status, true);
        exit(true);
        return -1;
    };
    if (m_media_session != nullptr) {
        SESSION_MEDIA_LOG(StreamSvr::SVR_LOG_ERR, "m_media_info.media_session has create already !\n");
        return refuse(400);
    }
    const std::string url = m_rtsp_info.url;
    if (parse_url(url.c_str()) < 0) {
        SESSION_MEDIA_LOG(StreamSvr::SVR_LOG_ERR, "parse_url failed, url:%s \n", url.c_str());
        return refuse(404);
    }
    SESSION_MEDIA_LOG(StreamSvr::SVR_LOG_INFO, "request url:%s\n", url.c_str());
    const RtspSvrConfigPtr config = currentRtspSvrConfig();

    const int item = m_url_info.privateMulticast ? 1 : 0;
    if (m_url_info.multicast && m_url_info.channel >= 0 && m_url_info.subtype >= 0) {
        MulticastCfgInfo group;
        // Tracks 0 and 1 are tried in turn and one configured group is enough; only when both
        // lookups fail is the URL refused.
        if (config->get_multicast_cfginfo(item, group, this, m_url_info.channel, m_url_info.subtype, 0) != 0 &&
            config->get_multicast_cfginfo(item, group, this, m_url_info.channel, m_url_info.subtype, 1) != 0) {
            SESSION_MEDIA_LOG(StreamSvr::SVR_LOG_ERR,
                              "Multicast of Stream is NOT enabled. <channel:%d, subtype:%d, configItem:%d> \n",
                              m_url_info.channel, m_url_info.subtype, item);
            return refuse(404);
        }
    }

    const std::string content = m_url_info.content.substr(0, kContentLimit);
    if (m_media_observer == nullptr) {
        m_media_observer = new (std::nothrow) SessionObserver(this);
    }
    if (m_media_observer != nullptr) {
        if (m_url_info.multicast) {
            // The name is the key of the shared channel. It is kept because release_media and
            // finish_media must pass the same name and observer to leave the channel.
            m_source_name = m_url_info.multicastKey.empty() ? content : m_url_info.multicastKey;
            m_multicast_channel = CRtspMulticastService::instance()->getMediaSession(m_source_name.c_str(),
                                                                                      m_media_observer);
            // Both members now point to the same object, so release_media must take the channel
            // path and not destroy it as a session of its own.
            m_media_session = m_multicast_channel;
        } else {
            m_source_name = content;
            m_media_session = StreamSvr::CMediaSession::create(m_media_observer);
        }
    }
    if (m_media_session == nullptr) {
        SESSION_MEDIA_LOG(StreamSvr::SVR_LOG_ERR, "create MediaSession faile, url:%s \n", url.c_str());
        return refuse(404);
    }

    const int kind = asksBackChannel(m_request_in_hand) ? kKindStreamAndBackChannel : kKindStream;
    m_back_channel = kind == kKindStreamAndBackChannel;
    const bool playback = m_url_info.urlType != 0;

    StreamSvr::DataSourceInfo source;
    source.flags = kind == kKindStreamAndBackChannel
                       ? StreamSvr::DataSourceInfo::makeSource | StreamSvr::DataSourceInfo::makeSink
                       : StreamSvr::DataSourceInfo::makeSource;
    source.type = playback ? StreamSvr::dataSourceVod : StreamSvr::dataSourceLive;
    std::memcpy(source.sourceId, content.c_str(), content.size() + 1);
    source.liveCreateProc = config->liveStreamCreateProc;
    source.vodCreateProc = config->vodStreamCreateProc;

    const int flows = config->RtspSvrConfigMediaFlowCalc.streamTypes;
    // Each bit of streamTypes picks one sort of stream: 1 live with back channel, 2 live without,
    // 4 playback. With 5, playback and live with back channel are counted and plain live is not.
    const bool counted = (!playback && m_back_channel && (flows & 1) != 0) ||
                         (!playback && !m_back_channel && (flows & 2) != 0) || (playback && (flows & 4) != 0);
    if (counted) {
        const uint8_t on = 1;
        m_media_session->setOption(StreamSvr::CMediaSession::optionCountSentBytes, &on, sizeof on);
    }
    const int zone = config->m_time_zone;
    m_media_session->setOption(StreamSvr::CMediaSession::optionTimeZone, &zone, sizeof zone);
    const int frameEvents = config->RtspSvrConfigSendFrameEventProc;
    m_media_session->setOption(StreamSvr::CMediaSession::optionFrameState, &frameEvents, sizeof frameEvents);

    // The sink comes first: a source that is already running describes
    // itself at once, and the description keeps the back-channel track only
    // when the sink exists.
    if (kind == kKindStreamAndBackChannel && !config->talkSinkProc.empty()) {
        // A sink that fails to start is destroyed here, and m_talk_sink is set only after a good
        // start, so release_media does not meet the failed one.
        IStreamSink* sink = config->talkSinkProc(content.c_str());
        if (sink == nullptr ||
            sink->start(StreamSvr::StreamFrameProc(&CSvrSessionBase::on_talk_sink_frame, this)) != 0) {
            if (sink != nullptr) {
                sink->destroy();
            }
            SESSION_MEDIA_LOG(StreamSvr::SVR_LOG_WARN, "session: %s create stream sink failed!\n", content.c_str());
            return refuse(404);
        }
        Ravud::CRecursiveGuard guard(m_lock);
        m_talk_sink = sink;
    }
    // This comes last because a running source can report back at once, when the options, the sink
    // and m_back_channel must already be in place.
    const int attached = m_multicast_channel != nullptr
                             ? m_multicast_channel->attachSource(m_media_observer, source)
                             : m_media_session->setDataSource(source);
    if (attached < 0) {
        SESSION_MEDIA_LOG(StreamSvr::SVR_LOG_ERR, "session: %s create media failed!\n", content.c_str());
        return refuse(404);
    }

    return 0;
}

// The group is recorded only after addGroup took it, so release_media removes just what was added.
// Without a multicast channel the result is -1.
int CSvrSessionBase::update_multicast_group(int track, const MulticastCfgInfo& group, int channelId)
{
    if (m_multicast_channel == nullptr) {
        return -1;
    }
    if (!m_multicast_channel->addGroup(*currentRtspSvrConfig(), group, channelId)) {
        SESSION_MEDIA_LOG(StreamSvr::SVR_LOG_ERR, "update_multicast_transport fail!\n");
        return -1;
    }
    m_multicast_groups.emplace_back(group, channelId);
    return 0;
}

// The pointers are taken and cleared under the lock and used after it is released. A second call
// finds null and an empty list and does nothing.
void CSvrSessionBase::release_media()
{
    IStreamSink* sink = nullptr;
    StreamSvr::CMediaSession* session = nullptr;
    CRtspMulticastChannel* channel = nullptr;
    std::vector<std::pair<MulticastCfgInfo, int>> groups;
    {
        Ravud::CRecursiveGuard guard(m_lock);
        sink = m_talk_sink;
        m_talk_sink = nullptr;
        session = m_media_session;
        m_media_session = nullptr;
        channel = m_multicast_channel;
        m_multicast_channel = nullptr;
        groups.swap(m_multicast_groups);
    }
    if (channel != nullptr) {
        for (const auto& group : groups) {
            channel->removeGroup(group.first, group.second);
        }
        // The channel, if this was its last user, lives on until the session
        // is destroyed: this may run inside one of its callbacks.
        CRtspMulticastService::instance()->delMediaSession(m_source_name.c_str(), m_media_observer);
        Ravud::CRecursiveGuard guard(m_lock);
        m_left_channel = true;
    } else if (session != nullptr) {
        // Index -1 stands for all the media; deal_teardown_request passes a real index to stop
        // one.
        const int all = -1;
        session->stopMedia(&all);
        StreamSvr::CMediaSession::destroy(session);
    }
    if (sink != nullptr) {
        sink->destroy();
    }
}

// Must not run inside a callback of the channel, as it destroys the channel and the observer in
// use there. destroyMediaSession still takes the observer as an argument, so the delete comes
// after it.
void CSvrSessionBase::finish_media()
{
    release_media();
    if (m_left_channel) {
        CRtspMulticastService::instance()->destroyMediaSession(m_source_name.c_str(), m_media_observer);
        m_left_channel = false;
    }
    // Nothing calls the observer once its media session is gone.
    delete m_media_observer;
    m_media_observer = nullptr;
}

}  // namespace StreamApp
}  // namespace Korvex
