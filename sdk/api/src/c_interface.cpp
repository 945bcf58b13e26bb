// The C interface: thin wrappers over the class interface, and the static
// listener adapters that forward results to the application's C callbacks.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "api/qzopensdk.h"
#include "api/qzopensdk_class.h"
#include "kxplay/kxplay.h"
#include "sdklog/sdk_log.h"
#include "c_barrier.h"
#include "c_callbacks.h"

namespace {

// The application may set a pointer while the kit's threads read it.
std::atomic<QZOpenSDK_onPlayerResult> g_onPlayerResult{nullptr};
// These pointers are process-wide, not per handle: a callback set once serves all play handles,
// and the application tells the plays apart by index. Each starts out null, and a result that
// arrives while its pointer is null is dropped, not queued.
std::atomic<QZOpenSDK_onResolutionChanged> g_onResolutionChanged{nullptr};
std::atomic<QZOpenSDK_onPlayBegan> g_onPlayBegan{nullptr};
std::atomic<QZOpenSDK_onReceiveData> g_onReceiveData{nullptr};
std::atomic<QZOpenSDK_onStreamCallback> g_onStreamCallback{nullptr};
std::atomic<QZOpenSDK_onPlayFinished> g_onPlayFinished{nullptr};
std::atomic<QZOpenSDK_onPlayerTime> g_onPlayerTime{nullptr};
std::atomic<QZOpenSDK_onTalkResult> g_onTalkResult{nullptr};
std::atomic<QZOpenSDK_onDownloadState> g_onDownloadState{nullptr};
std::atomic<QZOpenSDK_onDownloadReceiveData> g_onDownloadReceiveData{nullptr};

// Holds no state of its own, so one object can serve many handles and be called from several
// threads at once. onIVSInfo is not overridden here; the base class gives it an empty body, so
// such a report ends there and never reaches the C callbacks.
class PlayerListenerAdapter : public QZOpenSDK_PlayerListener {
public:
    void onPlayerResult(int index, const char* code, int resultSource) override
    {
        // The pointer is loaded once into f and both tested and called through that copy. Testing
        // and calling the global separately would let another thread set it to null in between.
        // Setting a new callback does not wait for a call already under way, so the old function
        // may still run briefly after the setter has returned.
        if (auto f = g_onPlayerResult.load()) {
            f(index, code, resultSource);
        }
    }
    void onResolutionChanged(int index, int width, int height) override
    {
        if (auto f = g_onResolutionChanged.load()) {
            f(index, width, height);
        }
    }
    void onPlayBegan(int index) override
    {
        if (auto f = g_onPlayBegan.load()) {
            f(index);
        }
    }
    void onReceiveData(int index, int dataLen) override
    {
        if (auto f = g_onReceiveData.load()) {
            f(index, dataLen);
        }
    }
    void onStreamCallback(int index, const unsigned char* data, int dataLen) override
    {
        // The data pointer is handed on as it came, without a copy, and runs on the thread that
        // delivered it. A slow callback therefore holds up that thread.
        if (auto f = g_onStreamCallback.load()) {
            f(index, data, dataLen);
        }
    }
    void onPlayFinished(int index) override
    {
        if (auto f = g_onPlayFinished.load()) {
            f(index);
        }
    }
    void onPlayerTime(int index, long time) override
    {
        if (auto f = g_onPlayerTime.load()) {
            f(index, time);
        }
    }
};

class TalkerListenerAdapter : public QZOpenSDK_TalkerListener {
public:
    void onTalkResult(const char* error, int type) override
    {
        // No index is passed here because the process has one talk at a time; the text and the
        // type are all the application gets.
        if (auto f = g_onTalkResult.load()) {
            f(error, type);
        }
    }
};

// State and byte-count reports use separate pointers, so an application may set one and leave the
// other null. The index is what links a report to its download.
class DownloadListenerAdapter : public QZOpenSDK_DownloadListener {
public:
    void onDownloadReceiveData(int index, int dataLen) override
    {
        if (auto f = g_onDownloadReceiveData.load()) {
            f(index, dataLen);
        }
    }
    void onDownloadState(int index, const char* code, int type) override
    {
        if (auto f = g_onDownloadState.load()) {
            f(index, code, type);
        }
    }
};

// One static object of each adapter exists, so the pointers handed to the kit stay valid without
// anybody having to free them. Replacing a C callback changes only the atomic pointer; the
// registered adapter stays the same.
PlayerListenerAdapter g_playerAdapter;
TalkerListenerAdapter g_talkerAdapter;
DownloadListenerAdapter g_downloadAdapter;

QZOpenSDK_VideoPlay* play(void* handle)
{
    // This is an unchecked cast back from the void* of the C interface. It is valid only for a
    // pointer that QZOpenSDK_VideoPlay_CreateHandle returned, and callers must test for null
    // first.
    return static_cast<QZOpenSDK_VideoPlay*>(handle);
}

}  // namespace

QZOpenSDK_PlayerListener* cPlayerListenerAdapter()
{
    return &g_playerAdapter;
}
QZOpenSDK_TalkerListener* cTalkerListenerAdapter()
{
    return &g_talkerAdapter;
}
QZOpenSDK_DownloadListener* cDownloadListenerAdapter()
{
    return &g_downloadAdapter;
}

void logCBarrierException(const char* function, const char* what) noexcept
{
    // A null what comes from the catch-all branch, where there is no std::exception to ask for a
    // text. It is replaced because passing null for %s is undefined. The function is noexcept and
    // runs inside a catch handler, so an exception from the logging itself would end the process.
    SDK_LOG(SDK_LOG_ERROR, "%s stopped by an exception: %s\r\n", function, what != nullptr ? what : "unknown");
}

// A null handle is refused like a handle without a play object.
#define HANDLE_CALL(call)                       \
    do {                                        \
        if (handle == nullptr) {                \
            return -1;                          \
        }                                       \
        return play(handle)->call;              \
    } while (0)

extern "C" {

void QZOpenSDK_Api_InitOpenApi(const char* host, int port, const char* caPath)
{
    // __func__ is evaluated here, outside the lambda, so the log names the exported function;
    // inside the body it would name the lambda's call operator. The lambda captures by reference,
    // which is sound because cBarrier runs it before returning.
    cBarrier(__func__, [&] {
        QZOpenSDK_Api::GetInstance()->initOpenApi(host, port, caPath);
    });
}

int QZOpenSDK_Api_Request(void* request, void* response, int timeout)
{
    // The failure value also fixes the result type: -1 makes R an int, so the body's result is
    // converted to int. A caller cannot tell a caught exception from an ordinary -1 except by the
    // log.
    return cBarrier(__func__, -1, [&] {
        return QZOpenSDK_Api::GetInstance()->request(request, response, timeout, nullptr);
    });
}

void QZOpenSDK_Api_UninitOpenApi(void)
{
    cBarrier(__func__, [&] {
        QZOpenSDK_Api::GetInstance()->uninitOpenApi();
    });
}

void* QZOpenSDK_VideoPlay_CreateHandle(void)
{
    // The cast is needed because a bare nullptr would make R std::nullptr_t, to which the handle
    // pointer does not convert. With void* the typed pointer converts on return.
    return cBarrier(__func__, static_cast<void*>(nullptr), [&] {
        QZOpenSDK_VideoPlay* handle = new (std::nothrow) QZOpenSDK_VideoPlay;
        // The constructor does not throw when its mutex cannot be allocated; it leaves the handle
        // invalid. Such a handle must not get out, since its methods lock that mutex without
        // testing it. The application sees null both here and when the handle itself could not be
        // allocated.
        if (handle != nullptr && !handle->isValid()) {
            delete handle;
            handle = nullptr;
        }
        return handle;
    });
}

int QZOpenSDK_VideoPlay_InitVideoPlay(void* handle, int index, void* hWnd)
{
    return cBarrier(__func__, -1, [&] {
        if (handle == nullptr) {
            return -1;
        }
        // A second call on a handle that is already initialised gives -1 and leaves the running
        // play object and its listener alone.
        const int result = play(handle)->initVideoPlay(index, hWnd);
        if (result == 0) {
            // The adapter is attached only after success, but the class layer remembers it for the
            // handle. When the handle is uninitialised and initialised again, initVideoPlay has
            // already installed it by the time this line sets it once more.
            play(handle)->setPlayerListener(&g_playerAdapter);
        }
        return result;
    });
}

void QZOpenSDK_VideoPlay_UninitVideoPlay(void* handle)
{
    cBarrier(__func__, [&] {
        // There is no result to report a null handle with, so it is ignored. The handle object
        // itself survives this call and can be initialised again.
        if (handle != nullptr) {
            play(handle)->uninitVideoPlay();
        }
    });
}

void QZOpenSDK_VideoPlay_SetStreamCallback(void* handle, int mode)
{
    cBarrier(__func__, [&] {
        // A null handle is ignored silently, and so is a handle without a play object, one layer
        // down. The mode therefore has to be set after QZOpenSDK_VideoPlay_InitVideoPlay has
        // succeeded.
        if (handle != nullptr) {
            play(handle)->setStreamCallback(mode);
        }
    });
}

int QZOpenSDK_VideoPlay_PlayRtspReal(void* handle, const char* token, const char* deviceId, const char* key,
                                     int channel, int streamType)
{
    return cBarrier(__func__, -1, [&] {
        // The macro contains the return statements, and they leave the lambda, not the exported
        // function, so the value still passes through cBarrier. It also relies on the parameter
        // being called handle. A result of -1 can mean a null handle, no play object, an exception
        // or a failure of the call itself.
        HANDLE_CALL(playRtspReal(token, deviceId, key, channel, streamType));
    });
}

int QZOpenSDK_VideoPlay_StopRtspReal(void* handle)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(stopRtspReal());
    });
}

int QZOpenSDK_VideoPlay_PlayDeviceRecord(void* handle, const char* token, const char* deviceId, const char* key,
                                         int channel, const char* fileName, int beginTime, int endTime,
                                         int offsetTime)
{
    return cBarrier(__func__, -1, [&] {
        // A null key is allowed in the play calls: the class layer passes deviceId in its place.
        HANDLE_CALL(playDeviceRecord(token, deviceId, key, channel, fileName, beginTime, endTime, offsetTime));
    });
}

int QZOpenSDK_VideoPlay_PlayDeviceRecordByFileName(void* handle, const char* token, const char* deviceId,
                                                   const char* key, const char* fileName, int offsetTime)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(playDeviceRecordByFileName(token, deviceId, key, fileName, offsetTime));
    });
}

int QZOpenSDK_VideoPlay_PlayDeviceRecordByUtcTime(void* handle, const char* token, const char* deviceId,
                                                  const char* key, int channel, int beginTime, int endTime)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(playDeviceRecordByUtcTime(token, deviceId, key, channel, beginTime, endTime));
    });
}

int QZOpenSDK_VideoPlay_StopDeviceRecord(void* handle)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(stopDeviceRecord());
    });
}

int QZOpenSDK_VideoPlay_PlayCloud(void* handle, const char* token, const char* deviceId, int channel,
                                  const char* key, const char* recordId, int offsetTime, int recordType,
                                  int timeout)
{
    return cBarrier(__func__, -1, [&] {
        // Here channel comes before key, while the device-record calls take key first. The order
        // matches that of the class method, so the arguments go through unchanged.
        HANDLE_CALL(playCloud(token, deviceId, channel, key, recordId, offsetTime, recordType, timeout));
    });
}

int QZOpenSDK_VideoPlay_StopCloud(void* handle)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(stopCloud());
    });
}

int QZOpenSDK_VideoPlay_PlayAudio(void* handle)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(playAudio());
    });
}

int QZOpenSDK_VideoPlay_StopAudio(void* handle)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(stopAudio());
    });
}

int QZOpenSDK_VideoPlay_Seek(void* handle, long seconds)
{
    return cBarrier(__func__, -1, [&] {
        // seconds is a long, whose width depends on the platform: 32 bits on Windows, 64 bits on
        // 64-bit Linux. The wrapper passes it on without a range check.
        HANDLE_CALL(seek(seconds));
    });
}

int QZOpenSDK_VideoPlay_Pause(void* handle)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(pause());
    });
}

int QZOpenSDK_VideoPlay_Resume(void* handle)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(resume());
    });
}

// The public sink is the play library's own, field for field.
static_assert(sizeof(QZOpenSDK_RenderSink) == sizeof(KxRenderSink), "render sink layout");
// Equal sizes alone would not notice two fields that changed places, so the offsets of chosen
// fields are compared as well. A change to either struct must be made in both, or the build stops
// here instead of the casts below reading the wrong fields.
static_assert(offsetof(QZOpenSDK_RenderSink, user) == offsetof(KxRenderSink, user), "render sink layout");
static_assert(sizeof(QZOpenSDK_RenderFrame) == sizeof(KxRenderFrame), "render frame layout");
static_assert(offsetof(QZOpenSDK_RenderFrame, timeStamp) == offsetof(KxRenderFrame, timeStamp), "render frame layout");
static_assert(offsetof(QZOpenSDK_RenderFrame, strides) == offsetof(KxRenderFrame, strides), "render frame layout");

int QZOpenSDK_RenderSink_Register(QZOpenSDK_RenderSink* sink)
{
    // The application's own struct is handed over through the cast, not a copy of it. A null sink
    // gives 0 without reaching the play library.
    return sink != nullptr ? KxRenderSink_Register(reinterpret_cast<KxRenderSink*>(sink)) : 0;
}

int QZOpenSDK_RenderSink_Unregister(QZOpenSDK_RenderSink* sink)
{
    return sink != nullptr ? KxRenderSink_Unregister(reinterpret_cast<KxRenderSink*>(sink)) : 0;
}

int QZOpenSDK_VideoPlay_SnapShot(void* handle, const char* filePath)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(snapShot(filePath));
    });
}

int QZOpenSDK_VideoPlay_StartRecord(void* handle, const char* filePath)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(startRecord(filePath));
    });
}

int QZOpenSDK_VideoPlay_StopRecord(void* handle)
{
    return cBarrier(__func__, -1, [&] {
        HANDLE_CALL(stopRecord());
    });
}

void QZOpenSDK_VideoPlay_Set_onPlayerResult_Callback(QZOpenSDK_onPlayerResult callback)
{
    cBarrier(__func__, [&] {
        // The assignment is an atomic store, so no lock is needed against the threads that deliver
        // results. Passing null switches the callback off. No handle has to exist yet: the adapter
        // is attached to each handle by QZOpenSDK_VideoPlay_InitVideoPlay.
        g_onPlayerResult = callback;
    });
}

void QZOpenSDK_VideoPlay_Set_onResolutionChanged_Callback(QZOpenSDK_onResolutionChanged callback)
{
    cBarrier(__func__, [&] {
        g_onResolutionChanged = callback;
    });
}

void QZOpenSDK_VideoPlay_Set_onPlayBegan_Callback(QZOpenSDK_onPlayBegan callback)
{
    cBarrier(__func__, [&] {
        g_onPlayBegan = callback;
    });
}

void QZOpenSDK_VideoPlay_Set_onReceiveData_Callback(QZOpenSDK_onReceiveData callback)
{
    cBarrier(__func__, [&] {
        g_onReceiveData = callback;
    });
}

void QZOpenSDK_VideoPlay_Set_onStreamCallback_Callback(QZOpenSDK_onStreamCallback callback)
{
    cBarrier(__func__, [&] {
        g_onStreamCallback = callback;
    });
}

void QZOpenSDK_VideoPlay_Set_onPlayFinished_Callback(QZOpenSDK_onPlayFinished callback)
{
    cBarrier(__func__, [&] {
        g_onPlayFinished = callback;
    });
}

void QZOpenSDK_VideoPlay_Set_onPlayerTime_Callback(QZOpenSDK_onPlayerTime callback)
{
    cBarrier(__func__, [&] {
        g_onPlayerTime = callback;
    });
}

void QZOpenSDK_AudioTalk_Set_onTalkResult_Callback(QZOpenSDK_onTalkResult callback)
{
    cBarrier(__func__, [&] {
        // The talk has no initialise call that could attach the adapter, so it is done here, and
        // repeating it does no harm. A result that arrives between the two lines finds the
        // previous callback, or null and is dropped. Passing null later leaves the adapter
        // registered but mute.
        QZOpenSDK_AudioTalk::GetInstance()->setTalkerListener(&g_talkerAdapter);
        g_onTalkResult = callback;
    });
}

int QZOpenSDK_AudioTalk_PlayTalk(const char* token, const char* deviceId, const char* key)
{
    return cBarrier(__func__, -1, [&] {
        return QZOpenSDK_AudioTalk::GetInstance()->playTalk(token, deviceId, key);
    });
}

int QZOpenSDK_AudioTalk_StopTalk(void)
{
    return cBarrier(__func__, -1, [&] {
        return QZOpenSDK_AudioTalk::GetInstance()->stopTalk();
    });
}

void QZOpenSDK_Download_Set_onDownloadState_Callback(QZOpenSDK_onDownloadState callback)
{
    cBarrier(__func__, [&] {
        // Both download setters attach the same adapter, so they can be called in either order, or
        // just one of them. A download started before either was called has no adapter to report
        // through until then.
        QZOpenSDK_Download::getInstance()->setDownloadListener(&g_downloadAdapter);
        g_onDownloadState = callback;
    });
}

void QZOpenSDK_Download_Set_onDownloadReceiveData_Callback(QZOpenSDK_onDownloadReceiveData callback)
{
    cBarrier(__func__, [&] {
        QZOpenSDK_Download::getInstance()->setDownloadListener(&g_downloadAdapter);
        g_onDownloadReceiveData = callback;
    });
}

int QZOpenSDK_Download_StartDownload_CloudRecord(int index, const char* savePath, const char* token,
                                                 const char* deviceId, int channel, const char* key,
                                                 const char* recordId, int recordType, int timeout)
{
    return cBarrier(__func__, -1, [&] {
        // The C function takes savePath before token, the class method token before savePath. Both
        // are const char*, so the compiler would accept a swap; keep the order here when editing.
        // The fifth argument being the int channel selects the cloud overload, since the one by
        // time also has nine parameters but takes key there.
        return QZOpenSDK_Download::getInstance()->startDownload(index, token, savePath, deviceId, channel, key, recordId,
                                                                recordType, timeout);
    });
}

int QZOpenSDK_Download_StartDownload_DeviceRecord_ByFileName(int index, const char* savePath, const char* token,
                                                            const char* deviceId, const char* key,
                                                            const char* fileName, double speed)
{
    return cBarrier(__func__, -1, [&] {
        // token and savePath change places here too. Seven arguments select the overload by file
        // name.
        return QZOpenSDK_Download::getInstance()->startDownload(index, token, savePath, deviceId, key, fileName, speed);
    });
}

int QZOpenSDK_Download_StartDownload_DeviceRecord_ByUtcTime(int index, const char* savePath, const char* token,
                                                           const char* deviceId, const char* key, int channel,
                                                           int beginTime, int endTime, double speed)
{
    return cBarrier(__func__, -1, [&] {
        // The fifth argument is key, a pointer, which tells this nine-argument call apart from the
        // cloud one. For example, (3, token, path, id, key, 1, begin, end, 1.0) can only match the
        // overload by time.
        return QZOpenSDK_Download::getInstance()->startDownload(index, token, savePath, deviceId, key, channel,
                                                                beginTime, endTime, speed);
    });
}

int QZOpenSDK_Download_StopDownload(int index)
{
    return cBarrier(__func__, -1, [&] {
        return QZOpenSDK_Download::getInstance()->stopDownload(index);
    });
}

int QZOpenSDK_DeviceInit_SearchDeviceInitInfo(const char* deviceId, _DEVICE_INIT_INFO_* info, int timeoutMs)
{
    return cBarrier(__func__, -1, [&] {
        QZOpenSDK_DeviceInit* init = QZOpenSDK_DeviceInit::getInstance();
        // The class method takes a reference, so a null pointer has to be refused before it is
        // called.
        if (info == nullptr) {
            return -1;
        }
        // The search fills a local struct, so the application's one is written only when the
        // result is 0. On failure info keeps whatever it held before.
        _DEVICE_INIT_INFO_ found;
        std::memset(&found, 0, sizeof(found));
        const int result = init->searchDeviceInitInfo(deviceId, found, timeoutMs);
        if (result == 0) {
            // Clearing first leaves zero in whatever is not copied below, padding included.
            std::memset(info, 0, sizeof(*info));
            // The found texts may fill their whole field: copy at most 63 bytes.
            std::snprintf(info->mac, sizeof(info->mac), "%.*s", static_cast<int>(sizeof(found.mac) - 1),
                          found.mac);
            // The precision stops the read inside found.ip even when the text has no terminator,
            // and snprintf always terminates the copy. The precision argument of %.*s must be an
            // int, hence the cast from size_t.
            std::snprintf(info->ip, sizeof(info->ip), "%.*s", static_cast<int>(sizeof(found.ip) - 1), found.ip);
            info->port = found.port;
            info->status = found.status;
        }
        return result;
    });
}

int QZOpenSDK_DeviceInit_Multicast_InitDevice(const char* mac, const char* password)
{
    return cBarrier(__func__, -1, [&] {
        return QZOpenSDK_DeviceInit::getInstance()->initDevice(mac, password);
    });
}

int QZOpenSDK_DeviceInit_Unicast_InitDevice(const char* mac, const char* password, const char* ip)
{
    return cBarrier(__func__, -1, [&] {
        // The extra ip argument selects the three-parameter overload; the multicast function above
        // calls the one without an address.
        return QZOpenSDK_DeviceInit::getInstance()->initDevice(mac, password, ip);
    });
}

int QZOpenSDK_DeviceInit_CheckPwdValidity(const char* deviceId, const char* ip, int port, const char* password)
{
    return cBarrier(__func__, -1, [&] {
        return QZOpenSDK_DeviceInit::getInstance()->checkPwdValidity(deviceId, ip, port, password);
    });
}

int QZOpenSDK_LoginManager_AddDevices(const char* token, const char* devicesJson)
{
    // Failure is 0 here, not -1, because cAddDevices reports 1 for registered and 0 for failure. A
    // test for a negative result would miss it.
    return cBarrier(__func__, 0, [&] {
        return cAddDevices(token, devicesJson);
    });
}

int QZOpenSDK_Utils_DecryptPic(const char* src, int srcLen, const char* key, char* dst, int* dstLen)
{
    // An exception gives 99 here, unlike the -1 of the calls above. The source and destination
    // buffers belong to the application.
    return cBarrier(__func__, 99, [&] {
        return QZOpenSdk_Utils::DecryptPic(src, srcLen, key, dst, dstLen);
    });
}

void QZOpenSdk_Utils_SetLogInfo(int level, const char* name, int maxFileSize, int fileMode)
{
    cBarrier(__func__, [&] {
        // A null name and a maxFileSize of 0 are accepted; the class layer replaces them with its
        // defaults.
        QZOpenSdk_Utils::SetLogInfo(static_cast<OpenSDK_LogLevel>(level), name, maxFileSize,
                                    static_cast<OpenSdk_LogFileMode>(fileMode));
    });
}

int QZOpenSDK_Utils_Jpg2Png(const char* jpg, int jpgLen, char* png, int* pngLen)
{
    return cBarrier(__func__, 0, [&] {
        // The bool becomes 1 for success and 0 for failure, and an exception gives 0 as well. This
        // is the reverse of the play calls, where 0 is what initialising returns on success.
        return QZOpenSdk_Utils::Jpg2Png(jpg, jpgLen, png, pngLen) ? 1 : 0;
    });
}

}  // extern "C"
