// The data source of live media: one per source id, shared by every media
// session that plays it. It caches the stream source's SDP and last event for
// sessions that join later, keeps one transformat channel per destination
// packet type, and holds video back until the first key frame.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "infra/mutex.h"
#include "streamsvr_mediasession/data_source.h"
#include "streamsvr_transformat/transformat_channel.h"

namespace Korvex {
namespace StreamSvr {

class CLiveDataSource : public CDataSource {
public:
    enum { statusNone = 0, statusIniting = 1, statusInited = 2 };

    explicit CLiveDataSource(const char* sourceId);
    ~CLiveDataSource() override;

    int registerEventProc(const DataSourceEventProc& proc) override;
    int unRegisterEventProc(const DataSourceEventProc& proc) override;
    using CDataSource::init;
    int init(const LiveStreamCreateProc& proc) override;
    int start(SendProcInfo info) override;
    int stop(SendProcInfo info) override;
    int getTrackInfo(RtpHeaderInfo& out, int mediaIndex, int packetType) override;
    int setPacketAttr(PacketAttr attr) override;
    int enableMedia(int mediaIndex) override;
    int disableMedia(int mediaIndex) override;
    int setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter) override;
    int getInfo(int packetType, int64_t* out) override;
    // -1 while a session that took a reference has not called stop.
    int destroy() override;
    long addRef() override;
    long release() override;
    long getRef() override;

    // For inspection.
    int status();
    int lastEvent();
    int channelCount();
    bool started();

private:
    void onEvent(int event, void* info);
    void passEvent(int event, void* info);
    void onData(int mediaIndex, CMediaFrame& frame);

    ILiveStreamSource* m_liveStream = nullptr;
    std::atomic<bool> m_startFlag{false};
    Ravud::CMutex m_mapLock;
    std::map<int, CTransformatChannel*> m_channels RAVUD_GUARDED_BY(m_mapLock);
    Ravud::CMutex m_stateLock;
    int m_status RAVUD_GUARDED_BY(m_stateLock) = statusNone;
    std::list<DataSourceEventProc> m_pending RAVUD_GUARDED_BY(m_stateLock);
    int m_lastEvent RAVUD_GUARDED_BY(m_stateLock) = -1;
    std::atomic<long> m_ref{0};
    std::atomic<long> m_stopRef{0};
    std::atomic<bool> m_keyFrameSeen{false};
    std::mutex m_emitLock;
    int m_emitDepth = 0;
    std::thread::id m_emitThread;
    bool m_destroyPending = false;
};

}  // namespace StreamSvr
}  // namespace Korvex
