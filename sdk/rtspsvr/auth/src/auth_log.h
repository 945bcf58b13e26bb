// The modules' log lines, tagged with the module.
#pragma once

#include "streamsvr/svrlog.h"

#define AUTH_LOG(level, ...)                                                                        \
    svr_log_print_obj(StreamSvr::CSvrLog::instance(), this, 0, __FILE__, __LINE__, "", (level), \
                      __VA_ARGS__)
