/*
 * Plays recordings named by a token in a VOD URL. init() asks the application for the record
 * requests, creates the record source, reads its time range and starts it once just to probe
 * frames. Those frames pass through handle_frame() into init_sdp(), which builds the SDP, reports
 * the outcome by event and stops the source. A later start() runs it again, and frames of enabled
 * media then go to the frame callback. m_lock guards state, stream facts, media indexes and enable
 * flags, while m_procMutex guards the two callbacks.
 */
#include "rtspsvr_sources/onvif_file_source.h"

#include <string.h>

#include "component/component.h"
#include "rtspsvr_sources/local_vod_source.h"
#include "rtspsvr_sources/recording_request.h"
#include "rtspsvr_sources/stream_source_factory.h"
#include "streamapp_records/sdp_info.h"
#include "streamapp_session/rtsp_url_parser.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/kxframe.h"

#include "record_controls.h"

namespace Korvex {
namespace StreamApp {

namespace {

// Numeric type 1 counts as a key frame beside the letters 'I' and 'J'; check_init_finished() reads
// the video parameters from these alone.
bool isOnvifKey(int type)
{
    return type == 1 || type == 'I' || type == 'J';
}

bool isOnvifVideo(int type)
{
    return isOnvifKey(type) || type == 2 || type == 'B' || type == 'P';
}

}  // namespace

// Accepts a VOD URL whose key is a token and returns null for anything else. The object comes from
// new and is ended with destroy(), so it must live on the heap.
COnvifFileStreamSource* COnvifFileStreamSource::create(const char* srcId)
{
    if (srcId == nullptr) {
        SVR_ERR("%s: %d invalid content!\n", __FILE__, __LINE__);
        return nullptr;
    }
    RtspUrlInfo info;
    if (!CRtspUrlParser::parseContent(srcId, info)) {
        SVR_ERR("%s: %d parser url content failed!\n", __FILE__, __LINE__);
        return nullptr;
    }
    if (info.urlType != RTSP_URL_VOD) {
        SVR_ERR("%s: %d invalid url type:%d\n", __FILE__, __LINE__, info.urlType);
        return nullptr;
    }
    RtspUrlKeyInfo key;
    if (CRtspUrlParser::getUrlInfo(key, info) < 0 || key.kind != RTSP_URL_KEY_TOKEN) {
        SVR_ERR("%s: %d get playback info failed!\n", __FILE__, __LINE__);
        return nullptr;
    }
    COnvifFileStreamSource* source = new COnvifFileStreamSource(srcId, key);
    SVR_INFO("%s: %d COnvifFileStreamSource::create end\n", __FILE__, __LINE__);
    return source;
}

COnvifFileStreamSource::COnvifFileStreamSource(const char* srcId, const RtspUrlKeyInfo& key)
    : m_content(srcId), m_key(key)
{
}

COnvifFileStreamSource::~COnvifFileStreamSource() {}

int COnvifFileStreamSource::state()
{
    Ravud::CGuard guard(m_lock);
    return m_state;
}

// A return of 0 means probing has begun, not that the SDP is ready; that is told later by event.
// The callback is stored first because init_data_source() starts the frames that lead to those
// events.
int COnvifFileStreamSource::init(const StreamSvr::StreamEventProc& proc)
{
    if (proc.empty()) {
        SVR_ERR("invalid proc !\n");
        return -1;
    }
    {
        Ravud::CGuard guard(m_procMutex);
        m_event = proc;
    }
    const OnvifPlaybackRequestsProc requestsOf = CStreamSourceFactory::playbackSettings().onvifRequests;
    if (requestsOf == nullptr) {
        SVR_ERR("onvif playback streamsource callback == 0. \n");
        return -1;
    }
    Json::Value requests;
    if (requestsOf(m_key.token, &requests) != 0) {
        SVR_ERR("callback failed, token=%s. \n", m_key.token);
        return -1;
    }
    if (get_data_source(requests) < 0) {
        SVR_ERR("get data source failed!\n");
        return -1;
    }
    if (init_data_source() < 0) {
        SVR_ERR("init data source failed.\n");
        return -1;
    }
    SVR_INFO("COnvifFileStreamSource init finished.\n");
    return 0;
}

// Requests whose channels cannot be shifted leave m_streamSource null, so they end in the same
// error as a component that could not be created.
int COnvifFileStreamSource::get_data_source(Json::Value& requests)
{
    // What the application gave goes to the record source only when every
    // element names a channel.
    if (shiftOnvifChannels(requests, CStreamSourceFactory::playbackSettings().startChannel)) {
        m_streamSource = Component::createComponentObject<Stream::IStreamSource>(
            Component::ClassID(kRecordSourceClass), Component::defaultServerInfo(),
            static_cast<const Json::Value&>(requests), kRecordSourceVendor);
    }
    if (!m_streamSource) {
        SVR_ERR("create streamsource failed\n");
        return -1;
    }
    return 0;
}

// Finds the time range by seeking to the end and reading the clock, then doing the same at the
// beginning. That order leaves the source positioned at the start for the probing run.
int COnvifFileStreamSource::init_data_source()
{
    Ravud::CTime begin(static_cast<uint64_t>(0));
    Ravud::CTime end(static_cast<uint64_t>(0));
    bool ok = true;
    if (!m_streamSource->seekByPos(0, 2)) {
        SVR_ERR("content: %s seek fail\n", m_content.c_str());
        ok = false;
    } else if (!m_streamSource->getCurrentTime(end)) {
        SVR_ERR("content: %s getTime fail\n", m_content.c_str());
        ok = false;
    } else if (!m_streamSource->seekByPos(0, 0)) {
        SVR_ERR("content: %s seek fail\n", m_content.c_str());
        ok = false;
    } else if (!m_streamSource->getCurrentTime(begin)) {
        SVR_ERR("content: %s getTime fail\n", m_content.c_str());
        ok = false;
    } else if (end < begin) {
        SVR_ERR("invalid time !\n");
        ok = false;
    }
    if (!ok) {
        SVR_ERR("get file range failed!\n");
        return -1;
    }
    m_beginTime = begin;
    m_endTime = end;
    // The time difference is taken as seconds, so a 90 second recording gives 90000000. The cast
    // comes before the multiplication to keep it in 64 bits.
    m_durationUs = static_cast<int64_t>(end - begin) * 1000000;
    {
        Ravud::CGuard guard(m_lock);
        // Audio is learnt from the first audio frame.
        m_facts.audio.count = 1;
        m_facts.audio.entries[0].present = 1;
        m_facts.audio.entries[0].channel = 0;
    }
    // This run only feeds init_sdp(), which stops the source once the SDP is settled.
    if (!m_streamSource->start(frameCallback())) {
        SVR_ERR("IStreamSource start failed\n");
        return -1;
    }
    return 0;
}

// Refused until init_sdp() has moved the state on. The frame callback is set before the source
// starts, so the first frame already finds it.
int COnvifFileStreamSource::start(const StreamSvr::StreamFrameProc& proc)
{
    const int s = state();
    if (s == kStateInit || s == 1 || !m_streamSource) {
        SVR_ERR("content:%s stream source has not inited!!\n", m_content.c_str());
        return -1;
    }
    {
        Ravud::CGuard guard(m_procMutex);
        m_frame = proc;
    }
    SVR_INFO(" onvif playback Istreamsource start!\n\n");
    if (!m_streamSource->start(frameCallback())) {
        SVR_ERR("IStreamSource start failed\n");
        return -1;
    }
    return 0;
}

void COnvifFileStreamSource::stop()
{
    SVR_INFO("onvif playback IStreamSource stop.\n");
    if (m_streamSource) {
        m_streamSource->stop(frameCallback());
    }
}

void COnvifFileStreamSource::destroy()
{
    // The record source must call back no more before the object goes.
    if (m_streamSource) {
        m_streamSource->stop(frameCallback());
    }
    // Nothing may touch the object after this call returns.
    delete this;
}

// Media are addressed by index 0 to 7, and handle_frame() drops frames whose flag is off. An index
// outside that range is ignored, yet the result is still 0.
int COnvifFileStreamSource::enableOneMedia(int mediaIndex)
{
    if (mediaIndex >= 0 && mediaIndex < 8) {
        Ravud::CGuard guard(m_lock);
        m_enabled[mediaIndex] = true;
    }
    return 0;
}

int COnvifFileStreamSource::disableOneMedia(int mediaIndex)
{
    if (mediaIndex >= 0 && mediaIndex < 8) {
        Ravud::CGuard guard(m_lock);
        m_enabled[mediaIndex] = false;
    }
    return 0;
}

// Reports no SSRC values and leaves the array argument alone.
void COnvifFileStreamSource::getSsrc(int*, int* count)
{
    *count = 0;
}

#define NEED_RECORD_SOURCE()                                \
    if (!RecordControls::present(m_streamSource)) { \
        return -1;                                      \
    }

int COnvifFileStreamSource::pause()
{
    return RecordControls::pause(m_streamSource);
}

int COnvifFileStreamSource::resume()
{
    return RecordControls::resume(m_streamSource);
}

int COnvifFileStreamSource::setSpeed(float speed)
{
    return RecordControls::setSpeed(m_streamSource, speed);
}

int COnvifFileStreamSource::seekByTime(const Ravud::CTime* time)
{
    return RecordControls::seekByTime(m_streamSource, time);
}

int COnvifFileStreamSource::getCurTime(Ravud::CTime* time)
{
    return RecordControls::getCurTime(m_streamSource, time);
}

// Hands over the range that init_data_source() measured, so no seek is needed that would disturb
// playback.
int COnvifFileStreamSource::getFileTime(Ravud::CTime* begin, Ravud::CTime* end)
{
    return RecordControls::fileTime(m_streamSource, m_beginTime, m_endTime, begin, end);
}

// Returns 1 when the record source takes the limit and 0 when it refuses, unlike the 0 for success
// used by init() and start(). A missing source or time gives -1.
int COnvifFileStreamSource::limitByTime(const Ravud::CTime* begin, const Ravud::CTime* end)
{
    NEED_RECORD_SOURCE();
    if (begin == nullptr || end == nullptr) {
        return -1;
    }
    SVR_INFO("limit startTime: %04d%02d%02dT%02d%02d%02d\n", begin->year, begin->month, begin->day, begin->hour,
             begin->minute, begin->second);
    SVR_INFO("limit endTime: %04d%02d%02dT%02d%02d%02d\n", end->year, end->month, end->day, end->hour, end->minute,
             end->second);
    return m_streamSource->limit(*begin, *end) ? 1 : 0;
}

#undef NEED_RECORD_SOURCE

bool COnvifFileStreamSource::replay()
{
    if (!m_streamSource) {
        SVR_ERR("invalid streamsource ptr!\n");
        return false;
    }
    // The record source has no play-again of its own: from the beginning.
    return m_streamSource->seekByPos(0, 0) && m_streamSource->play();
}

// Returns 0 to wait for more frames, 1 to stop probing and -1 when a frame's parameters cannot be
// read. A result of 1 does not promise both media, so the caller checks the ready flags. Must be
// called with m_lock held.
int COnvifFileStreamSource::check_init_finished(const Memory::CPacket& frame, int type)
{
    if (isOnvifKey(type)) {
        if (!m_facts.videoReady && init_video_encode_info(frame) < 0) {
            SVR_ERR("content:%s init video failed!\n", m_content.c_str());
            return -1;
        }
        // Once the frame rate is known, the waiting budget becomes about one second of frames. A
        // rate of 0 keeps the earlier budget.
        if (m_facts.video.frameRate > 0) {
            m_maxInitFrames = m_facts.video.frameRate;
        }
        ++m_videoCount;
    } else if (isOnvifVideo(type)) {
        ++m_videoCount;
    } else if (type == 'A') {
        if (!m_facts.audioReady && init_audio_encode_info(frame) < 0) {
            SVR_ERR("content:%s init audio failed!\n", m_content.c_str());
            return -1;
        }
        ++m_audioCount;
    }
    const int v = m_videoCount;
    const int a = m_audioCount;
    // Counts video frames that came without a usable key frame; the 51st ends the wait.
    if (v > 0 && !m_facts.videoReady && v > 50) {
        SVR_WARN("No video, acount=%d, ainitflag=%d,url=%s \n", a, m_facts.audioReady ? 1 : 0, m_content.c_str());
        return 1;
    }
    // Video is known but audio is not. Encode type 5 gives up at the 16th video frame, others at
    // the 26th. At 30 frames per second this limit is met before the budget of 30, while at 12 the
    // budget below ends the wait first, at the 13th frame.
    if (v > 0 && m_facts.videoReady && v > (m_facts.video.encodeType == 5 ? 15 : 25)) {
        SVR_WARN("No audio!url=%s \n", m_content.c_str());
        return 1;
    }
    if (v == 0 && a > 50) {
        SVR_WARN("No video!url=%s \n", m_content.c_str());
        return 1;
    }
    if (!m_facts.videoReady || !m_facts.audioReady) {
        if (v + a <= m_maxInitFrames) {
            return 0;
        }
        SVR_ERR("content:%s frame count reach max[%d], we think init finished!\n", m_content.c_str(),
                m_maxInitFrames);
        return 1;
    }
    SVR_INFO("content:%s onvif streamsource init success!\n", m_content.c_str());
    return 1;
}

// Runs for each frame until probing ends, then builds the SDP from whichever media are ready.
// Media that were not found are left out rather than treated as failure.
void COnvifFileStreamSource::init_sdp(const Memory::CPacket& frame, int type)
{
    std::string sdp;
    int result = 0;
    {
        Ravud::CGuard guard(m_lock);
        result = check_init_finished(frame, type);
        if (result == 0) {
            return;
        }
        if (result == 1) {
            m_maker.initSession();
            StreamSvr::CSdpParser* model = m_maker.getSdp();
            if (m_facts.videoReady) {
                if (model == nullptr || m_maker.addVideoMedia() < 0) {
                    SVR_ERR("content:%s init video sdp failed!\n", m_content.c_str());
                    result = -1;
                } else {
                    m_videoIndex = kVideoIndex;
                    // Video is added first, so it sits at position 0 in the SDP.
                    model->addMediaAttribute(0, "x-onvif-track", "VIDEO001");
                }
            }
            if (m_facts.audioReady) {
                if (model == nullptr || m_maker.addAudioMedia() < 0) {
                    SVR_ERR("content:%s init audio sdp failed!\n", m_content.c_str());
                    result = -1;
                } else {
                    // The audio position depends on whether video was added, so it is searched
                    // for. Its index comes from the track id in the control attribute; without
                    // one, audio frames are dropped later.
                    for (int i = 0; i < model->getMediaCount(); ++i) {
                        if (model->getMediaType(i) == StreamSvr::SDP_MEDIA_AUDIO) {
                            const char* control = model->getMediaControl(i);
                            const int track = control != nullptr ? model->getTrackIdByControl(control) : -1;
                            m_audioIndex = track >= 0 ? track : kNoMedia;
                            model->addMediaAttribute(i, "x-onvif-track", "AUDIO001");
                            break;
                        }
                    }
                }
            }
            m_maker.addAssistMedia();
            m_assistIndex = kAssistIndex;
        }
        // The state changes under the same lock as the indexes, so a thread that sees the new
        // state also sees the finished indexes.
        m_state = result < 0 ? kStateFailed : kStateReady;
        if (result >= 0 && m_maker.getSdp() != nullptr) {
            sdp = m_maker.getSdp()->getSdpText();
        }
    }
    // Events go out after m_lock is released, because a handler may call back into methods that
    // take it, such as state() or enableOneMedia(). The SDP text was copied for this reason.
    if (result < 0) {
        SVR_WARN("init sdp failed\n");
        sendEvent(1, nullptr);
    } else {
        SVR_INFO("init sdp success\n");
        sendEvent(0, &sdp);
        sendEvent(12, &sdp);
    }
    // After the events (the playback source stops first).
    m_streamSource->stop(frameCallback());
}

// Invalid, empty or too short frames are logged and skipped with 0, so one bad frame does not end
// playback.
int COnvifFileStreamSource::handle_frame(int, StreamSvr::CMediaFrame& frame)
{
    if (!frame.valid()) {
        SVR_ERR("packet is not valid. \n");
        return 0;
    }
    if (frame.getBuffer() == nullptr || frame.size() == 0) {
        SVR_ERR("buf is NULL\n");
        return 0;
    }
    // Too short for the type bytes the frame is sorted by.
    if (frame.size() < kFrameHeaderLength) {
        SVR_ERR("packet is not valid. \n");
        return 0;
    }
    const uint8_t* p = frame.getBuffer();
    // Reads bytes 4 and 5 of the header, which is why the length was checked first.
    const int type = StreamSvr::kxframe_frame_letter(p[4], p[5]);
    const Memory::CPacket packet = frame.getPacket();
    const int s = state();
    if (s == kStateInit || s == 1) {
        init_sdp(packet, type);
        return 0;
    }
    // Both events are only notices: the current frame still goes on to delivery below.
    int packetType = 0;
    if (!m_streamSource->getPacketType(packetType)) {
        SVR_ERR("IStreamSource do not implement getPacketType()!\n");
        sendEvent(4, nullptr);
    } else if (packetType == 1) {
        SVR_INFO("content:%s play complete!\n", m_content.c_str());
        sendEvent(3, nullptr);
    }
    int index = kNoMedia;
    {
        Ravud::CGuard guard(m_lock);
        if (isOnvifVideo(type)) {
            index = m_videoIndex;
        } else if (type == 'A') {
            index = m_audioIndex;
        }
        // The range test must come before the m_enabled lookup, since the index may be kNoMedia or
        // a track id from the SDP.
        if (index < 0 || index >= 8 || !m_enabled[index]) {
            index = kNoMedia;
        }
    }
    if (index == kNoMedia) {
        return 0;
    }
    // The callback is copied under its mutex and called without it, so a receiver that calls
    // start() does not meet a lock held here.
    StreamSvr::StreamFrameProc proc;
    {
        Ravud::CGuard guard(m_procMutex);
        proc = m_frame;
    }
    if (!proc.empty()) {
        // The receiver gets the same type that was used to sort the frame.
        frame.setType(type);
        proc(index, frame);
    }
    return 0;
}

// Without an SDP the handler still receives an SdpInfo, set from a null text. It lives on the
// stack, so the pointer is valid only during the call.
void COnvifFileStreamSource::sendEvent(int event, const std::string* sdp)
{
    StreamSvr::StreamEventProc proc;
    {
        Ravud::CGuard guard(m_procMutex);
        proc = m_event;
    }
    if (proc.empty()) {
        return;
    }
    SdpInfo info;
    info.set(sdp != nullptr ? sdp->c_str() : nullptr, 0);
    proc(event, &info);
}

}  // namespace StreamApp
}  // namespace Korvex
