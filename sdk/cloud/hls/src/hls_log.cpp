#include "hls/hls_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace QZHLS {

namespace {
std::atomic<HLSLogCallback> g_hook{nullptr};

const char* baseName(const char* path)
{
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
    char text[5120];
    text[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        if (vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
        va_end(args);
    }
    const HLSLogCallback hook = g_hook.load();
    if (hook != nullptr) {
        hook(level, text);
        return;
    }
    printf("<%s:%d>%s", baseName(file), line, text);
    fflush(stdout);
}

void hls_set_log_callback(HLSLogCallback hook)
{
    g_hook.store(hook);
}

}  // namespace QZHLS
