#include "rtspplayer/rtsp_log.h"

#include "sdklog/sdk_log.h"
#include "streamsvr/svrlog.h"

int rtspLogCallBack(const char* text)
{
    if (text == nullptr) return -1;
    log_print(nullptr, 0, nullptr, SDK_LOG_DEBUG, "RTSP", "%s", text);
    return 0;
}

void setupRtspToolkitLog(bool keepConsole)
{
    // The toolkit log's console is the kit log itself (module "RTSP", each
    // line at its own level), so no forwarding hook: with one, every line
    // would arrive twice, and all at DEBUG. Either way nothing reaches the
    // program's standard streams.
    (void)keepConsole;
    using Korvex::StreamSvr::CSvrLog;
    CSvrLog* log = CSvrLog::instance();
    log->setConsoleOutput(true);
    log->setDebuggerOutput(false);
    log->setLevel(Korvex::StreamSvr::SVR_LOG_DEBUG);
}
