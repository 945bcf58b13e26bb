/*
 * Puts a process-wide manager in front of a single CDeviceConnect engine, checking input and
 * turning JSON into device records. init creates the engine and unInit deletes it, both under the
 * write side of m_engineLock; the device calls hold the read side while they use it, so it cannot
 * vanish beneath them. Device lists that arrive before init are kept as JSON in m_pending and
 * replayed once the engine exists. Where both locks are needed, m_engineLock is taken before
 * m_pendingLock.
 */
#include "login/login_manager.h"

#include <json/json.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "login/device_connect.h"
#include "login/device_json.h"
#include "sdklog/sdk_log.h"

#define LOGIN_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "LoginManager", __VA_ARGS__)
// Weak, so a test's recording fake replaces the manager without touching the
// callers.
#define QZ_WEAK __attribute__((weak))

namespace Korvex {
namespace QZCommon {

namespace {

class ReadGuard {
public:
    // Several readers may hold the lock at once, so data changed under a ReadGuard, such as
    // m_pending, needs a lock of its own.
    explicit ReadGuard(Ravud::CReadWriteMutex& m) : m_m(m) { m_m.enterReading(); }
    ~ReadGuard() { m_m.leave(); }

private:
    Ravud::CReadWriteMutex& m_m;
};

class WriteGuard {
public:
    explicit WriteGuard(Ravud::CReadWriteMutex& m) : m_m(m) { m_m.enterWriting(); }
    ~WriteGuard() { m_m.leave(); }

private:
    Ravud::CReadWriteMutex& m_m;
};

}  // namespace

// Returns a numeric IPv4 address for the host, or an empty string when the lookup fails or yields
// only IPv6; init then falls back to the name as given. Of several IPv4 results the last one
// listed wins.
std::string checkIpInfo(const std::string& host, bool* ipv6Only)
{
    // Names under "invalid." never resolve: asking a resolver would only send
    // them off the machine (the kit's placeholder server is one).
    const std::string suffix = ".invalid";
    // The size test comes first so that the subtraction cannot wrap for a host shorter than the
    // suffix.
    const bool neverResolves =
        host == "invalid" || (host.size() > suffix.size() &&
                              host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0);
    addrinfo* results = nullptr;
    if (neverResolves || getaddrinfo(host.c_str(), nullptr, nullptr, &results) != 0 || !results) {
        LOGIN_LOG(SDK_LOG_ERROR, "%s getaddrinfo failed!\r\n", host.c_str());
        return std::string();
    }
    std::string v4, v6;
    for (addrinfo* r = results; r; r = r->ai_next) {
        char text[1025] = {0};
        if (getnameinfo(r->ai_addr, r->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        if (r->ai_family == AF_INET) v4 = text;
        if (r->ai_family == AF_INET6) v6 = text;
    }
    freeaddrinfo(results);
    LOGIN_LOG(SDK_LOG_ERROR, "%s checkIpInfo success! IPv4Address:%s, IPv6Address:%s\r\n", host.c_str(), v4.c_str(),
              v6.c_str());
    if (ipv6Only) *ipv6Only = false;
    return v4;
}

std::string address2Ip(const std::string& address)
{
    if (address.find(':') != std::string::npos) return address;
    int first = 0;
    // The suppressed %*s is not counted, so a result of 1 means only that a leading number was
    // read, such as the 127 of 127.0.0.1.
    if (std::sscanf(address.c_str(), "%d.%*s", &first) == 1) return address;
    bool ipv6Only = false;
    return checkIpInfo(address, &ipv6Only);
}

QZ_WEAK CLoginManager::CLoginManager() {}

QZ_WEAK CLoginManager::~CLoginManager()
{
    LOGIN_LOG(SDK_LOG_INFO, "~CLoginManager begin !!!\r\n");
    {
        WriteGuard guard(m_engineLock);
        delete m_engine;
        m_engine = nullptr;
    }
    LOGIN_LOG(SDK_LOG_INFO, "~CLoginManager end !!!\r\n");
}

QZ_WEAK CLoginManager* CLoginManager::instance()
{
    static CLoginManager manager;
    return &manager;
}

// Fails when an engine already exists or when server, port or password is missing; an empty user
// is accepted. True means that the engine was created, not that the server was reached.
QZ_WEAK bool CLoginManager::init(const std::string& server, uint16_t port, const std::string& user,
                                 const std::string& password)
{
    std::string pending;
    {
        WriteGuard guard(m_engineLock);
        std::string ip = address2Ip(server);
        LOGIN_LOG(SDK_LOG_ERROR, "%s address2Ip > %s\r\n", server.c_str(), ip.c_str());
        if (ip.empty()) ip = server;
        if (m_engine) {
            LOGIN_LOG(SDK_LOG_ERROR, "has been init before, please uinit it first !!! \n\r");
            return false;
        }
        if (server.empty() || port == 0 || password.empty()) {
            LOGIN_LOG(SDK_LOG_ERROR, "Invalid parameter.\r\n");
            return false;
        }
        m_engine = new CDeviceConnect(ip, port, user, password, m_logLevel);
        Ravud::CGuard pendingGuard(m_pendingLock);
        // Swapped out while the write lock still bars addDevices, so a list is either in this
        // batch or goes straight to the new engine.
        pending.swap(m_pending);
    }
    // Has to follow the release of the write lock, because addDevices takes the read side of the
    // same lock. Its result does not change what init returns.
    if (!pending.empty()) addDevices(pending);
    return true;
}

// Waits until running device calls have left the read lock. A getter holds it while it waits for a
// tunnel port, so this can block for as long. Calling it again without an engine returns true.
QZ_WEAK bool CLoginManager::unInit()
{
    WriteGuard guard(m_engineLock);
    if (!m_engine) {
        LOGIN_LOG(SDK_LOG_ERROR, "has been unInit before \r\n");
        return true;
    }
    delete m_engine;
    m_engine = nullptr;
    return true;
}

QZ_WEAK bool CLoginManager::addDevices(const std::string& devicesJson)
{
    std::vector<DeviceInfo> devices;
    const int read = devicesJson.empty() ? kDeviceJsonParseFailed : readDeviceList(devicesJson, devices);
    if (read == kDeviceJsonParseFailed) {
        LOGIN_LOG(SDK_LOG_ERROR, "addDevices parse failed\r\n");
        return false;
    }
    if (read == kDeviceJsonEmpty) {
        LOGIN_LOG(SDK_LOG_ERROR, "addDevices param can't be null \r\n");
        return false;
    }
    ReadGuard guard(m_engineLock);
    if (!m_engine) {
        Ravud::CGuard pendingGuard(m_pendingLock);
        LOGIN_LOG(SDK_LOG_WARN, "store deviceInfo to deviceInfo buffer!!!\r\n");
        if (m_pending.empty()) {
            // The raw text is kept, skipped entries included, and passes through the same checks
            // again at replay.
            m_pending = devicesJson;
            return true;
        }
        Json::Value list, older;
        if (!parseDeviceJson(devicesJson, list) || !parseDeviceJson(m_pending, older) || !older.isArray()) {
            // The list holds device passwords: never logged.
            LOGIN_LOG(SDK_LOG_ERROR, "parse error of the pending device list\n\r");
            return false;
        }
        // New entries stay in front and the older ones follow: pending [A] plus a new [B] becomes
        // [B, A].
        for (const Json::Value& d : older) list.append(d);
        m_pending = list.toStyledString();
        return true;
    }
    return m_engine->addDevices(devices);
}

QZ_WEAK uint16_t CLoginManager::getP2PPort(const std::string& deviceJson, int waitMs)
{
    ReadGuard guard(m_engineLock);
    if (!m_engine) {
        LOGIN_LOG(SDK_LOG_ERROR, "please init before getP2PPort !!!\r\n");
        return 0;
    }
    DeviceInfo d;
    if (readDevice(deviceJson, d) != kDeviceJsonOk) {
        LOGIN_LOG(SDK_LOG_ERROR, "getP2PPort parse failed\r\n");
        return 0;
    }
    if (d.sn.empty()) {
        LOGIN_LOG(SDK_LOG_ERROR, "getP2PPort Json::Value Sn can't be null, Please Check\n\r");
        return 0;
    }
    return m_engine->getP2PPort(d, waitMs);
}

QZ_WEAK uint16_t CLoginManager::getP2PPort(const std::string& sn, int port, int waitMs)
{
    ReadGuard guard(m_engineLock);
    if (!m_engine) {
        LOGIN_LOG(SDK_LOG_ERROR, "please init before getP2PPort !!!\r\n");
        return 0;
    }
    // Checked before the engine narrows the port to 16 bits, where 65537 would turn into port 1.
    if (port <= 0 || port > 65535) {
        LOGIN_LOG(SDK_LOG_ERROR, "streamPort[%d] wrong !!!\r\n", port);
        return 0;
    }
    return m_engine->getP2PPort(sn, port, waitMs);
}

QZ_WEAK int CLoginManager::getNetSDKHandler(const std::string& deviceJson, int waitMs)
{
    ReadGuard guard(m_engineLock);
    if (!m_engine) {
        LOGIN_LOG(SDK_LOG_ERROR, "please init before getNetSDKHandler !!!\r\n");
        return 0;
    }
    DeviceInfo d;
    const int read = readDevice(deviceJson, d);
    if (read == kDeviceJsonParseFailed) {
        LOGIN_LOG(SDK_LOG_ERROR, "getNetSDKHandler parse failed\r\n");
        return 0;
    }
    if (read == kDeviceJsonEmpty) {
        LOGIN_LOG(SDK_LOG_DEBUG, "device size is zero \r\n");
        return 0;
    }
    if (d.sn.empty()) {
        LOGIN_LOG(SDK_LOG_DEBUG, "getP2PPort Json::Value Sn can't be null, Please Check \r\n");
        return 0;
    }
    // Only type 0 devices get a library login; a JSON object without Type counts as type 0.
    if (d.type != 0) {
        LOGIN_LOG(SDK_LOG_ERROR, "The device is not a  korvex p2p device, so cannot call this interface.\r\n");
        return 0;
    }
    return m_engine->getNetSDKHandler(d, waitMs);
}

// Returns -1 without an engine, for an empty sn and for one the table does not hold; otherwise the
// code last stored for the device. errMsg stays empty except for password errors, where it holds
// the stored leftLogTimes.
QZ_WEAK int16_t CLoginManager::getErrNo(const std::string& sn, std::string& errMsg)
{
    errMsg.clear();
    // The engine is looked at under the lock: unInit may be deleting it.
    ReadGuard guard(m_engineLock);
    if (!m_engine) {
        LOGIN_LOG(SDK_LOG_ERROR, "please init before getErrNo !!!\r\n");
        return -1;
    }
    if (sn.empty()) {
        LOGIN_LOG(SDK_LOG_DEBUG, "getErrNo devSn [%s] error\n\r", sn.c_str());
        return -1;
    }
    return m_engine->getErrNo(sn, errMsg);
}

}  // namespace QZCommon
}  // namespace Korvex
