#ifndef API_SDK_LOG_H
#define API_SDK_LOG_H

#include "infra/mutex.h"

// The kit's process-wide logger. A line is written when its level is below
// its module's threshold (default 5); it reads
//   module|LEVEL|MM-DD hh:mm:ss|thread id|<file:line>message
// and goes to the standard output and, after log_set_info, to a size-limited
// file. The logger adds no line end (messages carry "\r\n"). Every message
// passes through the foundation's redaction of secrets. Any thread.

enum SdkLogLevel { SDK_LOG_FATAL = 0, SDK_LOG_ERROR = 1, SDK_LOG_WARN = 2, SDK_LOG_INFO = 3, SDK_LOG_DEBUG = 4 };

// Module of the SDK interface layer.
#define SDK_LOG_MODULE "win32_QZOpenSDK[unknownSvnVersion]"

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

// Owns the sinks; created on first use; at process exit its file closes and
// the hook is detached (the object stays for lines already under way). While it
// lives, the foundation's log lines arrive here under "Ravud".
class CLogManager {
public:
    static CLogManager* instance();

    void setLogInfo(const char* name, int maxFileSize, int mode);
    // Writes "module|line" to the console and the file sink.
    void write(const char* module, const char* line);
    // The foundation log sink's print hook.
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
