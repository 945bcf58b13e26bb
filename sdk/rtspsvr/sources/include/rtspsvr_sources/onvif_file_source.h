// An ONVIF replay ("cam/playback?token=<token>"): the application turns the
// token into the record source's requests (the factory's settings), the
// device's record source reads them, the first frames describe the replay
// (no range; the medias carry their ONVIF track names), and the session's
// controls go to the record source. No stream modifier.
#ifndef RTSPSVR_SOURCES_ONVIF_FILE_SOURCE_H
#define RTSPSVR_SOURCES_ONVIF_FILE_SOURCE_H

#include <json/value.h>

#include <string>

#include "component/com_ptr.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "rtspsvr_source/stream_source.h"
#include "streamapp_rtsp/rtsp_url_info.h"
#include "streamapp_rtspsource/stream_source.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_mediasession/stream_source.h"

namespace Korvex {
namespace StreamApp {

class COnvifFileStreamSource : public StreamSvr::IVodStreamSource, public CStreamSource {
public:
    enum { kNoMedia = 8 };

    // null (logged) for a null id or one that names no playback.
    static COnvifFileStreamSource* create(const char* srcId);

    int init(const StreamSvr::StreamEventProc& proc) override;
    int start(const StreamSvr::StreamFrameProc& proc) override;
    void stop() override;
    int enableOneMedia(int mediaIndex) override;
    int disableOneMedia(int mediaIndex) override;
    // Deletes without stopping first: the session stops its sources itself.
    void destroy() override;
    void getSsrc(int ssrc[8], int* count) override;
    int pause() override;
    int resume() override;
    int setSpeed(float speed) override;
    int seekByTime(const Ravud::CTime* time) override;
    int getCurTime(Ravud::CTime* time) override;
    int getFileTime(Ravud::CTime* begin, Ravud::CTime* end) override;
    int limitByTime(const Ravud::CTime* begin, const Ravud::CTime* end) override;
    int getPacketType() override { return 0; }
    bool replay() override;

    int state();
    int64_t durationUs() const { return m_durationUs; }

private:
    COnvifFileStreamSource(const char* srcId, const RtspUrlKeyInfo& key);
    ~COnvifFileStreamSource() override;

    int get_data_source(Json::Value& requests);
    int init_data_source();
    int handle_frame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    int check_init_finished(const Memory::CPacket& frame, int type) RAVUD_REQUIRES(m_lock);
    void init_sdp(const Memory::CPacket& frame, int type);
    void sendEvent(int event, const std::string* sdp);

    Stream::IStreamSource::Proc frameCallback()
    {
        return Stream::IStreamSource::Proc(&COnvifFileStreamSource::handle_frame, this);
    }

    const std::string m_content;
    const RtspUrlKeyInfo m_key;
    Component::TComPtr<Stream::IStreamSource> m_streamSource;

    Ravud::CMutex m_lock;
    int m_maxInitFrames RAVUD_GUARDED_BY(m_lock) = 100;
    int m_videoCount RAVUD_GUARDED_BY(m_lock) = 0;
    int m_audioCount RAVUD_GUARDED_BY(m_lock) = 0;
    int m_videoIndex RAVUD_GUARDED_BY(m_lock) = kNoMedia;
    int m_audioIndex RAVUD_GUARDED_BY(m_lock) = kNoMedia;
    int m_assistIndex RAVUD_GUARDED_BY(m_lock) = kNoMedia;
    bool m_enabled[8] RAVUD_GUARDED_BY(m_lock) = {};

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
