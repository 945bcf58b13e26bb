// Temporary stand-in for the few foundation calls this library makes, with
// the foundation's names and signatures, until it can be linked.
#pragma once

#include <cstdint>

namespace Korvex {
namespace Ravud {

int logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int logWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool setLastError(uint32_t code);
uint32_t getLastError();
int getCurrentThreadId();
const char* sourceBaseName(const char* path);

}  // namespace Ravud
}  // namespace Korvex

#define RAVUD_WHERE_FMT "[%s:%d] this:%p tid:%d, "
#define RAVUD_WHERE_ARGS(object)                                                                    \
    ::Korvex::Ravud::sourceBaseName(__FILE__), __LINE__, static_cast<const void*>(object),          \
        ::Korvex::Ravud::getCurrentThreadId()
