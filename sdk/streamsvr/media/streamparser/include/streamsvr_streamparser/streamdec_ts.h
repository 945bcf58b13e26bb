// Transport-stream packets to frames.
#ifndef STREAMSVR_STREAMPARSER_STREAMDEC_TS_H
#define STREAMSVR_STREAMPARSER_STREAMDEC_TS_H

#include "streamsvr_streamparser/streamdec.h"

namespace Korvex {
namespace StreamSvr {

class CStreamDecTs : public CStreamDec {
public:
    CStreamDecTs(int srcType, int dstType);
    ~CStreamDecTs() override;

    FrameStatis m_statis;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
