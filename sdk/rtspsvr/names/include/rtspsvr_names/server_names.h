// The stream application's names: the device configuration tables the server
// reads, the RTSP method table, the stream type names and the markers of
// RTSP tunnelled in HTTP. Each has one definition in the library and is
// constant-initialised, so code that runs in another unit's static
// initialiser may read them.
#pragma once

#include <atomic>

namespace Korvex {
namespace StreamApp {

// Configuration tables of the device's configuration store.
extern const char kCfgNameQos[];
extern const char kCfgNameRtsp[];
extern const char kCfgNameEncode[];
extern const char kCfgNameMulticast[];
extern const char kCfgNameMultiRtpAv[];
extern const char kCfgNameMultiRtpKx[];
extern const char kCfgNameRemoteChannel[];
extern const char kCfgNameRemoteDevice[];
extern const char kCfgNameNtp[];
extern const char kCfgNameNetAutoAdaptEncode[];

// The tables the server observes, in the order it registers for them.
enum { kObservedConfigCount = 6 };
extern const char* const kObservedConfigNames[kObservedConfigCount];

// Method number -> name, numbers 0..10 as the request parser counts them.
struct RtspMethodName {
    int method;
    const char* name;
};
enum { kRtspMethodCount = 11 };
extern const RtspMethodName kRtspMethodTable[kRtspMethodCount];
// The name of a method number; null outside 0..10.
const char* rtspMethodName(int method);

// Stream type names by subtype 0..4.
enum { kStreamTypeCount = 5 };
extern const char* const kStreamTypeNames[kStreamTypeCount];
// The name of a subtype; null outside 0..4.
const char* streamTypeName(int subtype);

// RTSP over HTTP: the two methods and the cookie header with its colon and
// space.
extern const char kHttpMethodGet[];
extern const char kHttpMethodPost[];
extern const char kHttpSessionCookie[];

// The debug command that switches the quick multicast sender's trace lines.
extern const char kQuickMulticastDebugCommand[];
extern const char kQuickMulticastDebugHelp[];

// Registers the library's debug commands in the process-wide registry (done
// once at load); the number newly registered, 0 when they already are.
int registerServerDebugCommands();

// The quick multicast sender's verbose flag, set by the debug command; read
// without a lock.
bool quickMulticastVerbose();
void setQuickMulticastVerbose(int value);

}  // namespace StreamApp
}  // namespace Korvex
