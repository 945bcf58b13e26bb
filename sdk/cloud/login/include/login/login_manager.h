#ifndef LOGIN_LOGIN_MANAGER_H
#define LOGIN_LOGIN_MANAGER_H

#include <cstdint>
#include <string>

#include "infra/mutex.h"
#include "infra/read_write_mutex.h"

namespace Korvex {
namespace QZCommon {

// Told when a device that the login manager keeps logged in drops its
// device-library connection.
class ILoginListener {
public:
    virtual ~ILoginListener() {}
    virtual void onNetSDKDisconnect(const std::string& sn) = 0;
};

// Process-wide entry to devices behind NAT: local P2P tunnel ports and
// device-library login handles. Device descriptions are JSON object texts
// with "Sn", "Type", "Port", "User" and "Pwd". Any thread.
class CDeviceConnect;

// Numeric text of a P2P server address: IPv6 and IPv4 literals unchanged, a
// host name resolved to its last IPv4 address (empty when it has none).
std::string address2Ip(const std::string& address);
std::string checkIpInfo(const std::string& host, bool* ipv6Only);

class CLoginManager {
public:
    // Created on first use, destroyed at process exit.
    static CLoginManager* instance();

    // Prepares the manager for this P2P server and account.
    bool init(const std::string& server, uint16_t port, const std::string& user, const std::string& password);
    // Drops the state of the last init (devices are logged out).
    bool unInit();
    // Registers a JSON array of devices to keep connected.
    bool addDevices(const std::string& devicesJson);
    // Local tunnel port on 127.0.0.1 to the described device; 0 on failure.
    uint16_t getP2PPort(const std::string& deviceJson, int waitMs);
    // Local tunnel port to an explicit device port; 0 on failure.
    uint16_t getP2PPort(const std::string& sn, int port, int waitMs);
    // Device-library login handle of a type-0 device; 0 on failure.
    int getNetSDKHandler(const std::string& deviceJson, int waitMs);
    // Last login error of the device (errMsg: remaining attempts for a
    // password error); -1 when not initialised or sn is empty.
    int16_t getErrNo(const std::string& sn, std::string& errMsg);

private:
    CDeviceConnect* m_engine = nullptr;
    int m_logLevel = 5;
    Ravud::CReadWriteMutex m_engineLock;
    Ravud::CMutex m_pendingLock;
    std::string m_pending;  // JSON array of devices given before init, newest first

    CLoginManager();
    ~CLoginManager();
    CLoginManager(const CLoginManager&) = delete;
    CLoginManager& operator=(const CLoginManager&) = delete;
};

}  // namespace QZCommon
}  // namespace Korvex

#endif
