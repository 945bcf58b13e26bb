#ifndef INFRA_PRINT_LOG_H
#define INFRA_PRINT_LOG_H

#include "infra/function.h"
#include "infra/kit_log.h"
#include "infra/thread_id.h"

namespace Korvex {
namespace Ravud {

// Levels of the foundation's log sink; 1 is the most severe. A call at level
// L is printed only when L <= the threshold (3 at start-up).
enum LogLevel {
    logLevelFatal = 1,
    logLevelError = 2,
    logLevelWarn = 3,
    logLevelInfo = 4,
    logLevelTrace = 5,
    logLevelDebug = 6,
};

// Longest text one call formats (the rest is cut).
const int kLogLineMax = 8191;

// A hook receives every printed text (prefix when the call started a line,
// then the message); the text is valid only during the call. The message is
// masked (kit_log.h) before a hook or the kit log sees it. Printed texts go to
// the hooks and to the kit log under the module "Ravud" (fatal..info as
// FATAL..INFOF, trace and debug as DEBUG); never to the standard streams.
typedef TFunction1<void, const char*> PrintHook;

void setPrintLogLevel(int level);
int getPrintLogLevel();

// One line (or the continuation of an open line) with the module, the source
// file (its part after the last backslash), the function and the line
// (file and line are left out when line <= 0), and an optional version text.
// Returns the number of characters formatted, 0 when filtered out or when
// the level is outside 1..6. Any thread.
int logModule(int level, const char* module, const char* file, const char* function, int line,
              const char* version, const char* format, ...) __attribute__((format(printf, 7, 8)));

int logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// false when an equal hook is attached already / when none is attached.
bool attachPrintHook(const PrintHook& hook);
bool detachPrintHook(const PrintHook& hook);

// Broken preconditions of the foundation: report and end the process.
[[noreturn]] void assertionFailed(const char* expression, const char* function, const char* file,
                                  long line);
[[noreturn]] void assertionFailedWithMessage(const char* expression, const char* message,
                                             const char* function, const char* file, long line);

// The part of a path after its last '/' (for the diagnostic prefix below).
const char* sourceBaseName(const char* path);

}  // namespace Ravud
}  // namespace Korvex

// Ends the process through assertionFailed when expr is false.
#define RAVUD_ASSERT(expr)                                                                          \
    ((expr) ? static_cast<void>(0)                                                                  \
            : ::Korvex::Ravud::assertionFailed(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__))
#define RAVUD_ASSERT_MSG(expr, message)                                                             \
    ((expr) ? static_cast<void>(0)                                                                  \
            : ::Korvex::Ravud::assertionFailedWithMessage(#expr, message, __PRETTY_FUNCTION__,       \
                                                          __FILE__, __LINE__))

// Diagnostic lines of the foundation and the network library begin with the
// source file, line, object and thread id:
//     logWarn(RAVUD_WHERE_FMT "socket %d closed\n", RAVUD_WHERE_ARGS(this), fd);
#define RAVUD_WHERE_FMT "[%s:%d] this:%p tid:%d, "
#define RAVUD_WHERE_ARGS(object)                                                                    \
    ::Korvex::Ravud::sourceBaseName(__FILE__), __LINE__, static_cast<const void*>(object),          \
        ::Korvex::Ravud::getCurrentThreadId()

// A cause that can come back with every packet or frame: its first
// occurrence is logged, then only the 2nd, 4th, 8th ..., each with the count
// so far. fn is one of logError .. logDebug.
//     RAVUD_LOG_LIMITED(logWarn, "PS type(%d) not support.\n", target);
#define RAVUD_LOG_LIMITED(fn, format, ...)                                                          \
    do {                                                                                            \
        static ::Korvex::Ravud::CLogLimiter ravudLogLimiter_;                                       \
        unsigned long ravudLogCount_ = 0;                                                           \
        if (ravudLogLimiter_.allow(&ravudLogCount_)) {                                              \
            ::Korvex::Ravud::fn("[%lu times] " format, ravudLogCount_, ##__VA_ARGS__);              \
        }                                                                                           \
    } while (0)

#endif
