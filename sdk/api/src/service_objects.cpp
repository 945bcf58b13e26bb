#include "service_objects.h"

#include "sdklog/sdk_log.h"
#include "c_callbacks.h"
#include "p2p_authorize.h"
#include "picture_crypter.h"
#include "imaging/imaging.h"

#include <climits>
#include <cstring>

namespace {

// Talk and downloads have no working object yet: a call is refused, never
// reported as started.
int notBuilt(const char* what)
{
    SDK_LOG(SDK_LOG_ERROR, "%s is not available in this build.\r\n", what);
    return -1;
}

}  // namespace

int QZOpenSDK_AudioTalk_Inside::playTalk(const char* token, const char* deviceId, const char* key)
{
    if (!(token && deviceId && key)) {
        return -1;
    }
    return notBuilt("QZOpenSDK_AudioTalk_Inside::playTalk, two-way audio");
}

int QZOpenSDK_AudioTalk_Inside::stopTalk()
{
    return notBuilt("QZOpenSDK_AudioTalk_Inside::stopTalk, two-way audio");
}

int QZOpenSDK_Download_Inside::startDownload(int index, const char* token, const char* savePath,
                                             const char* deviceId, int channel, const char* key,
                                             const char* recordId, int recordType, int timeout)
{
    if (!(token && savePath && deviceId && key && recordId)) {
        return -1;
    }
    return notBuilt("QZOpenSDK_Download_Inside::startDownload, downloads");
}

int QZOpenSDK_Download_Inside::startDownload(int index, const char* token, const char* savePath,
                                             const char* deviceId, const char* key, const char* fileName,
                                             double speed)
{
    if (!(token && savePath && deviceId && key && fileName)) {
        return -1;
    }
    return notBuilt("QZOpenSDK_Download_Inside::startDownload, downloads");
}

int QZOpenSDK_Download_Inside::startDownload(int index, const char* token, const char* savePath,
                                             const char* deviceId, const char* key, int channel, int beginTime,
                                             int endTime, double speed)
{
    if (!(token && savePath && deviceId && key)) {
        return -1;
    }
    return notBuilt("QZOpenSDK_Download_Inside::startDownload, downloads");
}

int QZOpenSDK_Download_Inside::stopDownload(int index)
{
    return notBuilt("QZOpenSDK_Download_Inside::stopDownload, downloads");
}

QZOpenSDK_DeviceInit_Inside* QZOpenSDK_DeviceInit_Inside::getInstance()
{
    static QZOpenSDK_DeviceInit_Inside instance;
    return &instance;
}

int QZOpenSDK_DeviceInit_Inside::searchDeviceInitInfo(const char* deviceId, _DEVICE_INIT_INFO_* info,
                                                      int timeoutMs)
{
    return deviceId && info ? -2 : -1;
}

int QZOpenSDK_DeviceInit_Inside::initDevice(const char* mac, const char* password)
{
    return mac && password ? -2 : -1;
}

int QZOpenSDK_DeviceInit_Inside::initDevice(const char* mac, const char* password, const char* ip)
{
    return mac && password && ip ? -2 : -1;
}

int QZOpenSDK_DeviceInit_Inside::checkPwdValidity(const char* deviceId, const char* ip, int port,
                                                  const char* password)
{
    return deviceId && ip && password ? -2 : -1;
}

int cAddDevices(const char* token, const char* devicesJson)
{
    return 0;
}

int decryptPicture(const char* src, int srcLen, const char* key, char* dst, int* dstLen)
{
    // The device seals pictures with the key derived from the digest of the
    // user's key, not from the key itself.
    const std::string digest = key != nullptr ? md5Hex(key) : std::string();
    const CBaseCrypter crypter(1);
    return crypter.decrypt(reinterpret_cast<const unsigned char*>(src), srcLen,
                           key != nullptr ? digest.c_str() : nullptr, reinterpret_cast<unsigned char*>(dst),
                           dstLen);
}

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
    imaging_release(picture);
    if (result != 0 || encodedLen > static_cast<size_t>(INT_MAX)) {
        imaging_free_buffer(encoded);
        SDK_LOG(SDK_LOG_ERROR, "QZOpenSdk_Utils::Jpg2Png cximage inner error!!!\r\n");
        return false;
    }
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
