// Turns a request's source id into the stream source that serves it. A
// request channel above the device's own video inputs is a channel relayed
// from another device.
#ifndef RTSPSVR_SOURCES_STREAM_SOURCE_FACTORY_H
#define RTSPSVR_SOURCES_STREAM_SOURCE_FACTORY_H

#include "streamsvr_mediasession/stream_source.h"

namespace Korvex {
namespace StreamApp {

class CStreamSourceFactory {
public:
    // The live source of a source id ("cam/realmonitor?channel=1&subtype=0",
    // more parameters allowed): a local one for a channel of the device's own
    // inputs. null (logged) for a null id, an id the URL parser refuses or
    // that names no live channel, a relayed channel (no remote source is
    // built here yet), and a source that cannot be made.
    static StreamSvr::ILiveStreamSource* createLiveStreamSource(const char* srcId);

    // channel: the 1-based request channel in, the channel of the source out
    // (the relayed channel's number for a remote one). true for a remote
    // channel; false, channel unchanged, when the device's facts cannot say.
    static bool isRemoteChannel(int& channel);
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
