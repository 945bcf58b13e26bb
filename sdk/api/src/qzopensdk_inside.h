#ifndef API_SRC_QZOPENSDK_INSIDE_H
#define API_SRC_QZOPENSDK_INSIDE_H

#include <cstdint>
#include <map>
#include <string>

// Device information; a new record is empty.
struct DeviceInfo {
    int keyRule = 0;  // 1: the stream key is md5Hex of the user key (platforms 3, 4)
    std::string userName;
    std::string password;
    bool encrypt = false;  // the ability list holds "RBEncrypt"
    int platForm = 0;      // 0, 1 device library; 2 to 4 RTSP
    uint16_t port = 0;     // device port for the device-library login
};

// The part of the device information kept per device serial.
struct ConstDeviceInfo {
    bool encrypt = false;
    int platForm = 0;
    uint16_t port = 0;
};

struct ServerConfig {
    std::string p2pHost;
    uint16_t p2pPort = 0;
    std::string pssHost;
    uint16_t pssPort = 0;
    std::string account;
};

struct AlarmServerConfig {
    std::string authHost;
    int authPort = 0;
    std::string pushHost;
    int pushPort = 0;
};

// The Open API queries the kit makes on its own behalf. Each condenses its
// outcome into one code: "OK", "Param Error" (a required argument was null),
// "-1000" (no exchange or HTTP status other than 200), the service's own
// result code, "Inner Error" (the answer lacked a needed member) or "Unknown
// Error" (no server of the needed type). Any thread; each blocks for at most
// its time-out plus the client's overhead.
class QZOpenSDK_Inside {
public:
    static const int kAddressSize = 1024;  // caller buffers of addresses

    static std::string getDeviceInfo(const char* token, const char* deviceId, DeviceInfo* info);
    static std::string getConstDeviceInfo(ConstDeviceInfo* info, const char* deviceId, const char* token);
    // address: kAddressSize bytes.
    static std::string getTransferStream(const char* token, const char* deviceId, const char* streamPath,
                                         char* address);
    static std::string generateRecordUrlById(const char* token, const char* deviceId, int channel,
                                             const char* recordId, int recordType, char* address);
    static std::string queryCloudRecordDomain(const char* token, std::string* httpDomain,
                                              std::string* httpsDomain);
    static std::string getServerConfig(const char* token, ServerConfig* config, int timeout);
    // Fetches the server configuration when it is due and then re-initialises
    // the login manager and the report client from it.
    static std::string getServerConfigEx(const char* token, int timeout);
    static std::string getAlarmServerConfig(const char* token, AlarmServerConfig* config);

    // Forgets every cached device (for tests).
    static void clearDeviceCache();
};

#endif
