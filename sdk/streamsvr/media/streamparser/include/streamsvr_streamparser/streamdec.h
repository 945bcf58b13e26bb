// Decoders: RTP or TS packets in, RTP, raw frames or private frames out.
#ifndef STREAMSVR_STREAMPARSER_STREAMDEC_H
#define STREAMSVR_STREAMPARSER_STREAMDEC_H

#include "streamsvr_streamparser/streamparser.h"

namespace Korvex {
namespace StreamSvr {

// Common base of the decoders; keeps every default of CStreamParser.
class CStreamDec : public CStreamParser {
public:
    // Source 1 gives a CStreamDecRtp, source 2 a CStreamDecTs, for the
    // destinations 1, 5 and 6; null (logged) otherwise. The source is
    // examined first. The caller owns the decoder.
    static CStreamDec* Create(int srcType, int dstType);

protected:
    CStreamDec(int srcType, int dstType) : CStreamParser(srcType, dstType) {}
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
