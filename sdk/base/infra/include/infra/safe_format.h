#ifndef INFRA_SAFE_FORMAT_H
#define INFRA_SAFE_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace Korvex {
namespace Ravud {

// Bounded printf into buf that always terminates a non-empty buffer. Returns
// the length of the text left in buf (size - 1 when the output was cut; 0 for
// a null buffer or size 0). Any thread.
int safeSnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int safeVsnprintf(char* buf, size_t size, const char* fmt, va_list args);

}  // namespace Ravud
}  // namespace Korvex

#endif
