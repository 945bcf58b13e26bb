// Log lines of the RTSP client go to the media protocol log with the session
// that writes them and the calling thread. URLs and message texts pass
// through Ravud::redactText first.
#pragma once

#include "infra/redact.h"
#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"

#define CLIENT_LOG(level, ...)                                                                         \
    svr_log_print_obj(::Korvex::StreamSvr::CSvrLog::instance(), this, ::Korvex::Ravud::getCurrentThreadId(), \
                      __FILE__, __LINE__, "", (level), __VA_ARGS__)

#define CLIENT_DEBUG ::Korvex::StreamSvr::SVR_LOG_DEBUG
#define CLIENT_INFO ::Korvex::StreamSvr::SVR_LOG_INFO
#define CLIENT_WARN ::Korvex::StreamSvr::SVR_LOG_WARN
#define CLIENT_ERROR ::Korvex::StreamSvr::SVR_LOG_ERR
