#ifndef API_SRC_SDK_SETTINGS_H
#define API_SRC_SDK_SETTINGS_H

#include <string>

// The kit's one configuration place: every built-in credential and constant
// of the SDK layer is defined here and nowhere else.

// Settings: defaults below, each overridable by the environment variable
// named beside it (read once, at first use) or by QZOpenSDK_Settings::set.
struct SdkSettings {
    std::string safeCode = "wplk";              // QZOPENSDK_SAFE_CODE: 4 lower-case letters
    std::string rtspUser = "sunvale";           // QZOPENSDK_RTSP_USER: tunnel address user without device info
    std::string rtspPassword = "tb5820";        // QZOPENSDK_RTSP_PASSWORD
    std::string placeholderUser = "znqjxp";     // QZOPENSDK_PLACEHOLDER_USER: login manager before a server config
    std::string placeholderPassword = "plmoki"; // QZOPENSDK_PLACEHOLDER_PASSWORD
    int placeholderPort = 12345;                // QZOPENSDK_PLACEHOLDER_PORT
};

class QZOpenSDK_Settings {
public:
    // A copy of the current settings. Any thread.
    static SdkSettings get();
    // Replaces them; false (nothing changed) when a value is malformed.
    static bool set(const SdkSettings& settings);
    // The defaults with the environment's overrides applied.
    static SdkSettings fromEnvironment();
};

// Values of the Open API client identity.
constexpr const char kOpenApiClientType[] = "2";
constexpr const char kOpenApiSdkVersion[] = "3.0";
constexpr const char kOpenApiApiVersion[] = "1.5";
// The P2P server account is this prefix, a backslash and the service account.
constexpr const char kP2PUserPrefix[] = "sunvaleopen";
// The stream-key derivation's constants are shared with the devices:
// streamsvr_crypto/stream_key.h.

#endif
