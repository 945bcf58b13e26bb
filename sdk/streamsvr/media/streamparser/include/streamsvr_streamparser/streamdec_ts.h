// Transport-stream packets to frames: one 188-byte packet per Input, the
// program's first elementary stream out, raw (destinations 1 and 5) or
// wrapped as private frames (destination 6). A frame is complete when the
// first packet of the next one arrives.
#ifndef STREAMSVR_STREAMPARSER_STREAMDEC_TS_H
#define STREAMSVR_STREAMPARSER_STREAMDEC_TS_H

#include "streamsvr/mediaframe.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_streamparser/streamdec.h"

namespace Korvex {
namespace StreamSvr {

class CTs2Frame;

class CStreamDecTs : public CStreamDec {
public:
    CStreamDecTs(int srcType, int dstType);
    ~CStreamDecTs() override;

    // 1000 (call Output), 0 taken, 2 no assembler, 4 failed (a packet
    // shorter than 188 bytes, a bad packet or an unusable frame; the partial
    // frame is dropped), 5 a completed frame was not taken yet.
    int Input(CMediaFrame& frame) override;
    CMediaFrame& Output(CMediaFrame& frame) override;
    void Reset() override;
    // Writes nothing.
    int GetStatis(StreamStatis& statis) override;
    void PrintInfo() override;

    FrameStatis m_statis;

private:
    CMediaFrame wrapFrame(int length);
    void fillFrameInfo(CMediaFrame& frame, uint64_t utcSeconds);

    CTs2Frame* m_ts;
    CMediaFrame m_held;  // the packet that completed a frame
    int m_status;
    uint32_t m_sequence;
    KxFrameBuilder m_builder;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
