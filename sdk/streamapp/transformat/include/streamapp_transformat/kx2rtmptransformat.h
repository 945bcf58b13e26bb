// Private frames ("KXAV") of H.264 video and AAC audio to RTMP chunk streams.
// Every setParameter makes the next key frame and the next audio frame bring
// their sequence headers again; a track's header counts as sent only once it
// was packed, so a first frame that cannot start the stream (not an 'I'
// frame) leaves it pending for the next key frame. One thread, no lock.
#ifndef STREAMAPP_TRANSFORMAT_KX2RTMPTRANSFORMAT_H
#define STREAMAPP_TRANSFORMAT_KX2RTMPTRANSFORMAT_H

#include <stdint.h>

#include "streamsvr/mediaframe.h"
#include "streamsvr_flv/frame2rtmp.h"
#include "streamsvr_transformat/transformatbase.h"

namespace Korvex {
namespace StreamApp {

class CKX2RtmpTransformat : public StreamSvr::ITransformat {
public:
    enum { kMaxMedia = 8 };

    CKX2RtmpTransformat(int srcType, int dstType);

    // The SDP text gives the AAC sample rate; words 3 (low) and 4 (high)
    // form an absolute time stamp for every header, all ones for none. A
    // send-only video medium fixes every time stamp at 0. 0, or -1 when the
    // SDP cannot be read.
    int setParameter(const SdpInfo& sdp) override;
    // 1 taken (read output until it gives -1), -1 refused.
    int input(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    // 0 with the next batch (packet type 2 sequence header, 3 frame), -1
    // when nothing is left.
    int output(int mediaIndex, StreamSvr::CMediaFrame& frame) override;
    void release() override;
    // "PKTSIZE": only 128, the size a receiver assumes; nothing here tells
    // it another one. Other names are ignored.
    int setOption(const char* name, int* value, int length) override;
    int setMediaAdapter(const Memory::TSharedPtr<StreamSvr::IMediaAdapter>& adapter) override;

    bool videoHeaderPending() const { return m_first_video; }
    bool audioHeaderPending() const { return m_first_audio; }

private:
    ~CKX2RtmpTransformat() override;

    int32_t m_src_type;
    int32_t m_dst_type;
    bool m_first_video;
    bool m_first_audio;
    int32_t m_sample_rate;
    StreamSvr::CMediaFrame m_pending;
    StreamSvr::CFrame2Rtmp* m_rtmp;
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
