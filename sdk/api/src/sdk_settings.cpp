/*
 * Keeps the SDK's settings as one process-wide copy and passes parts of them on to the report,
 * login-token and cloud-store libraries. The copy is built from the environment at the first get
 * or set, and both hold the same lock while they touch it. A candidate from the environment or
 * from a caller is accepted or refused as a whole by validSettings. Accepted values go through
 * apply, so the libraries follow the stored copy.
 */
#include "sdk_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "hls/hls_client.h"
#include "report/report_client.h"
#include "sdklog/sdk_log.h"
#include "webutil/wsse_token.h"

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

// A text that goes into a header line by itself.
bool headerToken(const std::string& text)
{
    // The cast matters for bytes from 0x80 up: as negative chars they would compare below the
    // space and be refused. An empty text passes, which the cloud-store host needs because empty
    // is its default.
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// A numeric unicast address: no name to look up, no group to flood.
bool unicastAddress(const std::string& text)
{
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const uint32_t a = ntohl(v4.s_addr);
        return a != 0 && a != 0xFFFFFFFFu && (a >> 28) != 0xE;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && !IN6_IS_ADDR_MULTICAST(&v6) && !IN6_IS_ADDR_UNSPECIFIED(&v6);
}

bool validSettings(const SdkSettings& s)
{
    return validSafeCode(s.safeCode) && s.placeholderPort > 0 && s.placeholderPort < 65536 &&
           !s.upgradeRealmPrefix.empty() && s.upgradeRealmPrefix[0] == ':' && headerToken(s.cloudStoreHost) &&
           unicastAddress(s.deviceSearchAddress) && s.deviceSearchPort > 0 && s.deviceSearchPort < 65536;
}

// The libraries below the kit keep their own copies; they get the kit's.
void apply(const SdkSettings& s)
{
    Korvex::QZCommon::ReportSettings report;
    report.appSecret = s.reportAppSecret;
    report.ipMask = s.reportIpMask;
    report.caFile = s.reportCaFile;
    Korvex::QZCommon::ReportSettings::set(report);
    Korvex::QZCommon::CWsseToken::setLoginRealmPrefix(s.upgradeRealmPrefix);
    QZHLS::hls_set_cloud_store_host(s.cloudStoreHost.c_str());
    // Said once: without the secret no report request is ever made.
    static std::atomic<bool> said{false};
    // The secret is tested first, so the flag is used up only when the warning is really due.
    // exchange returns the old value, so just one caller sees false and logs.
    if (s.reportAppSecret.empty() && !said.exchange(true)) {
        SDK_LOG(SDK_LOG_WARN, "QZOpenSDK_Settings: no report secret is set, reports are not sent.\r\n");
    }
}

std::mutex& settingsLock()
{
    static std::mutex lock;
    return lock;
}

// Call with settingsLock held: the returned reference is to the shared object itself. The first
// call also runs apply, so the libraries receive the environment's values before a following set
// replaces them.
SdkSettings& current()
{
    static SdkSettings settings = [] {
        SdkSettings s = QZOpenSDK_Settings::fromEnvironment();
        apply(s);
        return s;
    }();
    return settings;
}

void takeText(const char* name, std::string* slot)
{
    // A variable that is set but empty still replaces the default with an empty text; only an
    // unset one leaves it alone.
    if (const char* v = std::getenv(name)) {
        *slot = v;
    }
}

}  // namespace

SdkSettings QZOpenSDK_Settings::fromEnvironment()
{
    SdkSettings s;
    // s stays at the defaults while e collects the overrides, so one bad value can drop all of
    // them together.
    SdkSettings e = s;
    bool malformed = false;
    takeText("QZOPENSDK_SAFE_CODE", &e.safeCode);
    takeText("QZOPENSDK_RTSP_USER", &e.rtspUser);
    takeText("QZOPENSDK_RTSP_PASSWORD", &e.rtspPassword);
    takeText("QZOPENSDK_PLACEHOLDER_USER", &e.placeholderUser);
    takeText("QZOPENSDK_PLACEHOLDER_PASSWORD", &e.placeholderPassword);
    takeText("QZOPENSDK_REPORT_APP_SECRET", &e.reportAppSecret);
    takeText("QZOPENSDK_REPORT_CA_FILE", &e.reportCaFile);
    takeText("QZOPENSDK_UPGRADE_REALM_PREFIX", &e.upgradeRealmPrefix);
    takeText("QZOPENSDK_CLOUD_STORE_HOST", &e.cloudStoreHost);
    takeText("QZOPENSDK_DEVICE_SEARCH_ADDRESS", &e.deviceSearchAddress);
    if (const char* v = std::getenv("QZOPENSDK_DEVICE_SEARCH_PORT")) {
        char* end = nullptr;
        const long port = std::strtol(v, &end, 10);
        // A malformed port becomes 0, which validSettings refuses later. "8000x" stops at the x
        // and gives 0, so every override is dropped, not just this one.
        e.deviceSearchPort = (end != v && *end == '\0' && port > 0 && port < 65536) ? static_cast<int>(port) : 0;
    }
    if (const char* v = std::getenv("QZOPENSDK_REPORT_IP_MASK")) {
        char* end = nullptr;
        const unsigned long long mask = std::strtoull(v, &end, 0);
        // The mask has no spare value to mean "bad", so a flag is used. The minus sign needs its
        // own test because strtoull accepts it and wraps: -18446744073709551615 would come out as
        // 1 and pass the range check. Base 0 is what lets 0x hex through.
        if (end == v || *end != '\0' || mask > 0xFFFFFFFFull || *v == '-') {
            malformed = true;
        } else {
            e.reportIpMask = static_cast<uint32_t>(mask);
        }
    }
    if (const char* v = std::getenv("QZOPENSDK_PLACEHOLDER_PORT")) {
        char* end = nullptr;
        const long port = std::strtol(v, &end, 10);
        e.placeholderPort = (end != v && *end == '\0' && port > 0 && port < 65536) ? static_cast<int>(port) : 0;
    }
    if (malformed || !validSettings(e)) {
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
    // Checked before the lock is taken and before anything is written, so a refused call leaves
    // both the stored copy and the libraries as they were.
    if (!validSettings(settings)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(settingsLock());
    // Storing and applying under one lock keeps two concurrent calls from leaving the libraries
    // with one caller's values and the stored copy with the other's.
    current() = settings;
    apply(settings);
    return true;
}
