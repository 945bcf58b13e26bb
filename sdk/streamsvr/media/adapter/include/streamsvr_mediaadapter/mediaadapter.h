// The adapters this library implements, picked by the stream's URL.
#ifndef STREAMSVR_MEDIAADAPTER_MEDIAADAPTER_H
#define STREAMSVR_MEDIAADAPTER_MEDIAADAPTER_H

#include "streamsvr_transport/media_adapter.h"

namespace Korvex {
namespace StreamSvr {

// A file-playback replay adapter for a URL that holds "token=" (the search is
// case-sensitive), the RTMP output adapter for an "rtmp://" URL; null
// (logged) for any other URL. The caller owns the
// adapter; a transport channel that is given it disposes of it with destroy.
IMediaAdapter* createMediaAdapter(const char* url);

}  // namespace StreamSvr
}  // namespace Korvex

#endif
