// Log lines of the StreamClient face go to the media protocol log with the
// object that writes them and the calling thread. URLs pass through
// Ravud::redactUrl first.
#pragma once

#include "infra/redact.h"
#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"

#define STREAMCLIENT_LOG(obj, level, ...)                                                                  \
    svr_log_print_obj(::Korvex::StreamSvr::CSvrLog::instance(), (obj), ::Korvex::Ravud::getCurrentThreadId(), \
                      __FILE__, __LINE__, "", (level), __VA_ARGS__)

#define STREAMCLIENT_DEBUG ::Korvex::StreamSvr::SVR_LOG_DEBUG
#define STREAMCLIENT_INFO ::Korvex::StreamSvr::SVR_LOG_INFO
#define STREAMCLIENT_WARN ::Korvex::StreamSvr::SVR_LOG_WARN
#define STREAMCLIENT_ERROR ::Korvex::StreamSvr::SVR_LOG_ERR
