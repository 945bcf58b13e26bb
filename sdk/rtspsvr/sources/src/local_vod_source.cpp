/*
 * Plays a recording to a streaming session. create() parses the source id, and init() opens the
 * record source, finds its time range and reads the first frames at high speed. handle_frame()
 * passes those to init_sdp(), which builds the SDP, stops the record source and reports by event.
 * After start() the same callback delivers frames through mediaIndexOf() and deliver(). m_lock
 * guards the state, facts and track switches shared with the record source's thread, m_procMutex
 * the session's callbacks.
 */
#include "rtspsvr_sources/local_vod_source.h"

#include <string.h>

#include "component/component.h"
#include "devicecomponents/device_components.h"
#include "rtspsvr_sources/modifier_choice.h"
#include "rtspsvr_sources/recording_request.h"
#include "rtspsvr_sources/stream_source_factory.h"
#include "streamapp_modifier/stream_modifier_helper.h"
#include "streamapp_records/sdp_info.h"
#include "streamapp_session/rtsp_url_parser.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/kxframe.h"

#include "record_controls.h"

namespace Korvex {
namespace StreamApp {

// Playback by time span and playback by file both create this class; they differ only in the
// argument, a JSON request or a path.
const char kRecordSourceClass[] = "Local.MediaFileStream";
const char kRecordSourceVendor[] = "Korvex";

namespace {

// End of the byte range that getFileRange() reports: the largest 64-bit value, so the range is
// open rather than a file size.
const int64_t kByteEnd = 0x7FFFFFFFFFFFFFFFLL;

struct CodecName {
    const char* name;
    int code;
};

// First match wins; the first row's code stands for an unknown name.
const CodecName kAudioCodecs[] = {
    {"G711", 7},      {"G729", 8},      {"G.729", 8},     {"ADPCM", 9},          {"G.711", 10},
    {"G.711U", 10},   {"G.711Mu", 10},  {"PCMU", 10},     {"G721", 11},          {"PCM8_VWIS", 12},
    {"MS_ADPCM", 13}, {"G.711A", 14},   {"PCMA", 14},     {"PCM16", 16},         {"PCM", 16},
    {"G723.1", 25},   {"AAC", 26},      {"G.726-40", 27}, {"G.726-32", 28},      {"G.726-24", 29},
    {"G.726-16", 30}, {"MPEG2-Layer2", 31}, {"MP2L2", 31}, {"G.722.1", 34},      {"G722.1", 34},
};

// Key frames bring the video facts for the SDP; the other video types of isRecordVideo() are only
// counted while it is being built.
bool isRecordKey(int type)
{
    return type == 1 || type == 'I' || type == 'J';
}

bool isRecordVideo(int type)
{
    return isRecordKey(type) || type == 2 || type == 'B' || type == 'P';
}

uint32_t recordLe32(const uint8_t* p)
{
    // The last byte is widened to unsigned first, since a value from 0x80 up shifted by 24 would
    // not fit an int. The bytes 34 12 00 00 give 0x1234, 4660.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The type letter of a whole private frame.
int recordTypeOf(const uint8_t* p)
{
    return StreamSvr::kxframe_frame_letter(p[4], p[5]);
}

std::string recordTimeText(const Ravud::CTime& t)
{
    return formatRecordTime(t);
}

}  // namespace

// Looks a codec name up by exact, case-sensitive match. The code is preset from the first row, so
// a null or unknown name returns false with 7 in it, and a caller that ignores the result still
// has a usable value.
bool audioCodeOfName(const char* name, int mode, int* code)
{
    *code = kAudioCodecs[0].code;
    if (name == nullptr) {
        return false;
    }
    std::string wanted = name;
    if (wanted == "G.726" || wanted == "G726") {
        // The bare name leaves the bit rate open, so mode picks the row: "G726" with mode 2
        // becomes "G.726-24" and gives 29, while mode 0 falls through to "G.726-40" and gives 27.
        wanted = mode == 1 ? "G.726-16" : mode == 2 ? "G.726-24" : mode == 3 ? "G.726-32" : "G.726-40";
        SVR_INFO("get audio Type %s , int mode %d\n", wanted.c_str(), mode);
    }
    for (const CodecName& c : kAudioCodecs) {
        if (wanted == c.name) {
            *code = c.code;
            return true;
        }
    }
    return false;
}

// Accepts only ids that parse as a playback URL with a readable key. No recording is opened yet;
// that happens in init(), so a missing file shows up there and not as a null here.
CLocalVodStreamSource* CLocalVodStreamSource::create(const char* srcId)
{
    if (srcId == nullptr) {
        SVR_ERR("%s:%d,invalid content!\n", __FILE__, __LINE__);
        return nullptr;
    }
    RtspUrlInfo info;
    if (!CRtspUrlParser::parseContent(srcId, info)) {
        SVR_ERR("%s:%d,parser url content failed!\n", __FILE__, __LINE__);
        return nullptr;
    }
    if (info.urlType != RTSP_URL_VOD) {
        SVR_ERR("%s %d, invalid url type:%d\n", __FILE__, __LINE__, info.urlType);
        return nullptr;
    }
    RtspUrlKeyInfo key;
    if (CRtspUrlParser::getUrlInfo(key, info) < 0) {
        SVR_ERR("%s:%d get playback info failed!\n", __FILE__, __LINE__);
        return nullptr;
    }
    CLocalVodStreamSource* source = new CLocalVodStreamSource(srcId, key);
    SVR_INFO("create local vod streamsource ,content:%s create!\n", srcId);
    return source;
}

CLocalVodStreamSource::CLocalVodStreamSource(const char* srcId, const RtspUrlKeyInfo& key)
    : m_content(srcId), m_key(key)
{
}

CLocalVodStreamSource::~CLocalVodStreamSource()
{
    SVR_INFO("destroy local vod streamsource ,content:%s destroy!\n", m_content.c_str());
}

int CLocalVodStreamSource::state()
{
    Ravud::CGuard guard(m_lock);
    return m_state;
}

// Set by get_file_range() during init(): the length of the clipped range, not of the whole
// recording.
int64_t CLocalVodStreamSource::durationUs()
{
    return m_durationUs;
}

// A return of 0 means that reading has begun, not that the SDP exists. That is reported later,
// from the record source's callback, by event 0 or, on failure, by event 1.
int CLocalVodStreamSource::init(const StreamSvr::StreamEventProc& proc)
{
    if (proc.empty()) {
        SVR_ERR("invalid proc !\n");
        return -1;
    }
    if (chooseStreamModifier(m_content.c_str(),
                             IStreamModifier::NotifyProc(&CLocalVodStreamSource::onModifierNotify, this),
                             m_modifier) < 0) {
        SVR_ERR("init_streammodify failed !\n");
        return -1;
    }
    {
        // Must be in place before the record source starts, as the SDP events come from its
        // callback and an empty m_event would swallow them.
        Ravud::CGuard guard(m_procMutex);
        m_event = proc;
    }
    if (get_data_source() < 0) {
        SVR_ERR("get data source failed!\n");
        return -1;
    }
    if (get_file_range() < 0) {
        SVR_ERR("get file range failed!\n");
        return -1;
    }
    if (m_beginTime != Ravud::CTime(static_cast<uint64_t>(0))) {
        SVR_INFO("VodStreamSource init, seekbytime to find first I frame.\n");
        // Finding the range moved the read position, and a time span may begin in the middle of
        // the recording, so reading is set to the clipped start time.
        seekByTime(&m_beginTime);
    } else {
        SVR_WARN("VodStreamSource init, fileInfo begin time is zero, not go to seekbytime.\n");
    }
    // The description needs only the first frames: read them fast.
    if (!m_streamSource->setSpeed(8.0f)) {
        SVR_WARN("Vod init sdp m_streamSource->setSpeed 8.0 false! \n");
    }
    if (!m_streamSource->start(frameCallback())) {
        SVR_ERR("IStreamSource start failed\n");
        return -1;
    }
    SVR_INFO("CLocalVodStreamSource::init success \n");
    return 0;
}

int CLocalVodStreamSource::get_data_source()
{
    if (m_key.kind == RTSP_URL_KEY_TIME_SPAN) {
        Json::Value request;
        if (makeTimeRequest(m_key, CStreamSourceFactory::playbackSettings().startChannel, request) < 0) {
            return -1;
        }
        m_streamSource = Component::createComponentObject<Stream::IStreamSource>(
            Component::ClassID(kRecordSourceClass), Component::defaultServerInfo(), request, kRecordSourceVendor);
    } else if (m_key.kind == RTSP_URL_KEY_FILE) {
        SVR_INFO("get_data_source, filename=%s\n", m_key.fileName.c_str());
        // The client names the file: it is opened only inside the recordings
        // folder.
        std::string path;
        if (confineRecordingPath(CStreamSourceFactory::playbackSettings().recordingsRoot, m_key.fileName, path)) {
            m_streamSource = Component::createComponentObject<Stream::IStreamSource>(
                Component::ClassID(kRecordSourceClass), Component::defaultServerInfo(), path.c_str(),
                kRecordSourceVendor);
        }
    }
    // Catches three cases at once: a key of another kind, a file name that was refused and an
    // object that could not be created.
    if (!m_streamSource) {
        SVR_ERR("create stream source failed!playbackType=%d\n", m_key.kind);
        return -1;
    }
    return 0;
}

// Learns the recording's limits by moving to its end and its start and reading the clock at each,
// then clips them to the requested span. For a recording from 10:00 to 11:00 and a request from
// 10:10 to 10:20, the range becomes 10:10 to 10:20 and the duration 600 seconds.
int CLocalVodStreamSource::get_file_range()
{
    Ravud::CTime begin(static_cast<uint64_t>(0));
    Ravud::CTime end(static_cast<uint64_t>(0));
    if (!m_streamSource->seekByPos(0, 2)) {
        SVR_ERR("content: %s seek end fail\n", m_content.c_str());
        return -1;
    }
    if (!m_streamSource->getCurrentTime(end)) {
        SVR_ERR("content: %s getTime end time fail\n", m_content.c_str());
        return -1;
    }
    // The start is visited last, so the read position is left there and not at the end.
    if (!m_streamSource->seekByPos(0, 0)) {
        SVR_ERR("content: %s seek begin fail\n", m_content.c_str());
        return -1;
    }
    if (!m_streamSource->getCurrentTime(begin)) {
        SVR_ERR("content: %s getTime begin time fail\n", m_content.c_str());
        return -1;
    }
    if (end < begin) {
        SVR_ERR("invalid time, end_time(%s) < begin_time(%s)!\n", recordTimeText(end).c_str(), recordTimeText(begin).c_str());
        return -1;
    }
    if (m_key.kind == RTSP_URL_KEY_TIME_SPAN) {
        if (begin < m_key.startTime) {
            begin = m_key.startTime;
        }
        Ravud::CTime wantedEnd = m_key.endTime;
        // A zero end time means that the request named none; the span then runs for
        // kDefaultPlaybackSeconds from the requested start.
        if (wantedEnd == Ravud::CTime(static_cast<uint64_t>(0))) {
            wantedEnd = m_key.startTime + kDefaultPlaybackSeconds;
        }
        if (end > wantedEnd) {
            // A span that ends before the recording begins would turn the range round. A request
            // from 9:00 to 9:30 on a recording from 10:00 gives begin and end 10:00, a duration of
            // 0.
            end = wantedEnd > begin ? wantedEnd : begin;
        }
    }
    m_beginTime = begin;
    m_endTime = end;
    // Widened before multiplying: one hour is already 3,600,000,000 microseconds, more than 32
    // bits hold signed.
    m_durationUs = static_cast<int64_t>(end - begin) * 1000000;
    return 0;
}

// Resumes the record source that init_sdp() stopped, now with a receiver for the frames. It is
// refused while the SDP is still being built, because the frames' track indexes are not assigned
// until then.
int CLocalVodStreamSource::start(const StreamSvr::StreamFrameProc& proc)
{
    const int s = state();
    if (s == kStateInit || s == 1 || !m_streamSource) {
        SVR_ERR("content:%s stream source has not inited!!\n", m_content.c_str());
        return -1;
    }
    {
        // Set before the record source runs again, or deliver() would drop the first frames.
        Ravud::CGuard guard(m_procMutex);
        m_frame = proc;
    }
    if (!m_streamSource->start(frameCallback())) {
        SVR_ERR("IStreamSource start failed\n");
        return -1;
    }
    SVR_INFO("CLocalVodStreamSource::start success \n");
    return 0;
}

void CLocalVodStreamSource::stop()
{
    SVR_INFO("CLocalVodStreamSource::stop success \n");
    if (m_streamSource) {
        // Returns once the record source calls back no more.
        m_streamSource->stop(frameCallback());
    }
    // Follows the stop of the record source, so that no frame is passing through the modifier
    // while it shuts down.
    if (m_modifier) {
        m_modifier->deinit();
        CStreamModifierHelper::instance()->removeModifier(m_content, m_modifier.get());
    }
}

// Frees the object, so the caller must not touch the pointer afterwards. stop() has to come first
// to end the callbacks into it.
void CLocalVodStreamSource::destroy()
{
    stop();
    delete this;
}

// Each track has a plain switch here, not a count, so one disable undoes several enables. Video
// and audio need it as well: mediaIndexOf() drops frames of tracks that were not enabled. An index
// outside 0 to 7 is ignored and still answered with 0.
int CLocalVodStreamSource::enableOneMedia(int mediaIndex)
{
    if (mediaIndex >= 0 && mediaIndex < 8) {
        Ravud::CGuard guard(m_lock);
        m_enabled[mediaIndex] = true;
    }
    return 0;
}

int CLocalVodStreamSource::disableOneMedia(int mediaIndex)
{
    if (mediaIndex >= 0 && mediaIndex < 8) {
        Ravud::CGuard guard(m_lock);
        m_enabled[mediaIndex] = false;
    }
    return 0;
}

void CLocalVodStreamSource::getSsrc(int ssrc[8], int* count)
{
    modifierSsrc(m_modifier, ssrc, count);
}

// Makes the calling method return -1 when there is no record source, as before a successful
// init(). It contains a return, so it fits only methods that give an int.
#define NEED_RECORD_SOURCE()                                \
    if (!RecordControls::present(m_streamSource)) { \
        return -1;                                      \
    }

int CLocalVodStreamSource::pause()
{
    return RecordControls::pause(m_streamSource);
}

int CLocalVodStreamSource::resume()
{
    return RecordControls::resume(m_streamSource);
}

int CLocalVodStreamSource::setSpeed(float speed)
{
    return RecordControls::setSpeed(m_streamSource, speed);
}

int CLocalVodStreamSource::seekByTime(const Ravud::CTime* time)
{
    return RecordControls::seekByTime(m_streamSource, time);
}

int CLocalVodStreamSource::getCurTime(Ravud::CTime* time)
{
    return RecordControls::getCurTime(m_streamSource, time);
}

int CLocalVodStreamSource::getFileRange(int64_t* begin, int64_t* end)
{
    NEED_RECORD_SOURCE();
    *begin = 0;
    *end = kByteEnd;
    return 0;
}

// Answers with the range kept by get_file_range(), already clipped to the requested span.
int CLocalVodStreamSource::getFileTime(Ravud::CTime* begin, Ravud::CTime* end)
{
    return RecordControls::fileTime(m_streamSource, m_beginTime, m_endTime, begin, end);
}

// The record source takes limits as times, so each byte offset is turned into one by moving there
// and reading the clock. A null begin counts as offset 0.
int CLocalVodStreamSource::limitByByte(const int64_t* begin, const int64_t* end)
{
    NEED_RECORD_SOURCE();
    Ravud::CTime from(static_cast<uint64_t>(0));
    Ravud::CTime to(static_cast<uint64_t>(0));
    m_streamSource->seekByPos(static_cast<uint32_t>(begin != nullptr ? *begin : 0), 0);
    m_streamSource->getCurrentTime(from);
    m_streamSource->seekByPos(static_cast<uint32_t>(end != nullptr ? *end : 0), 0);
    m_streamSource->getCurrentTime(to);
    SVR_INFO("starttime:%s, endtime:%s\n", recordTimeText(from).c_str(), recordTimeText(to).c_str());
    if (!m_streamSource->limit(from, to)) {
        SVR_ERR("limit Fail\n");
        return -1;
    }
    return 0;
}

int CLocalVodStreamSource::limitByTime(const Ravud::CTime*, const Ravud::CTime*)
{
    return 0;
}

int CLocalVodStreamSource::getPosition(int64_t* position)
{
    NEED_RECORD_SOURCE();
    SVR_WARN("getPosition() has not been implemented yet, set cur_pos to 0!\n");
    *position = 0;
    return 0;
}

// Answers 1 when the position was taken, 0 when it was refused and -1 without a record source, so
// success is not 0 here.
int CLocalVodStreamSource::seekByByte(int64_t position)
{
    NEED_RECORD_SOURCE();
    return m_streamSource->seekByPos(position, 0) ? 1 : 0;
}

#undef NEED_RECORD_SOURCE

// Asks the record source for its audio format, so that the SDP need not wait for an audio frame.
// m_encodeFormatState keeps the outcome: 1 when the audio facts are filled in, 2 when audio is
// off, 3 when the format says too little and the first audio frame must supply them.
// check_init_finished() calls it while the state is 0, with m_lock held.
void CLocalVodStreamSource::readEncodeFormat()
{
    Json::Value format;
    if (!m_streamSource->getEncodeFormat(format) || !format.isObject()) {
        SVR_WARN("getEncodeFormat failed!\n");
        // With no description, one audio input with channel 0 is assumed, so that a later audio
        // frame has an entry to belong to.
        m_facts.audio.count = 1;
        m_facts.audio.entries[0].present = 1;
        m_facts.audio.entries[0].channel = 0;
        m_encodeFormatState = 3;
        return;
    }
    SVR_WARN("getEncodeFormat success!\nformat:\n%s\n", format.toStyledString().c_str());
    if (!format["AudioEnable"].isBool() || !format["AudioEnable"].asBool()) {
        SVR_WARN("audio unenable!\n");
        m_encodeFormatState = 2;
        return;
    }
    // The description is the device's: any member may have any type.
    const Json::Value& audio = format["Audio"];
    static const Json::Value kNone;
    const Json::Value& channels = audio.isObject() ? audio["Channels"] : kNone;
    // Past this test audio is known to be an object, since only an object can have given the
    // channel list. The lookups by name below rely on that.
    if (!channels.isArray() || channels.empty()) {
        SVR_WARN("getEncodeFormat channel is empty!\n");
        m_encodeFormatState = 3;
        return;
    }
    int inputs = 0;
    if (!Media::inputCount<Media::IDevAudioIn>(inputs) || inputs < 0) {
        inputs = 0;
    }
    const int mode = audio["Mode"].isInt() ? audio["Mode"].asInt() : 0;
    int code = 0;
    // The result is ignored on purpose of the preset code: an unknown or missing name goes on as
    // 7. The mode matters only for the bare G.726 names.
    audioCodeOfName(audio["Compression"].isString() ? audio["Compression"].asCString() : nullptr, mode, &code);
    const int rate = audio["Frequency"].isInt() ? audio["Frequency"].asInt() : 0;
    // Cut to the size of the entry table: a longer channel list loses its tail.
    const int count = static_cast<int>(channels.size()) < kMaxAudioEntries ? static_cast<int>(channels.size())
                                                                              : kMaxAudioEntries;
    m_facts.audio.count = count;
    for (int i = 0; i < count; ++i) {
        AudioEncodeEntry& e = m_facts.audio.entries[i];
        e.present = 1;
        e.ready = 1;
        // A member that is no integer becomes -1, and init_sdp() gives such an entry no track.
        e.channel = channels[i].isInt() ? channels[i].asInt() : -1;
        e.encodeType = code;
        e.sampleRate = rate;
        // The description has no channel count; a recording of one input is
        // mono (the AAC configuration line needs a count).
        e.channels = 1;
    }
    (void)inputs;
    m_facts.audioReady = true;
    m_encodeFormatState = 1;
}

// Decides, frame by frame, whether enough is known for an SDP: 0 asks for more frames, 1 ends the
// search and -1 reports failure. If the format already gave the audio facts, the first key frame
// can finish it. Otherwise frame counts limit the wait, so a recording with one medium also gets
// its SDP. init_sdp() calls it with m_lock held.
int CLocalVodStreamSource::check_init_finished(const Memory::CPacket& frame, int type)
{
    if (m_encodeFormatState == 0) {
        readEncodeFormat();
        if (m_encodeFormatState == 2 && m_facts.videoReady) {
            return 1;
        }
    }
    if (isRecordKey(type)) {
        if (!m_facts.videoReady) {
            if (init_video_encode_info(frame) < 0) {
                SVR_ERR("content:%s init video failed!\n", m_content.c_str());
                return -1;
            }
            // The byte after the video block's tag: the recording's own
            // idea of how long to wait for audio.
            if (m_facts.video.firstValue != 0) {
                m_videoWait = m_facts.video.firstValue;
            }
            if (m_facts.video.frameRate > 0) {
                // Allows for two seconds of video plus 50 more frames: at 25 frames a second the
                // limit is 2 * 25 + 50 = 100.
                m_maxInitFrames = 2 * m_facts.video.frameRate + 50;
            }
        }
        ++m_videoCount;
    } else if (isRecordVideo(type)) {
        ++m_videoCount;
    } else if (type == 'A') {
        // Skipped when readEncodeFormat() has already filled in the audio facts; the frame is then
        // only counted.
        if (!m_facts.audioReady && init_audio_encode_info(frame) < 0) {
            SVR_ERR("content:%s init audio failed!\n", m_content.c_str());
            return -1;
        }
        ++m_audioCount;
    }
    const int v = m_videoCount;
    const int a = m_audioCount;
    // Video frames came but no key frame gave facts within the wait. With m_videoWait 20, the 21st
    // video frame ends it, and the SDP is made from what is known.
    if (v >= 1 && !m_facts.videoReady && v > m_videoWait) {
        SVR_WARN("No video, acount=%d, ainitflag=%d,url=%s \n", a, m_facts.audioReady ? 1 : 0, m_content.c_str());
        return 1;
    }
    // Video is known but not one audio frame has come in the same number of video frames, so the
    // recording is taken to have no sound.
    if (v >= 1 && m_facts.videoReady && v > m_videoWait && a == 0) {
        SVR_WARN("No audio!url=%s \n", m_content.c_str());
        return 1;
    }
    // The reverse case: the 51st audio frame without any video ends the wait.
    if (v == 0 && a > 50) {
        SVR_WARN("No video!url=%s \n", m_content.c_str());
        return 1;
    }
    // Audio facts are not waited for when the format said that audio is off. For the rest, the
    // total count is the last limit: with a maximum of 100, the 101st frame ends the search with
    // whatever was found.
    if (!m_facts.videoReady || (!m_facts.audioReady && m_encodeFormatState != 2)) {
        if (v + a <= m_maxInitFrames) {
            return 0;
        }
        SVR_ERR("content:%s frame count reach max[%d], we think init finished!\n", m_content.c_str(),
                m_maxInitFrames);
        return 1;
    }
    SVR_INFO("videoEnc initFlag:%d, audioEnc initFlag:%d, GetEncStat:%d \n", m_facts.videoReady ? 1 : 0,
             m_facts.audioReady ? 1 : 0, m_encodeFormatState);
    SVR_INFO("content:%s local vod streamsource init success!\n", m_content.c_str());
    return 1;
}

// Feeds one frame to check_init_finished() and, when the search is over, builds the SDP, sets the
// final state and stops reading. The frame itself is not delivered. The lock ends before the stop
// and the events, because sendEvent() takes m_lock again.
void CLocalVodStreamSource::init_sdp(const Memory::CPacket& frame, int type)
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
            // The range is given in whole seconds: 600,000,000 microseconds become 600.
            m_maker.setVodRange(static_cast<double>(m_durationUs / 1000000));
            if (m_facts.videoReady) {
                if (m_maker.addVideoMedia() < 0) {
                    SVR_ERR("content:%s init video sdp failed!\n", m_content.c_str());
                    result = -1;
                } else {
                    m_videoIndex = kVideoIndex;
                }
            }
            if (m_facts.audioReady) {
                if (m_maker.addAudioMedia() < 0) {
                    SVR_ERR("content:%s init audio sdp failed!\n", m_content.c_str());
                    result = -1;
                } else {
                    // The audio sections' tracks follow the entries' channels.
                    int slot = 0;
                    for (int i = 0; i < kMaxAudioEntries; ++i) {
                        const AudioEncodeEntry& e = m_facts.audio.entries[i];
                        // Channels 0 and 1 become kAudioIndex0 and kAudioIndex0 + 1. Slots are
                        // filled in entry order, so if entry 0 is unusable, slot 0 takes the track
                        // of the next good entry.
                        if (!e.ready || e.channel < 0 || e.channel > 1) {
                            continue;
                        }
                        if (slot == 2) {
                            SVR_WARN("more than two audio channel has been inited \n");
                            break;
                        }
                        m_audioIndex[slot++] = kAudioIndex0 + e.channel;
                    }
                }
            }
            m_maker.addAssistMedia();
            m_assistIndex = kAssistIndex;
            // Done before the SDP text is read below, so that changes by the modifier are in the
            // text sent out.
            if (m_modifier && m_maker.getSdp() != nullptr && !m_modifier->initSdp(*m_maker.getSdp())) {
                SVR_ERR("m_modifier->initSdp failed \n");
                result = -1;
            }
        }
        m_state = result < 0 ? kStateFailed : kStateReady;
        if (result >= 0 && m_maker.getSdp() != nullptr) {
            m_sdpText = m_maker.getSdp()->getSdpText();
            sdp = m_sdpText;
        }
        m_h264Flag = m_facts.video.h264Flag != 0;
    }
    // On the record source's own thread: it returns at once and calls back
    // no more until the session starts it again.
    m_streamSource->stop(frameCallback());
    SVR_INFO("CLocalVodStreamSource::init_sdp  m_streamSource->stop, modifier:%p \n",
             static_cast<void*>(m_modifier.get()));
    if (result < 0) {
        SVR_WARN("init sdp failed\n");
        sendEvent(1, nullptr);
    } else {
        // On success the session gets two events in this order, 0 and then 12, both with the same
        // SDP; a failure sends event 1 without text.
        SVR_INFO("init sdp success\n");
        sendEvent(0, &sdp);
        sendEvent(12, &sdp);
    }
    SVR_INFO("CLocalVodStreamSource::init_sdp  m_streamSource->stop end\n");
}

// Maps a frame's type to its media index, or to kNoMedia when it has no track or the track is off.
// The caller holds m_lock, which guards the indexes and switches read here.
int CLocalVodStreamSource::mediaIndexOf(const Memory::CPacket& packet, int type)
{
    int index = kNoMedia;
    if (isRecordVideo(type)) {
        index = m_videoIndex;
    } else if (type == 'A') {
        const int which = parseAudioIndex(packet);
        if (which != 0 && which != 1) {
            SVR_ERR("invalid audio audioindex %d\n", which);
            return kNoMedia;
        }
        index = m_audioIndex[which];
    } else if (type == 'M' || type == 'W' || type == 'X') {
        index = m_assistIndex;
    }
    // The range test must stay in front, as the index goes straight into m_enabled with its eight
    // places.
    if (index < 0 || index >= 8 || !m_enabled[index]) {
        return kNoMedia;
    }
    return index;
}

// Receives each frame of the record source, first to build the SDP and later to deliver media. The
// return value is 0 in all cases; problems are told to the session by events or only logged.
int CLocalVodStreamSource::handle_frame(int, StreamSvr::CMediaFrame& frame)
{
    if (state() == kStateFailed) {
        SVR_ERR("m_initFlag failed!\n");
        return 0;
    }
    if (!frame.valid() || frame.size() == 0) {
        int last = 0;
        {
            Ravud::CGuard guard(m_lock);
            last = m_lastPacketType;
        }
        // An empty frame carries no reason of its own, so the type remembered from the frame
        // before explains it: after the last packet it means a normal end, event 11, otherwise an
        // error, event 4.
        if (last == kLastPacket) {
            SVR_INFO("VOD StreamSource playback completed\n");
            sendEvent(11, nullptr);
        } else {
            SVR_INFO("invalid packet!\n");
            sendEvent(4, nullptr);
        }
        return 0;
    }
    const uint8_t* p = frame.getBuffer();
    // The size test comes first, because the tag, the type bytes and the length at offset 12 are
    // read straight from the buffer.
    if (frame.size() < kFrameHeaderLength || memcmp(p, "KXAV", 4) != 0) {
        SVR_ERR("invalid KX frame buf:%p.\n", static_cast<const void*>(p));
        return 0;
    }
    // The length in the header must equal the packet size exactly; a cut or joined frame is
    // dropped here instead of reaching the parsers.
    if (recordLe32(p + 12) != frame.size()) {
        SVR_ERR("the KX frame length parameter is not equal ro the real frame size, head->frame_len = %u, frame.size "
                "= %u.\n",
                recordLe32(p + 12), frame.size());
        return 0;
    }
    const int type = recordTypeOf(p);
    const Memory::CPacket packet = frame.getPacket();
    const int s = state();
    if (s == kStateInit || s == 1) {
        SVR_INFO("have't init sdp yet\n");
        init_sdp(packet, type);
        return 0;
    }
    int index = kNoMedia;
    {
        // Held only for the lookup: deliver() runs without it, so the session's frame callback may
        // call state() or the track switches.
        Ravud::CGuard guard(m_lock);
        index = mediaIndexOf(packet, type);
    }
    if (index != kNoMedia) {
        frame.setType(type);
        deliver(index, frame);
    }
    int packetType = 0;
    // Asked after delivery, so the last frame reaches the session before event 3 says that
    // playback is complete. The type is kept for the empty frame that may follow.
    const bool known = m_streamSource->getPacketType(packetType);
    {
        Ravud::CGuard guard(m_lock);
        m_lastPacketType = known ? packetType : 0;
    }
    if (!known) {
        SVR_ERR("IStreamSource do not implement getPacketType()!\n");
        sendEvent(4, nullptr);
    } else if (packetType == kLastPacket) {
        SVR_INFO("content:%s play complete!\n", m_content.c_str());
        sendEvent(3, nullptr);
    }
    return 0;
}

// Calls a copy of the session's callback outside the lock. With a modifier only its output is
// sent, and a frame it refuses is dropped.
void CLocalVodStreamSource::deliver(int mediaIndex, StreamSvr::CMediaFrame& frame)
{
    StreamSvr::StreamFrameProc proc;
    {
        Ravud::CGuard guard(m_procMutex);
        proc = m_frame;
    }
    if (proc.empty()) {
        return;
    }
    if (m_modifier) {
        StreamSvr::CMediaFrame out;
        if (!m_modifier->modify(mediaIndex, frame, out) || !out.valid()) {
            SVR_WARN("outframe invalid, drop the frame \n");
            return;
        }
        proc(mediaIndex, out);
        return;
    }
    proc(mediaIndex, frame);
}

// Copies the callback for the same reason as deliver(). The inner lock covers only the flag and
// ends before proc() runs.
void CLocalVodStreamSource::sendEvent(int event, const std::string* sdp)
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
    if (sdp != nullptr) {
        info.set(sdp->c_str(), 0);
        Ravud::CGuard guard(m_lock);
        info.word1 = m_h264Flag ? 1 : 0;
    } else {
        info.set(nullptr, 0);
    }
    proc(event, &info);
}

// Flag 0 from the modifier is passed to the session as event 8; other flags are ignored.
void CLocalVodStreamSource::onModifierNotify(int flag, int)
{
    if (flag == 0) {
        sendEvent(8, nullptr);
    }
}

}  // namespace StreamApp
}  // namespace Korvex
