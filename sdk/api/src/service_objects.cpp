#include "service_objects.h"

#include "sdklog/sdk_log.h"
#include "c_callbacks.h"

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
    if (src == nullptr || dst == nullptr || dstLen == nullptr) {
        return 99;
    }
    return 1;
}

bool convertJpgToPng(const char* jpg, int jpgLen, char* png, int* pngLen)
{
    return false;
}
