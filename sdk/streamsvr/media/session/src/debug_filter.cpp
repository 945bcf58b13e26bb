/*
 * Keeps one process-wide filter, a piece of a file path and a function name, that one call
 * replaces as a pair and another tests a trace point against under the same mutex.
 */
#include "streamsvr_mediasession/debug_filter.h"

#include <cstring>
#include <mutex>
#include <string>

namespace Korvex {
namespace StreamSvr {

namespace {

std::mutex& filterLock()
{
    static std::mutex lock;
    return lock;
}
std::string& fileText()
{
    static std::string text;
    return text;
}
std::string& functionText()
{
    static std::string text;
    return text;
}

std::string cut(const char* text)
{
    if (text == nullptr) {
        return std::string();
    }
    return std::string(text, strnlen(text, kDebugFilterLength - 1));
}

}  // namespace

void setDebugTraceFilter(const char* file, const char* function)
{
    std::lock_guard<std::mutex> guard(filterLock());
    fileText() = cut(file);
    functionText() = cut(function);
}

bool debugTraceSelects(const char* file, const char* function)
{
    std::lock_guard<std::mutex> guard(filterLock());
    const std::string& f = fileText();
    const std::string& p = functionText();
    if (f.empty() && p.empty()) {
        return false;
    }
    // With an empty file text strstr() matches at once, so a filter with a function name alone
    // selects it in whatever file it occurs.
    if (file == nullptr || std::strstr(file, f.c_str()) == nullptr) {
        return false;
    }
    return p.empty() || (function != nullptr && p == function);
}

}  // namespace StreamSvr
}  // namespace Korvex
