// The source of the frames a client sends on a two-way audio back-channel:
// the client engine pushes each talk frame in; the media session attaches it
// as a live stream source and receives them. The operations that change the
// source hold its lock, putFrame also while it delivers, so a stop waits for
// a frame in delivery (a frame procedure may stop the source from inside: the
// lock is re-entrant). The queries a live data source makes under its own
// lock (state, packet type, SSRCs) take none.
#ifndef STREAMAPP_TALKSOURCE_ONVIFTALKSTREAMSOURCE_H
#define STREAMAPP_TALKSOURCE_ONVIFTALKSTREAMSOURCE_H

#include <stdint.h>

#include <atomic>

#include "infra/function.h"
#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "streamapp_records/sdp_info.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_mediasession/stream_source.h"

namespace Korvex {
namespace StreamApp {

class COnvifTalkStreamSource : public StreamSvr::ILiveStreamSource {
public:
    typedef Ravud::TFunction<void, int, const SdpInfo&> SdpProc;
    typedef StreamSvr::StreamFrameProc FrameProc;

    COnvifTalkStreamSource();

    // Stores the procedure and calls it at once with media index 0 and the
    // SDP information. 0, or -1 for an empty procedure.
    int attachSdpProc(const SdpProc& proc);
    // The live data source's form of attachSdpProc: the SDP information goes
    // to the event procedure at once as event 0 ("SDP ready").
    int init(const StreamSvr::StreamEventProc& proc) override;
    // Delivery starts. 0, or -1 for an empty procedure (not running then).
    int start(const FrameProc& proc) override;
    // Delivery ends, after a frame being delivered.
    void stop() override;
    // No encoder to ask for a key frame.
    int setIFrame() override { return -1; }
    // The state: 0, the frames are private frames.
    int getPacketType() override { return getState(); }
    // No SSRCs of its own.
    void getSsrc(int ssrc[8], int* count) override;
    int enableOneMedia(int) override { return 0; }
    int disableOneMedia(int) override { return 0; }
    int getState();
    // Clears running and deletes the source.
    void destroy() override;

    // The client engine's talk frames: delivered while running, else dropped.
    void putFrame(int mediaIndex, StreamSvr::CMediaFrame& frame);
    // The DESCRIBE answer's SDP, set by the client engine (status word 1).
    void setSdp(const char* sdp);

private:
    ~COnvifTalkStreamSource() override = default;

    Ravud::CMutex m_mutex;
    SdpProc m_sdp_proc RAVUD_GUARDED_BY(m_mutex);
    FrameProc m_frame_proc RAVUD_GUARDED_BY(m_mutex);
    std::atomic<int32_t> m_state{0};
    bool m_running RAVUD_GUARDED_BY(m_mutex) = false;
    SdpInfo m_sdp RAVUD_GUARDED_BY(m_mutex);
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
