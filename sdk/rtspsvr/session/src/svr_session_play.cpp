/*
 * Carries a session through PLAY, PAUSE, TEARDOWN and SET_PARAMETER. deal_play_request turns the
 * parsed request into one for the media, converts the played range back for the answer and hooks
 * up the talk sink; the streaming itself begins in start_streaming, after the answer is sent. Talk
 * frames run the other way, from the media session through talk_frame_proc to the sink. PLAY and
 * TEARDOWN also need the description sent earlier, to tell which track a URL names. A handler that
 * ends the session calls exit() and returns -1, even after a successful TEARDOWN.
 */
#include <cstring>
#include <string>
#include <vector>

#include "infra/function.h"
#include "rtspsvr_session/svr_session_base.h"
#include "rtspsvr_session/time_zone.h"
#include "rtspsvr_source/talk_sink.h"
#include "sdp_controls.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediaadapter/onviffileplaybackmediaadapter.h"
#include "streamsvr_mediasession/media_session.h"

namespace Korvex {
namespace StreamApp {

#define SESSION_PLAY_LOG(level, ...)                                                                   \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)

namespace {

const char kPlaybackByToken[] = "cam/playback?token=";

StreamSvr::ClockTime toMediaClock(const ClockTime& t)
{
    StreamSvr::ClockTime out;
    out.year = t.year;
    out.month = t.month;
    out.day = t.day;
    out.hour = t.hour;
    out.minute = t.minute;
    out.second = t.second;
    return out;
}

// The media's range, as the PLAY answer renders it.
void answerRange(const StreamSvr::MediaPlayInfo& played, int requestedKind, RangeInfo& range)
{
    switch (played.rangeKind) {
    case StreamSvr::rangeNpt:
        range.kind = RTSP_RANGE_NPT;
        range.npt.start = played.nptStart;
        // The media's open end is 0, the answer's -1.
        range.npt.end = played.nptEnd > 0 ? played.nptEnd : -1.0;
        break;
    case StreamSvr::rangeByte:
        range.kind = RTSP_RANGE_BYTE;
        range.byte.start = played.byteStart;
        range.byte.end = played.byteEnd;
        break;
    default:
        // No range asked, none answered.
        range.kind = requestedKind;
        break;
    }
}

// Whether the header lines of a request hold "EncodeChange" with a value
// that asks to disconnect.
bool asksDisconnectOnEncodeChange(const std::string& request)
{
    size_t at = 0;
    while (at < request.size()) {
        size_t end = request.find("\r\n", at);
        if (end == std::string::npos) {
            end = request.size();
        }
        const std::string line = request.substr(at, end - at);
        if (line.empty() && at > 0) {
            break;  // the body begins
        }
        const size_t name = line.find("EncodeChange");
        // The 12 is the length of "EncodeChange", so the value is looked for only after the name.
        if (name != std::string::npos && line.find("Disconnect", name + 12) != std::string::npos) {
            return true;
        }
        at = end + 2;
    }
    return false;
}

// A parameter body without the line ends a client may put after it.
std::string trimmedBody(const std::string& body)
{
    // The commands are compared as whole strings, so a trailing line end would spoil the match:
    // "Request:Force IFrame" followed by CRLF has 22 characters and comes back with 20. A body of
    // nothing but blanks and line ends comes back empty.
    size_t end = body.size();
    while (end > 0 && (body[end - 1] == '\r' || body[end - 1] == '\n' || body[end - 1] == ' ')) {
        --end;
    }
    return body.substr(0, end);
}

}  // namespace

bool CSvrSessionBase::is_playback_by_token() const
{
    // The null test is part of the result: callers use m_media_adapter without a check of their
    // own once this returns true.
    return m_media_adapter != nullptr && m_url_info.content.find(kPlaybackByToken) != std::string::npos;
}

// Needs a media adapter, and m_time_zone must be set first because it goes into the parameter. The
// parameter and its SDP live only for this call.
void CSvrSessionBase::hand_replay_parameter(int endFlag)
{
    SdpInfo sdp;
    sdp.set(m_rtsp_info.describeReply.body.c_str(), m_sdp_mark);
    StreamSvr::COnvifFilePlaybackMediaAdapterParameter parameter(
        sdp, static_cast<int>(m_rtsp_info.playRequest.cseq), endFlag, m_time_zone);
    m_media_adapter->setParameter(&parameter);
}

int CSvrSessionBase::fail_play(uint32_t cseq, int status)
{
    // Answered only while this PLAY is at the head of the queue.
    answerRequest(cseq, RTSP_METHOD_PLAY, status, true);
    exit(true);
    return -1;
}

// The order matters: the zone is stored before the replay parameter and the clock conversion use
// it, and the talk sink is attached and m_playing set before the answer, since sending the answer
// starts the stream.
int CSvrSessionBase::deal_play_request(uint32_t cseq)
{
    const int strategy = handle_transportStrategy();
    if (strategy != 0) {
        SESSION_PLAY_LOG(StreamSvr::SVR_LOG_ERR, "handle transport strategy failed, ret = %d!\n", strategy);
        answerRequest(cseq, RTSP_METHOD_PLAY, 500, true);
        exit(true);
        return -1;
    }
    const RtspSvrConfigPtr config = currentRtspSvrConfig();
    m_time_zone = config->m_time_zone;
    if (is_playback_by_token()) {
        hand_replay_parameter(0);
    }
    // The event goes out before the request is carried out, so a subscriber also hears of a PLAY
    // that then fails.
    if (config->RtspSvrConfigSubcribeRtspState != 0) {
        notify_session_event(kSessionEventRequest, RTSP_METHOD_PLAY);
    }
    if (m_media_session == nullptr) {
        SESSION_PLAY_LOG(StreamSvr::SVR_LOG_ERR, "play media failed!\n");
        return fail_play(cseq, 500);
    }

    const std::vector<std::string> controls = sdpMediaControls(m_rtsp_info.describeReply.body);
    StreamSvr::MediaPlayRequest play;
    // The index comes from matching the URL with the controls of the description; a negative one
    // means that the URL names no single track.
    play.mediaIndex = mediaIndexInUrl(controls, m_rtsp_info.url);
    const RangeInfo& asked = m_rtsp_info.playRequest.range;
    switch (asked.kind) {
    case RTSP_RANGE_CLOCK: {
        ClockTime begin = {};
        ClockTime end = {};
        // With a zone the table does not know, the times go unmoved, but
        // still as calendar times: never the client's fields as they came.
        const ClockTime& b = asked.clock.start;
        const ClockTime& e = asked.clock.end;
        // The client's clock times are moved into m_time_zone here and moved back with
        // toUtcTimeRecord for the answer. Begin and end fall back separately, each to zone 0 when
        // its own conversion fails.
        if (toZoneTimeRecord(m_time_zone, b.year, b.month, b.day, b.hour, b.minute, b.second, begin) != 0) {
            toZoneTimeRecord(0, b.year, b.month, b.day, b.hour, b.minute, b.second, begin);
        }
        // Year 0 marks an open end and must not be converted, since it is not a calendar date.
        if (e.year == 0) {
            end = e;  // open end
        } else if (toZoneTimeRecord(m_time_zone, e.year, e.month, e.day, e.hour, e.minute, e.second, end) != 0) {
            toZoneTimeRecord(0, e.year, e.month, e.day, e.hour, e.minute, e.second, end);
        }
        play.rangeKind = StreamSvr::rangeClock;
        play.clockStart = toMediaClock(begin);
        play.clockEnd = toMediaClock(end);
        break;
    }
    case RTSP_RANGE_NPT:
        play.rangeKind = StreamSvr::rangeNpt;
        // Negative values are replaced because the media takes 0 instead: a start of -1 plays from
        // 0, and an open end of -1 goes out as 0, which answerRange turns back into -1.
        play.nptStart = asked.npt.start < 0 ? 0 : asked.npt.start;
        play.nptEnd = asked.npt.end < 0 ? 0 : asked.npt.end;
        break;
    case RTSP_RANGE_BYTE:
        play.rangeKind = StreamSvr::rangeByte;
        play.byteStart = asked.byte.start;
        play.byteEnd = asked.byte.end;
        break;
    default:
        play.rangeKind = asked.kind;
        break;
    }
    play.speed = m_rtsp_info.playRequest.speed;
    // The leading CRLF ties the match to the start of a line, so the same words inside another
    // header's value do not count.
    play.iFrameOnly = m_request_in_hand.find("\r\nFrames: intra") != std::string::npos;
    SESSION_PLAY_LOG(StreamSvr::SVR_LOG_INFO,
                     "reqest range type=%d,playRequest.rangeInfo=%d, speed =%lf, onlyIframe=%d \n", asked.kind,
                     play.rangeKind, play.speed, play.iFrameOnly ? 1 : 0);

    StreamSvr::MediaPlayInfo played;
    if (m_media_session->playMedia(play, &played) < 0) {
        SESSION_PLAY_LOG(StreamSvr::SVR_LOG_ERR, "play media failed!\n");
        return fail_play(cseq, 500);
    }

    RangeInfo& range = m_rtsp_info.playReply.range;
    if (asked.kind == RTSP_RANGE_CLOCK) {
        const ClockTime playedBegin = {played.clockStart.year,   played.clockStart.month,  played.clockStart.day,
                                       played.clockStart.hour,   played.clockStart.minute, played.clockStart.second,
                                       0};
        const ClockTime playedEnd = {played.clockEnd.year, played.clockEnd.month,  played.clockEnd.day,
                                     played.clockEnd.hour, played.clockEnd.minute, played.clockEnd.second,
                                     0};
        range.kind = RTSP_RANGE_CLOCK;
        // A media that answers no time keeps the asked one.
        if (playedBegin.year == 0 || toUtcTimeRecord(m_time_zone, playedBegin.year, playedBegin.month, playedBegin.day,
                                                     playedBegin.hour, playedBegin.minute, playedBegin.second,
                                                     range.clock.start) != 0) {
            // Also reached when the time cannot be converted back, as with a zone the table does
            // not know; the asked time is already in the client's own terms.
            range.clock.start = asked.clock.start;
        }
        if (playedEnd.year == 0 || toUtcTimeRecord(m_time_zone, playedEnd.year, playedEnd.month, playedEnd.day,
                                                   playedEnd.hour, playedEnd.minute, playedEnd.second,
                                                   range.clock.end) != 0) {
            range.clock.end = asked.clock.end;
        }
    } else {
        answerRange(played, asked.kind, range);
    }
    SESSION_PLAY_LOG(StreamSvr::SVR_LOG_INFO, "play rsp, range type=%d\n", range.kind);

    // playReply outlives one request, so a PLAY after a PAUSE would otherwise add its entries to
    // the old ones.
    m_rtsp_info.playReply.rtpInfo.clear();
    for (int track = 0; track < kMaxTracks; ++track) {
        StreamSvr::RtpHeaderInfo& info = played.tracks[track];
        if (info.trackId < 0) {
            continue;
        }
        // Local copies let syncRtpInfo change the numbers for a replay by token; other streams
        // answer what the media reported.
        uint16_t sequence = info.sequence;
        uint32_t rtpTime = info.rtpTime;
        if (is_playback_by_token()) {
            m_media_adapter->syncRtpInfo(track, &sequence, &rtpTime, info.ssrc);
        }
        RtpInfoEntry entry;
        entry.track = track;
        entry.rtptime = rtpTime;
        entry.seq = sequence;
        m_rtsp_info.playReply.rtpInfo.push_back(entry);
    }

    // Only a session with a back channel has a sink to attach.
    if (m_talk_sink != nullptr) {
        // The sink gives the index its frames arrive on, and talk_frame_proc then passes them to
        // the sink's put(). A failed attach ends the session with 500.
        const int index = m_talk_sink->getRecvIndex();
        const int attached = m_media_session->attachDataProc(
            index, StreamSvr::CDataSink::DataProc(&CSvrSessionBase::talk_frame_proc, this));
        if (attached != 0) {
            SESSION_PLAY_LOG(StreamSvr::SVR_LOG_WARN, "session: %s attach failed!\n", m_url_info.content.c_str());
            return fail_play(cseq, 500);
        }
    }

    // The flag is only set here, so a later PLAY without the header leaves it on.
    if (asksDisconnectOnEncodeChange(m_request_in_hand)) {
        m_disconnect_on_encode_change = true;
    }
    m_playing = true;
    // The answer starts the streaming once it is sent.
    answerRequest(cseq, RTSP_METHOD_PLAY, 200, true);
    return 0;
}

bool CSvrSessionBase::start_streaming()
{
    if (m_media_session == nullptr) {
        return false;
    }
    m_media_session->startStreaming(StreamSvr::SessionFrameProc());
    return true;
}

// A frame can arrive after release_media has cleared the sink; it is then refused, as is an
// invalid frame.
bool CSvrSessionBase::on_talk_frame(int track, StreamSvr::CMediaFrame& frame)
{
    if (!frame.valid() || m_talk_sink == nullptr) {
        return false;
    }
    return m_talk_sink->put(track, frame) == 0;
}

int CSvrSessionBase::talk_frame_proc(int track, StreamSvr::CMediaFrame& frame)
{
    return on_talk_frame(track, frame) ? 0 : -1;
}

int CSvrSessionBase::deal_pause_request(uint32_t cseq)
{
    if (currentRtspSvrConfig()->RtspSvrConfigSubcribeRtspState != 0) {
        notify_session_event(kSessionEventRequest, RTSP_METHOD_PAUSE);
    }
    // A missing media session and a failed pause are treated alike: 400, and the session ends.
    if (m_media_session == nullptr || m_media_session->pauseMedia() < 0) {
        SESSION_PLAY_LOG(StreamSvr::SVR_LOG_ERR, "pause media failed!\n");
        answerRequest(cseq, RTSP_METHOD_PAUSE, 400, true);
        exit(true);
        return -1;
    }
    m_playing = false;
    if (m_url_info.urlType != 0) {
        answerRequest(cseq, RTSP_METHOD_PAUSE, 200, true);
    } else {
        // A live stream cannot pause: the client is told so and the session
        // goes on.
        answerRequest(cseq, RTSP_METHOD_PAUSE, 455, false);
    }
    return 0;
}

// With tracks 0 and 1 set up, a TEARDOWN of track 1 leaves one record, so only that media is
// stopped and 0 is returned. A following one for track 0 empties the list and ends the session, as
// a URL that names no track does at once.
int CSvrSessionBase::deal_teardown_request(uint32_t cseq)
{
    const int index = mediaIndexInUrl(sdpMediaControls(m_rtsp_info.describeReply.body), m_rtsp_info.url);
    if (index >= 0) {
        m_rtsp_info.removeMediaRecords(index);
        if (!m_rtsp_info.mediaRecords.empty()) {
            SESSION_PLAY_LOG(StreamSvr::SVR_LOG_INFO, "stopMedia a media! , mediaIndex:%d\n", index);
            if (m_media_session != nullptr) {
                m_media_session->stopMedia(&index);
            }
            answerRequest(cseq, RTSP_METHOD_TEARDOWN, 200, true);
            return 0;
        }
    }
    // The aggregate, or the last track: the session ends.
    answerRequest(cseq, RTSP_METHOD_TEARDOWN, 200, true);
    exit(false);
    return -1;
}

// Every path answers 200, also for an unknown parameter, another content type or a session without
// media.
int CSvrSessionBase::deal_setparameter_request(uint32_t cseq)
{
    if (m_media_session == nullptr) {
        SESSION_PLAY_LOG(StreamSvr::SVR_LOG_WARN, "deal_setparameter_request, media_session is NULL\n");
    }
    const std::string& type = m_rtsp_info.parameterRequest.contentType;
    const std::string body = trimmedBody(m_rtsp_info.parameterRequest.body);
    if (type == "text/parameters") {
        // The place in the array is the strategy number given to set_buffer_strategy: default 0,
        // fluency 1, realtime 2. The loop bound of 3 must follow the array.
        static const char* const kStrategies[] = {"Request:Buffer default", "Request:Buffer fluency",
                                                  "Request:Buffer realtime"};
        if (body == "Request:Force IFrame" && m_media_session != nullptr) {
            m_media_session->startStreaming(StreamSvr::SessionFrameProc());
        } else {
            for (int strategy = 0; strategy < 3; ++strategy) {
                if (body == kStrategies[strategy]) {
                    if (set_buffer_strategy(strategy) < 0) {
                        SESSION_PLAY_LOG(StreamSvr::SVR_LOG_WARN, "set buffer strategy failed for %d \n", strategy);
                    }
                    break;
                }
            }
        }
    }
    answerRequest(cseq, RTSP_METHOD_SET_PARAMETER, 200, true);
    return 0;
}

}  // namespace StreamApp
}  // namespace Korvex
