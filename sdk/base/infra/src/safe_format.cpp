#include "infra/safe_format.h"

#include <cstdio>
#include <cstring>

namespace Korvex {
namespace Ravud {

int safeVsnprintf(char* buf, size_t size, const char* fmt, va_list args)
{
    if (buf == nullptr || size == 0) {
        return 0;
    }
    if (fmt == nullptr) {
        buf[0] = '\0';
        return 0;
    }
    const int n = std::vsnprintf(buf, size, fmt, args);
    if (n < 0) {
        // The C library gives no count on a format error; keep what it wrote.
        buf[size - 1] = '\0';
        return static_cast<int>(std::strlen(buf));
    }
    if (static_cast<size_t>(n) >= size) {
        buf[size - 1] = '\0';
        return static_cast<int>(size - 1);
    }
    return n;
}

int safeSnprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int n = safeVsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

}  // namespace Ravud
}  // namespace Korvex
