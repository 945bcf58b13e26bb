// A media adapter rewrites the frames of a channel (for example the replay
// header of a playback stream) on their way in or out.
#ifndef STREAMSVR_TRANSPORT_MEDIA_ADAPTER_H
#define STREAMSVR_TRANSPORT_MEDIA_ADAPTER_H

#include <stdint.h>

#include "streamsvr/mediaframe.h"

namespace Korvex {
namespace StreamSvr {

class IMediaAdapterParameter {
public:
    virtual ~IMediaAdapterParameter() {}
};

// One thread at a time. Media index = interleave channel / 2.
class IMediaAdapter {
public:
    virtual int setParameter(IMediaAdapterParameter*) { return 0; }
    // 1 when output is ready, -1 on failure, anything else: nothing to hand out.
    virtual int input(int mediaIndex, CMediaFrame& frame) = 0;
    // 1 with a frame in out, -1 when nothing is left.
    virtual int output(int mediaIndex, CMediaFrame& out) = 0;
    virtual void syncRtpInfo(int, uint16_t*, uint32_t*, uint32_t) {}
    // Deletes the adapter.
    virtual void destroy() = 0;

protected:
    virtual ~IMediaAdapter() {}
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
