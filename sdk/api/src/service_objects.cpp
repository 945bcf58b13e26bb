/*
 * Implements device search, first set-up and password check on top of the device network library,
 * together with helpers that add devices, decrypt pictures and turn JPG into PNG. Creating the
 * singleton readies the login manager. A search spans two threads: the caller stores the wanted
 * serial and polls, while the library's callback fills in the matching device's details, both
 * under m_searchLock. Set-up and password check are single library calls whose outcome becomes a
 * small negative code or 0.
 */
#include "service_objects.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "infra/thread.h"
#include "kxnetsdk/kxnetsdk.h"
#include "login/login_manager.h"
#include "qzopensdk_inside.h"
#include "sdk_settings.h"
#include "sdklog/sdk_log.h"
#include "c_callbacks.h"
#include "p2p_authorize.h"
#include "picture_crypter.h"
#include "imaging/imaging.h"

#include <climits>
#include <cstring>

namespace {

// Talk has no working object yet: a call is refused, never
// reported as started.
const int kSearchPollMs = 50;
const uint32_t kInitWaitMs = 15000;
const int kAddDevicesConfigTimeout = 10;

}  // namespace

QZOpenSDK_DeviceInit_Inside* QZOpenSDK_DeviceInit_Inside::getInstance()
{
    // A function-local static is built once, at the first call, even when several threads arrive
    // together; the login manager is therefore initialised from here only once.
    static QZOpenSDK_DeviceInit_Inside instance;
    return &instance;
}

QZOpenSDK_DeviceInit_Inside::QZOpenSDK_DeviceInit_Inside()
{
    // The device library must be ready for searches before any server
    // configuration is known: placeholder values that reach no server.
    const SdkSettings s = QZOpenSDK_Settings::get();
    // The cast to 16 bits loses nothing, because stored settings have a placeholder port from 1 to
    // 65535.
    Korvex::QZCommon::CLoginManager::instance()->init(kPlaceholderServer, static_cast<uint16_t>(s.placeholderPort),
                                                     s.placeholderUser, s.placeholderPassword);
}

bool QZOpenSDK_DeviceInit_Inside::isValidIpv4(const char* text)
{
    if (text == nullptr) return false;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') return false;
            ++p;
        }
        int digits = 0;
        int value = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
    }
    return *p == '\0';
}

void QZOpenSDK_DeviceInit_Inside::searchDeviceCallback(KX_DEVICE_NETINFO* info, void* user)
{
    auto* self = static_cast<QZOpenSDK_DeviceInit_Inside*>(user);
    if (info == nullptr || self == nullptr) return;
    // strnlen stops at the end of the array, so a field filled to its last byte without a
    // terminator is still read within bounds.
    const std::string serial(info->szSerialNo, strnlen(info->szSerialNo, sizeof info->szSerialNo));
    const std::string ip(info->szIP, strnlen(info->szIP, sizeof info->szIP));
    if (!isValidIpv4(ip.c_str())) return;
    std::lock_guard<std::mutex> guard(self->m_searchLock);
    // Replies from other devices on the network are dropped here. A repeated reply from the wanted
    // device overwrites the earlier values.
    if (serial != self->m_serial) return;
    // Setting the flag before the other fields does no harm, since the polling thread reads them
    // under the same lock and sees either none or all of them.
    self->m_found = true;
    self->m_mac.assign(info->szMac, strnlen(info->szMac, sizeof info->szMac));
    self->m_mac.resize(std::min<size_t>(self->m_mac.size(), 39));
    self->m_ip = ip.substr(0, 39);
    // Only the two lowest bits are kept: 0x06 gives 2.
    self->m_status = info->byInitStatus & 3;
    self->m_port = info->nPort;
}

int QZOpenSDK_DeviceInit_Inside::searchDeviceInitInfo(const char* deviceId, _DEVICE_INIT_INFO_* info,
                                                      int timeoutMs)
{
    if (deviceId == nullptr || info == nullptr) return -1;
    {
        // The serial and the flag change together, so a find left over from an earlier search
        // cannot be taken for this one.
        std::lock_guard<std::mutex> guard(m_searchLock);
        m_serial.assign(deviceId, strnlen(deviceId, 47));
        m_found = false;
    }
    const SdkSettings s = QZOpenSDK_Settings::get();
    // Read and handed over at every search, before it starts, so a changed search address takes
    // effect from the next call on.
    CLIENT_SetSearchAddress(s.deviceSearchAddress.c_str(), s.deviceSearchPort);
    const KXLLONG search = CLIENT_StartSearchDevices(&QZOpenSDK_DeviceInit_Inside::searchDeviceCallback, this, nullptr);
    if (search == 0) {
        SDK_LOG_DEBUGF("QZOpenSDK_DeviceInit_Inside::searchDeviceInitInfo CLIENT_StartSearchDevices err = %x\r\n",
                       CLIENT_GetLastError());
    }
    int result = -2;
    // Each round sleeps first and locks afterwards, leaving the callback free to write during the
    // sleep. Time is counted in whole steps: a timeout of 120 gives three rounds, about 150 ms.
    // With a timeout of 0 or less there is no round and the result is -2.
    for (int elapsed = 0; elapsed < timeoutMs;) {
        Korvex::Ravud::CThread::sleep(kSearchPollMs);
        elapsed += kSearchPollMs;
        std::lock_guard<std::mutex> guard(m_searchLock);
        if (m_found) {
            std::snprintf(info->mac, sizeof info->mac, "%.39s", m_mac.c_str());
            std::snprintf(info->ip, sizeof info->ip, "%.39s", m_ip.c_str());
            info->status = m_status;
            info->port = m_port;
            result = 0;
            break;
        }
    }
    if (search != 0) {
        // The loop's guard has been released by now, so a callback waiting for m_searchLock can
        // finish while the search is being stopped.
        CLIENT_StopSearchDevices(search);
    }
    return result;
}

// Shared body of both initDevice forms; a null ip selects the call that goes by MAC alone. The
// callers have already refused a null mac or password, which are formatted here without a check.
int QZOpenSDK_DeviceInit_Inside::initDeviceAt(const char* mac, const char* password, const char* ip)
{
    KX_INIT_ACCOUNT_IN in;
    std::memset(&in, 0, sizeof in);
    in.dwSize = sizeof in;
    std::snprintf(in.szMac, sizeof in.szMac, "%.39s", mac);
    std::snprintf(in.szUserName, sizeof in.szUserName, "%s", "admin");
    std::snprintf(in.szPwd, sizeof in.szPwd, "%.127s", password);
    KX_INIT_ACCOUNT_OUT out;
    out.dwSize = sizeof out;
    const SdkSettings s = QZOpenSDK_Settings::get();
    CLIENT_SetSearchAddress(s.deviceSearchAddress.c_str(), s.deviceSearchPort);
    const bool ok = ip == nullptr ? CLIENT_InitDevAccount(&in, &out, kInitWaitMs, nullptr) != 0
                                  : CLIENT_InitDevAccountByIP(&in, &out, kInitWaitMs, nullptr, ip) != 0;
    std::memset(in.szPwd, 0, sizeof in.szPwd);
    if (!ok) {
        if (ip == nullptr) {
            SDK_LOG_DEBUGF("QZOpenSDK_DeviceInit_Inside::initDevice CLIENT_InitDevAccount err = %x\r\n",
                           CLIENT_GetLastError());
        } else {
            SDK_LOG_DEBUGF("QZOpenSDK_DeviceInit_Inside::initDevice CLIENT_InitDevAccountByIP err = %x\r\n",
                           CLIENT_GetLastError());
        }
        return -2;
    }
    return 0;
}

int QZOpenSDK_DeviceInit_Inside::initDevice(const char* mac, const char* password)
{
    if (mac == nullptr || password == nullptr) return -1;
    return initDeviceAt(mac, password, nullptr);
}

int QZOpenSDK_DeviceInit_Inside::initDevice(const char* mac, const char* password, const char* ip)
{
    // A null ip is refused here because initDeviceAt would take it as a request to go by MAC
    // alone.
    if (mac == nullptr || password == nullptr || ip == nullptr) return -1;
    return initDeviceAt(mac, password, ip);
}

// Tests the password by logging in as admin and logging out at once. It returns 0 when the device
// that answered reports the expected serial, -2 when the login fails for whatever reason, and -3
// when the login works but another device sits at that address.
int QZOpenSDK_DeviceInit_Inside::checkPwdValidity(const char* deviceId, const char* ip, int port,
                                                  const char* password)
{
    if (deviceId == nullptr || ip == nullptr || password == nullptr) return -1;
    KX_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    const KXLLONG login = CLIENT_Login(ip, port, "admin", password, &info, nullptr);
    if (login == 0) {
        SDK_LOG_DEBUGF("CLIENT_Login err = %x\r\n", CLIENT_GetLastError());
        return -2;
    }
    CLIENT_Logout(login);
    const std::string reported(info.sSerialNumber, strnlen(info.sSerialNumber, sizeof info.sSerialNumber));
    return reported == deviceId ? 0 : -3;
}

// Returns 1 for success and 0 for failure, unlike the 0 and negative codes of the class above. The
// static lock makes concurrent callers take turns, so the configuration refresh and the adding
// that follows stay together. If the refresh fails, no device is added.
int cAddDevices(const char* token, const char* devicesJson)
{
    if (token == nullptr || devicesJson == nullptr) return 0;
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (QZOpenSDK_Inside::getServerConfigEx(token, kAddDevicesConfigTimeout) != "OK") return 0;
    return Korvex::QZCommon::CLoginManager::instance()->addDevices(devicesJson) ? 1 : 0;
}

int decryptPicture(const char* src, int srcLen, const char* key, char* dst, int* dstLen)
{
    // The device seals pictures with the key derived from the digest of the
    // user's key, not from the key itself.
    const std::string digest = key != nullptr ? md5Hex(key) : std::string();
    const CBaseCrypter crypter(1);
    // A null key is passed on as null and not as an empty digest, while an empty key is still
    // digested. digest must live until decrypt returns, as only its character pointer is passed.
    return crypter.decrypt(reinterpret_cast<const unsigned char*>(src), srcLen,
                           key != nullptr ? digest.c_str() : nullptr, reinterpret_cast<unsigned char*>(dst),
                           dstLen);
}

// On entry *pngLen is the room in png; on return it is the encoded size, even when the picture did
// not fit. With room for 1000 bytes and a result of 1500, the call returns false and sets 1500, so
// the caller can retry with a larger buffer. Bad input or a failed encoding leaves *pngLen
// unchanged.
bool convertJpgToPng(const char* jpg, int jpgLen, char* png, int* pngLen)
{
    if (pngLen == nullptr) {
        return false;
    }
    ImagingPicture* picture = jpg != nullptr && jpgLen > 0
                                  ? imaging_load(reinterpret_cast<const unsigned char*>(jpg),
                                                 static_cast<size_t>(jpgLen), IMAGING_FORMAT_JPG)
                                  : nullptr;
    if (picture == nullptr) {
        SDK_LOG(SDK_LOG_ERROR, "QZOpenSdk_Utils::Jpg2Png input picture invalid!!!\r\n");
        return false;
    }
    unsigned char* encoded = nullptr;
    size_t encodedLen = 0;
    const int result = imaging_encode(picture, IMAGING_FORMAT_PNG, -1, &encoded, &encodedLen);
    // Released before the result is examined, so the paths below have only the encoded buffer left
    // to free.
    imaging_release(picture);
    // A size above INT_MAX could not be stated in *pngLen, so it is treated as a failure.
    if (result != 0 || encodedLen > static_cast<size_t>(INT_MAX)) {
        imaging_free_buffer(encoded);
        SDK_LOG(SDK_LOG_ERROR, "QZOpenSdk_Utils::Jpg2Png cximage inner error!!!\r\n");
        return false;
    }
    // The sign is tested before the cast, since a negative length would turn into a huge size_t
    // and every picture would seem to fit.
    bool fits = png != nullptr && *pngLen >= 0 && encodedLen <= static_cast<size_t>(*pngLen);
    if (fits) {
        memcpy(png, encoded, encodedLen);
    } else {
        SDK_LOG(SDK_LOG_ERROR, "QZOpenSdk_Utils::Jpg2Png nDstBufLen too small!!!\r\n");
    }
    *pngLen = static_cast<int>(encodedLen);
    imaging_free_buffer(encoded);
    return fits;
}
