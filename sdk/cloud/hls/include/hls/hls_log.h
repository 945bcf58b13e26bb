#ifndef HLS_HLS_LOG_H
#define HLS_HLS_LOG_H

namespace QZHLS {

enum HLSLogLevel { HLS_LOG_ERROR = 1, HLS_LOG_WARN = 2, HLS_LOG_INFO = 3 };

typedef void (*HLSLogCallback)(unsigned int level, const char* text);

// Writes one line, its secrets masked: to the hook when one is installed (no
// level filter), else "<file:line>text" to the kit log (infra/kit_log.h) under
// the module "HLS", filtered by its thresholds (levels 1..3 are ERROR, WARNF,
// INFOF there). The text is cut to 5119 characters. Never to the program's
// standard streams. Any thread; the hook runs on the caller's.
void hls_log_print(unsigned int level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Installs the process-wide hook (null: the kit log again). The last
// installer wins; the hook stays after its client is gone.
void hls_set_log_callback(HLSLogCallback hook);

}  // namespace QZHLS

#define HLS_LOG(level, ...) ::QZHLS::hls_log_print((level), __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)
#define HLS_ERROR(...) HLS_LOG(::QZHLS::HLS_LOG_ERROR, __VA_ARGS__)
#define HLS_WARN(...) HLS_LOG(::QZHLS::HLS_LOG_WARN, __VA_ARGS__)
#define HLS_INFO(...) HLS_LOG(::QZHLS::HLS_LOG_INFO, __VA_ARGS__)

#endif
