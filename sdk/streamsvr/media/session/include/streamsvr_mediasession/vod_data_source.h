// The data source of a recording played back by one media session: turns
// PLAY requests (normal play time, clock time, byte offset or index; speed,
// reverse and I-frame-only play) into clamped ranges, speed changes and seeks
// on the stream source, and feeds its frames into one transformat channel.
#pragma once

#include <cstdint>
#include <atomic>
#include <mutex>
#include <thread>

#include "infra/time.h"
#include "streamsvr_mediasession/data_source.h"
#include "streamsvr_transformat/transformat_channel.h"

namespace Korvex {
namespace StreamSvr {

class CVodDataSource : public CDataSource {
public:
    enum { stateNotStarted = 0, statePlaying = 1, statePaused = 2, stateStopped = 3, stateComplete = 4 };
    static constexpr int64_t kOpenEndPos = 2147483647;

    explicit CVodDataSource(const char* sourceId);
    ~CVodDataSource() override;

    using CDataSource::init;
    int init(const VodStreamCreateProc& proc) override;
    int start(SendProcInfo info) override;
    int stop(SendProcInfo info) override;
    int getTrackInfo(RtpHeaderInfo& out, int mediaIndex, int packetType) override;
    int refreshTrack(int mediaIndex) override;
    int setPacketAttr(PacketAttr attr) override;
    int enableMedia(int mediaIndex) override;
    int disableMedia(int mediaIndex) override;
    int playByIndex(int* index, int* reserved, float speed) override;
    int playByByte(int64_t* start, int64_t* end, float speed, bool iFrameOnly) override;
    int playByClock(ClockTime* start, ClockTime* end, float speed, bool iFrameOnly) override;
    int playByNpt(int64_t startUs, int64_t endUs, float speed, bool iFrameOnly) override;
    int getByteRange(int64_t* start, int64_t* end) override;
    int getClockRange(ClockTime* start, ClockTime* end) override;
    int getNptRange(int64_t* startUs, int64_t* endUs, bool fromPlayBegin) override;
    int pause() override;
    void notifySendState(int value, CMediaFrame* frame, void* extra) override;
    int updateMedia(StreamApp::SdpInfo* sdp) override;
    int destroy() override;

    // For inspection.
    int playState();
    Ravud::CTime playBeginTime() const { return m_playBeginTime; }
    Ravud::CTime playEndTime() const { return m_playEndTime; }
    int64_t beginPos() const { return m_beginPos; }
    int64_t endPos() const { return m_endPos; }
    bool hasChannel() const { return m_channel != nullptr; }
    bool channelHasTransformat() const { return m_channelTransformat; }

private:
    void onEvent(int event, void* info);
    void passEvent(int event, void* info);
    void onData(int mediaIndex, CMediaFrame& frame);
    int timePlay(const Ravud::CTime& start, const Ravud::CTime& end, float speed, bool iFrameOnly);
    int bytePlay(int64_t start, int64_t end, float speed, bool iFrameOnly);

    IVodStreamSource* m_vodStream = nullptr;
    CTransformatChannel* m_channel = nullptr;
    bool m_channelTransformat = false;
    Ravud::CTime m_fileBeginTime{static_cast<uint64_t>(0)};
    Ravud::CTime m_fileEndTime{static_cast<uint64_t>(0)};
    int64_t m_fileBeginPos = 0;
    int64_t m_fileEndPos = kOpenEndPos;
    Ravud::CTime m_playBeginTime{static_cast<uint64_t>(0)};
    // Where the stream really starts: a seek lands on the key frame at or
    // before the play's begin. The PLAY answer names this start.
    Ravud::CTime m_playStartTime{static_cast<uint64_t>(0)};
    Ravud::CTime m_playEndTime{static_cast<uint64_t>(0)};
    int64_t m_beginPos = 0;
    int64_t m_endPos = kOpenEndPos;
    std::mutex m_playLock;
    int m_playState = stateNotStarted;
    int m_rangeKind = 0;
    std::atomic<bool> m_iFrameOnly{false};
    std::mutex m_emitLock;
    int m_emitDepth = 0;
    std::thread::id m_emitThread;
    bool m_destroyPending = false;
};

}  // namespace StreamSvr
}  // namespace Korvex
