// The readers' log line: module and version "Unknown", the text prefixed with
// the source file, line and thread id.
#ifndef STREAMPARSER_SRC_MPEG2_LOG_H
#define STREAMPARSER_SRC_MPEG2_LOG_H

#include "infra/print_log.h"
#include "infra/thread_id.h"

#define SP_MPEG2_LOG(level, format, ...)                                                                       \
    ::Korvex::Ravud::logModule((level), "Unknown", __FILE__, __func__, __LINE__, "Unknown",                  \
                               "[%s:%d] tid:%d, " format, ::Korvex::Ravud::sourceBaseName(__FILE__), __LINE__, \
                               ::Korvex::Ravud::getCurrentThreadId(), ##__VA_ARGS__)

#endif
