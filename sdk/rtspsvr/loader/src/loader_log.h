// Lines of the server's loader side go to the toolkit log with the object
// they concern.
#pragma once

#include "streamsvr/svrlog.h"

#define LOADER_LOG(obj, level, ...)                                                                         \
    svr_log_print_obj(::Korvex::StreamSvr::CSvrLog::instance(), (obj), 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)
#define LOADER_DEBUG ::Korvex::StreamSvr::SVR_LOG_DEBUG
#define LOADER_INFO ::Korvex::StreamSvr::SVR_LOG_INFO
#define LOADER_WARN ::Korvex::StreamSvr::SVR_LOG_WARN
#define LOADER_ERR ::Korvex::StreamSvr::SVR_LOG_ERR
