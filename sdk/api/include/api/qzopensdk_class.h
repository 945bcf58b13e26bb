#ifndef API_QZOPENSDK_CLASS_H
#define API_QZOPENSDK_CLASS_H

// Class interface of libqzopensdk.so (C++). The same operations as the C
// interface; listeners are the application's objects, called on the kit's
// threads without any of the kit's locks held. Texts and buffers handed to a
// listener are valid only during the call.

// Beside this header, in the source tree and where it is installed.
#include "qzopensdk.h"

namespace Korvex {
namespace Ravud {
class CMutex;
}
}  // namespace Korvex

class QZOpenSDK_VideoPlay_Inside;
class QZOpenSDK_Api_Inside;
class QZOpenSDK_AudioTalk_Inside;
class QZOpenSDK_Download_Inside;
class QZOpenSDK_DeviceInit_Inside;

class QZOPENSDK_API QZOpenSDK_PlayerListener {
public:
    virtual ~QZOpenSDK_PlayerListener();
    virtual void onPlayerResult(int index, const char* code, int resultSource) = 0;
    virtual void onResolutionChanged(int index, int width, int height) = 0;
    virtual void onPlayBegan(int index) = 0;
    virtual void onReceiveData(int index, int dataLen) = 0;
    virtual void onStreamCallback(int index, const unsigned char* data, int dataLen) = 0;
    virtual void onPlayFinished(int index) = 0;
    virtual void onPlayerTime(int index, long time) = 0;
    // Analytics information; the kit has no caller for it yet.
    virtual void onIVSInfo(int index, int type, int param1, int param2, int param3);
};

class QZOPENSDK_API QZOpenSDK_TalkerListener {
public:
    virtual ~QZOpenSDK_TalkerListener();
    virtual void onTalkResult(const char* error, int type) = 0;
};

class QZOPENSDK_API QZOpenSDK_DownloadListener {
public:
    virtual ~QZOpenSDK_DownloadListener();
    virtual void onDownloadReceiveData(int index, int dataLen) = 0;
    virtual void onDownloadState(int index, const char* code, int type) = 0;
};

// One per video window. Every operation is serialised by the object's mutex;
// all but initVideoPlay and setPlayerListener return -1 (or do nothing)
// while no play object exists (before initVideoPlay, after uninitVideoPlay).
// The listener is kept by the handle: one set before initVideoPlay, or before
// an uninitVideoPlay and a new initVideoPlay, serves the new play object; a
// null listener removes it. The controls (seek, pause, resume) return -1 when
// nothing is playing.
// A null key is replaced by the device serial. Any thread; a listener call
// must not uninitialise or delete the object that delivers it.
class QZOPENSDK_API QZOpenSDK_VideoPlay {
public:
    QZOpenSDK_VideoPlay();
    // Leaves no play object behind and frees the mutex.
    ~QZOpenSDK_VideoPlay();
    QZOpenSDK_VideoPlay(const QZOpenSDK_VideoPlay&) = delete;
    QZOpenSDK_VideoPlay& operator=(const QZOpenSDK_VideoPlay&) = delete;

    // false when the mutex could not be allocated.
    bool isValid() const;

    [[nodiscard]] int initVideoPlay(int index, void* hWnd);
    void uninitVideoPlay();
    void setPlayerListener(QZOpenSDK_PlayerListener* listener);
    // mode: 0 none, 1 PS, 2 TS.
    void setStreamCallback(int mode);

    // flag: reserved, passed on to the play object.
    [[nodiscard]] int playRtspReal(const char* token, const char* deviceId, const char* key, int channel, int streamType,
                     bool flag = false);
    [[nodiscard]] int stopRtspReal();
    [[nodiscard]] int playDeviceRecord(const char* token, const char* deviceId, const char* key, int channel,
                         const char* fileName, int beginTime, int endTime, int offsetTime, bool flag = false);
    [[nodiscard]] int playDeviceRecordByFileName(const char* token, const char* deviceId, const char* key, const char* fileName,
                                   int offsetTime);
    [[nodiscard]] int playDeviceRecordByUtcTime(const char* token, const char* deviceId, const char* key, int channel,
                                  int beginTime, int endTime);
    [[nodiscard]] int stopDeviceRecord();
    [[nodiscard]] int playCloud(const char* token, const char* deviceId, int channel, const char* key, const char* recordId,
                  int offsetTime, int recordType, int timeout);
    [[nodiscard]] int stopCloud();
    [[nodiscard]] int playAudio();
    [[nodiscard]] int stopAudio();
    [[nodiscard]] int seek(long seconds);
    [[nodiscard]] int pause();
    [[nodiscard]] int resume();
    [[nodiscard]] int snapShot(const char* filePath);
    [[nodiscard]] int startRecord(const char* filePath);
    [[nodiscard]] int stopRecord();

private:
    Korvex::Ravud::CMutex* m_mutex;
    QZOpenSDK_VideoPlay_Inside* m_inside;
};

// Process-wide Open API object; initOpenApi and uninitOpenApi are
// serialised, request runs on any thread at once.
class QZOPENSDK_API QZOpenSDK_Api {
public:
    static QZOpenSDK_Api* GetInstance();

    void initOpenApi(const char* host, int port, const char* caPath);
    void uninitOpenApi();
    // timeout in seconds; extra is unused.
    [[nodiscard]] int request(void* request, void* response, int timeout, void* extra = nullptr);

private:
    QZOpenSDK_Api();
    ~QZOpenSDK_Api();
    QZOpenSDK_Api_Inside* m_inside;
};

// Process-wide talk object; its operations are serialised.
class QZOPENSDK_API QZOpenSDK_AudioTalk {
public:
    static QZOpenSDK_AudioTalk* GetInstance();

    // flag: reserved, passed on to the talk object.
    [[nodiscard]] int playTalk(const char* token, const char* deviceId, const char* key, bool flag = false);
    [[nodiscard]] int stopTalk();
    void setTalkerListener(QZOpenSDK_TalkerListener* listener);

private:
    QZOpenSDK_AudioTalk();
    ~QZOpenSDK_AudioTalk();
    QZOpenSDK_AudioTalk_Inside* m_inside;
};

// Process-wide download object; its operations are serialised.
class QZOPENSDK_API QZOpenSDK_Download {
public:
    static QZOpenSDK_Download* getInstance();

    // Cloud record.
    [[nodiscard]] int startDownload(int index, const char* token, const char* savePath, const char* deviceId, int channel,
                      const char* key, const char* recordId, int recordType, int timeout);
    // Device record by file name.
    [[nodiscard]] int startDownload(int index, const char* token, const char* savePath, const char* deviceId, const char* key,
                      const char* fileName, double speed);
    // Device record by time range.
    [[nodiscard]] int startDownload(int index, const char* token, const char* savePath, const char* deviceId, const char* key,
                      int channel, int beginTime, int endTime, double speed);
    [[nodiscard]] int stopDownload(int index);
    // One listener for every download; null removes it.
    void setDownloadListener(QZOpenSDK_DownloadListener* listener);

private:
    QZOpenSDK_Download();
    ~QZOpenSDK_Download();
    QZOpenSDK_Download_Inside* m_inside;
};

// Process-wide device-initialisation object; its operations are serialised.
class QZOPENSDK_API QZOpenSDK_DeviceInit {
public:
    typedef ::_DEVICE_INIT_INFO_ _DEVICE_INIT_INFO_;

    static QZOpenSDK_DeviceInit* getInstance();

    // 0 found (info filled), -2 not found in time, -1 a null serial.
    [[nodiscard]] int searchDeviceInitInfo(const char* deviceId, _DEVICE_INIT_INFO_& info, int timeoutMs);
    // Multicast / unicast: 0 done, -2 refused, -1 a null argument.
    [[nodiscard]] int initDevice(const char* mac, const char* password);
    [[nodiscard]] int initDevice(const char* mac, const char* password, const char* ip);
    // 0 right, -2 login failed, -3 another serial, -1 a null argument.
    [[nodiscard]] int checkPwdValidity(const char* deviceId, const char* ip, int port, const char* password);

private:
    QZOpenSDK_DeviceInit();
    ~QZOpenSDK_DeviceInit();
    QZOpenSDK_DeviceInit_Inside* m_inside;
};

class QZOPENSDK_API QZOpenSdk_Utils {
public:
    // A null name gives "QZOpenSdk", a maxFileSize of 0 gives 10485760.
    static void SetLogInfo(OpenSDK_LogLevel level, const char* name, int maxFileSize, OpenSdk_LogFileMode fileMode);
    // 0 decrypted; 1 not a frame; 2 wrong key; 3 not encrypted; 4 unsupported;
    // 5 dstLen too small; 99 a null buffer or no key set-up.
    [[nodiscard]] static int DecryptPic(const char* src, int srcLen, const char* key, char* dst, int* dstLen);
    [[nodiscard]] static int DecryptPicEx(const char* src, int srcLen, const char* key, const char* token, const char* deviceId,
                            char* dst, int& dstLen);
    [[nodiscard]] static bool Jpg2Png(const char* jpg, int jpgLen, char* png, int* pngLen);
};

#endif
