/*
 * Keeps a table of devices and carries each from a tunnel port to a working link and, for type 0,
 * on to a device-library login. A thread moves entries through their states once per pass,
 * normally kNeedPort, kPortRequested, kLinked, kReadyToLogin, kLoggingIn and kLoggedIn, with
 * detours on failure. Library callbacks report login results and lost connections into the same
 * table. getP2PPort and getNetSDKHandler do the same work in the caller's thread and store the
 * outcome. The table lock guards the entries but is dropped around those slow calls, and queued
 * logouts run only after its release.
 */
#include "login/device_connect.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>

#include "infra/clock.h"
#include "kxnetsdk/kxnetsdk.h"
#include "login/login_manager.h"
#include "login/p2p_traversal_report.h"
#include "sdklog/sdk_log.h"

#define DEVCON_LOG(level, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), "LoginManager", __VA_ARGS__)

namespace Korvex {
namespace QZCommon {

using Ravud::Clock::monotonicMillis;

namespace {

enum LibraryCall { kStopLogin = 1, kLogout = 2 };

// Decides whether an existing entry still fits a new request. extPorts is left out because
// addDevices turns each of those ports into an entry of its own.
bool sameValues(const DeviceInfo& a, const DeviceInfo& b)
{
    return a.sn == b.sn && a.type == b.type && a.streamPort == b.streamPort && a.user == b.user && a.pwd == b.pwd;
}

void takeValues(DeviceInfo& to, const DeviceInfo& from)
{
    to.sn = from.sn;
    to.type = from.type;
    to.streamPort = from.streamPort;
    to.user = from.user;
    to.pwd = from.pwd;
}

bool isPasswordError(int error)
{
    return error == 1 || error == 2 || error == 17;
}

std::string deviceInfoJson(const KX_DEVICE_INFO& d)
{
    Json::Value v(Json::objectValue);
    v["InPortNum"] = d.nInPortNum;
    v["OutPortNum"] = d.nOutPortNum;
    v["DiskNum"] = d.nDiskNum;
    v["DVRType"] = d.nDVRType;
    v["ChanNum"] = d.nChanNum;
    v["LimitLoginTime"] = d.byLimitLoginTime;
    v["LeftLogTimes"] = d.byLeftLogTimes;
    v["LockLeftTime"] = d.nLockLeftTime;
    return v.toStyledString();
}

// Gives an extra port its own table key beside the device's plain one: sn A1 with port 8000
// becomes A1+8000. getDeviceInfo relies on the plus sign.
std::string extraKey(const std::string& sn, int port)
{
    return sn + "+" + std::to_string(port);
}

}  // namespace

// Holds the table lock; on release runs the device-library calls decided
// meanwhile, outside the lock.
// The lock analysis follows it as a scoped lock; its bodies, which release
// at most once whichever way they are reached, are not analysed.
class RAVUD_SCOPED_CAPABILITY CDeviceConnect::TableGuard {
public:
    explicit TableGuard(CDeviceConnect& engine) RAVUD_ACQUIRE(engine.m_tableLock) RAVUD_NO_THREAD_SAFETY_ANALYSIS
        : m_engine(engine)
    {
        m_engine.m_tableLock.enter();
    }
    ~TableGuard() RAVUD_RELEASE() RAVUD_NO_THREAD_SAFETY_ANALYSIS { release(); }
    void release() RAVUD_RELEASE() RAVUD_NO_THREAD_SAFETY_ANALYSIS
    {
        // Makes a second release do nothing: the callbacks may release early, and the destructor
        // then calls this again.
        if (!m_held) return;
        m_held = false;
        std::vector<std::pair<int, long>> calls;
        // Taken while the lock is still held, so each queued call is run by one guard only. The
        // calls wait until after leave because the library's callbacks take this lock too and
        // could otherwise block.
        calls.swap(m_engine.m_libraryCalls);
        m_engine.m_tableLock.leave();
        for (const auto& c : calls) {
            if (c.first == kStopLogin) {
                CLIENT_StopLogin(c.second);
            } else {
                CLIENT_Logout(c.second);
            }
        }
    }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;

private:
    CDeviceConnect& m_engine;
    bool m_held = true;
};

CDeviceConnect::CDeviceConnect(const std::string& serverAddr, uint16_t serverPort, const std::string& user,
                               const std::string& password, int logLevel)
    : CThread("CDeviceConnect Thread", 64, 0, 0)
{
    m_tunnel = makeProxyClient(serverAddr, serverPort, password, user);
    if (m_tunnel) {
        m_tunnel->regP2PTraversalInfoHandler(&CDeviceConnect::onP2PtraversalInfo, this);
        m_tunnel->setLogLevel(logLevel);
    } else {
        DEVCON_LOG(SDK_LOG_ERROR, "no tunnel client in this build\r\n");
    }
    // The library reaches tunnel ports on the loopback address of the server's family: a server
    // address with a colon is IPv6 and gives ::1.
    m_localAddr = serverAddr.find(':') != std::string::npos ? "::1" : "127.0.0.1";
    m_report.reset(new CP2PTraversalReport(this));
    CLIENT_Init(&CDeviceConnect::onNetSDKDisConnect, this);
    if (!CreateThread()) DEVCON_LOG(SDK_LOG_ERROR, "CDeviceConnect thread did not start\r\n");
}

CDeviceConnect::~CDeviceConnect()
{
    // The thread stops first so that no pass touches the table or the tunnel during teardown. The
    // tunnel has to outlive the resetDevice loop, which deletes ports through it, and
    // CLIENT_Cleanup has to follow the logouts that the first guard runs at the end of its scope.
    if (!isThreadOver()) DestroyThread();
    {
        TableGuard guard(*this);
        for (auto& kv : m_table) {
            resetDevice(kv.second);
        }
    }
    m_tunnel.reset();
    std::unique_ptr<CP2PTraversalReport> report;
    {
        // Library callbacks read the queue under the table lock.
        TableGuard guard(*this);
        // Swapped out under the lock but destroyed after it, so the queue's destructor does not
        // run with the table locked. Library callbacks that come later find m_report null and skip
        // it.
        report.swap(m_report);
    }
    report.reset();
    DEVCON_LOG(SDK_LOG_INFO, "~CDeviceConnect \n\r");
    CLIENT_Cleanup();
    DEVCON_LOG(SDK_LOG_INFO, "LoginComponent ~CDeviceConnect\n");
}

// Answers kNoPort for port 0 without asking the tunnel, so callers may pass the p2pPort of an
// entry that has none. info may be null when only the state matters.
int CDeviceConnect::linkState(uint16_t port, LinkInfo* info)
{
    if (!m_tunnel || port == 0) return IProxyClient::kNoPort;
    LinkInfo scratch;
    return m_tunnel->queryPortState(port, info ? info : &scratch);
}

void CDeviceConnect::setState(DevConInfo& e, int s)
{
    DEVCON_LOG(SDK_LOG_DEBUG, "setState[%d] perstate[%d] devSn[%s] \r\n", s, e.status, e.info.sn.c_str());
    e.status = s;
}

// Ends the library login of a type 0 entry and leaves it at kReadyToLogin, even if there was no
// handle; callers that want another state set it afterwards. Needs the table lock, because the
// library call is only queued here for TableGuard to run. Entries of other types are left
// unchanged.
void CDeviceConnect::disconnectNetSDK(DevConInfo& e)
{
    if (e.info.type != 0) return;
    if (e.handle != 0) {
        DEVCON_LOG(SDK_LOG_DEBUG, "disconnectNetSDK [%s] \r\n", e.info.sn.c_str());
        if (e.status == kLoggingIn) {
            DEVCON_LOG(SDK_LOG_DEBUG, "CLIENT_StopLogin [%s] \r\n", e.info.sn.c_str());
            m_libraryCalls.emplace_back(kStopLogin, e.handle);
        } else if (e.status == kLoggedIn || e.status == kLibraryLost) {
            DEVCON_LOG(SDK_LOG_DEBUG, "deviceStatus [%d] \r\n", e.status);
            m_libraryCalls.emplace_back(kLogout, e.handle);
            // Only a live login is recorded here; for kLibraryLost, onNetSDKDisConnect has already
            // dealt with the record.
            if (e.status == kLoggedIn && m_report && !m_report->addNetSdkDisconnectInfo(e.info.sn)) {
                DEVCON_LOG(SDK_LOG_ERROR, "add netsdk device[%s] disconnectInfo Error \r\n", e.info.sn.c_str());
            }
        }
    }
    e.handle = 0;
    e.status = kReadyToLogin;
}

// disconnectNetSDK has to come first because it reads the handle and status that are cleared
// below. errNo and leftLogTimes are left alone, so getErrNo can still tell why a released device
// failed.
void CDeviceConnect::resetDevice(DevConInfo& e)
{
    disconnectNetSDK(e);
    if (m_tunnel && e.p2pPort != 0) m_tunnel->deletePort(e.p2pPort);
    e.p2pPort = 0;
    e.handle = 0;
    e.status = 0;
    e.lastUseTime = 0;
    e.retryAt = 0;
}

// When e receives a port number that entries of other devices still hold, theirs is out of date.
// They forget it without calling deletePort, which would close the port that e now uses.
void CDeviceConnect::releaseSamePort(const DevConInfo& e)
{
    if (e.p2pPort == 0) return;
    for (auto& kv : m_table) {
        DevConInfo& other = kv.second;
        if (&other == &e || other.p2pPort != e.p2pPort || other.info.sn == e.info.sn) continue;
        other.p2pPort = 0;
        other.status = 0;
        other.handle = 0;
        other.retryAt = 0;
    }
}

// Released entries stay in the table but do not count against m_maxDevices.
int CDeviceConnect::countActive() const
{
    int n = 0;
    for (const auto& kv : m_table) {
        if (kv.second.status != kReleased) ++n;
    }
    return n;
}

// Frees one place in a full table. The first entry found refused, waiting or failed goes; if there
// is none, the active entry with the oldest lastUseTime goes, so of use times 500, 200 and 900 the
// one at 200 is chosen. The entry stays in the table as kReleased.
void CDeviceConnect::delDevByPolicy()
{
    DevConInfo* victim = nullptr;
    for (auto& kv : m_table) {
        const int s = kv.second.status;
        if (s == kRefused || s == kWaitRetry || s == kLoginFailed) {
            DEVCON_LOG(SDK_LOG_DEBUG, "autoDel [%s][%d] \r\n", kv.first.c_str(), s);
            victim = &kv.second;
            break;
        }
    }
    if (!victim) {
        for (auto& kv : m_table) {
            if (kv.second.status == kReleased) continue;
            if (!victim || kv.second.lastUseTime < victim->lastUseTime) victim = &kv.second;
        }
        if (victim) DEVCON_LOG(SDK_LOG_DEBUG, "autoDel [%s][%d]-\r\n", victim->info.sn.c_str(), victim->status);
    }
    if (!victim) return;
    resetDevice(*victim);
    setState(*victim, kReleased);
}

// With unchanged values, a released or refused entry is sent back to kNeedPort, and any other is
// written back as it was with a new use time. With changed values the old entry is reset and
// erased, so the device starts over. The table lock must be held.
void CDeviceConnect::addADevice(const std::string& key, const DeviceInfo& info)
{
    const int n = countActive();
    DevConInfo fresh;
    fresh.info = info;
    auto it = m_table.find(key);
    if (it != m_table.end()) {
        if (sameValues(it->second.info, info)) {
            if (it->second.status == kReleased || it->second.status == kRefused) {
                setState(it->second, kNeedPort);
                return;
            }
            fresh = it->second;
        } else {
            resetDevice(it->second);
            m_table.erase(it);
        }
    }
    if (n >= m_maxDevices) delDevByPolicy();
    fresh.lastUseTime = monotonicMillis();
    m_table[key] = fresh;
}

bool CDeviceConnect::storeEntry(const std::string& key, const DevConInfo& e)
{
    if (countActive() >= m_maxDevices) delDevByPolicy();
    DevConInfo& slot = m_table[key];
    slot = e;
    releaseSamePort(slot);
    return true;
}

bool CDeviceConnect::addDevices(const std::vector<DeviceInfo>& devices)
{
    TableGuard guard(*this);
    for (const DeviceInfo& d : devices) {
        addADevice(d.sn, d);
        for (uint16_t port : d.extPorts) {
            if (port == 0) continue;
            DeviceInfo extra;
            extra.sn = d.sn;
            extra.type = 2;
            extra.streamPort = port;
            addADevice(extraKey(d.sn, port), extra);
        }
    }
    return true;
}

// Returns the stored port at once if its link is up; otherwise discards the old entry and asks the
// tunnel for a new port, passing waitMs on. For a known key the stored values replace those in
// request, which is why it is a copy. extra skips the checks meant for whole devices.
uint16_t CDeviceConnect::getPort(const std::string& key, DeviceInfo request, int waitMs, bool extra)
{
    {
        TableGuard guard(*this);
        auto it = m_table.find(key);
        if (it != m_table.end()) {
            takeValues(request, it->second.info);
            if (linkState(it->second.p2pPort) == IProxyClient::kLinked) {
                it->second.lastUseTime = monotonicMillis();
                return it->second.p2pPort;
            }
            DEVCON_LOG(SDK_LOG_DEBUG, "del old device[%s] \r\n", key.c_str());
            resetDevice(it->second);
            m_table.erase(it);
        } else if (!extra) {
            if (request.streamPort == 0) {
                DEVCON_LOG(SDK_LOG_ERROR, "devSn[%s] dev.streamPort is neccessary, Please Check!!! \r\n",
                           request.sn.c_str());
                return 0;
            }
            // Without credentials, or with type 99, the device is kept as type 1: the thread then
            // watches its link but attempts no login.
            if (request.type == 99 || (request.type == 0 && (request.user.empty() || request.pwd.empty()))) {
                request.type = 1;
            }
        }
    }
    DevConInfo e;
    e.info = request;
    e.addPortTime = monotonicMillis();
    uint16_t port = 0;
    // Called without the table lock, so a slow device does not hold up other callers or the
    // callbacks.
    const bool ok = m_tunnel && m_tunnel->addPortSync(request.sn, static_cast<uint16_t>(request.streamPort), &port,
                                                      waitMs, 0);
    e.p2pPort = port;
    // Set even when the port was not obtained. errNo is then 100, and the thread's next visit
    // checks the link and moves the entry to kWaitRetry if it is not up.
    e.status = kLinked;
    e.attempts = 1;
    e.conSuccessTime = monotonicMillis();
    e.errNo = ok ? 0 : 100;
    e.lastUseTime = e.conSuccessTime;
    TableGuard guard(*this);
    if (!storeEntry(key, e)) DEVCON_LOG(SDK_LOG_ERROR, "addADevice  failed \n\r");
    return ok ? port : 0;
}

uint16_t CDeviceConnect::getP2PPort(const DeviceInfo& info, int waitMs)
{
    DEVCON_LOG(SDK_LOG_DEBUG, "getP2PPort sn[%s]\n\r", info.sn.c_str());
    return getPort(info.sn, info, waitMs, false);
}

uint16_t CDeviceConnect::getP2PPort(const std::string& sn, int port, int waitMs)
{
    const std::string key = extraKey(sn, port);
    DEVCON_LOG(SDK_LOG_DEBUG, "getP2PPort sn[%s][%s][%d] \r\n", key.c_str(), sn.c_str(), port);
    DeviceInfo request;
    request.sn = sn;
    request.type = 2;
    request.streamPort = port;
    return getPort(key, request, waitMs, true);
}

// Logs in within the call and returns the library handle, or 0. It works in three steps: claim the
// entry under the lock, get a port and log in without the lock, then lock again and store the
// result against whatever the table holds by then.
int32_t CDeviceConnect::getNetSDKHandler(const DeviceInfo& requested, int waitMs)
{
    DeviceInfo info = requested;
    DEVCON_LOG(SDK_LOG_DEBUG, "getNetSDKHandler [%s] \r\n", info.sn.c_str());
    const std::string key = info.sn;
    bool reused = false;
    DevConInfo record;
    {
        TableGuard guard(*this);
        auto it = m_table.find(key);
        // One missing value is enough to replace the whole set with the stored one, not just the
        // gap.
        if (info.user.empty() || info.pwd.empty() || info.streamPort == 0) {
            if (it == m_table.end()) {
                DEVCON_LOG(SDK_LOG_ERROR, "There are no username or passwd or streamPort, Please Check\n\r");
                return 0;
            }
            takeValues(info, it->second.info);
        }
        if (it != m_table.end()) {
            DevConInfo& e = it->second;
            if (sameValues(e.info, info) && linkState(e.p2pPort) == IProxyClient::kLinked) {
                if (e.status == kLoggedIn) {
                    e.lastUseTime = monotonicMillis();
                    return e.handle;
                }
                disconnectNetSDK(e);
                record = e;
                reused = true;
                // kReleased keeps the thread away from the entry while this call logs in outside
                // the lock; left at kReadyToLogin, the next pass would start a second login.
                setState(e, kReleased);
            } else {
                resetDevice(e);
                setState(e, kReleased);
            }
        }
    }
    if (!reused) {
        record = DevConInfo();
        uint16_t port = 0;
        const uint64_t started = monotonicMillis();
        const bool ok = m_tunnel && m_tunnel->addPortSync(info.sn, static_cast<uint16_t>(info.streamPort), &port,
                                                          waitMs, 0);
        record.info = info;
        record.p2pPort = port;
        record.status = kPortRequested;
        record.attempts = 1;
        record.addPortTime = started;
        record.lastUseTime = monotonicMillis();
        if (!ok) {
            record.errNo = 100;
            DEVCON_LOG(SDK_LOG_ERROR, "addPortSync failed \n\r");
            TableGuard guard(*this);
            if (!storeEntry(key, record)) DEVCON_LOG(SDK_LOG_ERROR, "addPortSync addADevice  failed \n\r");
            return 0;
        }
    }
    record.info = info;
    KX_DEVICE_INFO dev;
    std::memset(&dev, 0, sizeof dev);
    int error = 0;
    const long handle = CLIENT_LoginEx(m_localAddr.c_str(), record.p2pPort, info.user.c_str(), info.pwd.c_str(), 19,
                                       nullptr, &dev, &error);
    record.deviceInfo = deviceInfoJson(dev);
    if (handle != 0) {
        record.status = kLoggedIn;
        record.handle = static_cast<int32_t>(handle);
        record.errNo = 0;
        record.lastUseTime = monotonicMillis();
        TableGuard guard(*this);
        auto it = m_table.find(key);
        if (it != m_table.end() && it->second.status == kLoggedIn) {
            // Another caller logged in meanwhile: keep its login.
            const int32_t theirs = it->second.handle;
            it->second.lastUseTime = record.lastUseTime;
            record.status = kReleased;
            // This call's login is surplus and is logged out either way. Its port is deleted only
            // if it differs, since a shared port carries the login that is kept.
            if (record.p2pPort == it->second.p2pPort) {
                m_libraryCalls.emplace_back(kLogout, handle);
            } else {
                m_libraryCalls.emplace_back(kLogout, handle);
                if (m_tunnel && record.p2pPort != 0) m_tunnel->deletePort(record.p2pPort);
            }
            return theirs;
        }
        if (it != m_table.end()) {
            // An entry on the same port gives up only its login; resetDevice would also delete the
            // port that the new login runs over.
            if (it->second.p2pPort == record.p2pPort) {
                disconnectNetSDK(it->second);
            } else {
                resetDevice(it->second);
            }
            m_table.erase(it);
        }
        if (!storeEntry(key, record)) DEVCON_LOG(SDK_LOG_ERROR, "addADevice  failed \n\r");
        return record.handle;
    }
    // The offset keeps library errors apart from 100, which marks a failed port or link: error 1
    // becomes 201. From kReadyToLogin the thread tries again, while a password error goes to
    // kRefused, which the thread releases instead of repeating the same password.
    record.errNo = static_cast<int16_t>(200 + error);
    record.status = kReadyToLogin;
    if (isPasswordError(error)) {
        DEVCON_LOG(SDK_LOG_WARN, "getNetsdkHandler, password error byLeftLogTimes[%d]\n", dev.byLeftLogTimes);
        record.leftLogTimes = dev.byLeftLogTimes;
        record.status = kRefused;
    }
    DEVCON_LOG(SDK_LOG_ERROR, "CLIENT_Login failed, errorCode [%d] sn[%s] lastError[%d] \n\r", error,
               info.sn.c_str(), static_cast<int>(CLIENT_GetLastError() & 0x0FFFFFFF));
    record.lastUseTime = monotonicMillis();
    TableGuard guard(*this);
    if (!storeEntry(key, record)) DEVCON_LOG(SDK_LOG_ERROR, "addADevice  failed \n\r");
    return 0;
}

int16_t CDeviceConnect::getErrNo(const std::string& sn, std::string& errMsg)
{
    errMsg.clear();
    TableGuard guard(*this);
    auto it = m_table.find(sn);
    if (it == m_table.end()) {
        DEVCON_LOG(SDK_LOG_WARN, "getErrNo, devSn[%s] not found\n\r", sn.c_str());
        return -1;
    }
    const int16_t errNo = it->second.errNo;
    // These are the password errors 1, 2 and 17 with 200 added, so a change to isPasswordError has
    // to be matched here.
    if (errNo == 201 || errNo == 202 || errNo == 217) errMsg = std::to_string(it->second.leftLogTimes);
    return errNo;
}

// True if the device or one of its extra ports is in the table, released entries included. For sn
// A1 the key A1+8000 matches, while A12 does not, because the character after A1 is not a plus
// sign.
bool CDeviceConnect::getDeviceInfo(const std::string& sn)
{
    TableGuard guard(*this);
    for (const auto& kv : m_table) {
        const std::string& key = kv.first;
        if (key == sn || (key.size() > sn.size() && key.compare(0, sn.size(), sn) == 0 && key[sn.size()] == '+')) {
            return true;
        }
    }
    DEVCON_LOG(SDK_LOG_WARN, "can't find the device[%s] \r\n", sn.c_str());
    return false;
}

// Uses a lock of its own and holds it during the callback, so setLoginListener cannot swap the
// listener while a call to the old one is running.
void CDeviceConnect::notifyDisconnect(const std::string& sn)
{
    Ravud::CGuard guard(m_listenerLock);
    if (m_listener) m_listener->onNetSDKDisconnect(sn);
}

void CDeviceConnect::setLoginListener(ILoginListener* listener)
{
    Ravud::CGuard guard(m_listenerLock);
    m_listener = listener;
}

bool CDeviceConnect::entry(const std::string& key, DevConInfo& out)
{
    TableGuard guard(*this);
    auto it = m_table.find(key);
    if (it == m_table.end()) return false;
    out = it->second;
    return true;
}

void CDeviceConnect::threadProc()
{
    while (looping()) {
        pass();
        const uint64_t end = monotonicMillis();
        for (;;) {
            const uint64_t now = monotonicMillis();
            if (!looping() || now >= end + kPassMs) break;
            const int left = static_cast<int>(end + kPassMs - now);
            // Waits in pieces of at most 50 ms so that a stop request is noticed soon: with 120 ms
            // left the piece is 50, with 20 left it is 20. The pause counts from the end of the
            // pass, however long that took.
            CThread::sleep(Ravud::Clock::realWaitMillis(std::min(left, 50)));
        }
    }
}

void CDeviceConnect::pass()
{
    // The P2P server's view of waiting devices can take seconds per device:
    // ask it without the table lock, so getters of healthy devices go on.
    std::vector<std::string> waiting;
    {
        TableGuard guard(*this);
        for (const auto& kv : m_table) {
            if (kv.second.status == kWaitRetry) waiting.push_back(kv.second.info.sn);
        }
    }
    // One device can wait under several keys, its own and one per extra port; sorting and removing
    // repeats means the server is asked once per sn.
    std::sort(waiting.begin(), waiting.end());
    waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
    std::map<std::string, int> online;
    for (const std::string& sn : waiting) {
        if (!looping()) return;
        online[sn] = m_tunnel ? m_tunnel->getState(sn) : IProxyClient::kDeviceOffline;
    }
    TableGuard guard(*this);
    const uint64_t now = monotonicMillis();
    for (auto& kv : m_table) {
        visit(kv.first, kv.second, now, online);
    }
}

// Advances one entry by at most one step, with the table lock held by pass. States without a case
// are left alone: kLoggingIn waits for onNetSDKLoginCallBack, and kReleased for a new request.
void CDeviceConnect::visit(const std::string& key, DevConInfo& e, uint64_t now,
                           const std::map<std::string, int>& online)
{
    switch (e.status) {
    case kNeedPort: {
        e.addPortTime = now;
        uint16_t port = 0;
        if (!m_tunnel || !m_tunnel->addPort(e.info.sn, static_cast<uint16_t>(e.info.streamPort), &port, 0)) {
            DEVCON_LOG(SDK_LOG_ERROR, "threadProc addPort error devSn[%s][%s]\n\r", e.info.sn.c_str(), key.c_str());
            break;
        }
        e.p2pPort = port;
        ++e.attempts;
        releaseSamePort(e);
        setState(e, kPortRequested);
        break;
    }
    case kPortRequested: {
        // A link state other than kLinked or kNoPort leaves the entry here, to be looked at again
        // on the next pass.
        const int link = linkState(e.p2pPort);
        if (link == IProxyClient::kLinked) {
            e.errNo = 0;
            e.conSuccessTime = now;
            DEVCON_LOG(SDK_LOG_INFO, "ADevConInfo.conSuccessTime[%llu]\r\n",
                       static_cast<unsigned long long>(e.conSuccessTime));
            setState(e, kLinked);
        } else if (link == IProxyClient::kNoPort) {
            e.errNo = 100;
            e.retryAt = now + kRetryMs;
            setState(e, kWaitRetry);
        }
        break;
    }
    case kLinked:
        if (linkState(e.p2pPort) != IProxyClient::kLinked) {
            e.handle = 0;
            e.retryAt = now + kRetryMs;
            setState(e, kWaitRetry);
        } else if (e.info.type == 0) {
            setState(e, kReadyToLogin);
        }
        break;
    case kWaitRetry: {
        if (e.p2pPort != 0) {
            LinkInfo link;
            std::memset(&link, 0, sizeof link);
            // The port number may have passed to another device meanwhile, so it is deleted only
            // if the tunnel still reports this device's id for it. Without a tunnel linkState
            // returns kNoPort, so m_tunnel is set inside the branch.
            if (linkState(e.p2pPort, &link) != IProxyClient::kNoPort &&
                strncmp(link.deviceId, e.info.sn.c_str(), sizeof link.deviceId) == 0) {
                m_tunnel->deletePort(e.p2pPort);
            }
            e.p2pPort = 0;
        }
        auto it = online.find(e.info.sn);
        if (it == online.end()) break;  // became waiting during this pass
        // An offline device is released, not retried; a new addDevices or getter call brings it
        // back.
        if (it->second == IProxyClient::kDeviceOffline) {
            DEVCON_LOG(SDK_LOG_WARN, "Device [%s] is not online, will be deleted\r\n", e.info.sn.c_str());
            setState(e, kReleased);
        } else if (now >= e.retryAt) {
            setState(e, kNeedPort);
        }
        break;
    }
    case kReadyToLogin: {
        setState(e, kLoggingIn);
        // Called under the table lock so that the handle is stored before onNetSDKLoginCallBack,
        // which finds entries by handle, can search the table from another thread.
        const long handle = CLIENT_StartLogin(m_localAddr.c_str(), e.p2pPort, e.info.user.c_str(),
                                              e.info.pwd.c_str(), 19, nullptr,
                                              &CDeviceConnect::onNetSDKLoginCallBack, this);
        if (handle != 0) {
            e.handle = static_cast<int32_t>(handle);
        } else {
            DEVCON_LOG(SDK_LOG_ERROR, "threadProc CLIENT_StartLogin %s[%d]Failed!Last Error[%x] \r\n",
                       e.info.sn.c_str(), e.p2pPort, CLIENT_GetLastError());
            setState(e, kLoginFailed);
        }
        break;
    }
    case kLoggedIn:
        if (linkState(e.p2pPort) != IProxyClient::kLinked) {
            e.errNo = 100;
            DEVCON_LOG(SDK_LOG_INFO, "netsdk device[%s] disconnect", e.info.sn.c_str());
            disconnectNetSDK(e);
            e.retryAt = now + kRetryMs;
            setState(e, kWaitRetry);
        }
        break;
    case kLoginFailed:
    case kLibraryLost:
        // With the link still up only the login is repeated; otherwise the entry waits and then
        // asks for a new port.
        if (linkState(e.p2pPort) == IProxyClient::kLinked) {
            if (e.status == kLibraryLost) disconnectNetSDK(e);
            e.handle = 0;
            setState(e, kReadyToLogin);
        } else {
            disconnectNetSDK(e);
            e.handle = 0;
            e.retryAt = now + kRetryMs;
            setState(e, kWaitRetry);
        }
        break;
    case kRefused:
        DEVCON_LOG(SDK_LOG_ERROR, "Device[%s] Unauthorized, will be added to the blacklist !!!\n\r",
                   e.info.sn.c_str());
        resetDevice(e);
        setState(e, kReleased);
        break;
    default:
        break;
    }
}

void CDeviceConnect::onP2PtraversalInfo(void* user, const char* deviceId, const char* dIp, uint16_t dPort,
                                        const char* cIp, uint16_t cPort, int result)
{
    CDeviceConnect* self = static_cast<CDeviceConnect*>(user);
    if (!self || !self->m_report) return;
    if (!self->m_report->addReportInfo(deviceId ? deviceId : "", dIp ? dIp : "", dPort, cIp ? cIp : "", cPort,
                                       result, 99)) {
        DEVCON_LOG(SDK_LOG_ERROR, "onP2PtraversalInfo ERROR \n\r");
    }
}

void CDeviceConnect::onNetSDKLoginCallBack(long handle, char*, int, int success, KX_DEVICE_INFO info, int error,
                                           void* user, void*)
{
    CDeviceConnect* self = static_cast<CDeviceConnect*>(user);
    if (!self) {
        DEVCON_LOG(SDK_LOG_ERROR, "onLoginCallBack error!!!\n\r");
        return;
    }
    TableGuard guard(*self);
    DevConInfo* e = nullptr;
    std::string key;
    for (auto& kv : self->m_table) {
        if (kv.second.handle != 0 && kv.second.handle == handle) {
            e = &kv.second;
            key = kv.first;
            break;
        }
    }
    if (!e) {
        guard.release();
        DEVCON_LOG(SDK_LOG_DEBUG, "onNetSDKLoginCallBack netsdkHandler[%ld] dosn't exist \n\r", handle);
        return;
    }
    e->deviceInfo = deviceInfoJson(info);
    DEVCON_LOG(SDK_LOG_DEBUG, "onLoginCallBack ---[%s] devSn[%s] lLoginID[%ld] handler [%ld], lastError[%d] \n\r",
               success ? "Sucess" : "Failed", key.c_str(), handle, static_cast<long>(e->handle), error);
    if (success) {
        self->setState(*e, kLoggedIn);
        e->errNo = 0;
        return;
    }
    DEVCON_LOG(SDK_LOG_ERROR, "onLoginCallBack Failed errorCode[%d] \n\r", error);
    e->errNo = static_cast<int16_t>(200 + error);
    if (isPasswordError(error)) {
        DEVCON_LOG(SDK_LOG_WARN, "onLoginCallBack, password error byLeftLogTimes[%d]\n", info.byLeftLogTimes);
        e->leftLogTimes = info.byLeftLogTimes;
    }
    // Errors 3 and 7 go to kLoginFailed, from which the thread retries. Any other error goes to
    // kRefused and ends in a release until the device is requested again. Error 7 thus leaves
    // errNo 207 and a retry, error 1 leaves 201 and a release.
    self->setState(*e, (error == 3 || error == 7) ? kLoginFailed : kRefused);
}

void CDeviceConnect::onNetSDKDisConnect(long handle, char*, int, void* user)
{
    CDeviceConnect* self = static_cast<CDeviceConnect*>(user);
    if (!self) {
        DEVCON_LOG(SDK_LOG_ERROR, "onLoginCallBack error!!!\n\r");
        return;
    }
    TableGuard guard(*self);
    for (auto& kv : self->m_table) {
        DevConInfo& e = kv.second;
        if (e.handle == 0 || e.handle != handle) continue;
        DEVCON_LOG(SDK_LOG_DEBUG, "onDisconnect devSn[%s] \n\r", e.info.sn.c_str());
        // Recorded only on the way out of kLoggedIn, so a repeated notice for the same handle is
        // not recorded twice.
        if (e.status == kLoggedIn && self->m_report && !self->m_report->addNetSdkDisconnectInfo(e.info.sn)) {
            DEVCON_LOG(SDK_LOG_ERROR, "add netsdkdevice[%s] disconnectInfo Error \r\n", e.info.sn.c_str());
        }
        // The handle is kept on purpose: the thread's next visit needs it to queue the logout.
        self->setState(e, kLibraryLost);
        return;
    }
    guard.release();
    DEVCON_LOG(SDK_LOG_DEBUG, "onNetSDKDisConnect netsdkHandler[%ld] dosn't exist \n\r", handle);
}

}  // namespace QZCommon
}  // namespace Korvex
