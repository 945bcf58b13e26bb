#include "streamsvr/svrlog.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "infra/mutex.h"
#include "infra/kit_log.h"
#include "infra/thread_id.h"

namespace Korvex {
namespace StreamSvr {

// Outside the anonymous namespace: SvrLogInternal, which has linkage, holds them.
struct ModuleEntry {
    char name[32];
    int level;
};

namespace {

const char* const kLevelText[] = {"CIRCUIT", "[]", "DEBUG", "NOTE", "INFO", "WARN", "ERR"};
// The same levels on the kit log's scale.
const int kKitLevel[] = {Ravud::kitLogInfo,  Ravud::kitLogTrace, Ravud::kitLogDebug, Ravud::kitLogInfo,
                         Ravud::kitLogInfo,  Ravud::kitLogWarn,  Ravud::kitLogError};

int kitLevel(int level)
{
    return level >= 0 && level <= 6 ? kKitLevel[level] : Ravud::kitLogTrace;
}

std::string fileName(const char* prefix, int year, int month, int day, const char* tail)
{
    char buf[1100];
    snprintf(buf, sizeof(buf), "%s-%04d-%02d-%02d%s", prefix, year, month, day, tail);
    return buf;
}

}  // namespace

struct SvrLogInternal {
    std::atomic<bool> console{true};
    std::atomic<bool> debugger{false};
    std::atomic<uint32_t> sizeLimit{CSvrLog::kFileSizeDefault};
    std::atomic<int> threshold{SVR_LOG_INFO};

    // File state, under fileLock.
    Ravud::CMutex fileLock;
    int year = 0, month = 0, day = 0;
    char prefix[1000] = {0};
    std::atomic<bool> hasPrefix{false};
    int fd = -1;

    // Module table, under tableLock.
    Ravud::CMutex tableLock;
    ModuleEntry modules[CSvrLog::kModuleMax] = {};
    std::atomic<int> moduleCount{0};

    // The hook is copied out and called without a lock (it may log, or take
    // locks of its own). Calls are counted by the generation of the hook they
    // took, so that setHook waits for the calls of the hook it replaces and not
    // for the ones that start after it; setters take turns (hookSetter), so
    // only two generations ever have calls running.
    std::mutex hookSetter;
    std::mutex hookLock;
    std::condition_variable hookIdle;
    unsigned hookGeneration = 0;
    int hookCalls[2] = {0, 0};
    bool hookWaiting = false;
    std::atomic<bool> hookSet{false};
    SvrLogHook hook;

    bool sameDay(const Ravud::SystemTime& now) const
    {
        return year == now.year && month == now.month && day == now.day;
    }

    // Opens today's file unless it is open already; fileLock held.
    void openToday(const Ravud::SystemTime& now)
    {
        if (fd >= 0 && sameDay(now)) {
            return;
        }
        const std::string name = fileName(prefix, now.year, now.month, now.day, ".log");
        const int opened = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (opened >= 0) {
            ::lseek(opened, 0, SEEK_END);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        fd = opened;
        if (fd >= 0) {
            year = now.year;
            month = now.month;
            day = now.day;
        }
    }

    // Moves the open file aside to a "_bak.log" name; fileLock held.
    void rollOver(const Ravud::SystemTime& now)
    {
        if (fd < 0 && year == 0 && month == 0 && day == 0) {
            return;
        }
        const std::string current = fileName(prefix, year, month, day, ".log");
        const std::string oldBackup = fileName(prefix, year, month, day, "_bak.log");
        const std::string newBackup = fileName(prefix, now.year, now.month, now.day, "_bak.log");
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        ::unlink(oldBackup.c_str());
        if (sameDay(now)) {
            ::rename(current.c_str(), oldBackup.c_str());
        } else {
            ::unlink(oldBackup.c_str());
            ::rename(current.c_str(), newBackup.c_str());
        }
        ::unlink(current.c_str());
    }
};

CSvrLog::CSvrLog() : m_internal(new SvrLogInternal) {}

CSvrLog::~CSvrLog()
{
    if (m_internal->fd >= 0) {
        ::close(m_internal->fd);
    }
    delete m_internal;
}

CSvrLog* CSvrLog::instance()
{
    // Never destroyed: reactor threads may still close transports, and log,
    // while the process runs its exit handlers.
    static CSvrLog* log = new CSvrLog;
    return log;
}

int CSvrLog::setConsoleOutput(bool on)
{
    m_internal->console = on;
    return 0;
}

int CSvrLog::setDebuggerOutput(bool on)
{
    m_internal->debugger = on;
    return 0;
}

int CSvrLog::setLevel(int level)
{
    m_internal->threshold = level;
    return 0;
}

int CSvrLog::getLevel() const
{
    return m_internal->threshold;
}

namespace {
// Hook calls running on this thread: a hook that replaces the hook does not
// wait (two hooks doing so on two threads would wait for each other).
thread_local int t_hookDepth = 0;
}  // namespace

int CSvrLog::setHook(const SvrLogHook& hook)
{
    SvrLogInternal& in = *m_internal;
    if (t_hookDepth > 0) {
        // From inside a hook: the calls of this generation include our own.
        std::lock_guard<std::mutex> guard(in.hookLock);
        in.hook = hook;
        in.hookSet = !hook.empty();
        return 0;
    }
    std::lock_guard<std::mutex> turn(in.hookSetter);
    std::unique_lock<std::mutex> guard(in.hookLock);
    in.hook = hook;
    in.hookSet = !hook.empty();
    // After the return the old hook's object may go away: no call of it runs.
    const unsigned old = in.hookGeneration++ & 1u;
    in.hookWaiting = true;
    in.hookIdle.wait(guard, [&in, old] { return in.hookCalls[old] == 0; });
    in.hookWaiting = false;
    return 0;
}

int CSvrLog::setFilePrefix(const char* prefix)
{
    SvrLogInternal& in = *m_internal;
    Ravud::CGuard guard(in.fileLock);
    if (in.fd >= 0) {
        ::close(in.fd);
        in.fd = -1;
    }
    in.year = in.month = in.day = 0;
    snprintf(in.prefix, sizeof(in.prefix), "%s", prefix ? prefix : "");
    in.hasPrefix = in.prefix[0] != '\0';
    return 0;
}

int CSvrLog::setFileSizeLimit(uint32_t bytes)
{
    m_internal->sizeLimit = bytes;
    return 0;
}

int CSvrLog::setModuleLevel(const char* module, int level)
{
    if (module == nullptr || module[0] == '\0') {
        return -1;
    }
    SvrLogInternal& in = *m_internal;
    Ravud::CGuard guard(in.tableLock);
    const int count = in.moduleCount;
    for (int i = 0; i < count; ++i) {
        if (strncmp(in.modules[i].name, module, sizeof(in.modules[i].name) - 1) == 0) {
            if (level < 0) {
                in.modules[i] = in.modules[count - 1];
                in.moduleCount = count - 1;
            } else {
                in.modules[i].level = level;
            }
            return 0;
        }
    }
    if (level < 0) {
        return 0;
    }
    if (count >= kModuleMax) {
        return -1;
    }
    snprintf(in.modules[count].name, sizeof(in.modules[count].name), "%s", module);
    in.modules[count].level = level;
    in.moduleCount = count + 1;
    return 0;
}

bool CSvrLog::passes(const char* module, int level) const
{
    SvrLogInternal& in = *m_internal;
    if (module != nullptr && module[0] != '\0' && in.moduleCount > 0) {
        Ravud::CGuard guard(in.tableLock);
        for (int i = 0; i < in.moduleCount; ++i) {
            if (strncmp(in.modules[i].name, module, sizeof(in.modules[i].name) - 1) == 0) {
                return level >= in.modules[i].level;
            }
        }
    }
    return level == SVR_LOG_CIRCUIT || level >= in.threshold;
}

void CSvrLog::writeFile(const char* text, int length, const Ravud::SystemTime& now)
{
    SvrLogInternal& in = *m_internal;
    Ravud::CGuard guard(in.fileLock);
    if (in.fd < 0) {
        return;
    }
    const uint32_t limit = in.sizeLimit;
    struct stat st;
    if (limit != 0 && ::fstat(in.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > limit) {
        in.rollOver(now);
        in.openToday(now);
        if (in.fd < 0) {
            return;
        }
    }
    // Output failures are not the caller's concern.
    ssize_t written = ::write(in.fd, text, static_cast<size_t>(length));
    (void)written;
}

void CSvrLog::vprint(const void* obj, int tid, const char* file, int line, const char* module,
                     int level, const char* format, va_list args)
{
    if (!passes(module, level)) {
        return;
    }
    SvrLogInternal& in = *m_internal;
    // The console of this log is the kit log, under its own threshold.
    const bool toKitLog = in.console && Ravud::kitLogPasses(kitLevel(level), kKitLogModule);
    if (!in.hasPrefix && !toKitLog && !in.hookSet) {
        // Nowhere to go unless a file is open: skip the clock (which reads
        // the time zone) and the formatting.
        Ravud::CGuard guard(in.fileLock);
        if (in.fd < 0) {
            return;
        }
    }
    Ravud::SystemTime now;
    Ravud::CTime::getCurrentSystemTime(now);

    if (in.hasPrefix) {
        Ravud::CGuard guard(in.fileLock);
        if (in.prefix[0] != '\0' && (in.fd < 0 || (in.sizeLimit == 0 && !in.sameDay(now)))) {
            in.openToday(now);
        }
    }
    const bool hookSet = in.hookSet;
    bool fileOpen;
    {
        Ravud::CGuard guard(in.fileLock);
        fileOpen = in.fd >= 0;
    }
    if (!toKitLog && !fileOpen && !hookSet) {
        return;
    }

    const char* base = file ? file : "";
    for (const char* p = base; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }

    char prefix[512];
    int used = snprintf(prefix, sizeof(prefix), "|%02d:%02d:%02d|[%s][%s:%d]|%s ", now.hour, now.minute,
                        now.second, module ? module : "", base, line, svrLogLevelText(level));
    if (used < 0) {
        used = 0;
    }
    if (obj != nullptr && tid > 0 && used < static_cast<int>(sizeof(prefix))) {
        snprintf(prefix + used, sizeof(prefix) - used, "[%p], tid:%d, ", obj, tid);
    }
    // Every output gets the message only after the kit log's masking: URLs,
    // requests and SDP printed by the media libraries may carry credentials
    // and keys.
    char text[kLineMax + 1];
    used = static_cast<int>(Ravud::kitLogCompose(text, sizeof(text), prefix, format, args));

    if (toKitLog) {
        // In the kit log the line reads like the SDK log's: level, date and
        // time, thread id, then this log's own line.
        char stamp[64];
        snprintf(stamp, sizeof(stamp), "%s|%02d-%02d %02d:%02d:%02d|%d|", Ravud::kitLogLevelName(kitLevel(level)),
                 now.month, now.day, now.hour, now.minute, now.second, Ravud::getCurrentThreadId());
        std::unique_ptr<char[]> kitLine(new (std::nothrow) char[sizeof(stamp) + sizeof(text)]);
        if (kitLine) {
            snprintf(kitLine.get(), sizeof(stamp) + sizeof(text), "%s%s", stamp, text);
            Ravud::kitLogWrite(kKitLogModule, kitLine.get());
        }
    }
    if (fileOpen) {
        writeFile(text, used, now);
    }
    if (hookSet) {
        SvrLogHook hook;
        unsigned generation;
        {
            std::lock_guard<std::mutex> guard(in.hookLock);
            hook = in.hook;
            if (hook.empty()) {
                return;
            }
            generation = in.hookGeneration & 1u;
            ++in.hookCalls[generation];
        }
        ++t_hookDepth;
        hook(text);
        --t_hookDepth;
        std::lock_guard<std::mutex> guard(in.hookLock);
        if (--in.hookCalls[generation] == 0 && in.hookWaiting) {
            in.hookIdle.notify_all();
        }
    }
}

const char* svrLogLevelText(int level)
{
    return level >= 0 && level <= 6 ? kLevelText[level] : "";
}

}  // namespace StreamSvr
}  // namespace Korvex

extern "C" void svr_log_print(Korvex::StreamSvr::CSvrLog* log, const char* file, int line,
                              const char* module, int level, const char* format, ...)
{
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->vprint(nullptr, 0, file, line, module, level, format, args);
    va_end(args);
}

extern "C" void svr_log_print_obj(Korvex::StreamSvr::CSvrLog* log, const void* obj, int tid,
                                  const char* file, int line, const char* module, int level,
                                  const char* format, ...)
{
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    log->vprint(obj, tid, file, line, module, level, format, args);
    va_end(args);
}
