// One playback of the device's recordings: the device's record source
// ("Local.MediaFileStream") reads them, the first frames describe the
// recording (read fast, then the record source is stopped until the session
// starts it), and the session's controls (pause, speed, seeks) go to the
// record source. Frames go out with their media index, through the
// request's stream modifier when it has one.
#ifndef RTSPSVR_SOURCES_LOCAL_VOD_SOURCE_H
#define RTSPSVR_SOURCES_LOCAL_VOD_SOURCE_H

#include <json/value.h>

#include <string>

#include "component/com_ptr.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "rtspsvr_source/stream_source.h"
#include "streamapp_modifier/stream_modifier.h"
#include "streamapp_rtsp/rtsp_url_info.h"
#include "streamapp_rtspsource/stream_source.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_mediasession/stream_source.h"

namespace Korvex {
namespace StreamApp {

// The record source's class and the vendor text it is created with.
extern const char kRecordSourceClass[];
extern const char kRecordSourceVendor[];

// An audio compression name of a recording's description to its private
// frame code; false (code 7) for a name not in the table. "G.726"/"G726"
// take their variant from mode (1 16 kbit/s, 2 24, 3 32, else 40).
bool audioCodeOfName(const char* name, int mode, int* code);

class CLocalVodStreamSource : public StreamSvr::IVodStreamSource, public CStreamSource {
public:
    enum { kNoMedia = 8 };
    // The record source's packet type after the last frame of a recording.
    enum { kLastPacket = 1 };

    // null (logged) for a null id or one that names no playback.
    static CLocalVodStreamSource* create(const char* srcId);

    int init(const StreamSvr::StreamEventProc& proc) override;
    int start(const StreamSvr::StreamFrameProc& proc) override;
    void stop() override;
    int enableOneMedia(int mediaIndex) override;
    int disableOneMedia(int mediaIndex) override;
    void destroy() override;
    void getSsrc(int ssrc[8], int* count) override;
    int pause() override;
    int resume() override;
    int setSpeed(float speed) override;
    int seekByTime(const Ravud::CTime* time) override;
    int getCurTime(Ravud::CTime* time) override;
    int getFileRange(int64_t* begin, int64_t* end) override;
    int getFileTime(Ravud::CTime* begin, Ravud::CTime* end) override;
    int limitByByte(const int64_t* begin, const int64_t* end) override;
    int limitByTime(const Ravud::CTime* begin, const Ravud::CTime* end) override;
    // The frames are private frames.
    int getPacketType() override { return 0; }
    bool replay() override { return false; }
    int getPosition(int64_t* position) override;
    int seekByByte(int64_t position) override;

    int state();
    // The recording's length as get_file_range found it.
    int64_t durationUs();

private:
    explicit CLocalVodStreamSource(const char* srcId, const RtspUrlKeyInfo& key);
    ~CLocalVodStreamSource() override;

    int get_data_source();
    int get_file_range();
    int handle_frame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    int check_init_finished(const Memory::CPacket& frame, int type) RAVUD_REQUIRES(m_lock);
    void init_sdp(const Memory::CPacket& frame, int type);
    void readEncodeFormat() RAVUD_REQUIRES(m_lock);
    void sendEvent(int event, const std::string* sdp);
    void onModifierNotify(int flag, int unused);
    void deliver(int mediaIndex, StreamSvr::CMediaFrame& frame);
    int mediaIndexOf(const Memory::CPacket& packet, int type) RAVUD_REQUIRES(m_lock);

    Stream::IStreamSource::Proc frameCallback() { return Stream::IStreamSource::Proc(&CLocalVodStreamSource::handle_frame, this); }

    const std::string m_content;
    const RtspUrlKeyInfo m_key;
    Component::TComPtr<Stream::IStreamSource> m_streamSource;
    Component::TComPtr<IStreamModifier> m_modifier;

    // Guards what the record source's thread and the session's share.
    Ravud::CMutex m_lock;
    int m_maxInitFrames RAVUD_GUARDED_BY(m_lock) = 100;
    int m_videoWait RAVUD_GUARDED_BY(m_lock) = 50;
    int m_videoCount RAVUD_GUARDED_BY(m_lock) = 0;
    int m_audioCount RAVUD_GUARDED_BY(m_lock) = 0;
    int m_videoIndex RAVUD_GUARDED_BY(m_lock) = kNoMedia;
    int m_audioIndex[2] RAVUD_GUARDED_BY(m_lock) = {kNoMedia, kNoMedia};
    int m_assistIndex RAVUD_GUARDED_BY(m_lock) = kNoMedia;
    bool m_enabled[8] RAVUD_GUARDED_BY(m_lock) = {};
    int m_lastPacketType RAVUD_GUARDED_BY(m_lock) = 0;
    // 0 not asked, 1 audio described, 2 no audio recorded, 3 not known.
    int m_encodeFormatState RAVUD_GUARDED_BY(m_lock) = 0;
    std::string m_sdpText RAVUD_GUARDED_BY(m_lock);
    bool m_h264Flag RAVUD_GUARDED_BY(m_lock) = false;

    // The recording's extent (set during init, read-only afterwards).
    int64_t m_durationUs = 0;
    Ravud::CTime m_beginTime{static_cast<uint64_t>(0)};
    Ravud::CTime m_endTime{static_cast<uint64_t>(0)};

    Ravud::CMutex m_procMutex;
    StreamSvr::StreamFrameProc m_frame RAVUD_GUARDED_BY(m_procMutex);
    StreamSvr::StreamEventProc m_event RAVUD_GUARDED_BY(m_procMutex);
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
