/*
 * Makes media stream senders by handing the request straight to the sender class's own Create.
 */
#include "streamsvr_mediasession/sender_factory.h"

#include "varedovuradi/media_buffer.h"

namespace Korvex {
namespace StreamSvr {

VarEdovuradi::CMediaStreamSender* ISenderCreateFactory::createSender()
{
    return VarEdovuradi::CMediaStreamSender::Create();
}

}  // namespace StreamSvr
}  // namespace Korvex
