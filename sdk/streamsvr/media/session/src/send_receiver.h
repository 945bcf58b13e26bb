// The transformat channel's receiver for a session's send procedure, shared
// by the live and the playback data source.
#ifndef STREAMSVR_MEDIASESSION_SEND_RECEIVER_H
#define STREAMSVR_MEDIASESSION_SEND_RECEIVER_H

#include "streamsvr_mediasession/data_source.h"
#include "streamsvr_transformat/transformat_channel.h"

namespace Korvex {
namespace StreamSvr {

inline CTransformatChannel::Receiver receiverOf(const SendProcInfo& info)
{
    CTransformatChannel::Receiver receiver;
    receiver.proc = info.sendProc;
    receiver.sender = info.sender;
    return receiver;
}

}  // namespace StreamSvr
}  // namespace Korvex

#endif
