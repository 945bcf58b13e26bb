/*
 * Filters a message by level, formats it into a buffer on the stack and passes it either to the
 * installed sink or to the print function of its level. Threshold and sink are atomics shared by
 * the whole process, so they can be changed while other threads are logging.
 */
#include "p2p_natsock/nyx_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "infra/print_log.h"

namespace Korvex {
namespace Nyx {

namespace {
// A message passes when its level is at most this value: with 3, errors, warnings and infos pass
// while trace and debug are dropped.
std::atomic<int> g_nyxThreshold{5};
std::atomic<NyxLogSink> g_nyxSink{nullptr};

// Accepts both kinds of slash, so "src\net/a.cpp" gives "a.cpp". The result points into file, so
// nothing is allocated.
const char* nyxBaseName(const char* file)
{
    if (file == nullptr) {
        return "";
    }
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}
}  // namespace

int NyxLog(const char* file, int line, const char* /*function*/, int level, const char* format, ...)
{
    // Tested before any formatting, so a filtered message costs little more than one atomic read.
    if (level > g_nyxThreshold.load(std::memory_order_relaxed) || format == nullptr) {
        return 0;
    }
    // Per call, so that threads never mix their texts.
    char text[kNyxLogTextMax + 1];
    va_list args;
    va_start(args, format);
    // A text that is too long is cut and still terminated; only a negative result counts as a
    // failure, and the message then goes out empty.
    int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) {
        text[0] = '\0';
    }
    const char* base = nyxBaseName(file);
    // Loaded once, so a sink removed by another thread cannot turn null between the test and the
    // call.
    NyxLogSink sink = g_nyxSink.load();
    if (sink != nullptr) {
        sink(level, base, line, text);
        return 0;
    }
    switch (level) {
    case nyxError: Ravud::logError("<%s:%d>%s", base, line, text); break;
    case nyxWarn: Ravud::logWarn("<%s:%d>%s", base, line, text); break;
    case nyxInfo: Ravud::logInfo("<%s:%d>%s", base, line, text); break;
    case nyxDebug: Ravud::logDebug("<%s:%d>%s", base, line, text); break;
    default: Ravud::logTrace("<%s:%d>%s", base, line, text); break;
    }
    return 0;
}

void setNyxLogLevel(int level) { g_nyxThreshold.store(level, std::memory_order_relaxed); }

void setNyxLogSink(NyxLogSink sink) { g_nyxSink.store(sink); }

int getNyxLogLevel() { return g_nyxThreshold.load(std::memory_order_relaxed); }

}  // namespace Nyx
}  // namespace Korvex
