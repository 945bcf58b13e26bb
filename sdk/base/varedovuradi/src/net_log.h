// Diagnostic lines of the socket layer:
// "[file:line] this:%p tid:%d, function : text", at error or warning level.
#pragma once

#include <cerrno>
#include <cstring>

#include "infra/error.h"
#include "infra/print_log.h"

namespace Korvex {
namespace VarEdovuradi {

// The system's message for an error number, thread-safe.
inline const char* errorText(int err, char* buf, size_t size) { return ::strerror_r(err, buf, size); }

}  // namespace VarEdovuradi
}  // namespace Korvex

#define VE_LOG_AT(fn, obj, fmt, ...) \
    ::Korvex::Ravud::fn(RAVUD_WHERE_FMT "%s : " fmt "\n", RAVUD_WHERE_ARGS(obj), __func__, ##__VA_ARGS__)

// The same without the function name.
#define VE_LOG_PLAIN(fn, obj, fmt, ...) \
    ::Korvex::Ravud::fn(RAVUD_WHERE_FMT fmt "\n", RAVUD_WHERE_ARGS(obj), ##__VA_ARGS__)

#define VE_ERROR(fmt, ...) VE_LOG_AT(logError, this, fmt, ##__VA_ARGS__)

// Error line ending with the system's text for the current errno; errno is kept.
#define VE_ERROR_ERRNO(fmt, ...)                                                                    \
    do {                                                                                            \
        int veSavedErrno_ = errno;                                                                  \
        char veText_[128];                                                                          \
        VE_ERROR(fmt, ##__VA_ARGS__,                                                                \
                 ::Korvex::VarEdovuradi::errorText(veSavedErrno_, veText_, sizeof(veText_)));       \
        errno = veSavedErrno_;                                                                      \
    } while (0)

// For static members and free functions: "[file:line] tid:%d, function : text".
#define VE_LOG_STATIC(fn, fmt, ...)                                                                 \
    ::Korvex::Ravud::fn("[%s:%d] tid:%d, %s : " fmt "\n", ::Korvex::Ravud::sourceBaseName(__FILE__), \
                        __LINE__, ::Korvex::Ravud::getCurrentThreadId(), __func__, ##__VA_ARGS__)
