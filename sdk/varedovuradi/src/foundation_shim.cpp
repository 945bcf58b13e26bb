/*
 * Prints error and warning lines to standard output, tagged with the calling thread's id, and
 * keeps a last error code per thread. Both log functions go through emit, which cuts a line at
 * 8191 characters and returns its length.
 */
#include "foundation_shim.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Korvex {
namespace Ravud {

namespace {
thread_local uint32_t t_lastError = 0;

int emit(const char* word, const char* format, va_list args) {
    char line[8192];
    int n = std::snprintf(line, sizeof(line), "[] [ver:] %s tid:%d ", word, getCurrentThreadId());
    if (n < 0) return 0;
    std::vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), format, args);
    std::fputs(line, stdout);
    return static_cast<int>(std::strlen(line));
}
}  // namespace

int logError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = emit("error ", format, args);
    va_end(args);
    return n;
}

int logWarn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = emit("warn  ", format, args);
    va_end(args);
    return n;
}

bool setLastError(uint32_t code) {
    t_lastError = code;
    return true;
}

uint32_t getLastError() { return t_lastError; }

int getCurrentThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

// The result points into path, so it lives as long as path does: "src/net_ids.cpp" gives
// "net_ids.cpp", and a path without a slash comes back whole.
const char* sourceBaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace Ravud
}  // namespace Korvex
