/*
 * Formats log lines and hands each one that reaches the threshold to a process-wide hook, or to
 * stderr when no hook is set. The hook and the threshold share one mutex: the setters write under
 * it, and the print call takes a snapshot of both. Masking credentials is a separate step on a
 * copy of the text, which the print call does not apply by itself.
 */
#include "streamapp_rtsp/RtspLog.h"

#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace Korvex {
namespace StreamApp {

namespace {

std::mutex& hookLock() {
    static std::mutex lock;
    return lock;
}

RtspLogHook& hookSlot() {
    static RtspLogHook hook;
    return hook;
}

int& threshold() {
    static int level = rtspLogWarn;
    return level;
}

const char* baseName(const char* path) {
    const char* slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
    return slash != nullptr ? slash + 1 : (path != nullptr ? path : "");
}

}  // namespace

RtspLogHook setRtspLogHook(RtspLogHook hook) {
    std::lock_guard<std::mutex> guard(hookLock());
    RtspLogHook old = std::move(hookSlot());
    hookSlot() = std::move(hook);
    return old;
}

void setRtspLogLevel(int level) {
    std::lock_guard<std::mutex> guard(hookLock());
    threshold() = level;
}

void rtspLogPrint(const void* object, const char* file, int line, int level, const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    // Formatting comes before the level check, so the arguments must be valid even for lines that
    // are then dropped. Text past 2047 characters is cut.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char prefix[160];
    std::snprintf(prefix, sizeof prefix, "[%s:%d] this:%p tid:%ld, ", baseName(file), line, object,
                  static_cast<long>(::syscall(SYS_gettid)));
    std::string text = std::string(prefix) + message;

    // The hook is copied so that it runs without the lock held.
    RtspLogHook hook;
    int limit;
    {
        std::lock_guard<std::mutex> guard(hookLock());
        hook = hookSlot();
        limit = threshold();
    }
    if (level < limit) return;
    if (hook) {
        hook(level, text);
    } else {
        // No newline is added, so the format has to bring its own.
        std::fputs(text.c_str(), stderr);
    }
}

std::string maskMessageSecrets(const std::string& text) {
    // The leading line feed ties a match to the start of a line and keeps the first name from
    // matching inside the second.
    static const char* const kNames[] = {"\nAuthorization:", "\nProxy-Authorization:"};
    std::string out = text;
    for (const char* name : kNames) {
        const size_t n = std::strlen(name);
        size_t pos = 0;
        while (pos + n <= out.size()) {
            size_t hit = std::string::npos;
            for (size_t i = pos; i + n <= out.size(); ++i) {
                if (::strncasecmp(out.c_str() + i, name, n) == 0) {
                    hit = i;
                    break;
                }
            }
            if (hit == std::string::npos) break;
            size_t valueStart = hit + n;
            size_t valueEnd = out.find_first_of("\r\n", valueStart);
            if (valueEnd == std::string::npos) valueEnd = out.size();
            out.replace(valueStart, valueEnd - valueStart, " ***");
            // Steps over the four characters just written, so the search goes on behind them:
            // "Basic abc" has become "***" and the line end is kept.
            pos = valueStart + 4;
        }
    }
    return out;
}

}  // namespace StreamApp
}  // namespace Korvex
