/*
 * Holds what live and playback data sources have in common, and the manager that hands them out
 * and ends them. The base keeps the SDP, relays stream events to registered procs, makes
 * transformats and marks frames with a level. The manager shares one live source among the callers
 * that name the same id and counts their references, while a playback source is made anew for each
 * call. A live source ends in two steps: releaseDataSource parks it under the caller's user id
 * when the count reaches 0, and destroyDataSource with that user id destroys it.
 */
#include "streamsvr_mediasession/data_source.h"

#include <new>
#include <vector>

#include "component/component.h"
#include "infra/thread_id.h"
#include "netautoadaptor/naa_policy.h"
#include "streamframe/mediaframe.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediasession/live_data_source.h"
#include "streamsvr_mediasession/vod_data_source.h"
#include "streamsvr_transformat/streamparsecreater.h"

// Needs this; static functions and the manager log through the SVR_ macros instead.
#define SOURCE_LOG(level, ...)                                                                                 \
    svr_log_print_obj(CSvrLog::instance(), this, ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", \
                      (level), __VA_ARGS__)

namespace Korvex {
namespace StreamSvr {

namespace {

// The events that listeners get unchanged; notifyEvent turns the others into a failed SDP.
bool passedOn(int event)
{
    switch (event) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 8:
    case 11:
    case 12:
    case 14:
    case 16:
        return true;
    default:
        return false;
    }
}

bool innerType(int type)
{
    return type == 0 || type == 2 || type == 3 || type == 5 || type == 7;
}

// The SVC layer byte of a P frame follows the video subtype in the header.
const int kSvcLayerOffset = Stream::CMediaFrame::kVideoSubtypeOffset + 1;

}  // namespace

// Null for an unknown type or when out of memory. A null id becomes an empty one here, whereas the
// manager refuses it beforehand.
CDataSource* CDataSource::create(int type, const char* sourceId)
{
    const char* id = sourceId != nullptr ? sourceId : "";
    switch (type) {
    case dataSourceLive:
        return new (std::nothrow) CLiveDataSource(id);
    case dataSourceVod:
        return new (std::nothrow) CVodDataSource(id);
    default:
        SVR_ERR("invalid data source type:%d.\n", type);
        return nullptr;
    }
}

CDataSource::CDataSource(const char* sourceId) : m_sourceId(sourceId != nullptr ? sourceId : "")
{
    // This is what sdp() answers until storeSdp is called with a description.
    m_sdp.set(nullptr, 0);
    SOURCE_LOG(SVR_LOG_DEBUG, "create CDataSource \n");
}

CDataSource::~CDataSource()
{
    SOURCE_LOG(SVR_LOG_INFO, "destroy CDataSource \n");
}

int CDataSource::registerEventProc(const DataSourceEventProc& proc)
{
    const int ret = m_eventProcs.attach(proc);
    if (ret >= 0) {
        return 0;
    }
    // Registering the same proc twice counts as success, so a caller need not remember whether it
    // has done so.
    if (ret == Ravud::TSignal<DataSourceEventProc>::errAttached) {
        SOURCE_LOG(SVR_LOG_INFO, "this event proc already exist!\n");
        return 0;
    }
    SOURCE_LOG(SVR_LOG_ERR, "attach failed.ret:%d\n", ret);
    return -1;
}

int CDataSource::unRegisterEventProc(const DataSourceEventProc& proc)
{
    const int ret = m_eventProcs.detach(proc, true);
    if (ret >= 0) {
        return 0;
    }
    // A proc that is not registered counts as removed, which lets cleanup code call this more than
    // once.
    if (ret == Ravud::TSignal<DataSourceEventProc>::errNotAttached) {
        SOURCE_LOG(SVR_LOG_INFO, "this event proc not found!\n");
        return 0;
    }
    SOURCE_LOG(SVR_LOG_ERR, "detach failed.ret:%d\n", ret);
    return -1;
}

// Defaults for what a kind of source does not support: -1 refuses the operation, while 0 marks a
// call that may be passed over without harm. The reference calls answer -1 as well, and
// releaseDataSource takes a negative count as an error, so a source in the live map has to
// override them.
int CDataSource::init(const LiveStreamCreateProc&) { return -1; }
int CDataSource::init(const VodStreamCreateProc&) { return -1; }
int CDataSource::refreshTrack(int) { return 0; }
int CDataSource::setPacketAttr(PacketAttr) { return 0; }
int CDataSource::playByIndex(int*, int*, float) { return -1; }
int CDataSource::playByByte(int64_t*, int64_t*, float, bool) { return -1; }
int CDataSource::playByClock(ClockTime*, ClockTime*, float, bool) { return -1; }
int CDataSource::playByNpt(int64_t, int64_t, float, bool) { return -1; }
int CDataSource::getByteRange(int64_t*, int64_t*) { return -1; }
int CDataSource::getClockRange(ClockTime*, ClockTime*) { return -1; }
int CDataSource::getNptRange(int64_t*, int64_t*, bool) { return -1; }
int CDataSource::pause() { return -1; }
int CDataSource::setMediaAdapter(Memory::TSharedPtr<IMediaAdapter>) { return -1; }
void CDataSource::notifySendState(int, CMediaFrame*, void*) {}
int CDataSource::updateMedia(StreamApp::SdpInfo*) { return 0; }
long CDataSource::addRef() { return -1; }
long CDataSource::release() { return -1; }
long CDataSource::getRef() { return -1; }

// Answers the object's own address as a number, whatever is asked for; a null out is allowed.
int CDataSource::getInfo(int, int64_t* out)
{
    if (out != nullptr) {
        *out = static_cast<int64_t>(reinterpret_cast<std::intptr_t>(this));
    }
    return 0;
}

// Returns a copy made under the lock, so the caller can read it while storeSdp replaces the
// original.
StreamApp::SdpInfo CDataSource::sdp()
{
    std::lock_guard<std::mutex> guard(m_baseLock);
    return m_sdp;
}

// The pointer must be to a StreamApp::SdpInfo, as the cast cannot check it. Null keeps the stored
// description.
void CDataSource::storeSdp(const void* info)
{
    if (info == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_baseLock);
    m_sdp = *static_cast<const StreamApp::SdpInfo*>(info);
}

void CDataSource::setTransformatCreateProc(const TransformatCreateProc& proc)
{
    std::lock_guard<std::mutex> guard(m_baseLock);
    m_transformatCreateProc = proc;
}

// Listeners see either a listed event with its info or streamEventInitSdpFailed. Event 1, for
// example, is not in the list and arrives as that failure, with an empty description instead of
// the info passed in.
void CDataSource::notifyEvent(int event, void* info)
{
    if (passedOn(event)) {
        m_eventProcs.emit(event, info);
        return;
    }
    SOURCE_LOG(SVR_LOG_ERR, "stream source init failed eventType:%d!\n", event);
    // Lives only until this call returns, so a listener must copy what it wants to keep.
    StreamApp::SdpInfo empty;
    empty.set(nullptr, 0);
    m_eventProcs.emit(streamEventInitSdpFailed, &empty);
}

// Both types must be inner ones for the creator component to be used: 2 to 7 goes there, while 1
// to 2 goes to the user's proc. Null means that no transformat could be made; unlike in the data
// sink, no options or SDP are set on it here.
ITransformat* CDataSource::createTransformat(int srcPacketType, int dstPacketType)
{
    if (innerType(srcPacketType) && innerType(dstPacketType)) {
        SOURCE_LOG(SVR_LOG_DEBUG, "create inner support transformat. \n");
        Component::TComPtr<IStreamParseCreater> creater = getStreamParseCreater();
        if (!creater) {
            SOURCE_LOG(SVR_LOG_ERR,
                       "<srcPacketType:%d, dstPacketType:%d> createComponentObject<IStreamParseCreater>  failed!\n",
                       srcPacketType, dstPacketType);
            return nullptr;
        }
        return creater->createTransformat(srcPacketType, dstPacketType);
    }
    SOURCE_LOG(SVR_LOG_INFO, "create user provide transformat. \n");
    TransformatCreateProc proc;
    {
        std::lock_guard<std::mutex> guard(m_baseLock);
        // The proc is copied under the lock and called outside it. Called with the lock held, a
        // proc that asks this source for its sdp() would block on the same mutex.
        proc = m_transformatCreateProc;
    }
    if (proc.empty()) {
        return nullptr;
    }
    return proc(srcPacketType, dstPacketType);
}

// Works out the frame's level from three header bytes (kind, video subtype and SVC layer) and
// stores it in the frame's user word. On -1 the user word is left as it was.
int CDataSource::setFrameLevel(CMediaFrame& frame)
{
    if (!frame.valid()) {
        SOURCE_LOG(SVR_LOG_ERR, "frame invalid\n");
        return -1;
    }
    Stream::CMediaFrame packet = frame.getPacket();
    const uint8_t* header = packet.header();
    if (header == nullptr) {
        SOURCE_LOG(SVR_LOG_ERR, "get frame info failed\n");
        return -1;
    }
    const int level = NetAutoAdaptor::mediaInfoToLevel(header[Stream::CMediaFrame::kKindOffset],
                                                       header[Stream::CMediaFrame::kVideoSubtypeOffset],
                                                       header[kSvcLayerOffset]);
    frame.setUserWord(level);
    return 0;
}

// ---------------------------------------------------------------------------

CDataSourceManager* CDataSourceManager::instance()
{
    // Destroyed at exit after the owners of the sessions that use it: they
    // make it before themselves (the RTSP service loader does), so they end
    // their sessions before it goes.
    static CDataSourceManager manager;
    return &manager;
}

CDataSourceManager::CDataSourceManager()
{
    SVR_INFO("create CDataSourceManager\n");
}

CDataSourceManager::~CDataSourceManager() {}

// A live source comes back with one reference added, whether it was found or just made, and each
// such call needs its own releaseDataSource. A playback source is neither counted nor kept in the
// map, and may be null when out of memory.
CDataSource* CDataSourceManager::createDataSource(int type, const char* sourceId)
{
    if (sourceId == nullptr) {
        SVR_ERR("createDataSource invalid parameter,NULL dataSourceID\n");
        return nullptr;
    }
    if (type == dataSourceVod) {
        CDataSource* source = CDataSource::create(type, sourceId);
        SVR_INFO("create vod data src:%s\n", sourceId);
        return source;
    }
    if (type != dataSourceLive) {
        SVR_ERR("invalid parameter, dataSourceType=%d.\n", type);
        return nullptr;
    }
    // Held over the search, the creation and addRef. Two callers with the same new id therefore
    // get the same source, and a release on another thread cannot bring the count to 0 between
    // finding the source and counting the new reference.
    Ravud::CGuard guard(m_liveLock);
    std::map<std::string, CDataSource*>::iterator it = m_live.find(sourceId);
    CDataSource* source = nullptr;
    if (it == m_live.end()) {
        SVR_DEBUG("create live data src:%s \n", sourceId);
        source = CDataSource::create(type, sourceId);
        if (source == nullptr) {
            SVR_ERR("CDataSource::create failed. \n");
            return nullptr;
        }
        m_live[sourceId] = source;
    } else {
        source = it->second;
    }
    const long count = source->addRef();
    SVR_INFO("find live data src:%s, %p, refcnt=%ld \n", sourceId, static_cast<void*>(source), count);
    return source;
}

// Gives back one reference of a live source; a playback source has none, so it is answered with 0
// and left alone. With two references the first release leaves 1 and the source stays in the map;
// the second leaves 0, and the source is removed and parked.
int CDataSourceManager::releaseDataSource(DataSourceRef ref)
{
    if (ref.source == nullptr) {
        SVR_ERR("releaseDataSource invalid parameter,NULL dataSource\n");
        return -1;
    }
    if (ref.type != dataSourceLive) {
        return 0;
    }
    long count = 0;
    CDataSource* source = nullptr;
    {
        Ravud::CGuard guard(m_liveLock);
        // The source is looked up by its id, and the count is taken from the one in the map.
        std::map<std::string, CDataSource*>::iterator it = m_live.find(ref.source->getSourceId());
        if (it == m_live.end()) {
            SVR_ERR("can't find live data src:%s.\n", ref.source->getSourceId());
            return -1;
        }
        source = it->second;
        count = source->release();
        if (count < 0) {
            SVR_ERR("invalid refCount:%d \n", static_cast<int>(count));
            return -1;
        }
        if (count == 0) {
            // Erased under the same lock as the count, so createDataSource cannot hand out a
            // source that has reached 0; the next request for this id makes a new one.
            m_live.erase(it);
        }
        SVR_INFO("release live data src:%s, %p, refcnt=%d\n", ref.source->getSourceId(), static_cast<void*>(source),
                 static_cast<int>(count));
    }
    if (count == 0) {
        // The live lock has been given back by now. The two locks are not nested anywhere in the
        // manager, so their order cannot cause a deadlock.
        Ravud::CGuard guard(m_parkedLock);
        SVR_INFO("add to map, invalid live data src:%p, usrID:0x%lx \n", static_cast<void*>(source),
                 static_cast<unsigned long>(ref.userId));
        // A multimap, since one user may park several sources before destroying them.
        m_parked.insert(std::make_pair(ref.userId, source));
    }
    return 0;
}

// For a live source only the user id selects what ends: every source parked under it is destroyed,
// and ref.source is merely checked for null. The answer is 0 even when nothing was parked or a
// source has to wait for a later call.
int CDataSourceManager::destroyDataSource(DataSourceRef ref)
{
    if (ref.source == nullptr) {
        SVR_WARN("destroyDataSource invalid parameter,NULL dataSource\n");
        return -1;
    }
    if (ref.type == dataSourceLive) {
        // Destroyed outside the lock: a source's end waits for a frame call
        // in progress, and a session ending on such a call parks its own
        // source under this lock.
        std::vector<CDataSource*> sources;
        {
            Ravud::CGuard guard(m_parkedLock);
            std::pair<std::multimap<std::uintptr_t, CDataSource*>::iterator,
                      std::multimap<std::uintptr_t, CDataSource*>::iterator>
                range = m_parked.equal_range(ref.userId);
            for (std::multimap<std::uintptr_t, CDataSource*>::iterator it = range.first; it != range.second; ++it) {
                sources.push_back(it->second);
            }
            // Taken out before they are destroyed, so a second call with the same user id cannot
            // pick up the same sources.
            m_parked.erase(range.first, range.second);
        }
        std::vector<CDataSource*> kept;
        for (CDataSource* source : sources) {
            if (source->destroy() == 0) {
                // Only the pointer's value is logged, because the source must not be read after a
                // successful destroy.
                SVR_INFO("destroy live data src:%p \n", static_cast<void*>(source));
            } else {
                // A source that refuses to end is parked again under the same user id, and the
                // next call for that user tries again.
                kept.push_back(source);
            }
        }
        if (!kept.empty()) {
            Ravud::CGuard guard(m_parkedLock);
            for (CDataSource* source : kept) {
                m_parked.insert(std::make_pair(ref.userId, source));
            }
        }
        return 0;
    }
    if (ref.type == dataSourceVod) {
        // Logged first, while the id can still be read from the source.
        SVR_INFO("destroy vod data src:%s\n", ref.source->getSourceId());
        ref.source->destroy();
        return 0;
    }
    SVR_ERR("invalid parameter, dataSourceType=%d.\n", ref.type);
    return -1;
}

// -1 for a null or unknown id. A parked source has left the map, so its id counts as unknown too.
long CDataSourceManager::getRefCount(const char* sourceId)
{
    if (sourceId == nullptr) {
        return -1;
    }
    Ravud::CGuard guard(m_liveLock);
    std::map<std::string, CDataSource*>::iterator it = m_live.find(sourceId);
    return it == m_live.end() ? -1 : it->second->getRef();
}

// Counts the parked sources of all users together.
int CDataSourceManager::parkedCount()
{
    Ravud::CGuard guard(m_parkedLock);
    return static_cast<int>(m_parked.size());
}

}  // namespace StreamSvr
}  // namespace Korvex
