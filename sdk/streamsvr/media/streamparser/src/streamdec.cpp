/*
 * Picks and allocates the decoder for a pair of packet types. Both types are checked before
 * anything is allocated: the source must be RTP or TS, the target RTP, raw frame or private frame.
 * The source alone chooses the class; the target is handed to its constructor.
 */
#include "streamsvr_streamparser/streamdec.h"

#include <new>

#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/streamdec_rtp.h"
#include "streamsvr_streamparser/streamdec_ts.h"

namespace Korvex {
namespace StreamSvr {

CStreamDec* CStreamDec::Create(int srcType, int dstType)
{
    if (srcType != PACKET_TYPE_RTP && srcType != PACKET_TYPE_TS) {
        SVR_ERR("CStreamDec::Create src_type[%s] unsupported!\n", packet_type_name(srcType));
        return nullptr;
    }
    if (dstType != PACKET_TYPE_RTP && dstType != PACKET_TYPE_RAW_FRAME &&
        dstType != PACKET_TYPE_PRIVATE_FRAME) {
        SVR_ERR("CStreamDec::Create dst_type[%s] unsupported!\n", packet_type_name(dstType));
        return nullptr;
    }
    CStreamDec* decoder = nullptr;
    if (srcType == PACKET_TYPE_RTP) {
        decoder = new (std::nothrow) CStreamDecRtp(srcType, dstType);
    } else {
        decoder = new (std::nothrow) CStreamDecTs(srcType, dstType);
    }
    if (decoder != nullptr) {
        SVR_INFO("CStreamDec::Create [%s] -> [%s]\n", packet_type_name(srcType),
                 packet_type_name(dstType));
    }
    // Null at this point means the allocation failed, which is not logged here.
    return decoder;
}

}  // namespace StreamSvr
}  // namespace Korvex
