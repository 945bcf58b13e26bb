// Frames to RTP, TS, PS or TS over RTP.
#ifndef STREAMSVR_STREAMPARSER_STREAMENC_H
#define STREAMSVR_STREAMPARSER_STREAMENC_H

#include "streamsvr_streamparser/streamparser.h"

namespace Korvex {
namespace StreamSvr {

class CStreamEnc : public CStreamParser {
public:
    // Source 7 to the destinations 1, 2, 3 and 8; null (logged) otherwise.
    // The caller owns the encoder.
    static CStreamEnc* Create(int srcType, int dstType);

    CStreamEnc(int srcType, int dstType);
    ~CStreamEnc() override;

    FrameStatis m_statis;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
