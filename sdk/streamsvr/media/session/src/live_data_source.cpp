/*
 * Shares one live stream among sessions: stream events update a cached status and description and
 * go on to the registered procs, and frames are fanned out to channels keyed by destination packet
 * type. A session registers its event proc, calls init(), lets setPacketAttr() create the channel
 * for its type, then start() attaches its receiver there and stop() takes it off. The state lock
 * covers status, last event and waiting procs, the map lock covers the channels, and a third lock
 * tracks events being passed on. Two reference counts decide when the stream halts and when the
 * object may go.
 */
#include "streamsvr_mediasession/live_data_source.h"

#include <cstring>

#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"
#include "send_receiver.h"

#define LIVE_LOG(level, ...)                                                                                   \
    svr_log_print_obj(CSvrLog::instance(), this, ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", \
                      (level), __VA_ARGS__)

namespace Korvex {
namespace StreamSvr {

CLiveDataSource::CLiveDataSource(const char* sourceId) : CDataSource(sourceId)
{
    LIVE_LOG(SVR_LOG_DEBUG, "create live data source, source id:%s\n", m_sourceId.c_str());
}

CLiveDataSource::~CLiveDataSource()
{
    if (m_liveStream != nullptr) {
        m_liveStream->destroy();
        m_liveStream = nullptr;
    }
    // A channel still here has no receiver left (the last stop detached
    // them all); it would only leak.
    {
        Ravud::CGuard guard(m_mapLock);
        for (std::pair<const int, CTransformatChannel*>& c : m_channels) {
            CTransformatChannel::destroy(c.second);
        }
        m_channels.clear();
    }
    LIVE_LOG(SVR_LOG_INFO, "destroy live data source\n");
}

int CLiveDataSource::registerEventProc(const DataSourceEventProc& proc)
{
    Ravud::CGuard guard(m_stateLock);
    LIVE_LOG(SVR_LOG_DEBUG, "CLiveDataSource::registerEventProc, status=%d\n", m_status);
    // A proc registered already is not replayed to twice.
    if (m_status == statusInited && !m_eventProcs.isAttached(proc)) {
        m_pending.push_back(proc);
    }
    if (CDataSource::registerEventProc(proc) < 0) {
        LIVE_LOG(SVR_LOG_ERR, "register event proc falied!\n");
        return -1;
    }
    return 0;
}

// A proc still waiting for its replay is dropped from m_pending first, or a later init() would
// call into a session that has left. The base class is called with the state lock released.
int CLiveDataSource::unRegisterEventProc(const DataSourceEventProc& proc)
{
    {
        Ravud::CGuard guard(m_stateLock);
        for (std::list<DataSourceEventProc>::iterator it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (*it == proc) {
                m_pending.erase(it);
                break;
            }
        }
    }
    return CDataSource::unRegisterEventProc(proc);
}

int CLiveDataSource::init(const LiveStreamCreateProc& proc)
{
    if (proc.empty()) {
        LIVE_LOG(SVR_LOG_ERR, "invalid proc.\n");
        return -1;
    }
    // Entered and left by hand rather than through a guard, since the replay loop below drops the
    // lock in mid-scope; each return path has to leave it.
    m_stateLock.enter();
    if (m_status == statusIniting || m_status == statusInited) {
        LIVE_LOG(SVR_LOG_INFO, "live data source is initing or init finished!sourceID:%s, eventtype=%d \n",
                 m_sourceId.c_str(), m_lastEvent);
        if (m_status == statusInited) {
            // Late joiners get the cached event; the lock is released around
            // each call so a proc may call back into the source.
            while (!m_pending.empty()) {
                DataSourceEventProc pending = m_pending.front();
                m_pending.pop_front();
                const int last = m_lastEvent;
                m_stateLock.leave();
                StreamApp::SdpInfo copy = sdp();
                // m_lastEvent holds just the latest event, so a newcomer who finds
                // streamEventSdpReady is first given a streamEventInitSdpSuccess with the stored
                // description, then the event itself.
                if (last == streamEventSdpReady) {
                    pending(streamEventInitSdpSuccess, &copy);
                }
                pending(last, &copy);
                m_stateLock.enter();
            }
        }
        LIVE_LOG(SVR_LOG_INFO, "CLiveDataSource::init end.\n");
        m_stateLock.leave();
        return 0;
    }
    if (m_liveStream == nullptr) {
        m_liveStream = proc(m_sourceId.c_str());
        if (m_liveStream == nullptr) {
            LIVE_LOG(SVR_LOG_ERR, "create stream failed, stream id:%s\n", m_sourceId.c_str());
            m_stateLock.leave();
            return -1;
        }
    }
    if (m_liveStream->init(StreamEventProc(&CLiveDataSource::onEvent, this)) < 0) {
        LIVE_LOG(SVR_LOG_ERR, "init stream failed. stream id:%s\n", m_sourceId.c_str());
        m_stateLock.leave();
        return -1;
    }
    // An event delivered from inside the stream's init() has already set statusInited through
    // passEvent(); setting statusIniting over it would make start() refuse.
    if (m_status != statusInited) {
        m_status = statusIniting;
    }
    m_stateLock.leave();
    return 0;
}

// Entry point for stream events, bound in init(). It counts the nesting depth and notes the
// thread, so that destroy() called by a proc from within passEvent() just sets m_destroyPending.
// With one event raised inside another the depth goes 1, 2, 1, 0, and the deletion falls at 0.
void CLiveDataSource::onEvent(int event, void* info)
{
    {
        std::lock_guard<std::mutex> guard(m_emitLock);
        ++m_emitDepth;
        m_emitThread = std::this_thread::get_id();
    }
    passEvent(event, info);
    bool gone = false;
    {
        std::lock_guard<std::mutex> guard(m_emitLock);
        gone = --m_emitDepth == 0 && m_destroyPending;
    }
    // Done after the guard's scope has closed, because the mutex is a member of the object being
    // deleted; no member may be touched after it.
    if (gone) {
        delete this;
    }
}

void CLiveDataSource::passEvent(int event, void* info)
{
    {
        Ravud::CGuard guard(m_stateLock);
        m_status = statusInited;
        // Change notices aren't cached: start() accepts just streamEventInitSdpSuccess and
        // streamEventSdpReady as the last event, so a remembered streamEventContentChange would
        // turn later sessions away.
        if (event != streamEventInitSdpChange && event != streamEventInitSdpChanging &&
            event != streamEventContentChange) {
            m_lastEvent = event;
        }
        if (event == streamEventInitSdpSuccess || event == streamEventInitSdpChange) {
            storeSdp(info);
        }
    }
    notifyEvent(event, info);
}

// Joins one receiver to the channel for its packet type, which setPacketAttr() must have created.
// The first session to get this far starts the stream, and later ones just ask it for a key frame.
// The receiver is attached before the stream starts, so it doesn't miss the opening frames.
int CLiveDataSource::start(SendProcInfo info)
{
    LIVE_LOG(SVR_LOG_DEBUG, "begin start live data source. \n");
    {
        Ravud::CGuard guard(m_stateLock);
        if (m_status != statusInited || (m_lastEvent != streamEventInitSdpSuccess && m_lastEvent != streamEventSdpReady)) {
            LIVE_LOG(SVR_LOG_ERR, "live data source user process crushed!\n");
            return -1;
        }
    }
    {
        Ravud::CGuard guard(m_mapLock);
        LIVE_LOG(SVR_LOG_DEBUG, "begin to attach dstPacketType %d to sendProc. \n", info.dstPacketType);
        std::map<int, CTransformatChannel*>::iterator it = m_channels.find(info.dstPacketType);
        if (it == m_channels.end()) {
            LIVE_LOG(SVR_LOG_ERR, "cannot find dst_packet %d from channel_map\n", info.dstPacketType);
            if (m_channels.empty()) {
                LIVE_LOG(SVR_LOG_INFO, "channel_map is empty. \n");
            }
            for (const std::pair<const int, CTransformatChannel*>& c : m_channels) {
                LIVE_LOG(SVR_LOG_INFO, "channel_map has %d \n", c.first);
            }
            return -1;
        }
        if (it->second->setParameter(sdp()) < 0) {
            LIVE_LOG(SVR_LOG_ERR, "transformat channel , type:%d  set param failed!\n", info.dstPacketType);
            return -1;
        }
        if (it->second->attach(receiverOf(info)) < 0) {
            LIVE_LOG(SVR_LOG_WARN, "attach data proc failed, dstPacketType:%d.\n", info.dstPacketType);
        }
    }
    if (!m_startFlag.load()) {
        LIVE_LOG(SVR_LOG_INFO, "begin start stream source. \n");
        if (m_liveStream != nullptr && m_liveStream->start(StreamFrameProc(&CLiveDataSource::onData, this)) < 0) {
            LIVE_LOG(SVR_LOG_ERR, "start streamsource failed.\n");
            return -1;
        }
        m_startFlag = true;
        return 0;
    }
    // Another session runs the stream: the newcomer needs a key frame.
    if (m_liveStream != nullptr && m_liveStream->setIFrame() < 0) {
        LIVE_LOG(SVR_LOG_ERR, "setIFrame failed.\n");
        return -1;
    }
    return 0;
}

int CLiveDataSource::stop(SendProcInfo info)
{
    size_t mapSize = 0;
    {
        Ravud::CGuard guard(m_mapLock);
        std::map<int, CTransformatChannel*>::iterator it = m_channels.find(info.dstPacketType);
        if (it == m_channels.end()) {
            LIVE_LOG(SVR_LOG_WARN, "can't find this channel, dstPacketType:%d.\n", info.dstPacketType);
        } else {
            CTransformatChannel* channel = it->second;
            // detach() returns 0 when the channel can go, and a positive value leaves it in the
            // map for its other receivers. After a failure the receiver count decides, so an empty
            // channel doesn't linger and keep the stream running.
            const int ret = channel->detach(receiverOf(info));
            if (ret == 0) {
                CTransformatChannel::destroy(channel);
                m_channels.erase(it);
            } else if (ret < 0) {
                const int count = channel->getReceiverCount();
                if (count == 0) {
                    CTransformatChannel::destroy(channel);
                    m_channels.erase(it);
                }
                LIVE_LOG(SVR_LOG_WARN,
                         "detach data proc failed, dstPacketType:%d,num:%d, mapnum:%d, m_start_flag=%d \n",
                         info.dstPacketType, count, static_cast<int>(m_channels.size()), m_startFlag.load() ? 1 : 0);
            }
        }
        mapSize = m_channels.size();
    }
    LIVE_LOG(SVR_LOG_INFO, "live data source stop, mapsize:%d, m_ref:%ld, m_start_flag:%d. \n",
             static_cast<int>(mapSize), m_ref.load(), m_startFlag.load() ? 1 : 0);
    if (mapSize == 0 && m_ref.load() == 0) {
        if (m_liveStream != nullptr) {
            m_liveStream->stop();
        }
        m_startFlag = false;
    }
    // Lowered on the not-found path too, and last of all, because destroy() may delete the object
    // once it reads 0.
    --m_stopRef;
    return 0;
}

// Callers clear out beforehand: for packet types other than 2, 3 and 5, or with no such channel,
// just the SSRC may be written. An SSRC reported by the stream replaces the one from the channel.
int CLiveDataSource::getTrackInfo(RtpHeaderInfo& out, int mediaIndex, int packetType)
{
    Ravud::CGuard guard(m_mapLock);
    if (packetType == 2 || packetType == 3 || packetType == 5) {
        std::map<int, CTransformatChannel*>::iterator it = m_channels.find(packetType);
        if (it != m_channels.end() && it->second->getTrackInfo(out, mediaIndex) < 0) {
            LIVE_LOG(SVR_LOG_ERR, "get track info failed!\n");
            return -1;
        }
    }
    if (m_liveStream != nullptr && mediaIndex >= 0 && mediaIndex < 8) {
        int ssrc[8] = {0};
        int count = 8;
        m_liveStream->getSsrc(ssrc, &count);
        if (count != 0) {
            out.ssrc = static_cast<uint32_t>(ssrc[mediaIndex]);
        }
    }
    return 0;
}

// The first track of a packet type creates the channel, and further tracks of that type are merely
// enabled on it, keeping the packet size of the first. A converter is needed only where source and
// destination type differ; otherwise the channel is created with a null one.
int CLiveDataSource::setPacketAttr(PacketAttr attr)
{
    Ravud::CGuard guard(m_mapLock);
    setTransformatCreateProc(attr.transformatCreateProc);
    if (m_liveStream == nullptr) {
        LIVE_LOG(SVR_LOG_ERR, "m_live_stream is null \n");
        return -1;
    }
    const int srcPacketType = m_liveStream->getPacketType();
    LIVE_LOG(SVR_LOG_DEBUG, "CLiveDataSource::setPacketAttr, srcPacketType=%d, dstPacketType=%d\n", srcPacketType,
             attr.dstPacketType);
    // Cut to one byte, so an unset channel of -1 becomes 255.
    const int channelByte = attr.interleavedChannel & 0xff;
    std::map<int, CTransformatChannel*>::iterator it = m_channels.find(attr.dstPacketType);
    if (it != m_channels.end()) {
        LIVE_LOG(SVR_LOG_INFO,
                 "setPacketAttr dstPackeType in m_channel_map, add directly. mediaIndex=%d, interleavedChannel=%d\n",
                 attr.mediaIndex, attr.interleavedChannel);
        it->second->setTrackEnable(attr.mediaIndex, channelByte);
        return 0;
    }
    LIVE_LOG(SVR_LOG_DEBUG, "setPacketAttr _dst %d _src %d _mediaindex %d \n", attr.dstPacketType, srcPacketType,
             attr.mediaIndex);
    ITransformat* transformat = nullptr;
    if (srcPacketType != attr.dstPacketType) {
        LIVE_LOG(SVR_LOG_DEBUG, "_mediaindex %d _srcpackettype %d _dstpackettype %d\n", attr.mediaIndex,
                 srcPacketType, attr.dstPacketType);
        transformat = createTransformat(srcPacketType, attr.dstPacketType);
        if (transformat == nullptr) {
            LIVE_LOG(SVR_LOG_ERR, "get transformat failed! src Type: %d, dst Type:%d\n", srcPacketType,
                     attr.dstPacketType);
            return -1;
        }
        int size = attr.packetSize;
        transformat->setOption("PKTSIZE", &size, sizeof(size));
    }
    LIVE_LOG(SVR_LOG_DEBUG, "setPacketAttr success.mediaIndex=%d, interleavedChannel=%d \n", attr.mediaIndex,
             attr.interleavedChannel);
    CTransformatChannel* channel = CTransformatChannel::create(transformat);
    if (channel == nullptr) {
        // No channel took the converter over, so it is still owned here.
        if (transformat != nullptr) {
            transformat->release();
        }
        return -1;
    }
    channel->setTrackEnable(attr.mediaIndex, channelByte);
    m_channels[attr.dstPacketType] = channel;
    return 0;
}

int CLiveDataSource::enableMedia(int mediaIndex)
{
    return m_liveStream == nullptr ? -1 : m_liveStream->enableOneMedia(mediaIndex);
}

int CLiveDataSource::disableMedia(int mediaIndex)
{
    return m_liveStream == nullptr ? -1 : m_liveStream->disableOneMedia(mediaIndex);
}

void CLiveDataSource::onData(int mediaIndex, CMediaFrame& frame)
{
    // Until a frame of type 'I', 'J' or 1 arrives, dependent frames are dropped while other types
    // pass without opening the gate: 'P', 'A', 'I', 'P' comes out as 'A', 'I', 'P'.
    if (!m_keyFrameSeen.load()) {
        const int type = frame.getType();
        if (type == 'I' || type == 'J' || type == 1) {
            m_keyFrameSeen = true;
        } else if (type == 'P' || type == 'B' || type == 2) {
            return;
        }
    }
    setFrameLevel(frame);
    Ravud::CGuard guard(m_mapLock);
    for (std::pair<const int, CTransformatChannel*>& c : m_channels) {
        c.second->onFrame(mediaIndex, frame);
    }
}

int CLiveDataSource::setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter)
{
    Ravud::CGuard guard(m_mapLock);
    for (std::pair<const int, CTransformatChannel*>& c : m_channels) {
        c.second->setMediaAdapter(adapter);
    }
    return 0;
}

// Gives out the channel's address as an integer, which stays meaningful until stop() destroys the
// channel. A null out merely tests that the channel exists.
int CLiveDataSource::getInfo(int packetType, int64_t* out)
{
    Ravud::CGuard guard(m_mapLock);
    std::map<int, CTransformatChannel*>::iterator it = m_channels.find(packetType);
    if (it == m_channels.end()) {
        LIVE_LOG(SVR_LOG_ERR, "get TransforamtChnannel failed for type = %d\n", packetType);
        return -1;
    }
    if (out != nullptr) {
        *out = static_cast<int64_t>(reinterpret_cast<std::intptr_t>(it->second));
    }
    return 0;
}

// Refuses while a stop() is outstanding. A return of 0 means the object is gone or goes when the
// current event ends, so the caller must drop its pointer.
int CLiveDataSource::destroy()
{
    if (m_stopRef.load() != 0) {
        LIVE_LOG(SVR_LOG_WARN, "destroy data source failed, m_stopref:%ld \n", m_stopRef.load());
        return -1;
    }
    int count = 0;
    {
        Ravud::CGuard guard(m_mapLock);
        count = static_cast<int>(m_channels.size());
    }
    LIVE_LOG(SVR_LOG_INFO, "destroy data source:%p, channel num:%d\n", static_cast<void*>(this), count);
    {
        // A session that ends on an event of this source (a changed
        // description, a lost stream) destroys it while the event is still
        // being passed on here: it goes once that is done.
        std::lock_guard<std::mutex> guard(m_emitLock);
        if (m_emitDepth > 0 && m_emitThread == std::this_thread::get_id()) {
            m_destroyPending = true;
            return 0;
        }
    }
    delete this;
    return 0;
}

// A session holds two counts and gives them up separately. After two addRef() calls both stand at
// 2; each session then calls release(), lowering m_ref, and after it stop(), lowering m_stopRef.
// The second stop() finds m_ref at 0 and, with no channel left, halts the stream; destroy() is
// accepted once m_stopRef is 0 as well.
long CLiveDataSource::addRef()
{
    ++m_stopRef;
    return ++m_ref;
}

long CLiveDataSource::release()
{
    return --m_ref;
}

long CLiveDataSource::getRef()
{
    return m_ref.load();
}

int CLiveDataSource::status()
{
    Ravud::CGuard guard(m_stateLock);
    return m_status;
}

int CLiveDataSource::lastEvent()
{
    Ravud::CGuard guard(m_stateLock);
    return m_lastEvent;
}

int CLiveDataSource::channelCount()
{
    Ravud::CGuard guard(m_mapLock);
    return static_cast<int>(m_channels.size());
}

bool CLiveDataSource::started()
{
    return m_startFlag.load();
}

}  // namespace StreamSvr
}  // namespace Korvex
