#include "sdk_settings.h"

#include <cstdlib>
#include <mutex>

#include "sdklog/sdk_log.h"

namespace {

bool validSafeCode(const std::string& code)
{
    if (code.size() != 4) {
        return false;
    }
    for (char c : code) {
        if (c < 'a' || c > 'z') {
            return false;
        }
    }
    return true;
}

bool validSettings(const SdkSettings& s)
{
    return validSafeCode(s.safeCode) && s.placeholderPort > 0 && s.placeholderPort < 65536;
}

std::mutex& settingsLock()
{
    static std::mutex lock;
    return lock;
}

SdkSettings& current()
{
    static SdkSettings settings = QZOpenSDK_Settings::fromEnvironment();
    return settings;
}

void takeText(const char* name, std::string* slot)
{
    if (const char* v = std::getenv(name)) {
        *slot = v;
    }
}

}  // namespace

SdkSettings QZOpenSDK_Settings::fromEnvironment()
{
    SdkSettings s;
    SdkSettings e = s;
    takeText("QZOPENSDK_SAFE_CODE", &e.safeCode);
    takeText("QZOPENSDK_RTSP_USER", &e.rtspUser);
    takeText("QZOPENSDK_RTSP_PASSWORD", &e.rtspPassword);
    takeText("QZOPENSDK_PLACEHOLDER_USER", &e.placeholderUser);
    takeText("QZOPENSDK_PLACEHOLDER_PASSWORD", &e.placeholderPassword);
    if (const char* v = std::getenv("QZOPENSDK_PLACEHOLDER_PORT")) {
        char* end = nullptr;
        const long port = std::strtol(v, &end, 10);
        e.placeholderPort = (end != v && *end == '\0' && port > 0 && port < 65536) ? static_cast<int>(port) : 0;
    }
    if (!validSettings(e)) {
        SDK_LOG_DEBUGF("QZOpenSDK_Settings: malformed setting in the environment, defaults kept.\r\n");
        return s;
    }
    return e;
}

SdkSettings QZOpenSDK_Settings::get()
{
    std::lock_guard<std::mutex> lock(settingsLock());
    return current();
}

bool QZOpenSDK_Settings::set(const SdkSettings& settings)
{
    if (!validSettings(settings)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(settingsLock());
    current() = settings;
    return true;
}
