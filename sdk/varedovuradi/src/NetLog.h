// Diagnostic lines of the socket layer: "[file:line] this:%p tid:%d, function : text".
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FoundationShim.h"

namespace Korvex {
namespace VarEdovuradi {

inline int currentTid() { return static_cast<int>(::syscall(SYS_gettid)); }

// The system's message for an error number, thread-safe.
inline const char* errorText(int err, char* buf, size_t size) { return ::strerror_r(err, buf, size); }

}  // namespace VarEdovuradi
}  // namespace Korvex

#define VE_LOG_AT(fn, obj, fmt, ...)                                                                      \
    ::Korvex::Ravud::fn("[%s:%d] this:%p tid:%d, %s : " fmt "\n", __FILE_NAME__, __LINE__,               \
                        static_cast<const void*>(obj), ::Korvex::VarEdovuradi::currentTid(), __func__, \
                        ##__VA_ARGS__)

#define VE_ERROR(fmt, ...) VE_LOG_AT(logError, this, fmt, ##__VA_ARGS__)
#define VE_WARN(fmt, ...) VE_LOG_AT(logWarn, this, fmt, ##__VA_ARGS__)

// Error line ending with the system's text for the current errno; errno is kept.
#define VE_ERROR_ERRNO(fmt, ...)                                                        \
    do {                                                                                \
        int veSavedErrno_ = errno;                                                      \
        char veText_[128];                                                              \
        VE_ERROR(fmt, ##__VA_ARGS__, ::Korvex::VarEdovuradi::errorText(veSavedErrno_, veText_, \
                                                                       sizeof(veText_))); \
        errno = veSavedErrno_;                                                          \
    } while (0)
