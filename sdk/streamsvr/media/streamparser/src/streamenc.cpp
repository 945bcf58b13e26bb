#include "streamsvr_streamparser/streamenc.h"

#include <new>

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamSvr {

CStreamEnc* CStreamEnc::Create(int srcType, int dstType)
{
    if (srcType != PACKET_TYPE_FRAME_AUTO) {
        SVR_ERR("CStreamEnc::Create src_type[%s] unsupported!\n", packet_type_name(srcType));
        return nullptr;
    }
    if (dstType != PACKET_TYPE_RTP && dstType != PACKET_TYPE_TS && dstType != PACKET_TYPE_PS &&
        dstType != PACKET_TYPE_TS_OVER_RTP) {
        SVR_ERR("CStreamEnc::Create dst_type[%s] unsupported!\n", packet_type_name(dstType));
        return nullptr;
    }
    CStreamEnc* encoder = new (std::nothrow) CStreamEnc(srcType, dstType);
    if (encoder != nullptr) {
        SVR_INFO("CStreamEnc::Create [%s] -> [%s]\n", packet_type_name(srcType),
                 packet_type_name(dstType));
    }
    return encoder;
}

CStreamEnc::CStreamEnc(int srcType, int dstType) : CStreamParser(srcType, dstType), m_statis() {}

CStreamEnc::~CStreamEnc() {}

}  // namespace StreamSvr
}  // namespace Korvex
