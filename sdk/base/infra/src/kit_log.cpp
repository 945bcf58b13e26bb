/*
 * Decides whether a log line passes, composes it with the message masked, and hands it to the
 * attached outputs. Thresholds and outputs have separate locks, so a level check does not wait for
 * a slow output. kitLogWrite neither filters nor masks, so the check with kitLogPasses and the
 * composing must come before it.
 */
#include "infra/kit_log.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "infra/kit_version.h"
#include "infra/mutex.h"
#include "infra/redact.h"

namespace Korvex {
namespace Ravud {

namespace {

const char* const kLevelNames[] = {"FATAL", "ERROR", "WARNF", "INFOF", "DEBUG", "TRACE"};
const size_t kMessageMax = 8192;

// Never destroyed: threads still log while the process runs its exit handlers.
CMutex& thresholdLock()
{
    static CMutex* lock = new CMutex;
    return *lock;
}
std::map<std::string, int>& thresholds()
{
    static auto* map = new std::map<std::string, int>{{"", kKitLogDefaultThreshold}};
    return *map;
}
// While only "" has a threshold a check needs no lock.
std::atomic<bool> g_moduleEntries{false};
// Mirrors the "" entry of the map so that it can be read without the lock; setKitLogThreshold
// updates both.
std::atomic<int> g_defaultThreshold{kKitLogDefaultThreshold};

CMutex& writeLock()
{
    static CMutex* lock = new CMutex;
    return *lock;
}
std::vector<KitLogOutput>& outputs()
{
    static auto* list = new std::vector<KitLogOutput>;
    return *list;
}

}  // namespace

// A level outside the scale takes the name at the nearer end, which keeps the index inside the
// table.
const char* kitLogLevelName(int level)
{
    if (level < kitLogFatal) {
        level = kitLogFatal;
    }
    if (level > kitLogTrace) {
        level = kitLogTrace;
    }
    return kLevelNames[level];
}

void setKitLogThreshold(int threshold, const char* module)
{
    const std::string name = module != nullptr ? module : "";
    CGuard guard(thresholdLock());
    thresholds()[name] = threshold;
    if (name.empty()) {
        g_defaultThreshold = threshold;
    } else {
        // Set only after the map entry exists and never cleared, so from here on lookups by module
        // name take the lock.
        g_moduleEntries = true;
    }
}

int getKitLogThreshold(const char* module)
{
    if (!g_moduleEntries.load(std::memory_order_acquire) || module == nullptr || module[0] == '\0') {
        return g_defaultThreshold.load(std::memory_order_acquire);
    }
    CGuard guard(thresholdLock());
    const auto& map = thresholds();
    auto it = map.find(module);
    return it != map.end() ? it->second : g_defaultThreshold.load();
}

// The comparison is strict, so a level equal to the threshold is dropped: threshold 3 passes 0, 1
// and 2.
bool kitLogPasses(int level, const char* module)
{
    return level < getKitLogThreshold(module);
}

size_t kitLogCompose(char* out, size_t size, const char* prefix, const char* format, va_list args)
{
    if (size == 0) {
        return 0;
    }
    // The raw message goes to the heap: threads with the smallest stack log
    // too. Without memory the message is left out rather than written unmasked.
    std::unique_ptr<char[]> message(new (std::nothrow) char[kMessageMax]);
    if (!message) {
        return kitLogComposeText(out, size, prefix, nullptr);
    }
    message[0] = '\0';
    if (format != nullptr && vsnprintf(message.get(), kMessageMax, format, args) < 0) {
        message[0] = '\0';
    }
    return kitLogComposeText(out, size, prefix, message.get());
}

// Masks the text but copies the prefix as it is, so nothing secret may be put in the prefix.
// Returns the length without the NUL.
size_t kitLogComposeText(char* out, size_t size, const char* prefix, const char* text)
{
    if (size == 0) {
        return 0;
    }
    int n = snprintf(out, size, "%s", prefix != nullptr ? prefix : "");
    size_t used = n < 0 ? 0 : static_cast<size_t>(n);
    // snprintf returns the length it wanted: a 12-character prefix with size 10 gives 12, while 9
    // characters were written and no room is left for the text.
    if (used >= size) {
        return size - 1;
    }
    if (text != nullptr) {
        used += redactText(text, out + used, size - used);
    }
    return used;
}

// Refuses an output equal to one already attached, so that it does not get each line twice.
bool attachKitLogOutput(const KitLogOutput& output)
{
    CGuard guard(writeLock());
    for (const KitLogOutput& attached : outputs()) {
        if (attached == output) {
            return false;
        }
    }
    outputs().push_back(output);
    return true;
}

bool detachKitLogOutput(const KitLogOutput& output)
{
    CGuard guard(writeLock());
    auto& list = outputs();
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == output) {
            list.erase(list.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

// Outputs run with the lock held, which keeps lines from different threads apart and makes
// detachKitLogOutput wait for a running write. An output must not attach or detach from inside the
// call, as that would change the list being walked here.
void kitLogWrite(const char* module, const char* line)
{
    CGuard guard(writeLock());
    for (const KitLogOutput& output : outputs()) {
        output(module != nullptr ? module : "", line != nullptr ? line : "");
    }
}

const char* kitVersion()
{
    return QZ_KIT_VERSION;
}

const char* kitLogTag()
{
    return "linux_QZOpenSDK[" QZ_KIT_VERSION "]";
}

}  // namespace Ravud
}  // namespace Korvex
