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
 * handle).
 *
 * Results. A function returning int answers 0 for success and -1 for
 * failure unless its comment says otherwise. For the play requests, 0 means
 * only that the request was taken: how it ends arrives later through
 * onPlayerResult and onPlayBegan. A call for something this build does not
 * have yet (recordings, cloud records, two-way audio, downloads, device
 * initialisation) answers -1 after checking its arguments, or reports a
 * failure through its callback.
 *
 * What onPlayerResult(index, code, resultSource) tells: index is the one
 * given to QZOpenSDK_VideoPlay_InitVideoPlay; code is a decimal text or the
 * service's error code; resultSource says who speaks:
 *   0  the RTSP player (live video and device records over RTSP), code
 *      "1" failed, "3" authentication retried, "4" playing, "5" finished,
 *      "6" paused, "7" key refused, "99" the device is busy, "100"+n the
 *      server's code n: "101" the relay's flow limit, "102" too many
 *      connections to the relay. A "3" or "99" on a P2P tunnel
 *      before the picture began is retried through the relay, unreported;
 *   1  the cloud player, 2 the file player, 3 the device-library player:
 *      the player's negative result of a play, stop, pause, resume or seek;
 *   99 finding the stream failed: code is the service's error code of the
 *      query that failed (for example "OP1009"), "-1000" when no answer
 *      came (no QZOpenSDK_Api_InitOpenApi, a transfer or TLS failure, an
 *      HTTP status other than 200), "Inner Error" for an answer without a
 *      code or data, "Param Error" for an argument the query refused. */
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
/* Sets up the Open API client for the service at host:port; caPath names the
 * CA file that verifies the service ("" or null: the system store). A second
 * call before QZOpenSDK_Api_UninitOpenApi changes nothing. No result: a
 * failure shows later as -1 from QZOpenSDK_Api_Request and as "-1000"
 * (result source 99) from the play requests. */
QZOPENSDK_API void QZOpenSDK_Api_InitOpenApi(const char* host, int port, const char* caPath);
/* Internal: request and response are the Open API engine's records
 * (openapi/qzopenapi.h), which are not installed; the kit and its demo use
 * this call, an application has no way to build them. 0 when a reply arrived
 * and was read into response (its HTTP status and code tell the service's
 * answer); -1 for a null record, no QZOpenSDK_Api_InitOpenApi, a refused
 * request, a transfer or TLS failure or a reply that is not the request's.
 * timeout in seconds. */
QZOPENSDK_API int QZOpenSDK_Api_Request(void* request, void* response, int timeout);
/* Drops the Open API client; requests answer -1 until the next init. */
QZOPENSDK_API void QZOpenSDK_Api_UninitOpenApi(void);

/* Play handles: a handle lives until the process ends. CreateHandle gives
 * null when memory runs out. InitVideoPlay makes the handle's play object
 * for window hWnd (null: no window) with the index the callbacks name: 0, or
 * -1 for a null handle or when memory runs out. UninitVideoPlay stops what
 * plays and drops the play object; InitVideoPlay may make a new one. */
QZOPENSDK_API void* QZOpenSDK_VideoPlay_CreateHandle(void);
QZOPENSDK_API int QZOpenSDK_VideoPlay_InitVideoPlay(void* handle, int index, void* hWnd);
QZOPENSDK_API void QZOpenSDK_VideoPlay_UninitVideoPlay(void* handle);
/* mode 0 none, 1 PS, 2 TS: the played stream, repackaged, reaches
 * onStreamCallback. */
QZOPENSDK_API void QZOpenSDK_VideoPlay_SetStreamCallback(void* handle, int mode);
/* A window that receives the decoded pictures of the plays it is given to,
 * for programs that paint them themselves: register the sink, then pass its
 * address as hWnd. onFrame runs on the kit's threads with a planar 4:2:0
 * 8-bit picture that is valid during the call only; onClear may be null.
 * Unregistering waits for a delivery in progress and must not be called from
 * onFrame; do it before the sink's memory goes. Register: 1 registered, 0
 * already registered or a null sink; Unregister: 1 removed, 0 not there. */
typedef struct QZOpenSDK_RenderFrame {
    int port;
    int width;
    int height;
    const unsigned char* planes[3];
    int strides[3];
    long long timeStamp;
} QZOpenSDK_RenderFrame;
typedef struct QZOpenSDK_RenderSink {
    void (*onFrame)(const QZOpenSDK_RenderFrame* frame, void* user);
    void (*onClear)(float red, float green, float blue, float alpha, void* user);
    void* user;
} QZOpenSDK_RenderSink;
QZOPENSDK_API int QZOpenSDK_RenderSink_Register(QZOpenSDK_RenderSink* sink);
QZOPENSDK_API int QZOpenSDK_RenderSink_Unregister(QZOpenSDK_RenderSink* sink);
/* The play requests: 0 taken (the outcome follows through the callbacks),
 * -1 for a null token, serial, file name or record id, no play object, or a
 * request kind this build cannot serve (only PlayRtspReal is built). A new
 * request replaces the handle's current one. The Stop calls: 0 stopped (also
 * when nothing played), -1 without a play object. */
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
/* Controls of what the handle plays. Pause, Resume and Seek (seconds from
 * the start of a recording): 0 handed to the player, -1 without a play
 * object; a player that cannot do it says so through onPlayerResult.
 * PlayAudio, StopAudio, SnapShot, StartRecord (an MP4 file) and StopRecord:
 * 0 done, -1 without a play object, for a null path, or when the player
 * refused (nothing playing, a file that cannot be written). */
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
/* Callbacks for every handle; null removes one. They run on the kit's
 * threads; texts and buffers are valid during the call only. */
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(QZOpenSDK_onPlayerResult callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onResolutionChanged_Callback(QZOpenSDK_onResolutionChanged callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(QZOpenSDK_onPlayBegan callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onReceiveData_Callback(QZOpenSDK_onReceiveData callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onStreamCallback_Callback(QZOpenSDK_onStreamCallback callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onPlayFinished_Callback(QZOpenSDK_onPlayFinished callback);
QZOPENSDK_API void QZOpenSDK_VideoPlay_Set_onPlayerTime_Callback(QZOpenSDK_onPlayerTime callback);

/* Two-way audio, one talk at a time: PlayTalk answers 0 once the request is
 * under way (a null key talks with the device serial as key), -1 for a null
 * token or device; it ends a talk still running. Results arrive through the
 * callback: "4" (type 0) when a device-library talk captures, "1" (type 0)
 * when the talk cannot start, an RTSP talk's state codes (4 talking, type 0),
 * the service's error codes with type 99. StopTalk answers 0. */
QZOPENSDK_API void QZOpenSDK_AudioTalk_Set_onTalkResult_Callback(QZOpenSDK_onTalkResult callback);
QZOPENSDK_API int QZOpenSDK_AudioTalk_PlayTalk(const char* token, const char* deviceId, const char* key);
QZOPENSDK_API int QZOpenSDK_AudioTalk_StopTalk(void);

/* Downloads of recordings into MP4 files, each known by the caller's index.
 * A start answers 0 at once (also when that index is still being prepared:
 * the second start is dropped) or -1 for a missing save path, token, serial
 * or file name; progress and the end arrive through the callbacks: received
 * bytes per block, and states with type 99 (the service's code texts), 1
 * (cloud: "0" failed, "1" slices begin, "2" done, "11" the key does not
 * decrypt the recording) or 0 (device: "1" failed, "4" playing, "5" the
 * record's end, after which the download stops itself). The file is written
 * under "<savePath>.part" and gets its name only when the download reached
 * its end. StopDownload answers 0, or -1 when the index neither prepares nor
 * runs. */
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

/* Device initialisation. SearchDeviceInitInfo 0 found (info filled), -2
 * not found within timeoutMs, -1 a null serial or info; InitDevice 0 done,
 * -2 refused, -1 a null argument; CheckPwdValidity 0 right, -2 login failed,
 * -3 a device of another serial, -1 a null argument. Not built yet: every
 * call with its arguments answers -2. */
QZOPENSDK_API int QZOpenSDK_DeviceInit_SearchDeviceInitInfo(const char* deviceId, _DEVICE_INIT_INFO_* info,
                                                            int timeoutMs);
QZOPENSDK_API int QZOpenSDK_DeviceInit_Multicast_InitDevice(const char* mac, const char* password);
QZOPENSDK_API int QZOpenSDK_DeviceInit_Unicast_InitDevice(const char* mac, const char* password, const char* ip);
QZOPENSDK_API int QZOpenSDK_DeviceInit_CheckPwdValidity(const char* deviceId, const char* ip, int port,
                                                        const char* password);
/* Registers the devices of a JSON list with the login manager: 1
 * registered, 0 failure. Not built yet: always 0. */
QZOPENSDK_API int QZOpenSDK_LoginManager_AddDevices(const char* token, const char* devicesJson);

/* Utilities */
/* Decrypts a picture of a device: 0 decrypted (*dstLen the size written),
 * 1 not a frame, 2 wrong key, 3 not encrypted, 4 unsupported, 5 *dstLen too
 * small, 99 a null buffer or no key set-up. Not built yet: 99 for a null
 * buffer, else 1. */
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
/* 1 converted, 0 failed (the needed size in *pngLen when the buffer is too
 * small). Not built yet: always 0. */
QZOPENSDK_API int QZOpenSDK_Utils_Jpg2Png(const char* jpg, int jpgLen, char* png, int* pngLen);

#ifdef __cplusplus
}
#endif

#endif
