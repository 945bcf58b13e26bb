/* C interface of libqzopensdk.so. Usable from C and C++.
 *
 * Every function that takes a play handle returns -1 for a handle that has
 * no play object (before QZOpenSDK_VideoPlay_InitVideoPlay, after
 * QZOpenSDK_VideoPlay_UninitVideoPlay) or a null handle. Calls on one handle
 * are serialised; different handles run in parallel. A null key is replaced
 * by the device serial. Results arrive on the kit's threads through the
 * callbacks set below; a callback that is not set drops its results. Set the
 * callbacks before starting requests. No C++ exception leaves a function of
 * this interface: one raised inside the kit is logged and the function gives
 * its failure result (-1; 0 for the 1/0 results; 99 for DecryptPic; a null
 * handle). */
#ifndef API_QZOPENSDK_H
#define API_QZOPENSDK_H

#define QZOPENSDK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Result record of a device search. */
typedef struct _DEVICE_INIT_INFO_ {
    char mac[64];
    char ip[64];
    int port;
    int status; /* 0 no state, 1 not initialised, 2 initialised */
} _DEVICE_INIT_INFO_;

/* Levels of QZOpenSdk_Utils_SetLogInfo: a line is written when its level is
 * below the level set, for every part of the kit (its interface, players,
 * network and media libraries alike): OpenSDK_LogFatal writes nothing,
 * OpenSDK_LogError only FATAL lines, ..., OpenSDK_LogAll (the default) every
 * line down to DEBUG; 6 adds the most detailed (TRACE) lines. */
typedef enum OpenSDK_LogLevel {
    OpenSDK_LogFatal = 0,
    OpenSDK_LogError = 1,
    OpenSDK_LogWarn = 2,
    OpenSDK_LogInfo = 3,
    OpenSDK_LogDebug = 4,
    OpenSDK_LogAll = 5
} OpenSDK_LogLevel;

typedef enum OpenSdk_LogFileMode {
    OpenSdk_LogFileNumbered = 0,   /* name_<n>(<date>).log, n counting up */
    OpenSdk_LogFileAlternating = 1 /* name_0.log and name_1.log in turn */
} OpenSdk_LogFileMode;

typedef void (*QZOpenSDK_onPlayerResult)(int index, const char* code, int resultSource);
typedef void (*QZOpenSDK_onResolutionChanged)(int index, int width, int height);
typedef void (*QZOpenSDK_onPlayBegan)(int index);
typedef void (*QZOpenSDK_onReceiveData)(int index, int dataLen);
typedef void (*QZOpenSDK_onStreamCallback)(int index, const unsigned char* data, int dataLen);
typedef void (*QZOpenSDK_onPlayFinished)(int index);
typedef void (*QZOpenSDK_onPlayerTime)(int index, long time);
typedef void (*QZOpenSDK_onTalkResult)(const char* error, int type);
typedef void (*QZOpenSDK_onDownloadState)(int index, const char* code, int type);
typedef void (*QZOpenSDK_onDownloadReceiveData)(int index, int dataLen);

/* Open API */
QZOPENSDK_API void QZOpenSDK_Api_InitOpenApi(const char* host, int port, const char* caPath);
QZOPENSDK_API int QZOpenSDK_Api_Request(void* request, void* response, int timeout);
QZOPENSDK_API void QZOpenSDK_Api_UninitOpenApi(void);

/* Play handles: a handle lives until the process ends. */
QZOPENSDK_API void* QZOpenSDK_VideoPlay_CreateHandle(void);
QZOPENSDK_API int QZOpenSDK_VideoPlay_InitVideoPlay(void* handle, int index, void* hWnd);
QZOPENSDK_API void QZOpenSDK_VideoPlay_UninitVideoPlay(void* handle);
QZOPENSDK_API void QZOpenSDK_VideoPlay_SetStreamCallback(void* handle, int mode);
QZOPENSDK_API int QZOpenSDK_VideoPlay_PlayRtspReal(void* handle, const char* token, const char* deviceId,
                                                   const char* key, int channel, int streamType);
QZOPENSDK_API int QZOpenSDK_VideoPlay_StopRtspReal(void* handle);
QZOPENSDK_API int QZOpenSDK_VideoPlay_PlayDeviceRecord(void* handle, const char* token, const char* deviceId,
                                                       const char* key, int channel, const char* fileName,
                                                       int beginTime, int endTime, int offsetTime);
QZOPENSDK_API int QZOpenSDK_VideoPlay_PlayDeviceRecordByFileName(void* handle, const char* token,
                                                                 const char* deviceId, const char* key,
                                                                 const char* fileName, int offsetTime);
QZOPENSDK_API int QZOpenSDK_VideoPlay_PlayDeviceRecordByUtcTime(void* handle, const char* token,
                                                                const char* deviceId, const char* key,
                                                                int channel, int beginTime, int endTime);
QZOPENSDK_API int QZOpenSDK_VideoPlay_StopDeviceRecord(void* handle);
QZOPENSDK_API int QZOpenSDK_VideoPlay_PlayCloud(void* handle, const char* token, const char* deviceId, int channel,
                                                const char* key, const char* recordId, int offsetTime,
                                                int recordType, int timeout);
QZOPENSDK_API int QZOpenSDK_VideoPlay_StopCloud(void* handle);
QZOPENSDK_API int QZOpenSDK_VideoPlay_PlayAudio(void* handle);
QZOPENSDK_API int QZOpenSDK_VideoPlay_StopAudio(void* handle);
/* Controls of what plays: 0 when the control was passed to the player, -1
 * when nothing is playing (no play request yet, or it was stopped) or the
 * handle has no play object. */
QZOPENSDK_API int QZOpenSDK_VideoPlay_Seek(void* handle, long seconds);
QZOPENSDK_API int QZOpenSDK_VideoPlay_Pause(void* handle);
QZOPENSDK_API int QZOpenSDK_VideoPlay_Resume(void* handle);
QZOPENSDK_API int QZOpenSDK_VideoPlay_SnapShot(void* handle, const char* filePath);
QZOPENSDK_API int QZOpenSDK_VideoPlay_StartRecord(void* handle, const char* filePath);
QZOPENSDK_API int QZOpenSDK_VideoPlay_StopRecord(void* handle);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(QZOpenSDK_onPlayerResult callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onResolutionChanged_Callback(QZOpenSDK_onResolutionChanged callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(QZOpenSDK_onPlayBegan callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onReceiveData_Callback(QZOpenSDK_onReceiveData callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onStreamCallback_Callback(QZOpenSDK_onStreamCallback callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onPlayFinished_Callback(QZOpenSDK_onPlayFinished callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onPlayerTime_Callback(QZOpenSDK_onPlayerTime callback);

/* Two-way audio */
QZOPENSDK_API void QZOpenSDK_AudioTalk_Set_onTalkResult_Callback(QZOpenSDK_onTalkResult callback);
QZOPENSDK_API int QZOpenSDK_AudioTalk_PlayTalk(const char* token, const char* deviceId, const char* key);
QZOPENSDK_API int QZOpenSDK_AudioTalk_StopTalk(void);

/* Downloads */
QZOPENSDK_API void QZOpenSDK_Download_Set_onDownloadState_Callback(QZOpenSDK_onDownloadState callback);
QZOPENSDK_API void QZOpenSDK_Download_Set_onDownloadReceiveData_Callback(QZOpenSDK_onDownloadReceiveData callback);
QZOPENSDK_API int QZOpenSDK_Download_StartDownload_CloudRecord(int index, const char* savePath, const char* token,
                                                               const char* deviceId, int channel, const char* key,
                                                               const char* recordId, int recordType, int timeout);
QZOPENSDK_API int QZOpenSDK_Download_StartDownload_DeviceRecord_ByFileName(int index, const char* savePath,
                                                                          const char* token, const char* deviceId,
                                                                          const char* key, const char* fileName,
                                                                          double speed);
QZOPENSDK_API int QZOpenSDK_Download_StartDownload_DeviceRecord_ByUtcTime(int index, const char* savePath,
                                                                         const char* token, const char* deviceId,
                                                                         const char* key, int channel,
                                                                         int beginTime, int endTime, double speed);
QZOPENSDK_API int QZOpenSDK_Download_StopDownload(int index);

/* Device initialisation */
QZOPENSDK_API int QZOpenSDK_DeviceInit_SearchDeviceInitInfo(const char* deviceId, _DEVICE_INIT_INFO_* info,
                                                            int timeoutMs);
QZOPENSDK_API int QZOpenSDK_DeviceInit_Multicast_InitDevice(const char* mac, const char* password);
QZOPENSDK_API int QZOpenSDK_DeviceInit_Unicast_InitDevice(const char* mac, const char* password, const char* ip);
QZOPENSDK_API int QZOpenSDK_DeviceInit_CheckPwdValidity(const char* deviceId, const char* ip, int port,
                                                        const char* password);
/* 1 registered, 0 failure. */
QZOPENSDK_API int QZOpenSDK_LoginManager_AddDevices(const char* token, const char* devicesJson);

/* Utilities */
QZOPENSDK_API int QZOpenSDK_Utils_DecryptPic(const char* src, int srcLen, const char* key, char* dst, int* dstLen);
/* Sets the kit's log file and level; call it first, before any other call.
 * The kit writes its log only there: never to the program's standard output
 * or standard error, and nowhere at all before this call.
 * Where the file goes (a null name gives "QZOpenSdk"):
 *  - a bare name such as "app": into the folder "log" under the current
 *    directory, ./log/app_0.log (mode 1) or ./log/app_1(2026-12-17 10:00:00).log
 *    (mode 0), with the counter file ./log/logNo;
 *  - a name with a directory part such as "/var/log/app/kit": that directory
 *    (made when missing) holds kit_0.log or kit_1(<date>).log and logNo.
 * A file that reaches maxFileSize bytes (0 gives 10485760) is closed and the
 * next one opened: mode 0 numbers them on, mode 1 alternates between _0 and
 * _1; any other mode writes no file. Each line reads
 * module|LEVEL|MM-DD hh:mm:ss|thread id|<source file:line>message, where the
 * module of the interface layer is "linux_QZOpenSDK[<kit version>]".
 * Secrets (tokens, keys, passwords, URL credentials) are masked. */
QZOPENSDK_API void QZOpenSdk_Utils_SetLogInfo(int level, const char* name, int maxFileSize, int fileMode);
/* 1 converted, 0 failed (the needed size in *pngLen when the buffer is too small). */
QZOPENSDK_API int QZOpenSDK_Utils_Jpg2Png(const char* jpg, int jpgLen, char* png, int* pngLen);

#ifdef __cplusplus
}
#endif

#endif
