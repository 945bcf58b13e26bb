/*
 * Plays a recording: it drives a stream source, limits it to a requested range and passes its
 * frames through a transformat channel to the session's receiver. init() creates the stream, whose
 * successful SDP event loads the file's range; setPacketAttr() builds the channel; the play
 * methods set range, speed and position; start() attaches the receiver and lets frames flow
 * through onData(). m_playLock guards the play state, while m_emitLock guards the bookkeeping that
 * lets destroy() be called from inside an event. destroy() ends the object's life, at once or when
 * that event has been passed on.
 */
#include "streamsvr_mediasession/vod_data_source.h"

#include <cstring>

#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediasession/debug_filter.h"
#include "send_receiver.h"

#define VOD_LOG(level, ...)                                                                                    \
    svr_log_print_obj(CSvrLog::instance(), this, ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", \
                      (level), __VA_ARGS__)

namespace Korvex {
namespace StreamSvr {

namespace {

// A source id containing this text gets a transformat only for destination type 1, see
// setPacketAttr().
const char kTokenPlayback[] = "cam/playback?token=";

// A time of zero stands for "not given" throughout the range code; unsetTime() makes such a value.
bool unset(const Ravud::CTime& t)
{
    return t.makeTime() == 0;
}

Ravud::CTime unsetTime()
{
    return Ravud::CTime(static_cast<uint64_t>(0));
}

void formatTime(const Ravud::CTime& t, char* out, size_t size)
{
    t.format(out, size, "yyyy-MM-dd HH:mm:ss", 0);
}

}  // namespace

CVodDataSource::CVodDataSource(const char* sourceId) : CDataSource(sourceId)
{
    VOD_LOG(SVR_LOG_INFO, "create vod data Source ,url =%s\n", m_sourceId.c_str());
}

// Releases nothing itself: the stream and the channel are given up in destroy(), which is the way
// to end this object.
CVodDataSource::~CVodDataSource()
{
    VOD_LOG(SVR_LOG_INFO, "destroy vod data Source \n");
}

int CVodDataSource::init(const VodStreamCreateProc& proc)
{
    if (proc.empty()) {
        VOD_LOG(SVR_LOG_ERR, "stream create proc empty.\n");
        return -1;
    }
    // Stored before the stream's init() runs, so an event raised from within that call already
    // finds the stream. It also stays set if init() fails, which leaves it for destroy() to
    // release.
    m_vodStream = proc(m_sourceId.c_str());
    if (m_vodStream == nullptr) {
        VOD_LOG(SVR_LOG_ERR, "create stream failed, stream id:%s\n", m_sourceId.c_str());
        return -1;
    }
    if (m_vodStream->init(StreamEventProc(&CVodDataSource::onEvent, this)) < 0) {
        VOD_LOG(SVR_LOG_ERR, "init stream failed. stream id:%s\n", m_sourceId.c_str());
        return -1;
    }
    return 0;
}

// Lets a listener destroy this source while handling its event. destroy() sees a depth above zero
// on the same thread, sets m_destroyPending and returns; when the outermost event is done the
// depth falls to 0 and the object is deleted here. With a nested event the depth goes from 2 to 1
// first, and nothing is deleted yet.
void CVodDataSource::onEvent(int event, void* info)
{
    {
        std::lock_guard<std::mutex> guard(m_emitLock);
        ++m_emitDepth;
        m_emitThread = std::this_thread::get_id();
    }
    // Called without m_emitLock, since a listener may call destroy(), which takes that lock.
    passEvent(event, info);
    bool gone = false;
    {
        std::lock_guard<std::mutex> guard(m_emitLock);
        gone = --m_emitDepth == 0 && m_destroyPending;
    }
    // The deletion waits until the guard is gone, because m_emitLock is a member and must not be
    // destroyed while locked.
    if (gone) {
        delete this;
    }
}

void CVodDataSource::passEvent(int event, void* info)
{
    if (event == streamEventInitSdpChange) {
        VOD_LOG(SVR_LOG_ERR, "VOD data source sdp change, need close session.\n");
    } else if (event == streamEventFilePlayComplete) {
        VOD_LOG(SVR_LOG_INFO, "VOD data source streamEventFilePlayComplete.\n");
        std::lock_guard<std::mutex> guard(m_playLock);
        // Set before the listeners are told and with the lock released by then, so a listener that
        // calls start() gets the replay branch and does not block.
        m_playState = stateComplete;
    }
    // The file's limits and the SDP are stored before notifyEvent(), so a listener can set a range
    // or start at once. Just one kind of range is read, the one m_rangeKind selects at this
    // moment: byte positions for 2, times otherwise.
    if (event == streamEventInitSdpSuccess && m_vodStream != nullptr) {
        if (m_rangeKind == 2) {
            m_vodStream->getFileRange(&m_fileBeginPos, &m_fileEndPos);
        } else {
            m_vodStream->getFileTime(&m_fileBeginTime, &m_fileEndTime);
        }
    }
    if (event == streamEventInitSdpSuccess || event == streamEventInitSdpChange) {
        storeSdp(info);
    }
    notifyEvent(event, info);
}

// Meant to be called for each track: the first call builds the channel, and later calls only
// enable their track on it. The destination type and packet size of those later calls have no
// effect on the channel.
int CVodDataSource::setPacketAttr(PacketAttr attr)
{
    if (m_vodStream == nullptr) {
        VOD_LOG(SVR_LOG_ERR, "have't init stream source yet\n");
        return -1;
    }
    const int srcPacketType = m_vodStream->getPacketType();
    setTransformatCreateProc(attr.transformatCreateProc);
    VOD_LOG(SVR_LOG_INFO, "CVodDataSource::setPacketAttr, src type=%d, dst type=%d\n", srcPacketType,
            attr.dstPacketType);
    if (m_channel == nullptr) {
        ITransformat* transformat = nullptr;
        const bool token = m_sourceId.find(kTokenPlayback) != std::string::npos;
        // Equal types need no conversion. For source type 0 and destination type 2 an ordinary id
        // gets a transformat and a token id gets none; for destination type 1 both get one.
        if (srcPacketType != attr.dstPacketType && (!token || attr.dstPacketType == 1)) {
            transformat = createTransformat(srcPacketType, attr.dstPacketType);
            if (transformat == nullptr) {
                VOD_LOG(SVR_LOG_ERR, "get transformat failed! src Type: %d, dst Type:%d\n", srcPacketType,
                        attr.dstPacketType);
                return -1;
            }
            int size = attr.packetSize;
            transformat->setOption("PKTSIZE", &size, sizeof(size));
        }
        m_channel = CTransformatChannel::create(transformat);
        if (m_channel == nullptr) {
            if (transformat != nullptr) {
                // Without a channel to take it over, the transformat still belongs to this method.
                transformat->release();
            }
            VOD_LOG(SVR_LOG_ERR, "vod data source create transformat channel failed!\n");
            return -1;
        }
        m_channelTransformat = transformat != nullptr;
    }
    m_channel->setTrackEnable(attr.mediaIndex, attr.interleavedChannel & 0xff);
    return 0;
}

// Acts on the play state: the first start attaches the receiver and starts the stream, a paused
// stream resumes, a completed one replays, and a playing or stopped one is refused. When resuming
// or replaying, info is not used, because the receiver from the first start is still attached.
// m_playLock is held across the stream calls, so the stream must not deliver its completion event
// from within them on the same thread.
int CVodDataSource::start(SendProcInfo info)
{
    std::lock_guard<std::mutex> guard(m_playLock);
    if (m_vodStream == nullptr) {
        VOD_LOG(SVR_LOG_ERR, "invlid param\n");
        return -1;
    }
    switch (m_playState) {
    case statePlaying:
        VOD_LOG(SVR_LOG_ERR, "vod stream has already been started\n");
        return -1;
    case stateStopped:
        VOD_LOG(SVR_LOG_ERR, "vod stream has already been stopped\n");
        return -1;
    case statePaused:
        if (m_vodStream->resume() < 0) {
            VOD_LOG(SVR_LOG_ERR, "vod stream resume failed!\n");
            return -1;
        }
        break;
    case stateComplete:
        if (!m_vodStream->replay()) {
            VOD_LOG(SVR_LOG_ERR, "vod stream Play repeat failed!\n");
            return -1;
        }
        break;
    default:
        // The channel gets its SDP and receiver before the stream starts, so the first frames
        // already have somewhere to go.
        if (m_channel != nullptr) {
            m_channel->setParameter(sdp());
            if (m_channel->attach(receiverOf(info)) < 0) {
                VOD_LOG(SVR_LOG_ERR, "attach data proc failed, dstPacketType:%d.\n", info.dstPacketType);
                return -1;
            }
        }
        if (m_vodStream->start(StreamFrameProc(&CVodDataSource::onData, this)) < 0) {
            VOD_LOG(SVR_LOG_ERR, "vod start streamsource failed.\n");
            return -1;
        }
        break;
    }
    m_playState = statePlaying;
    return 0;
}

// Final for this object, as start() refuses the stopped state. The stream is stopped before the
// receiver is detached, and info must name the same procedure and sender that start() attached.
int CVodDataSource::stop(SendProcInfo info)
{
    {
        // The lock covers only the state change. Holding it during the stream's stop() would block
        // an event thread that is waiting for it in passEvent().
        std::lock_guard<std::mutex> guard(m_playLock);
        m_playState = stateStopped;
    }
    if (m_vodStream != nullptr) {
        m_vodStream->stop();
    }
    if (m_channel != nullptr && m_channel->detach(receiverOf(info)) < 0) {
        VOD_LOG(SVR_LOG_ERR, "transformat channel detach failed!m_transformat_channel(%p), dstPacketType:%d\n",
                static_cast<void*>(m_channel), info.dstPacketType);
        return -1;
    }
    return 0;
}

int CVodDataSource::pause()
{
    if (m_vodStream == nullptr) {
        VOD_LOG(SVR_LOG_ERR, "invalid process for user!\n");
        return -1;
    }
    // The state changes only after the stream has really paused, so a failed pause leaves it as
    // playing.
    if (m_vodStream->pause() < 0) {
        VOD_LOG(SVR_LOG_ERR, "vod stream pause failed\n");
        return -1;
    }
    std::lock_guard<std::mutex> guard(m_playLock);
    m_playState = statePaused;
    return 0;
}

void CVodDataSource::onData(int mediaIndex, CMediaFrame& frame)
{
    if (!frame.valid()) {
        VOD_LOG(SVR_LOG_ERR, "vod stream invalid frame!\n");
        return;
    }
    const int type = frame.getType();
    // In I-frame mode only the types 'I', 'J' and 1 go on, and everything else is dropped here,
    // whatever the stream made of the option it was given. The flag is read with load() because
    // the play methods may change it while frames arrive.
    if (!m_iFrameOnly.load() || type == 'I' || type == 'J' || type == 1) {
        if (m_channel == nullptr) {
            return;
        }
        setFrameLevel(frame);
        m_channel->onFrame(mediaIndex, frame);
        return;
    }
    if (debugTraceSelects(__FILE__, "Korvex::StreamSvr::CVodDataSource::on_data")) {
        VOD_LOG(SVR_LOG_INFO, " return P type && A type!\n");
    }
}

int CVodDataSource::getTrackInfo(RtpHeaderInfo& out, int mediaIndex, int)
{
    if (m_channel == nullptr) {
        VOD_LOG(SVR_LOG_ERR, "get srcInfo failed, m_transformat_channel is NULL.\n");
        return -1;
    }
    // Failure is tolerated: the method still returns 0, and the stream may yet provide the SSRC
    // below.
    if (m_channel->getTrackInfo(out, mediaIndex) < 0) {
        VOD_LOG(SVR_LOG_INFO, "get track info failed, may not rtpraw packet type\n");
    }
    if (m_vodStream != nullptr && mediaIndex >= 0 && mediaIndex < 8) {
        int ssrc[8] = {0};
        // Goes in as the array's capacity; zero coming back means the stream has no SSRCs, and the
        // channel's value stays.
        int count = 8;
        m_vodStream->getSsrc(ssrc, &count);
        if (count != 0) {
            out.ssrc = static_cast<uint32_t>(ssrc[mediaIndex]);
        }
    }
    return 0;
}

int CVodDataSource::refreshTrack(int mediaIndex)
{
    if (m_channel == nullptr) {
        VOD_LOG(SVR_LOG_ERR, "get srcInfo failed, m_transformat_channel is NULL.\n");
        return -1;
    }
    // A failure is only logged, so the result is -1 solely when there is no channel.
    if (m_channel->getTrackAttr(mediaIndex) < 0) {
        VOD_LOG(SVR_LOG_INFO, "get track info failed, may not rtpraw packet type\n");
    }
    return 0;
}

int CVodDataSource::enableMedia(int mediaIndex)
{
    return m_vodStream == nullptr ? -1 : m_vodStream->enableOneMedia(mediaIndex);
}

int CVodDataSource::disableMedia(int mediaIndex)
{
    return m_vodStream == nullptr ? -1 : m_vodStream->disableOneMedia(mediaIndex);
}

int CVodDataSource::updateMedia(StreamApp::SdpInfo* sdp)
{
    if (m_channel == nullptr) {
        VOD_LOG(SVR_LOG_ERR, "m_transformat_channel is NULL!\n");
        return -1;
    }
    if (sdp == nullptr) {
        return -1;
    }
    return m_channel->setParameter(*sdp);
}

void CVodDataSource::notifySendState(int value, CMediaFrame* frame, void* extra)
{
    if (m_vodStream != nullptr) {
        // The stream gets the frame's size instead of the frame, and 0 if there is none. The extra
        // pointer carries an integer and is never followed.
        m_vodStream->notifySendState(value, frame != nullptr ? static_cast<int>(frame->size()) : 0,
                                     static_cast<int>(reinterpret_cast<std::intptr_t>(extra)));
    }
}

int CVodDataSource::destroy()
{
    // The stream goes first because it feeds onData(), which uses the channel. Both pointers are
    // cleared, so an event still being passed on does not reach a released object.
    if (m_vodStream != nullptr) {
        m_vodStream->destroy();
        m_vodStream = nullptr;
    }
    if (m_channel != nullptr) {
        CTransformatChannel::destroy(m_channel);
        m_channel = nullptr;
    }
    {
        // A session that ends on an event of this source (the recording's
        // end, a lost stream) destroys it while the event is still being
        // passed on here: it goes once that is done.
        std::lock_guard<std::mutex> guard(m_emitLock);
        if (m_emitDepth > 0 && m_emitThread == std::this_thread::get_id()) {
            m_destroyPending = true;
            return 0;
        }
    }
    delete this;
    return 0;
}

// Takes microseconds from the beginning of the file, with -1 for an open end. Fractions of a
// second are cut off: 12700000 becomes the file's begin time plus 12 seconds.
int CVodDataSource::playByNpt(int64_t startUs, int64_t endUs, float speed, bool iFrameOnly)
{
    const Ravud::CTime start = startUs == -1 ? unsetTime()
                                             : m_fileBeginTime + static_cast<int64_t>(
                                                                     static_cast<uint64_t>(startUs) / 1000000u);
    const Ravud::CTime end =
        endUs == -1 ? unsetTime() : m_fileBeginTime + static_cast<int64_t>(static_cast<uint64_t>(endUs) / 1000000u);
    if (timePlay(start, end, speed, iFrameOnly) < 0) {
        VOD_LOG(SVR_LOG_ERR, "process play failed!\n");
        return -1;
    }
    return 0;
}

// A null pointer or a year of 0 leaves that end of the range open.
int CVodDataSource::playByClock(ClockTime* start, ClockTime* end, float speed, bool iFrameOnly)
{
    const Ravud::CTime begin = (start == nullptr || start->year == 0)
                                   ? unsetTime()
                                   : Ravud::CTime(start->year, start->month, start->day, start->hour, start->minute,
                                                  start->second);
    const Ravud::CTime finish =
        (end == nullptr || end->year == 0)
            ? unsetTime()
            : Ravud::CTime(end->year, end->month, end->day, end->hour, end->minute, end->second);
    if (timePlay(begin, finish, speed, iFrameOnly) < 0) {
        VOD_LOG(SVR_LOG_ERR, "process play failed!\n");
        return -1;
    }
    return 0;
}

// Fills in open range ends, clips the range to the file, sets the speed, and moves the stream if
// it is not already in place. Take a file from 10:00 to 11:00 at position 10:20 with both ends
// open: speed 1 gives 10:20 to 11:00, and speed -2 gives 10:00 to 10:20. Neither needs a seek. A
// stream that was playing is left paused, and start() resumes it.
int CVodDataSource::timePlay(const Ravud::CTime& start, const Ravud::CTime& end, float speed, bool iFrameOnly)
{
    int state = playState();
    if (state == statePlaying) {
        if (pause() < 0) {
            VOD_LOG(SVR_LOG_ERR, "vod stream pause failed\n");
            return -1;
        }
        // pause() has changed the state, so it is read again.
        state = playState();
    }
    // Stays unset before the first start, when the stream is not asked for a position.
    Ravud::CTime current = unsetTime();
    if (m_vodStream == nullptr || (state != stateNotStarted && m_vodStream->getCurTime(&current) == -1)) {
        VOD_LOG(SVR_LOG_ERR, "vod stream get curTime failed!\n");
        return -1;
    }
    // Backward play begins at the end of the range, so here the open end takes the current
    // position. In the forward branch, which also serves speed 0, the open start does.
    if (speed < 0) {
        if (unset(end)) {
            m_playEndTime = state != stateNotStarted ? current : m_fileEndTime;
        } else if (end > m_fileEndTime) {
            m_playEndTime = m_fileEndTime;
        } else {
            m_playEndTime = end;
        }
        if (unset(start) || start < m_fileBeginTime) {
            m_playBeginTime = m_fileBeginTime;
        } else {
            m_playBeginTime = start;
        }
    } else {
        if (unset(start)) {
            m_playBeginTime = state != stateNotStarted ? current : m_fileBeginTime;
        } else if (start < m_fileBeginTime) {
            m_playBeginTime = m_fileBeginTime;
        } else {
            m_playBeginTime = start;
        }
        if (unset(end) || end > m_fileEndTime) {
            m_playEndTime = m_fileEndTime;
        } else {
            m_playEndTime = end;
        }
    }
    uint8_t only = iFrameOnly ? 1 : 0;
    m_vodStream->setOption(IVodStreamSource::kOptionIFrameOnly, &only);
    if (m_vodStream->setSpeed(speed) < 0) {
        VOD_LOG(SVR_LOG_ERR, "vod stream setSpeed failed!\n");
        return -1;
    }
    m_iFrameOnly = iFrameOnly;
    char a[64], b[64], c[64], d[64];
    formatTime(m_playBeginTime, a, sizeof(a));
    formatTime(m_fileBeginTime, b, sizeof(b));
    formatTime(m_playEndTime, c, sizeof(c));
    formatTime(m_fileEndTime, d, sizeof(d));
    VOD_LOG(SVR_LOG_INFO,
            "\nm_play_info.playBeginTime %s\nm_file_info.fileBeginTime %s\nm_play_info.playEndTime %s\n"
            "m_file_info.fileEndTime %s\n",
            a, b, c, d);
    formatTime(current, a, sizeof(a));
    formatTime(start, b, sizeof(b));
    VOD_LOG(SVR_LOG_INFO, "curtime : %s, start_time: %s \n", a, b);
    // The clipping above does not cover each case: with a file ending at 11:00, a forward start of
    // 11:30 is kept and is refused here, because it lies after the end.
    if (m_playBeginTime > m_playEndTime || m_playBeginTime < m_fileBeginTime || m_playEndTime > m_fileEndTime) {
        VOD_LOG(SVR_LOG_ERR, "out of file range\n");
        return -1;
    }
    // Failure is only logged, and play continues without the stream enforcing the range.
    if (m_vodStream->limitByTime(&m_playBeginTime, &m_playEndTime) < 0) {
        VOD_LOG(SVR_LOG_ERR, "limit Fail\n");
    }
    m_playStartTime = m_playBeginTime;
    // Speed 0 never seeks, and neither does a stream already standing where play is to begin.
    if (speed == 0 || (speed > 0 && m_playBeginTime == current) || (speed < 0 && m_playEndTime == current)) {
        return 0;
    }
    const Ravud::CTime target = speed > 0 ? m_playBeginTime : m_playEndTime;
    if (m_vodStream->seekByTime(&target) < 0) {
        VOD_LOG(SVR_LOG_ERR, "seekByTime failed!\n");
        return -1;
    }
    Ravud::CTime landed = unsetTime();
    // A seek may land before the requested time. For a request of 10:20:05 that lands on 10:20:03,
    // m_playStartTime becomes 10:20:03, which getClockRange() then reports, while m_playBeginTime
    // keeps the request. A position that is unset, later than the request or before the file's
    // begin is ignored.
    if (speed > 0 && m_vodStream->getCurTime(&landed) != -1 && !unset(landed) && landed < m_playBeginTime &&
        !(landed < m_fileBeginTime)) {
        m_playStartTime = landed;
    }
    return 0;
}

int CVodDataSource::playByByte(int64_t* start, int64_t* end, float speed, bool iFrameOnly)
{
    // A missing pointer becomes 0, which bytePlay() takes as an open end.
    const int64_t s = start != nullptr ? *start : 0;
    const int64_t e = end != nullptr ? *end : 0;
    VOD_LOG(SVR_LOG_INFO, "startByte(file offset):%lld bytes, endByte:%lld, speed:%f, IFrameOnly:%s\n",
            static_cast<long long>(s), static_cast<long long>(e), static_cast<double>(speed),
            iFrameOnly ? "TRUE" : "FALSE");
    m_rangeKind = 2;
    return bytePlay(s, e, speed, iFrameOnly);
}

// The byte counterpart of timePlay(), with values of 0 or less meaning "not given". For a file of
// 0 to 1000 at position 400, speed 1 with start 0 and end 1500 gives 400 to 1000 without a seek;
// speed -1 with both open gives 0 to 400. The play state is not changed here.
int CVodDataSource::bytePlay(int64_t start, int64_t end, float speed, bool iFrameOnly)
{
    const int state = playState();
    // Remains 0 before the first start, so a forward range beginning at 0 needs no seek.
    int64_t current = 0;
    if (m_vodStream == nullptr || (state != stateNotStarted && m_vodStream->getPosition(&current) == -1)) {
        VOD_LOG(SVR_LOG_ERR, "vod stream get curTime failed!\n");
        return -1;
    }
    const bool startUnset = start <= 0;
    const bool endUnset = end <= 0;
    if (speed < 0) {
        if (endUnset) {
            m_endPos = state != stateNotStarted ? current : m_fileEndPos;
        } else if (end > m_fileEndPos) {
            m_endPos = m_fileEndPos;
        } else {
            m_endPos = end;
        }
        m_beginPos = (startUnset || start < m_fileBeginPos) ? m_fileBeginPos : start;
    } else {
        if (startUnset) {
            m_beginPos = state != stateNotStarted ? current : m_fileBeginPos;
        } else if (start < m_fileBeginPos) {
            m_beginPos = m_fileBeginPos;
        } else {
            m_beginPos = start;
        }
        m_endPos = (endUnset || end > m_fileEndPos) ? m_fileEndPos : end;
    }
    uint8_t only = iFrameOnly ? 1 : 0;
    m_vodStream->setOption(IVodStreamSource::kOptionIFrameOnly, &only);
    if (m_vodStream->setSpeed(speed) < 0) {
        VOD_LOG(SVR_LOG_ERR, "vod stream setSpeed failed!\n");
        return -1;
    }
    m_iFrameOnly = iFrameOnly;
    VOD_LOG(SVR_LOG_INFO,
            "\nm_play_info.beginPos %lld\nm_file_info.fileBeginPos %lld\nm_play_info.endPos %lld\n"
            "m_file_info.fileEndPos %lld\n",
            static_cast<long long>(m_beginPos), static_cast<long long>(m_fileBeginPos),
            static_cast<long long>(m_endPos), static_cast<long long>(m_fileEndPos));
    // Catches what the clipping lets through, such as a forward start beyond the end of the file.
    if (m_endPos < m_beginPos || m_beginPos < m_fileBeginPos || m_endPos > m_fileEndPos) {
        VOD_LOG(SVR_LOG_ERR, "out of file range\n");
        return -1;
    }
    if (m_vodStream->limitByByte(&m_beginPos, &m_endPos) < 0) {
        VOD_LOG(SVR_LOG_ERR, "limit Fail\n");
    }
    if (speed == 0 || (speed > 0 && m_beginPos == current) || (speed < 0 && m_endPos == current)) {
        return 0;
    }
    VOD_LOG(SVR_LOG_INFO, "cur_pos %lld\n", static_cast<long long>(current));
    if (m_vodStream->seekByByte(speed > 0 ? m_beginPos : m_endPos) < 0) {
        VOD_LOG(SVR_LOG_ERR, "seekByByte failed!\n");
        return -1;
    }
    return 0;
}

// Forward play only: speeds of 0 or below are refused. A null or negative index means "go on from
// here" and resumes the stream instead of seeking. The second index is not used.
int CVodDataSource::playByIndex(int* index, int*, float speed)
{
    m_rangeKind = 4;
    if (m_vodStream == nullptr || speed <= 0) {
        VOD_LOG(SVR_LOG_ERR, "vod process_play failed!, m_vod_stream:%p, speed:%f \n",
                static_cast<void*>(m_vodStream), static_cast<double>(speed));
        return -1;
    }
    if (m_vodStream->setSpeed(speed) < 0) {
        VOD_LOG(SVR_LOG_ERR, "vod stream setSpeed failed!\n");
        return -1;
    }
    const int at = index != nullptr ? *index : -1;
    if (at >= 0) {
        if (m_vodStream->seekByIndex(at) < 0) {
            VOD_LOG(SVR_LOG_ERR, "seekByIndex: %d failed!\n", at);
            return -1;
        }
    } else if (m_vodStream->resume() < 0) {
        VOD_LOG(SVR_LOG_ERR, "resume failed!\n");
        return -1;
    }
    return 0;
}

// Reports the range that bytePlay() last worked out, not the values the caller asked for.
int CVodDataSource::getByteRange(int64_t* start, int64_t* end)
{
    if (start != nullptr) *start = m_beginPos;
    if (end != nullptr) *end = m_endPos;
    VOD_LOG(SVR_LOG_INFO, "startpos:%llu, endpos:%llu\n", static_cast<unsigned long long>(m_beginPos),
            static_cast<unsigned long long>(m_endPos));
    return 0;
}

int CVodDataSource::getClockRange(ClockTime* start, ClockTime* end)
{
    // The start is where play really begins, possibly earlier than the requested m_playBeginTime
    // after a seek.
    const Ravud::CTime* times[2] = {&m_playStartTime, &m_playEndTime};
    ClockTime* outs[2] = {start, end};
    for (int i = 0; i < 2; ++i) {
        if (outs[i] == nullptr) continue;
        outs[i]->year = times[i]->year;
        outs[i]->month = times[i]->month;
        outs[i]->day = times[i]->day;
        outs[i]->hour = times[i]->hour;
        outs[i]->minute = times[i]->minute;
        outs[i]->second = times[i]->second;
        outs[i]->reserved = 0;
    }
    return 0;
}

// Gives the range in microseconds from the file's begin. The start is the play start before the
// first start() or when fromPlayBegin is set, and the stream's current position otherwise; the end
// is the end of the play range in both cases.
int CVodDataSource::getNptRange(int64_t* startUs, int64_t* endUs, bool fromPlayBegin)
{
    int64_t startSeconds = 0;
    if (playState() == stateNotStarted || fromPlayBegin) {
        startSeconds = m_playStartTime - m_fileBeginTime;
    } else {
        Ravud::CTime current = unsetTime();
        if (m_vodStream == nullptr || m_vodStream->getCurTime(&current) == -1) {
            VOD_LOG(SVR_LOG_ERR, "vod stream get curTime failed!\n");
            return -1;
        }
        startSeconds = current - m_fileBeginTime;
    }
    // Time differences are in whole seconds: a start 12 seconds into the file gives 12000000.
    if (startUs != nullptr) *startUs = startSeconds * 1000000;
    if (endUs != nullptr) *endUs = (m_playEndTime - m_fileBeginTime) * 1000000;
    return 0;
}

// Takes m_playLock, so code that already holds it, like start(), must read m_playState directly.
int CVodDataSource::playState()
{
    std::lock_guard<std::mutex> guard(m_playLock);
    return m_playState;
}

}  // namespace StreamSvr
}  // namespace Korvex
