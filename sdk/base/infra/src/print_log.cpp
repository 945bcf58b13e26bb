#include "infra/print_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "infra/mutex.h"
#include "infra/redact.h"
#include "infra/time.h"

namespace Korvex {
namespace Ravud {

namespace {

const int kBufferSize = kLogLineMax + 1;

struct LevelInfo {
    const char* moduleWord;
    const char* fixedWord;
    const char* colour;  // ANSI form of the level's console colour
};

const LevelInfo kLevels[7] = {
    {"", "", ""},
    {"fatal ", "", "\033[35m"},
    {"error ", "error ", "\033[31m"},
    {"warn ", "warn  ", "\033[33m"},
    {"info ", "info  ", "\033[32m"},
    {"trace ", "trace ", "\033[37m"},
    {"debug ", "debug ", "\033[36m"},
};

std::atomic<int> g_threshold{logLevelWarn};
// Shared by all threads: only whole-line calls keep their prefixes and
// colours apart when threads log at once.
std::atomic<bool> g_lineStart{true};
std::atomic<bool> g_colourRestored{true};

bool consoleIsTerminal()
{
    static const bool tty = isatty(STDOUT_FILENO) == 1;
    return tty;
}

// The hook list is replaced, never changed in place, so a logging thread
// calls the hooks of a snapshot without holding any lock.
typedef std::vector<PrintHook> HookList;
CMutex& hookLock()
{
    static CMutex* lock = new CMutex;
    return *lock;
}
std::shared_ptr<const HookList>& hookList()
{
    static auto* list = new std::shared_ptr<const HookList>(std::make_shared<HookList>());
    return *list;
}
std::shared_ptr<const HookList> hookSnapshot()
{
    CGuard guard(hookLock());
    return hookList();
}

// Appends with the room that is left; the buffer's last byte stays zero.
void appendV(char* buf, int& len, const char* format, va_list args)
{
    if (len >= kLogLineMax) {
        return;
    }
    const int room = kLogLineMax - len;
    const int n = vsnprintf(buf + len, static_cast<size_t>(room) + 1, format, args);
    if (n > 0) {
        len += n < room ? n : room;
    }
}

void append(char* buf, int& len, const char* format, ...) __attribute__((format(printf, 3, 4)));
void append(char* buf, int& len, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    appendV(buf, len, format, args);
    va_end(args);
}

void setColour(int level)
{
    if (consoleIsTerminal()) {
        fflush(stdout);
        fputs(kLevels[level].colour, stdout);
    }
    g_colourRestored = false;
}

void restoreColour()
{
    if (consoleIsTerminal()) {
        fflush(stdout);
        fputs("\033[0m", stdout);
    }
    g_colourRestored = true;
}

void emit(const char* buf)
{
    fputs(buf, stdout);
    std::shared_ptr<const HookList> hooks = hookSnapshot();
    for (const PrintHook& hook : *hooks) {
        hook(buf);
    }
}

// Part after the last backslash; paths with forward slashes stay whole.
const char* afterBackslash(const char* path)
{
    if (path == nullptr) {
        return "";
    }
    const char* cut = strrchr(path, '\\');
    return cut != nullptr ? cut + 1 : path;
}

int logLine(int level, bool fixed, const char* module, const char* file, const char* function,
            int line, const char* version, const char* format, va_list args)
{
    if (level < logLevelFatal || level > logLevelDebug) {
        return 0;
    }
    if (level > g_threshold.load(std::memory_order_relaxed)) {
        return 0;
    }
    char buf[kBufferSize];
    buf[0] = '\0';
    buf[kLogLineMax] = '\0';
    int len = 0;
    if (g_lineStart.load()) {
        setColour(level);
        SystemTime now;
        CTime::getCurrentSystemTime(now);
        append(buf, len, "%02d:%02d:%02d|", now.hour, now.minute, now.second);
        append(buf, len, "[%s] ", module != nullptr ? module : "");
        append(buf, len, "[ver:%s] ", version != nullptr ? version : "");
        append(buf, len, "%s", fixed ? kLevels[level].fixedWord : kLevels[level].moduleWord);
        if (line > 0) {
            append(buf, len, "%s ", afterBackslash(file));
        }
        append(buf, len, "%s ", function != nullptr ? function : "");
        if (line > 0) {
            append(buf, len, "%d ", line);
        }
        append(buf, len, "tid:%d ", getCurrentThreadId());
    }
    // The message is masked before any output sees it (see redact.h). Its
    // raw text goes to the heap: threads with the smallest stack log too, and
    // a large thread_local would take its room from every thread's stack.
    // Without memory the message is left out rather than printed unmasked.
    if (format != nullptr && len < kLogLineMax) {
        std::unique_ptr<char[]> message(new (std::nothrow) char[kBufferSize]);
        if (message) {
            message[0] = '\0';
            message[kLogLineMax] = '\0';
            int messageLen = 0;
            appendV(message.get(), messageLen, format, args);
            len += static_cast<int>(redactText(message.get(), buf + len, static_cast<size_t>(kBufferSize - len)));
        }
    }
    emit(buf);
    if (len >= kLogLineMax || (len > 0 && buf[len - 1] == '\n')) {
        g_lineStart = true;
        restoreColour();
    } else {
        g_lineStart = false;
    }
    return len;
}

}  // namespace

void setPrintLogLevel(int level)
{
    g_threshold = level;
}

int getPrintLogLevel()
{
    return g_threshold;
}

int logModule(int level, const char* module, const char* file, const char* function, int line,
              const char* version, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = logLine(level, false, module, file, function, line, version, format, args);
    va_end(args);
    return n;
}

#define RAVUD_FIXED_LEVEL_LOG(name, level)                                                          \
    int name(const char* format, ...)                                                               \
    {                                                                                               \
        va_list args;                                                                               \
        va_start(args, format);                                                                     \
        const int n = logLine(level, true, "", nullptr, "", 0, "", format, args);                   \
        va_end(args);                                                                               \
        return n;                                                                                   \
    }

RAVUD_FIXED_LEVEL_LOG(logError, logLevelError)
RAVUD_FIXED_LEVEL_LOG(logWarn, logLevelWarn)
RAVUD_FIXED_LEVEL_LOG(logInfo, logLevelInfo)
RAVUD_FIXED_LEVEL_LOG(logTrace, logLevelTrace)
RAVUD_FIXED_LEVEL_LOG(logDebug, logLevelDebug)

#undef RAVUD_FIXED_LEVEL_LOG

bool attachPrintHook(const PrintHook& hook)
{
    CGuard guard(hookLock());
    const HookList& current = *hookList();
    for (const PrintHook& attached : current) {
        if (attached == hook) {
            return false;
        }
    }
    auto next = std::make_shared<HookList>(current);
    next->push_back(hook);
    hookList() = next;
    return true;
}

bool detachPrintHook(const PrintHook& hook)
{
    CGuard guard(hookLock());
    const HookList& current = *hookList();
    for (size_t i = 0; i < current.size(); ++i) {
        if (current[i] == hook) {
            auto next = std::make_shared<HookList>(current);
            next->erase(next->begin() + static_cast<long>(i));
            hookList() = next;
            return true;
        }
    }
    return false;
}

void assertionFailed(const char* expression, const char* function, const char* file, long line)
{
    fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld)\n",
            expression, function, file, line);
    perror(expression);
    logInfo("custom_abort, line : %d\n", 31);
    abort();
}

void assertionFailedWithMessage(const char* expression, const char* message, const char* function,
                                const char* file, long line)
{
    fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld): %s\n",
            expression, function, file, line, message);
    perror(expression);
    logInfo("custom_abort, line : %d\n", 31);
    abort();
}

const char* sourceBaseName(const char* path)
{
    if (path == nullptr) {
        return "";
    }
    const char* cut = strrchr(path, '/');
    return cut != nullptr ? cut + 1 : path;
}

}  // namespace Ravud
}  // namespace Korvex
