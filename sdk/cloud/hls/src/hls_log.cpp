/*
 * Sends each log line to one of two places: a registered callback, or else the kit log. Formatting
 * is skipped when neither would take the line. The callback pointer is atomic, so it can be
 * swapped while other threads are logging.
 */
#include "hls/hls_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "infra/kit_log.h"
#include "infra/thread_id.h"
#include "infra/time.h"

namespace QZHLS {

namespace {
std::atomic<HLSLogCallback> g_hook{nullptr};
const char* const kKitModule = "HLS";

const char* baseName(const char* path)
{
    // Both kinds of slash count, so "a/b\c.cpp" gives "c.cpp"; a path ending in a slash gives an
    // empty name.
    if (path == nullptr) return "";
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}
}  // namespace

void hls_log_print(unsigned int level, const char* file, int line, const char* function, const char* format, ...)
{
    (void)function;
    // Levels 1..3 are ERROR, WARNF and INFOF on the kit log's scale too.
    const int kitLevel = level < 1 ? Korvex::Ravud::kitLogError
                                   : (level > 3 ? Korvex::Ravud::kitLogInfo : static_cast<int>(level));
    // Loaded once, so the test and the call below use the same pointer even if another thread
    // changes it.
    const HLSLogCallback hook = g_hook.load();
    const bool toKitLog = hook == nullptr && Korvex::Ravud::kitLogPasses(kitLevel, kKitModule);
    if (hook == nullptr && !toKitLog) {
        return;
    }
    char text[5120];
    va_list args;
    va_start(args, format);
    Korvex::Ravud::kitLogCompose(text, sizeof text, "", format, args);
    va_end(args);
    if (hook != nullptr) {
        // The callback gets the caller's own level, not the clamped one, and the text without
        // time, thread or source position.
        hook(level, text);
        return;
    }
    char stamped[5120 + 320];
    const Korvex::Ravud::CTime now = Korvex::Ravud::CTime::getCurrentTime();
    snprintf(stamped, sizeof stamped, "%s|%02d-%02d %02d:%02d:%02d|%d|<%s:%d>%s", Korvex::Ravud::kitLogLevelName(kitLevel),
             now.month, now.day, now.hour, now.minute, now.second, Korvex::Ravud::getCurrentThreadId(), baseName(file),
             line, text);
    Korvex::Ravud::kitLogWrite(kKitModule, stamped);
}

void hls_set_log_callback(HLSLogCallback hook)
{
    g_hook.store(hook);
}

}  // namespace QZHLS
