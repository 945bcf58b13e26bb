#include "infra/print_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "infra/mutex.h"
#include "infra/kit_log.h"
#include "infra/time.h"

namespace Korvex {
namespace Ravud {

namespace {

const int kBufferSize = kLogLineMax + 1;

struct LevelInfo {
    const char* moduleWord;
    const char* fixedWord;
    int kitLevel;  // on the kit log's one scale
};

const LevelInfo kLevels[7] = {
    {"", "", kitLogTrace},
    {"fatal ", "", kitLogFatal},
    {"error ", "error ", kitLogError},
    {"warn ", "warn  ", kitLogWarn},
    {"info ", "info  ", kitLogInfo},
    {"trace ", "trace ", kitLogDebug},
    {"debug ", "debug ", kitLogDebug},
};

// The module under which the kit log files these lines.
const char* const kKitModule = "Ravud";

std::atomic<int> g_threshold{logLevelWarn};
// Shared by all threads: only whole-line calls keep their prefixes apart
// when threads log at once.
std::atomic<bool> g_lineStart{true};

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

// To the attached hooks and, when the kit log takes the level, to the kit
// log; never to the standard streams.
void emit(const char* buf, bool toKitLog)
{
    std::shared_ptr<const HookList> hooks = hookSnapshot();
    for (const PrintHook& hook : *hooks) {
        hook(buf);
    }
    if (toKitLog) {
        kitLogWrite(kKitModule, buf);
    }
}

void appendTo(char* buf, size_t size, size_t& used, const char* format, ...) __attribute__((format(printf, 4, 5)));
void appendTo(char* buf, size_t size, size_t& used, const char* format, ...)
{
    if (used + 1 >= size) {
        return;
    }
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buf + used, size - used, format, args);
    va_end(args);
    if (n > 0) {
        used = used + static_cast<size_t>(n) < size ? used + static_cast<size_t>(n) : size - 1;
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
    const bool toKitLog = kitLogPasses(kLevels[level].kitLevel, kKitModule);
    if (!toKitLog && hookSnapshot()->empty()) {
        return 0;
    }
    char prefix[512];
    prefix[0] = '\0';
    int len = 0;
    if (g_lineStart.load()) {
        SystemTime now;
        CTime::getCurrentSystemTime(now);
        size_t n = 0;
#define RAVUD_ADD(...) appendTo(prefix, sizeof(prefix), n, __VA_ARGS__)
        RAVUD_ADD("%02d:%02d:%02d|", now.hour, now.minute, now.second);
        RAVUD_ADD("[%s] ", module != nullptr ? module : "");
        RAVUD_ADD("[ver:%s] ", version != nullptr && version[0] != '\0' ? version : kitVersion());
        RAVUD_ADD("%s", fixed ? kLevels[level].fixedWord : kLevels[level].moduleWord);
        if (line > 0) {
            RAVUD_ADD("%s ", afterBackslash(file));
        }
        RAVUD_ADD("%s ", function != nullptr ? function : "");
        if (line > 0) {
            RAVUD_ADD("%d ", line);
        }
        RAVUD_ADD("tid:%d ", getCurrentThreadId());
#undef RAVUD_ADD
    }
    // The message is masked before any output sees it (see kit_log.h).
    char buf[kBufferSize];
    len = static_cast<int>(kitLogCompose(buf, sizeof(buf), prefix, format, args));
    emit(buf, toKitLog);
    if (len >= kLogLineMax || (len > 0 && buf[len - 1] == '\n')) {
        g_lineStart = true;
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
    logModule(logLevelFatal, "", file, function, static_cast<int>(line), "",
              "assertion (%s) failed\n", expression);
    // The process ends here: like assert(), the one line the kit writes to
    // standard error, so the cause is not lost with the log's buffers.
    fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld)\n",  // stderr: the process ends
            expression, function, file, line);
    perror(expression);  // stderr: the process ends
    logInfo("custom_abort, line : %d\n", 31);
    abort();
}

void assertionFailedWithMessage(const char* expression, const char* message, const char* function,
                                const char* file, long line)
{
    logModule(logLevelFatal, "", file, function, static_cast<int>(line), "",
              "assertion (%s) failed: %s\n", expression, message);
    // As above: the process ends.
    fprintf(stderr, "***** Internal Program Error - assertion (%s) failed in %s: %s(%ld): %s\n",  // stderr: the process ends
            expression, function, file, line, message);
    perror(expression);  // stderr: the process ends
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
