/*
 * Prints error and warning lines to standard output behind a fixed prefix and keeps a last error
 * code per thread. Both log functions pass their va_list to emit, which formats the line and
 * returns its length.
 */
#include "FoundationShim.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Korvex {
namespace Ravud {

namespace {
thread_local int t_lastError = 0;

int emit(const char* word, const char* format, va_list args) {
    char line[8192];
    int n = std::snprintf(line, sizeof(line), "[] [ver:] %s tid:0 ", word);
    if (n < 0) return 0;
    // Text that does not fit the rest of the buffer is cut, still terminated.
    std::vsnprintf(line + n, sizeof(line) - n, format, args);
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

bool setLastError(int code) {
    t_lastError = code;
    return true;
}

int getLastError() { return t_lastError; }

}  // namespace Ravud
}  // namespace Korvex
