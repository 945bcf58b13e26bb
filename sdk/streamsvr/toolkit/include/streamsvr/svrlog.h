#ifndef STREAMSVR_SVRLOG_H
#define STREAMSVR_SVRLOG_H

#include <stdarg.h>
#include <stdint.h>

#include "infra/function.h"
#include "infra/kit_log.h"
#include "infra/time.h"

namespace Korvex {
namespace StreamSvr {

// Levels of the media protocol log. CIRCUIT is printed whatever the threshold.
enum SvrLogLevel {
    SVR_LOG_CIRCUIT = 0,
    SVR_LOG_NONE = 1,
    SVR_LOG_DEBUG = 2,
    SVR_LOG_NOTE = 3,
    SVR_LOG_INFO = 4,
    SVR_LOG_WARN = 5,
    SVR_LOG_ERR = 6,
};

// Receives every line that passes the filter; the text lives only during the
// call. Called on the logging thread, so it must accept any thread.
typedef Ravud::TFunction1<void, const char*> SvrLogHook;

struct SvrLogInternal;

// The module under which the kit log (infra/kit_log.h) files this log's lines.
const char* const kKitLogModule = "RTSP";

// The print log of the media protocol libraries: one process-wide object that
// filters lines by level and writes them to its console, a daily file and a
// hook. Its console is the kit log (module "RTSP", levels on the kit's scale:
// ERR as ERROR, WARN as WARNF, INFO, NOTE and CIRCUIT as INFOF, DEBUG as DEBUG,
// NONE as TRACE), where the kit log's thresholds filter once more; the program's
// standard streams never see a line. There is no debugger output on this
// system: that setting is kept and writes nothing. Every output gets the
// message after the kit log's masking (URL userinfo, secret parameters,
// Authorization, SDP keys), so callers may print URLs, requests and SDP as
// they are. Settings may change at any time from any thread; they apply to
// the next line.
class CSvrLog {
public:
    enum { kLineMax = 4093, kModuleMax = 64, kFileSizeDefault = 512000 };

    // The process-wide log, created on first use.
    static CSvrLog* instance();

    int setConsoleOutput(bool on);
    int setDebuggerOutput(bool on);
    // Lines below the threshold are dropped (CIRCUIT excepted).
    int setLevel(int level);
    int getLevel() const;
    // An empty hook removes it.
    int setHook(const SvrLogHook& hook);

    // Path and stem of the daily file ("<prefix>-YYYY-MM-DD.log"); empty or
    // null switches file output off. Closes the open file.
    int setFilePrefix(const char* prefix);
    // Bytes after which the file rolls over to a "_bak.log" name; 0 means no
    // limit (the file then changes with the date).
    int setFileSizeLimit(uint32_t bytes);
    // A per-module threshold that replaces the global one for lines of that
    // module; a level below 0 removes the entry. -1 when the table is full or
    // the name is empty.
    int setModuleLevel(const char* module, int level);

    // Writes one line; obj and tid add "[%p], tid:%d, " when obj is set and
    // tid > 0.
    void vprint(const void* obj, int tid, const char* file, int line, const char* module, int level,
                const char* format, va_list args);

    CSvrLog(const CSvrLog&) = delete;
    CSvrLog& operator=(const CSvrLog&) = delete;

private:
    CSvrLog();
    ~CSvrLog();
    bool passes(const char* module, int level) const;
    void writeFile(const char* text, int length, const Ravud::SystemTime& now);

    SvrLogInternal* m_internal;
};

// Text printed for a level ("CIRCUIT", "[]", "DEBUG", ...); "" outside 0..6.
const char* svrLogLevelText(int level);

}  // namespace StreamSvr
}  // namespace Korvex

extern "C" {
void svr_log_print(Korvex::StreamSvr::CSvrLog* log, const char* file, int line, const char* module,
                   int level, const char* format, ...) __attribute__((format(printf, 6, 7)));
void svr_log_print_obj(Korvex::StreamSvr::CSvrLog* log, const void* obj, int tid, const char* file,
                       int line, const char* module, int level, const char* format, ...)
    __attribute__((format(printf, 8, 9)));
}

// Shorthands used across the media libraries: the caller's source position and
// an empty module name.
#define SVR_LOG(level, ...)                                                                          \
    svr_log_print(::Korvex::StreamSvr::CSvrLog::instance(), __FILE__, __LINE__, "", (level),        \
                  __VA_ARGS__)
#define SVR_ERR(...) SVR_LOG(::Korvex::StreamSvr::SVR_LOG_ERR, __VA_ARGS__)
#define SVR_WARN(...) SVR_LOG(::Korvex::StreamSvr::SVR_LOG_WARN, __VA_ARGS__)
#define SVR_INFO(...) SVR_LOG(::Korvex::StreamSvr::SVR_LOG_INFO, __VA_ARGS__)
#define SVR_DEBUG(...) SVR_LOG(::Korvex::StreamSvr::SVR_LOG_DEBUG, __VA_ARGS__)

// A cause that can come back with every packet or frame (bad input from the
// network): its first occurrence is logged, then only the 2nd, 4th, 8th ...,
// each with the count so far, so a storm of bad packets writes a few lines.
#define SVR_LOG_LIMITED(level, format, ...)                                                          \
    do {                                                                                             \
        static ::Korvex::Ravud::CLogLimiter svrLogLimiter_;                                          \
        unsigned long svrLogCount_ = 0;                                                              \
        if (svrLogLimiter_.allow(&svrLogCount_)) {                                                   \
            svr_log_print(::Korvex::StreamSvr::CSvrLog::instance(), __FILE__, __LINE__, "", (level), \
                          "[%lu times] " format, svrLogCount_, ##__VA_ARGS__);                       \
        }                                                                                            \
    } while (0)

#endif
