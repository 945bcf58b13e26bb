/*
 * Chooses an adapter by plain text tests on the URL and allocates it without exceptions, so a null
 * result means either an unknown URL or no memory.
 */
#include "streamsvr_mediaadapter/mediaadapter.h"

#include <string.h>

#include <new>

#include "infra/redact.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mediaadapter/onviffileplaybackmediaadapter.h"
#include "streamsvr_mediaadapter/rtmpmediaadapter.h"

namespace Korvex {
namespace StreamSvr {

IMediaAdapter* createMediaAdapter(const char* url)
{
    // This test comes first, so an RTMP URL that holds "token=" gets the replay adapter.
    if (url != nullptr && strstr(url, "token=") != nullptr) {
        return new (std::nothrow) COnvifFilePlaybackMediaAdapter();
    }
    if (url != nullptr && strncmp(url, "rtmp://", 7) == 0) {
        return new (std::nothrow) CRtmpMediaAdapter();
    }
    // The URL may carry credentials and tokens: logged masked.
    SVR_INFO("this url [%s] is not support. \n", url == nullptr ? "" : Ravud::redactUrl(url).c_str());
    return nullptr;
}

}  // namespace StreamSvr
}  // namespace Korvex
