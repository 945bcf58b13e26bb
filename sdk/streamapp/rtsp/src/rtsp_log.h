// Log lines of the RTSP message layer go to the media protocol log with the
// object that writes them and the calling thread.
#pragma once

#include "infra/redact.h"
#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

enum RtspLogLevel {
    rtspLogDebug = StreamSvr::SVR_LOG_DEBUG,
    rtspLogInfo = StreamSvr::SVR_LOG_INFO,
    rtspLogWarn = StreamSvr::SVR_LOG_WARN,
    rtspLogError = StreamSvr::SVR_LOG_ERR,
};

}  // namespace StreamApp
}  // namespace Korvex

#define RTSP_LOG(object, level, ...)                                                                   \
    svr_log_print_obj(::Korvex::StreamSvr::CSvrLog::instance(), (object),                              \
                      ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", (level), __VA_ARGS__)
