// RTSP URLs of remote devices, built by the device's protocol family from its
// server information (address, RTSP port, login type). The remote stream
// sources pull live and recorded streams with them.
//
// Channels are counted from 0 here and from 1 in the URLs; an RTSP port of 0
// means 554; a device with login type 3 (LDAP) gets "&logintype=LDAP" at the
// end of every URL. A URL has at most kMaxRtspUrl characters. Every function
// answers the empty text when it cannot build a URL; a text that would put a
// space or a control character into the RTSP request line is refused so.
// Pure functions: any thread.
#pragma once

#include <string>

#include "component/server_info.h"

namespace Korvex {
namespace StreamApp {

enum { kMaxRtspUrl = 511 };

// The live URL of a channel's stream (stream index 0 main, 1..3 extra).
// Protocols containing "Korvex" or "Private" use the camera path with
// "proto=Korvex3" / "proto=Private3", "Sony" and "AXIS" their own paths; any
// other protocol text is taken as the URL itself.
std::string getRtspUrl(const Component::ServerInfo& server, const char* protocol, int channel, int stream);

// The playback URL of a channel's stream between two time texts (used as
// given). Only the "Korvex" and "Private" families play back (empty URL and a
// printed line otherwise); a protocol beginning "Korvex3" or "Private3" is
// named in the URL.
std::string getPlaybackRtspUrl(const char* startTime, const char* protocol, const char* endTime,
                               const Component::ServerInfo& server, int channel, int stream);

// The device's URL for a path (which may carry its own query part); a
// protocol beginning "Korvex3" or "Private3" is named in the URL.
std::string getGenericRtspUrl(const char* path, const char* protocol, const Component::ServerInfo& server);

// "Main" 0, "Extra1" 1, "Extra2" 2, "Extra3" 3, exact case; any other name 0.
int getStreamIndex(const char* streamName);

}  // namespace StreamApp
}  // namespace Korvex
