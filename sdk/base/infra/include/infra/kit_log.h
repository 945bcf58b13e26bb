#ifndef INFRA_KIT_LOG_H
#define INFRA_KIT_LOG_H

#include <stdarg.h>

#include <atomic>

#include "infra/function.h"

namespace Korvex {
namespace Ravud {

// The one back-end under every logger of the kit: the SDK log, the toolkit
// log, the foundation's sink and the HLS client's log are faces that format
// their own line and hand it here. It holds the one level scale with a
// threshold per module, masks secrets (once, when the message is composed)
// and passes each line to the attached outputs (the SDK log's file). It never
// writes to the program's standard output or standard error: without an
// output a line goes nowhere.

// The one scale, most severe first; 4 the ordinary debug lines, 5 the most
// detailed ones, which only a threshold of 6 lets through.
enum KitLogLevel {
    kitLogFatal = 0,
    kitLogError = 1,
    kitLogWarn = 2,
    kitLogInfo = 3,
    kitLogDebug = 4,
    kitLogTrace = 5,
};

// A line is written when its level is below its module's threshold; a module
// without its own threshold uses the one of "" (5 until set).
const int kKitLogDefaultThreshold = 5;

// "FATAL", "ERROR", "WARNF", "INFOF", "DEBUG", "TRACE"; levels outside the
// scale are clamped to it.
const char* kitLogLevelName(int level);

// Null module counts as "". Any thread.
void setKitLogThreshold(int threshold, const char* module);
int getKitLogThreshold(const char* module);
// Whether a line of this level and module would be written.
bool kitLogPasses(int level, const char* module);

// Formats the message after the prefix into out (size bytes, always
// terminated) and masks secrets in the message (see redact.h); the one place
// where log text is masked. Returns the length written.
size_t kitLogCompose(char* out, size_t size, const char* prefix, const char* format, va_list args);
size_t kitLogComposeText(char* out, size_t size, const char* prefix, const char* text);

// Receives (module, line) for every written line, under the log mutex, so
// lines never interleave; it must not log itself.
typedef TFunction2<void, const char*, const char*> KitLogOutput;
// false when an equal output is attached already / none is attached.
bool attachKitLogOutput(const KitLogOutput& output);
bool detachKitLogOutput(const KitLogOutput& output);

// Hands a composed line to every output (no threshold check: the face checked).
void kitLogWrite(const char* module, const char* line);

// The kit's version ("3.0.0") and the tag of its own interface layer's lines
// ("linux_QZOpenSDK[3.0.0]").
const char* kitVersion();
const char* kitLogTag();

// Lets the first line of a cause through and then only the 2nd, 4th, 8th ...
// occurrence, so a storm of bad packets writes a few dozen lines, not one per
// packet. One per cause: a static at the call site or a member per stream.
class CLogLimiter {
public:
    // true when this occurrence is to be logged; count gets how many
    // occurrences there were so far, this one included.
    bool allow(unsigned long* count = nullptr)
    {
        const unsigned long n = m_count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (count != nullptr) {
            *count = n;
        }
        return (n & (n - 1)) == 0;
    }
    unsigned long occurrences() const { return m_count.load(std::memory_order_relaxed); }

private:
    std::atomic<unsigned long> m_count{0};
};

}  // namespace Ravud
}  // namespace Korvex

#endif
