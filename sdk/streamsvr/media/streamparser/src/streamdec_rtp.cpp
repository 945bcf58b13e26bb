#include "streamsvr_streamparser/streamdec_rtp.h"

namespace Korvex {
namespace StreamSvr {

CStreamDecRtp::CStreamDecRtp(int srcType, int dstType) : CStreamDec(srcType, dstType), m_statis() {}

CStreamDecRtp::~CStreamDecRtp() {}

}  // namespace StreamSvr
}  // namespace Korvex
