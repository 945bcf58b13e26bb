// Turns a request's source id into the stream source that serves it. A
// request channel above the device's own video inputs is a channel relayed
// from another device.
#ifndef RTSPSVR_SOURCES_STREAM_SOURCE_FACTORY_H
#define RTSPSVR_SOURCES_STREAM_SOURCE_FACTORY_H

#include <json/value.h>

#include <string>

#include "streamsvr_mediasession/stream_source.h"

namespace Korvex {
namespace StreamApp {

// What an ONVIF replay token stands for: fills requests with a JSON array of
// record source requests, each with an integer "Channel" from 1. 0 when the
// token is known.
typedef int (*OnvifPlaybackRequestsProc)(const char* token, Json::Value* requests);

// What the playback sources take from the server's configuration.
struct PlaybackSourceSettings {
    int startChannel = 0;
    // A playback by file name reads only below this folder; none when empty.
    std::string recordingsRoot;
    OnvifPlaybackRequestsProc onvifRequests = nullptr;
};

class CStreamSourceFactory {
public:
    static void setPlaybackSettings(const PlaybackSourceSettings& settings);
    static PlaybackSourceSettings playbackSettings();

    // The playback source of a source id: the ONVIF file source for an id
    // with "token=", else the local playback source. null (logged) for a
    // null id or one the source refuses.
    static StreamSvr::IVodStreamSource* createVodStreamSource(const char* srcId);

    // The live source of a source id ("cam/realmonitor?channel=1&subtype=0",
    // more parameters allowed): a local one for a channel of the device's own
    // inputs, a remote one for a channel above them (relayed from another
    // device). null (logged) for a null id, an id the URL parser refuses or
    // that names no live channel, and a source that cannot be made.
    static StreamSvr::ILiveStreamSource* createLiveStreamSource(const char* srcId);

    // channel: the 1-based request channel in, the channel of the source out
    // (the relayed channel's number for a remote one). true for a remote
    // channel; false, channel unchanged, when the device's facts cannot say.
    static bool isRemoteChannel(int& channel);
};

}  // namespace StreamApp
}  // namespace Korvex

#endif
