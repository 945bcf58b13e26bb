// The adaptive sending's frame interface over a media frame of the toolkit.
#ifndef STREAMSVR_TRANSPORT_NAA_MEDIA_FRAME_H
#define STREAMSVR_TRANSPORT_NAA_MEDIA_FRAME_H

#include <stdint.h>

#include "netautoadaptor/media_frame.h"
#include "streamsvr/mediaframe.h"

namespace Korvex {
namespace StreamSvr {

// Shares a media frame (its packets stay alive while the wrapper lives). The
// bytes are the frame's extra packet, when it has one, then its data; the read
// position runs over both as one sequence.
class CNAAMediaFrameImpl : public NetAutoAdaptor::IMediaFrame {
public:
    explicit CNAAMediaFrameImpl(const CMediaFrame& frame);
    ~CNAAMediaFrameImpl() override;

    const uint8_t* current() override;
    int length() override;
    void setLevel(int level) override;
    void setSequence(int sequence) override;
    void setStreamNumber(int number) override;
    void setSpare(int spare) override;
    void setTime(uint64_t time) override;
    void setTimeStamp(int64_t ms) override;
    int getLevel() override;
    int getSequence() override;
    int getStreamNumber() override;
    int getSpare() override;
    int64_t getTime() override;
    int64_t getTimeStamp() override;
    int advance(int n) override;
    bool valid() override;

    virtual void setType(int type);
    virtual CMediaFrame* getMediaFrame();
    // Bytes left in the part (extra packet or data) the position is in.
    virtual int remaining();

private:
    int extraSize() const;

    CMediaFrame m_frame;
    int32_t m_spare = 0;
    int32_t m_offset = 0;
    int64_t m_time_stamp = 0;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
