#include "p2p_ptcp/ptcp_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace Korvex {
namespace Nyx {

namespace {

std::atomic<PtcpLogSink> g_ptcpSink{nullptr};

// The foundation's level for a tunnel level (other values print as trace).
int foundationLevel(int level)
{
    switch (level) {
    case ptcpLogError: return Ravud::logLevelError;
    case ptcpLogWarn: return Ravud::logLevelWarn;
    case ptcpLogInfo: return Ravud::logLevelInfo;
    case ptcpLogDebug: return Ravud::logLevelDebug;
    default: return Ravud::logLevelTrace;
    }
}

}  // namespace

void setPtcpLogSink(PtcpLogSink sink)
{
    g_ptcpSink.store(sink);
}

bool ptcpLogEnabled(int level)
{
    return g_ptcpSink.load() != nullptr || foundationLevel(level) <= Ravud::getPrintLogLevel();
}

void ptcpLog(int level, const char* file, int line, const char* function, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    PtcpLogSink sink = g_ptcpSink.load();
    if (sink != nullptr) {
        sink(level, file, line, function, text);
        return;
    }
    // The messages carry their own source position.
    Ravud::logModule(foundationLevel(level), "PTCP", file, function, 0, nullptr, "%s", text);
}

}  // namespace Nyx
}  // namespace Korvex
