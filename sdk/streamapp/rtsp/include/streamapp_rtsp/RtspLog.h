// Log lines of the RTSP message layer. Levels: 2 debug, 4 information,
// 5 warning, 6 error. Lines at or above the threshold go to stderr, or to the
// hook when one is set (tests read them there). Any thread.
#pragma once

#include <functional>
#include <string>

namespace Korvex {
namespace StreamApp {

enum RtspLogLevel {
    rtspLogDebug = 2,
    rtspLogInfo = 4,
    rtspLogWarn = 5,
    rtspLogError = 6,
};

// Receives the level and the whole formatted line (source prefix included).
typedef std::function<void(int level, const std::string& line)> RtspLogHook;

// Replaces the hook; an empty hook restores stderr. Returns the previous one.
RtspLogHook setRtspLogHook(RtspLogHook hook);
void setRtspLogLevel(int threshold);

void rtspLogPrint(const void* object, const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The message text with the values of Authorization and Proxy-Authorization
// headers replaced by "***", for log lines that print whole messages.
std::string maskMessageSecrets(const std::string& text);

}  // namespace StreamApp
}  // namespace Korvex

#define RTSP_LOG(object, level, ...) \
    ::Korvex::StreamApp::rtspLogPrint(object, __FILE__, __LINE__, level, __VA_ARGS__)
