// What a playback source asks the device's record source for: the request of
// a playback by time, the recording file of a playback by name (always inside
// the recordings folder), and the requests an ONVIF token stands for.
#ifndef RTSPSVR_SOURCES_RECORDING_REQUEST_H
#define RTSPSVR_SOURCES_RECORDING_REQUEST_H

#include <json/value.h>

#include <string>

#include "infra/time.h"
#include "streamapp_rtsp/rtsp_url_info.h"

namespace Korvex {
namespace StreamApp {

// Playback without an end time plays this long from its start.
const int kDefaultPlaybackSeconds = 7200;

// "yyyy-MM-dd HH:mm:ss", whatever format the process has set as its default
// (any thread may change that one at any time).
std::string formatRecordTime(const Ravud::CTime& time);

// The request of a playback by time: {"Channel": channel + startChannel - 1,
// "VideoStream": "Main" | "Extra1" | "Extra2" | "Extra3" | "Snapshot",
// "StartTime", "EndTime" (start + 2 h when the URL gave none), "Count": 1
// when the URL said Count=1}. -1 (logged) for a stream number outside 0..4.
int makeTimeRequest(const RtspUrlKeyInfo& key, int startChannel, Json::Value& request);

// The file a playback by name reads: name resolved under root. Refused (false,
// logged, path cleared) before anything is opened: an empty root or name, an
// absolute name, a ".." segment, a name with a NUL, and a name that through
// links leads out of root (also when root itself is a link, root's own target
// counts), and a name that names no existing file (nothing to play).
bool confineRecordingPath(const std::string& root, const std::string& name, std::string& path);

// Shifts "Channel" of every request of an ONVIF token by startChannel - 1.
// false (logged, requests unchanged) when requests is no array or an element
// has no integer "Channel" of 1 or more.
bool shiftOnvifChannels(Json::Value& requests, int startChannel);

}  // namespace StreamApp
}  // namespace Korvex

#endif
