#ifndef API_SRC_SERVICE_OBJECTS_H
#define API_SRC_SERVICE_OBJECTS_H

#include "api/qzopensdk_class.h"

// Minimal objects behind the talk, download and device-initialisation
// singletons and the picture utilities: they check their arguments and
// refuse the call (-1, or the function's failure result), since no service
// stands behind them yet. Each is replaced by its working object.

class QZOpenSDK_AudioTalk_Inside {
public:
    int playTalk(const char* token, const char* deviceId, const char* key);
    int stopTalk();
    void setTalkerListener(QZOpenSDK_TalkerListener* listener) { m_listener = listener; }
    QZOpenSDK_TalkerListener* getTalkerListener() const { return m_listener; }

private:
    QZOpenSDK_TalkerListener* m_listener = nullptr;
};

class QZOpenSDK_Download_Inside {
public:
    int startDownload(int index, const char* token, const char* savePath, const char* deviceId, int channel,
                      const char* key, const char* recordId, int recordType, int timeout);
    int startDownload(int index, const char* token, const char* savePath, const char* deviceId, const char* key,
                      const char* fileName, double speed);
    int startDownload(int index, const char* token, const char* savePath, const char* deviceId, const char* key,
                      int channel, int beginTime, int endTime, double speed);
    int stopDownload(int index);
    void setDownloadListener(QZOpenSDK_DownloadListener* listener) { m_listener = listener; }
    QZOpenSDK_DownloadListener* getDownloadListener() const { return m_listener; }

private:
    QZOpenSDK_DownloadListener* m_listener = nullptr;
};

class QZOpenSDK_DeviceInit_Inside {
public:
    static QZOpenSDK_DeviceInit_Inside* getInstance();

    int searchDeviceInitInfo(const char* deviceId, _DEVICE_INIT_INFO_* info, int timeoutMs);
    int initDevice(const char* mac, const char* password);
    int initDevice(const char* mac, const char* password, const char* ip);
    int checkPwdValidity(const char* deviceId, const char* ip, int port, const char* password);
};


int decryptPicture(const char* src, int srcLen, const char* key, char* dst, int* dstLen);
bool convertJpgToPng(const char* jpg, int jpgLen, char* png, int* pngLen);

#endif
