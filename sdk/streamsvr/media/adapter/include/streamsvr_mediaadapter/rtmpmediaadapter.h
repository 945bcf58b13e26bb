// The media adapter of RTMP output: it lets each track's sequence-header
// batch through once. A sequence header that comes again while streaming
// (new parameters resend it) is dropped, and the first chunk of the frame
// batch after it goes from fmt 0 to fmt 1, so the receiver sees one
// continuous chunk stream. Batches carry packet type 2 (sequence header) or
// 3 (frame); frame types 1, 2, 'B', 'I', 'J' and 'P' are video, the rest audio.
#ifndef STREAMSVR_MEDIAADAPTER_RTMPMEDIAADAPTER_H
#define STREAMSVR_MEDIAADAPTER_RTMPMEDIAADAPTER_H

#include "streamsvr/mediaframe.h"
#include "streamsvr_transport/media_adapter.h"

namespace Korvex {
namespace StreamSvr {

class CRtmpMediaAdapter : public IMediaAdapter {
public:
    enum { kMaxMedia = 8, kPacketSequenceHeader = 2, kPacketFrame = 3 };
    enum State { kStart = 0, kHeaderPassed = 1, kHeaderRepeated = 2, kStreaming = 3 };

    CRtmpMediaAdapter();

    int input(int mediaIndex, CMediaFrame& frame) override;
    int output(int mediaIndex, CMediaFrame& out) override;
    void destroy() override;

    int state(bool video) const { return m_state[video ? 0 : 1]; }

protected:
    ~CRtmpMediaAdapter() override;

private:
    int rewriteAndHold(const CMediaFrame& frame);

    CMediaFrame m_frame;
    int m_state[2];
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
