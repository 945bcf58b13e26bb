/*
 * Formats log lines and passes them to a replaceable sink, or to standard error when none is set.
 * The sink sits in a shared pointer behind a mutex; a log call copies the pointer under the lock
 * and calls the sink after releasing it. A sink may therefore log by itself, or be replaced while
 * another thread is still running it.
 */
#include "demo_ctrl/demo_records.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <unistd.h>

bool g_isInternational = false;

namespace {

constexpr size_t kMessageSize = 1024;
constexpr size_t kLineSize = 2048;

// Allocated once and not deleted, so logging still works while static objects are being destroyed.
std::mutex& sinkLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::shared_ptr<DemoLogSink>& sinkSlot()
{
    static auto* slot = new std::shared_ptr<DemoLogSink>;
    return *slot;
}

void writeStderr(const char* line)
{
    // Unbuffered, one write per line so lines of several threads stay whole.
    size_t left = std::strlen(line);
    // write() may take only part of the line, so the rest is sent again; an error drops it.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, line, left);
        if (n <= 0) {
            return;
        }
        line += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void setDemoLogSink(DemoLogSink sink)
{
    std::lock_guard<std::mutex> guard(sinkLock());
    sinkSlot() = sink ? std::make_shared<DemoLogSink>(std::move(sink)) : nullptr;
}

// The result points into path and lives as long as it does: "a/b\c.cpp" gives "c.cpp", and "a/"
// gives an empty string.
const char* demoBaseName(const char* path)
{
    if (!path) {
        return nullptr;
    }
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

void printLogMessage(const char* tag, const char* file, int line, const char* function, const char* format, ...)
{
    if (!tag || !file || !function || !format || line == 0) {
        return;
    }
    // Longer messages are cut to 1023 characters and the terminator.
    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (n < 0) {
        message[0] = '\0';
    }
    char text[kLineSize];
    if (std::snprintf(text, sizeof text, "%s|<%s:%d>[%s] %s", tag, file, line, function, message) < 0) {
        return;
    }
    std::shared_ptr<DemoLogSink> sink;
    {
        std::lock_guard<std::mutex> guard(sinkLock());
        sink = sinkSlot();
    }
    if (sink) {
        (*sink)(text);
    } else {
        writeStderr(text);
    }
}
