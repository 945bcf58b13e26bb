// RTP packets to frames.
#ifndef STREAMSVR_STREAMPARSER_STREAMDEC_RTP_H
#define STREAMSVR_STREAMPARSER_STREAMDEC_RTP_H

#include "streamsvr_streamparser/streamdec.h"

namespace Korvex {
namespace StreamSvr {

class CStreamDecRtp : public CStreamDec {
public:
    CStreamDecRtp(int srcType, int dstType);
    ~CStreamDecRtp() override;

    FrameStatis m_statis;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
