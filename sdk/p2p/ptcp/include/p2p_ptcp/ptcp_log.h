// The log of the PTCP engine and its buffers. Lines go to one sink; the
// default hands them to the foundation's log, and the tunnel's own log can
// take the sink over when it exists.
#ifndef P2P_PTCP_PTCP_LOG_H
#define P2P_PTCP_PTCP_LOG_H

#include "infra/print_log.h"

namespace Korvex {
namespace Nyx {

// Levels of the tunnel's messages.
enum PtcpLogLevel {
    ptcpLogError = 1,
    ptcpLogWarn = 2,
    ptcpLogInfo = 3,
    ptcpLogTrace = 4,
    ptcpLogDebug = 5,
};

// Receives one formatted message (text valid during the call only), with
// the caller's source file base name, line and function.
typedef void (*PtcpLogSink)(int level, const char* file, int line, const char* function,
                            const char* text);

// Installs a sink for every later message; null restores the default (the
// foundation's log at its matching level). Any thread; not meant to race
// with messages.
void setPtcpLogSink(PtcpLogSink sink);

// Whether a message of this level would reach anyone (so callers skip the
// formatting of filtered lines).
bool ptcpLogEnabled(int level);

void ptcpLog(int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace Nyx
}  // namespace Korvex

// Many messages begin with "%s %d": the source file and line.
#define PTCP_WHERE ::Korvex::Ravud::sourceBaseName(__FILE__), __LINE__

#define PTCP_LOG(level, ...)                                                                        \
    do {                                                                                            \
        if (::Korvex::Nyx::ptcpLogEnabled(level)) {                                                 \
            ::Korvex::Nyx::ptcpLog(level, ::Korvex::Ravud::sourceBaseName(__FILE__), __LINE__,     \
                                   __func__, __VA_ARGS__);                                          \
        }                                                                                           \
    } while (0)

#endif
