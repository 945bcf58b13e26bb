/*
 * Brings up what the RTSP players share, once per process: the network thread pool, then the
 * stream component, then the toolkit's log routing.
 */
#include <mutex>

#include "rtspplayer/rtsp_log.h"
#include "rtspplayer/rtsp_players.h"
#include "sdklog/sdk_log.h"
#include "streamapp_component/stream_app_component.h"
#include "varedovuradi/net_handler.h"

void setupRtspStack(bool keepConsole, bool logSteps)
{
    static std::once_flag once;
    // Only the first call's keepConsole and logSteps count; concurrent callers block here until
    // that run ends.
    std::call_once(once, [&] {
        if (logSteps) log_print(__FILE__, __LINE__, __FUNCTION__, SDK_LOG_INFO, "RTSPPlayer", "init varedovuradi\r\n");
        // A nonzero result is only logged, and the remaining steps still run.
        if (Korvex::VarEdovuradi::CNetThread::CreateThreadPool(4, false) != 0) {
            // The RTSP client tries again when it makes its first handler.
            log_print(__FILE__, __LINE__, __FUNCTION__, SDK_LOG_ERROR, "RTSPPlayer", "network thread pool failed\r\n");
        }
        Korvex::StreamApp::StreamAppComponent();
        setupRtspToolkitLog(keepConsole);
        if (logSteps) log_print(__FILE__, __LINE__, __FUNCTION__, SDK_LOG_INFO, "RTSPPlayer", "init varedovuradi end\r\n");
    });
}
