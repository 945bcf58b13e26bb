// The sending side's producers of media: a data source wraps one stream
// source of the RTSP server, converts its frames into each destination packet
// type through a transformat channel, and hands them to the media sessions.
// A live source (type 0) is shared by every session that plays its id; a
// playback source (type 1) belongs to one session. The manager hands them out.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "infra/function.h"
#include "infra/mutex.h"
#include "infra/signal.h"
#include "memory/shared_ptr.h"
#include "streamapp_records/sdp_info.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_mediasession/stream_source.h"
#include "streamsvr_transformat/transformatbase.h"

namespace Korvex {
namespace VarEdovuradi {
class CMediaStreamSender;
}

namespace StreamSvr {

enum DataSourceType { dataSourceLive = 0, dataSourceVod = 1, dataSourceNone = 2 };

// Stream events as the data sources pass them on (see stream_source.h).
enum StreamEvent {
    streamEventInitSdpSuccess = 0,
    streamEventInitSdpFailed = 1,
    streamEventInitSdpChange = 2,
    streamEventFilePlayComplete = 3,
    streamEventStreamLost = 4,
    streamEventReceiveRtcpBYE = 5,
    streamEventPlaybackStopped = 8,
    streamEventPlaybackFinished = 11,
    streamEventSdpReady = 12,
    streamEventInitSdpChanging = 14,
    streamEventContentChange = 16,
};

typedef StreamEventProc DataSourceEventProc;
typedef Ravud::TFunction<void, int, CMediaFrame&> DataSourceSendProc;
typedef Ravud::TFunction<ILiveStreamSource*, const char*> LiveStreamCreateProc;
typedef Ravud::TFunction<IVodStreamSource*, const char*> VodStreamCreateProc;
typedef Ravud::TFunction<ITransformat*, int, int> TransformatCreateProc;

struct PacketAttr {
    int dstPacketType = 0;
    int mediaIndex = 0;
    int interleavedChannel = 0;  // low byte used
    TransformatCreateProc transformatCreateProc;
    int packetSize = 0;  // the transformat's "PKTSIZE"
};

// A send proc and a sender are alternatives: with a sender the channel
// delivers into the sender's buffer.
struct SendProcInfo {
    int dstPacketType = 0;
    DataSourceSendProc sendProc;
    VarEdovuradi::CMediaStreamSender* sender = nullptr;
};

struct ClockTime {
    int year = 0;  // 0: unset
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int reserved = 0;
};

class CDataSource {
public:
    // Type 0 live, 1 playback; null for another type or no memory.
    static CDataSource* create(int type, const char* sourceId);

    const char* getSourceId() const { return m_sourceId.c_str(); }

    virtual ~CDataSource();
    // 0, also when the proc is registered already; -1 otherwise.
    virtual int registerEventProc(const DataSourceEventProc& proc);
    // Waits for a call of the proc running on another thread. 0, also when it
    // is not registered.
    virtual int unRegisterEventProc(const DataSourceEventProc& proc);
    virtual int init(const LiveStreamCreateProc& proc);
    virtual int init(const VodStreamCreateProc& proc);
    virtual int start(SendProcInfo info) = 0;
    virtual int stop(SendProcInfo info) = 0;
    virtual int getTrackInfo(RtpHeaderInfo& out, int mediaIndex, int packetType) = 0;
    // After a pause: the track's sequence and RTP time go on where they were.
    virtual int refreshTrack(int mediaIndex);
    virtual int setPacketAttr(PacketAttr attr);
    virtual int enableMedia(int mediaIndex) = 0;
    virtual int disableMedia(int mediaIndex) = 0;
    virtual int playByIndex(int* index, int* reserved, float speed);
    virtual int playByByte(int64_t* start, int64_t* end, float speed, bool iFrameOnly);
    virtual int playByClock(ClockTime* start, ClockTime* end, float speed, bool iFrameOnly);
    // -1: unset (from where it is / to the end).
    virtual int playByNpt(int64_t startUs, int64_t endUs, float speed, bool iFrameOnly);
    virtual int getByteRange(int64_t* start, int64_t* end);
    virtual int getClockRange(ClockTime* start, ClockTime* end);
    virtual int getNptRange(int64_t* startUs, int64_t* endUs, bool fromPlayBegin);
    virtual int pause();
    virtual int setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter);
    virtual void notifySendState(int value, CMediaFrame* frame, void* extra);
    // Writes an address identifying what serves the packet type.
    virtual int getInfo(int packetType, int64_t* out);
    virtual int updateMedia(StreamApp::SdpInfo* sdp);
    // Deletes the source; -1 (and the source stays) while it is still in use.
    virtual int destroy() = 0;
    // Stamps the frame's level word from its header; -1 without a header.
    virtual int setFrameLevel(CMediaFrame& frame);
    virtual long addRef();
    virtual long release();
    virtual long getRef();

    // The latest SDP of the stream source (events 0 and 2).
    StreamApp::SdpInfo sdp();

protected:
    explicit CDataSource(const char* sourceId);
    // Passes the events of the pass set on; any other becomes event 1 with
    // an empty SDP.
    void notifyEvent(int event, void* info);
    ITransformat* createTransformat(int srcPacketType, int dstPacketType);
    void storeSdp(const void* info);
    void setTransformatCreateProc(const TransformatCreateProc& proc);

    std::string m_sourceId;
    Ravud::TSignal<DataSourceEventProc> m_eventProcs;
    std::mutex m_baseLock;  // the create proc and the SDP
    TransformatCreateProc m_transformatCreateProc;
    StreamApp::SdpInfo m_sdp;

private:
    CDataSource(const CDataSource&) = delete;
    CDataSource& operator=(const CDataSource&) = delete;
};

// A session's handle on a source it releases or destroys; the user id is the
// session's observer address.
struct DataSourceRef {
    int type = 0;
    CDataSource* source = nullptr;
    std::uintptr_t userId = 0;
};

class CDataSourceManager {
public:
    static CDataSourceManager* instance();

    CDataSource* createDataSource(int type, const char* sourceId);
    int releaseDataSource(DataSourceRef ref);
    int destroyDataSource(DataSourceRef ref);
    // -1 when no live source has the id.
    long getRefCount(const char* sourceId);
    // Live sources released and waiting for their user's destroy.
    int parkedCount();

    CDataSourceManager();
    ~CDataSourceManager();

private:
    CDataSourceManager(const CDataSourceManager&) = delete;
    CDataSourceManager& operator=(const CDataSourceManager&) = delete;

    Ravud::CMutex m_liveLock;
    Ravud::CMutex m_parkedLock;
    std::map<std::string, CDataSource*> m_live;
    // Several parked sources may belong to one user (a session that played
    // one id after another); its destroy ends them all.
    std::multimap<std::uintptr_t, CDataSource*> m_parked;
};

}  // namespace StreamSvr
}  // namespace Korvex
