/*
 * Sends the RTSP toolkit's log lines to the SDK log at debug level, by way of a hook installed at
 * setup.
 */
#include "player/rtsp_log.h"

#include "sdklog/sdk_log.h"
#include "streamsvr/svrlog.h"

int rtspLogCallBack(const char* text)
{
    if (text == nullptr) return -1;
    // The text is an argument, not the format, so percent signs in it print as they are.
    log_print(nullptr, 0, nullptr, SDK_LOG_DEBUG, "RTSP", "%s", text);
    return 0;
}

namespace {
// The toolkit's hook takes no result.
void forwardToolkitLine(const char* text) { rtspLogCallBack(text); }
}  // namespace

void setupRtspToolkitLog(bool keepConsole)
{
    using Korvex::StreamSvr::CSvrLog;
    CSvrLog* log = CSvrLog::instance();
    if (!keepConsole) log->setConsoleOutput(false);
    log->setDebuggerOutput(false);
    log->setHook(Korvex::StreamSvr::SvrLogHook(&forwardToolkitLine));
    log->setLevel(Korvex::StreamSvr::SVR_LOG_DEBUG);
}
