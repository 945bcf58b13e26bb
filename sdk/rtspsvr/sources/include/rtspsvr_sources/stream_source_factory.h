// Turns a request's source id into the stream source that serves it. A
// request channel above the device's own video inputs is a channel relayed
// from another device.
#ifndef RTSPSVR_SOURCES_STREAM_SOURCE_FACTORY_H
#define RTSPSVR_SOURCES_STREAM_SOURCE_FACTORY_H

namespace Korvex {
namespace StreamApp {

class CStreamSourceFactory {
public:
    // channel: the 1-based request channel in, the channel of the source out
    // (the relayed channel's number for a remote one). true for a remote
    // channel; false, channel unchanged, when the device's facts cannot say.
    static bool isRemoteChannel(int& channel);
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
