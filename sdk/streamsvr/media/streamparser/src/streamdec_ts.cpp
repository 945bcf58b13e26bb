#include "streamsvr_streamparser/streamdec_ts.h"

namespace Korvex {
namespace StreamSvr {

CStreamDecTs::CStreamDecTs(int srcType, int dstType) : CStreamDec(srcType, dstType), m_statis() {}

CStreamDecTs::~CStreamDecTs() {}

}  // namespace StreamSvr
}  // namespace Korvex
