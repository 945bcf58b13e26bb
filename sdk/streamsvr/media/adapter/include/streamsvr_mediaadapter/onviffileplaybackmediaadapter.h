// The media adapter of recordings played back over RTSP with replay
// semantics: it packs each private frame into RTP, track by track, and puts
// the replay header extension into every packet (the frame's absolute time as
// NTP, the clean-point, end and discontinuity bits, and the low byte of the
// PLAY request's CSeq). Anything that is not a private frame passes through.
#ifndef STREAMSVR_MEDIAADAPTER_ONVIFFILEPLAYBACKMEDIAADAPTER_H
#define STREAMSVR_MEDIAADAPTER_ONVIFFILEPLAYBACKMEDIAADAPTER_H

#include <stdint.h>

#include <mutex>

#include "memory/shared_ptr.h"
#include "streamapp_records/sdp_info.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_streamparser/streamenc.h"
#include "streamsvr_transport/media_adapter.h"

namespace Korvex {
namespace StreamSvr {

class COnvifFilePlaybackMediaAdapterParameter : public IMediaAdapterParameter {
public:
    COnvifFilePlaybackMediaAdapterParameter() = default;
    COnvifFilePlaybackMediaAdapterParameter(const StreamApp::SdpInfo& sdp_, int playSeq_, int endFlag_,
                                            int timeZone_)
        : sdp(sdp_), playSeq(playSeq_), endFlag(endFlag_), timeZone(timeZone_)
    {
    }

    StreamApp::SdpInfo sdp;
    int playSeq = -1;  // CSeq of the PLAY request
    int endFlag = -1;  // 0 playing, 1 played to the end, other: keep the E bit
    int timeZone = -1;  // zone table index; outside 0..32 the default zone
};

// The 16-byte replay header extension, as it goes on the wire.
struct OnvifReplayExtension {
    uint16_t profile;  // 0xABAC
    uint16_t length;   // 3 words
    uint32_t ntpSeconds;
    uint32_t ntpFraction;
    uint8_t c;  // clean point
    uint8_t e;  // end of a contiguous section
    uint8_t d;  // discontinuity
    uint8_t cseq;
    // The wire bytes (network byte order, C E D in bits 7 6 5 of byte 12).
    void write(uint8_t out[16]) const;
};

// Every operation takes the adapter's lock: the sending thread calls input
// and output while the server session calls setParameter and syncRtpInfo.
class COnvifFilePlaybackMediaAdapter : public IMediaAdapter {
public:
    enum { kMaxMedia = 8, kDefaultTimeZone = 13 };

    COnvifFilePlaybackMediaAdapter();

    // A COnvifFilePlaybackMediaAdapterParameter: the first call attaches the
    // SDP and makes one RTP encoder per track; later calls update only the
    // CSeq, end flag and zone. -> 0 or -1.
    int setParameter(IMediaAdapterParameter* parameter) override;
    int input(int mediaIndex, CMediaFrame& frame) override;
    int output(int mediaIndex, CMediaFrame& out) override;
    // Before the first frame: sets the track's sequence, RTP time and SSRC.
    // Once streaming: reports the track's current sequence and RTP time.
    void syncRtpInfo(int mediaIndex, uint16_t* sequence, uint32_t* rtpTime, uint32_t ssrc) override;
    void destroy() override;

    // For inspection: the replay extension of a track (zeroes outside 0..7).
    OnvifReplayExtension extension(int mediaIndex) const;
    bool streaming() const;

protected:
    ~COnvifFilePlaybackMediaAdapter() override;

private:
    int attachSdp();

    mutable std::mutex m_mutex;
    Memory::TSharedPtr<CStreamParser> m_encoders[kMaxMedia];
    double m_pre_video_time = 0;
    double m_pre_audio_time = 0;
    CRtpSendState m_send_states[kMaxMedia];
    PacketOutputParam m_interleave{};
    OnvifReplayExtension m_extra[kMaxMedia]{};
    COnvifFilePlaybackMediaAdapterParameter m_param;
    CMediaFrame m_pending;
    bool m_streaming = false;
    bool m_attached = false;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
