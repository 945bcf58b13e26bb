// Log lines of the stream parsers: the toolkit log, with the object's address
// and the calling thread's id.
#ifndef STREAMSVR_STREAMPARSER_PARSER_LOG_H
#define STREAMSVR_STREAMPARSER_PARSER_LOG_H

#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"

#define PARSER_LOG(obj, level, ...)                                                               \
    svr_log_print_obj(::Korvex::StreamSvr::CSvrLog::instance(), (obj),                          \
                      ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", (level),    \
                      __VA_ARGS__)

#endif
