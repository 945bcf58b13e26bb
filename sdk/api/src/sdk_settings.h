#ifndef API_SRC_SDK_SETTINGS_H
#define API_SRC_SDK_SETTINGS_H

#include <cstdint>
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
    // The report service and the device and cloud-store clients.
    std::string reportAppSecret;                // QZOPENSDK_REPORT_APP_SECRET: none, no report is sent
    uint32_t reportIpMask = 0x5A3C96E1u;        // QZOPENSDK_REPORT_IP_MASK: decimal or 0x hex
    std::string reportCaFile;                   // QZOPENSDK_REPORT_CA_FILE: empty, the system store
    std::string upgradeRealmPrefix = ":QzUpgrade";  // QZOPENSDK_UPGRADE_REALM_PREFIX: starts with ':'
    std::string cloudStoreHost;                 // QZOPENSDK_CLOUD_STORE_HOST: empty, the store address's host
    // Where the device search and first set-up go: one numeric unicast
    // address, never a broadcast or multicast group.
    std::string deviceSearchAddress = "127.0.0.1";  // QZOPENSDK_DEVICE_SEARCH_ADDRESS
    int deviceSearchPort = 37810;                   // QZOPENSDK_DEVICE_SEARCH_PORT
};

class QZOpenSDK_Settings {
public:
    // A copy of the current settings. Any thread.
    static SdkSettings get();
    // Replaces them and hands the report, upgrade and cloud-store values to
    // their libraries; false (nothing changed) when a value is malformed.
    static bool set(const SdkSettings& settings);
    // The defaults with the environment's overrides applied.
    static SdkSettings fromEnvironment();
};

// The login manager's server before a server configuration is known: a name
// that never resolves (the .invalid domain is reserved for that).
constexpr const char kPlaceholderServer[] = "placeholder.invalid";

// Values of the Open API client identity.
constexpr const char kOpenApiClientType[] = "2";
constexpr const char kOpenApiSdkVersion[] = "3.0";
constexpr const char kOpenApiApiVersion[] = "1.5";
// The P2P server account is this prefix, a backslash and the service account.
constexpr const char kP2PUserPrefix[] = "sunvaleopen";
// The stream-key derivation's constants are shared with the devices:
// streamsvr_crypto/stream_key.h.

#endif
