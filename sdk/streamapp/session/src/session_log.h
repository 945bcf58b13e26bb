// Log lines of the session support go to the media protocol log with the
// object that writes them and the calling thread. Lines that carry a URL, a
// request or a challenge pass it through Ravud::redactText first.
#pragma once

#include "infra/redact.h"
#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"

#define SESSION_LOG(object, level, ...)                                                                \
    svr_log_print_obj(::Korvex::StreamSvr::CSvrLog::instance(), (object),                              \
                      ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", (level), __VA_ARGS__)

#define SESSION_DEBUG ::Korvex::StreamSvr::SVR_LOG_DEBUG
#define SESSION_INFO ::Korvex::StreamSvr::SVR_LOG_INFO
#define SESSION_WARN ::Korvex::StreamSvr::SVR_LOG_WARN
#define SESSION_ERROR ::Korvex::StreamSvr::SVR_LOG_ERR
