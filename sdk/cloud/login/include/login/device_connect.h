// The device connection engine: keeps, for every registered device, a local
// tunnel port and (for device-library devices) a login over that port, driven
// through a state machine by its own thread every 500 ms. Reached only
// through CLoginManager.
#ifndef LOGIN_DEVICE_CONNECT_H
#define LOGIN_DEVICE_CONNECT_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infra/mutex.h"
#include "infra/thread.h"
#include "login/proxy_client.h"

struct KX_DEVICE_INFO;

namespace Korvex {
namespace QZCommon {

class CP2PTraversalReport;

struct DeviceInfo {
    std::string sn;
    int32_t type = 99;  // 99 not given, 0 device-library login, 1 tunnel only, 2 extra port
    int32_t streamPort = 0;
    std::string user;
    std::string pwd;
    uint16_t extPorts[10] = {};
};

// Engine states of a device.
enum DevConState {
    kNeedPort = 0,
    kPortRequested = 1,
    kLinked = 2,
    kWaitRetry = 3,
    kReadyToLogin = 4,
    kLoggingIn = 5,
    kLoggedIn = 6,
    kLoginFailed = 7,
    kRefused = 8,
    kReleased = 9,
    kLibraryLost = 10,
};

struct DevConInfo {
    DeviceInfo info;
    int32_t status = 0;
    uint16_t p2pPort = 0;
    int32_t handle = 0;
    uint64_t lastUseTime = 0;
    uint64_t retryAt = 0;
    uint64_t addPortTime = 0;
    uint64_t conSuccessTime = 0;
    uint16_t attempts = 0;
    int16_t errNo = 0;
    int16_t leftLogTimes = 0;
    std::string deviceInfo;
};

class ILoginListener;

class CDeviceConnect : public Ravud::CThread {
public:
    enum { kMaxDevices = 17, kRetryMs = 60000, kPassMs = 500 };

    CDeviceConnect(const std::string& serverAddr, uint16_t serverPort, const std::string& user,
                   const std::string& password, int logLevel);
    ~CDeviceConnect() override;

    bool addDevices(const std::vector<DeviceInfo>& devices);
    uint16_t getP2PPort(const DeviceInfo& info, int waitMs);
    uint16_t getP2PPort(const std::string& sn, int port, int waitMs);
    int32_t getNetSDKHandler(const DeviceInfo& info, int waitMs);
    int16_t getErrNo(const std::string& sn, std::string& errMsg);

    // For the report queue.
    bool getDeviceInfo(const std::string& sn);
    void notifyDisconnect(const std::string& sn);

    // Told (on the report thread) when a logged-in device loses its
    // device-library connection; null for none.
    void setLoginListener(ILoginListener* listener);

    // A copy of the entry under key (false when none); for tests and traces.
    bool entry(const std::string& key, DevConInfo& out);

    void threadProc() override;

private:
    class TableGuard;
    friend class TableGuard;

    static void onP2PtraversalInfo(void* user, const char* deviceId, const char* dIp, uint16_t dPort,
                                   const char* cIp, uint16_t cPort, int result);
    static void onNetSDKLoginCallBack(long handle, char* ip, int port, int success, KX_DEVICE_INFO info, int error,
                                      void* user, void* reserved);
    static void onNetSDKDisConnect(long handle, char* ip, int port, void* user);

    void pass();
    void visit(const std::string& key, DevConInfo& e, uint64_t now, const std::map<std::string, int>& online);
    void setState(DevConInfo& e, int s);
    void disconnectNetSDK(DevConInfo& e);
    void resetDevice(DevConInfo& e);
    void releaseSamePort(const DevConInfo& e);
    int countActive() const;
    void delDevByPolicy();
    void addADevice(const std::string& key, const DeviceInfo& info);
    bool storeEntry(const std::string& key, const DevConInfo& e);
    int linkState(uint16_t port, LinkInfo* info = nullptr);
    uint16_t getPort(const std::string& key, DeviceInfo request, int waitMs, bool extra);

    std::unique_ptr<IProxyClient> m_tunnel;
    int m_maxDevices = kMaxDevices;
    std::map<std::string, DevConInfo> m_table;
    Ravud::CMutex m_tableLock;
    // Device-library stops and logouts decided under the table lock; run
    // once it is released, because the library waits for its callbacks,
    // which take the table lock themselves.
    std::vector<std::pair<int, long>> m_libraryCalls;
    std::unique_ptr<CP2PTraversalReport> m_report;
    ILoginListener* m_listener = nullptr;
    Ravud::CMutex m_listenerLock;
    std::string m_localAddr;
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
