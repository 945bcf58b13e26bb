#ifndef API_SDK_LOG_H
#define API_SDK_LOG_H

#include "infra/kit_log.h"
#include "infra/mutex.h"

// The kit's process-wide logger, a face of the kit log (infra/kit_log.h),
// whose level scale and module thresholds it shares with every other logger
// of the kit. A line is written when its level is below its module's
// threshold (default 5); it reads
//   module|LEVEL|MM-DD hh:mm:ss|thread id|<file:line>message
// and goes, after log_set_info, to a size-limited file; never to the
// program's standard output or standard error. The logger adds no line end
// (messages carry "\r\n"). Every message passes through the kit log's
// masking of secrets. Any thread.

enum SdkLogLevel { SDK_LOG_FATAL = 0, SDK_LOG_ERROR = 1, SDK_LOG_WARN = 2, SDK_LOG_INFO = 3, SDK_LOG_DEBUG = 4 };

// Module of the SDK interface layer: this platform and the kit's version,
// "linux_QZOpenSDK[3.0.0]".
#define SDK_LOG_MODULE (::Korvex::Ravud::kitLogTag())

// file and function may be null; the function name is not printed.
void log_print(const char* file, int line, const char* function, int level, const char* module,
               const char* format, ...) __attribute__((format(printf, 6, 7)));
// Replaces the file sink: a null name counts as "". mode 0 numbered and dated
// files, 1 two alternating files, anything else no file.
void log_set_info(const char* name, int maxFileSize, int mode);
void log_set_level(int level, const char* module);
int log_get_level(const char* module);

#define SDK_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), SDK_LOG_MODULE, __VA_ARGS__)
#define SDK_LOG_DEBUGF(...) SDK_LOG(SDK_LOG_DEBUG, __VA_ARGS__)

namespace Korvex {
namespace QZCommon {

class CFileLogInfo;

// Owns the file sink, an output of the kit log; created on first use; at
// process exit its file closes and the output is detached (the object stays
// for lines already under way). Every logger's lines that pass the kit log's
// thresholds arrive here (the foundation's under "Ravud").
class CLogManager {
public:
    static CLogManager* instance();

    void setLogInfo(const char* name, int maxFileSize, int mode);
    // Writes "module|line" to the file sink (the kit log's output).
    void write(const char* module, const char* line);
    // A foundation line, already formatted: to the kit log under "Ravud".
    void onInfraPrint(const char* text);

    // The log mutex: guards the thresholds, the sinks and every write.
    static Korvex::Ravud::CMutex& lock();

private:
    CLogManager();
    ~CLogManager();
    CLogManager(const CLogManager&) = delete;
    CLogManager& operator=(const CLogManager&) = delete;
    static void destroy();

    CFileLogInfo* m_file = nullptr;  // guarded by lock()
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
