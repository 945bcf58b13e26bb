/*
 * Implements the public classes as a locking front that passes calls on to the inside objects
 * doing the work. The API, talk, download and device-initialisation classes are singletons, built
 * on first use under a guard mutex that most of their calls then take again. A play handle has its
 * own mutex instead, and its play object exists only between a successful initVideoPlay and
 * uninitVideoPlay; play calls outside that span return -1. Listeners of play handles are kept in a
 * separate map, so they outlast the play object. Where a key is passed along with a device ID, a
 * null key is replaced by that ID.
 */
#include <atomic>
#include <map>
#include <new>

#include "api/qzopensdk_class.h"
#include "sdklog/sdk_log.h"
#include "infra/mutex.h"
#include "download_inside.h"
#include "open_api_inside.h"
#include "service_objects.h"
#include "video_play_inside.h"

using Korvex::Ravud::CGuard;
using Korvex::Ravud::CMutex;

namespace {

// Guard mutexes of the singletons, built when the library is loaded.
CMutex& apiGuard()
{
    // Being local to the function, the mutex is built on the first call, so a caller that runs
    // during static initialisation still finds it ready.
    static CMutex lock;
    return lock;
}
CMutex& talkGuard()
{
    static CMutex lock;
    return lock;
}
CMutex& downloadGuard()
{
    static CMutex lock;
    return lock;
}
CMutex& deviceInitGuard()
{
    static CMutex lock;
    return lock;
}
// The comma expression calls the four functions for their side effect and then yields true.
// Statics are destroyed in reverse order of construction, so guards built before the singletons
// also outlive them at exit.
[[maybe_unused]] const bool g_guardsBuilt = (apiGuard(), talkGuard(), downloadGuard(), deviceInitGuard(), true);

const char* keyOrSerial(const char* key, const char* deviceId)
{
    // Only null counts as no key. With deviceId "D1", a null key gives "D1", while an empty key is
    // passed on as the empty string. If both are null the result is null.
    return key != nullptr ? key : deviceId;
}

// Creates the singleton T once under guard; later calls take no lock.
template <class T>
T* singleton(CMutex& guard, std::atomic<T*>& slot, T* (*create)())
{
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the finished object behind it.
    T* instance = slot.load(std::memory_order_acquire);
    if (instance == nullptr) {
        CGuard lock(guard);
        // The second look is needed because two threads may both have found null; the one that
        // waited for the guard now finds the other's instance. Relaxed order is enough, since the
        // mutex already orders the two.
        instance = slot.load(std::memory_order_relaxed);
        if (instance == nullptr) {
            // create runs with guard held, so the constructor must not wait for another thread
            // that needs the same guard.
            instance = create();
            slot.store(instance, std::memory_order_release);
        }
    }
    return instance;
}

}  // namespace

QZOpenSDK_PlayerListener::~QZOpenSDK_PlayerListener() = default;
// Does nothing by default, so a listener that has no use for this report need not override it.
void QZOpenSDK_PlayerListener::onIVSInfo(int, int, int, int, int) {}
QZOpenSDK_TalkerListener::~QZOpenSDK_TalkerListener() = default;
QZOpenSDK_DownloadListener::~QZOpenSDK_DownloadListener() = default;

// ---- play handle ----

namespace {

// The listener each play handle was given, kept across initVideoPlay and
// uninitVideoPlay (the handle's layout is public, so it is kept here rather
// than in the handle). Guarded by its own mutex, taken inside a handle's.
CMutex& listenerLock()
{
    // Allocated once and never deleted, like the map below, so that a handle destroyed late during
    // process exit can still lock it and remove its entry.
    static CMutex* lock = new CMutex;
    return *lock;
}
std::map<const QZOpenSDK_VideoPlay*, QZOpenSDK_PlayerListener*>& listeners()
{
    static auto* map = new std::map<const QZOpenSDK_VideoPlay*, QZOpenSDK_PlayerListener*>;
    return *map;
}
QZOpenSDK_PlayerListener* keptListener(const QZOpenSDK_VideoPlay* handle)
{
    // The lock covers the lookup only, and the map does not own the listeners. The application
    // must keep a listener alive while it is registered.
    CGuard guard(listenerLock());
    auto it = listeners().find(handle);
    return it != listeners().end() ? it->second : nullptr;
}

}  // namespace

// A failed allocation leaves m_mutex null instead of throwing, so isValid must be asked before the
// handle is used: the calls below dereference the mutex without a test.
QZOpenSDK_VideoPlay::QZOpenSDK_VideoPlay() : m_mutex(new (std::nothrow) CMutex), m_inside(nullptr) {}

QZOpenSDK_VideoPlay::~QZOpenSDK_VideoPlay()
{
    // uninitVideoPlay locks the mutex, so it can run only if there is one, and must run before the
    // mutex is deleted. No other thread may still be using the handle at this point.
    if (m_mutex != nullptr) {
        uninitVideoPlay();
    }
    delete m_mutex;
    CGuard guard(listenerLock());
    // The map is keyed by address. If the entry stayed, a later handle allocated at the same
    // address would inherit this one's listener.
    listeners().erase(this);
}

bool QZOpenSDK_VideoPlay::isValid() const
{
    return m_mutex != nullptr;
}

// Runs one call on the play object under the handle mutex; -1 without one.
#define PLAY_CALL(call)                  \
    do {                                 \
        CGuard guard(*m_mutex);          \
        if (m_inside == nullptr) {       \
            return -1;                   \
        }                                \
        return m_inside->call;           \
    } while (0)

int QZOpenSDK_VideoPlay::initVideoPlay(int index, void* hWnd)
{
    // The lock is held through the whole set-up, so no other thread can call a play object that is
    // only half initialised.
    CGuard guard(*m_mutex);
    if (m_inside != nullptr) {
        // Already initialised: keep the running object.
        return -1;
    }
    m_inside = new (std::nothrow) QZOpenSDK_VideoPlay_Inside;
    if (m_inside == nullptr) {
        return -1;
    }
    const int result = m_inside->initVideoPlay(index, hWnd);
    if (result != 0) {
        // A failed set-up puts the handle back into its uninitialised state, so initVideoPlay may
        // be tried again on it. The inside object's own error code is returned, which need not be
        // -1.
        delete m_inside;
        m_inside = nullptr;
        return result;
    }
    // A listener given before this call serves the new play object.
    if (QZOpenSDK_PlayerListener* listener = keptListener(this)) {
        SDK_LOG_DEBUGF("QZOpenSDK_VideoPlay_Inside::setPlayerListener.\r\n");
        m_inside->setPlayerListener(listener);
    }
    return result;
}

void QZOpenSDK_VideoPlay::uninitVideoPlay()
{
    CGuard guard(*m_mutex);
    // Deleting null is harmless, so repeated calls are allowed. The lock makes calls from other
    // threads wait for the deletion, after which they find null and return -1. The listener's map
    // entry is left in place for the next initVideoPlay.
    delete m_inside;
    m_inside = nullptr;
}

void QZOpenSDK_VideoPlay::setPlayerListener(QZOpenSDK_PlayerListener* listener)
{
    CGuard guard(*m_mutex);
    {
        // Lock order is the handle's mutex first, then the listener lock, the same as in
        // initVideoPlay. The inner scope releases the listener lock before the play object is
        // called, so other handles are not held up by it.
        CGuard kept(listenerLock());
        if (listener != nullptr) {
            // Replaces an earlier listener or adds a new entry. Should the insertion throw, the
            // guards release both locks and the play object keeps its old listener.
            listeners()[this] = listener;
        } else {
            listeners().erase(this);
        }
    }
    if (m_inside != nullptr) {
        SDK_LOG_DEBUGF("QZOpenSDK_VideoPlay_Inside::setPlayerListener.\r\n");
        m_inside->setPlayerListener(listener);
    }
}

void QZOpenSDK_VideoPlay::setStreamCallback(int mode)
{
    CGuard guard(*m_mutex);
    // Unlike the listener, the mode is not remembered: without a play object the call does
    // nothing, and after a new initVideoPlay it has to be made again.
    if (m_inside != nullptr) {
        SDK_LOG_DEBUGF("QZOpenSDK_VideoPlay_Inside::setStreamCallback.\r\n");
        m_inside->setStreamCallback(mode);
    }
}

int QZOpenSDK_VideoPlay::playRtspReal(const char* token, const char* deviceId, const char* key, int channel,
                                      int streamType, bool flag)
{
    // The macro's guard stays locked until the inside call has returned, so calls on one handle
    // run one after another while different handles do not block each other.
    PLAY_CALL(playRtspReal(token, deviceId, keyOrSerial(key, deviceId), channel, streamType, flag));
}

int QZOpenSDK_VideoPlay::stopRtspReal()
{
    PLAY_CALL(stopRtspReal());
}

int QZOpenSDK_VideoPlay::playDeviceRecord(const char* token, const char* deviceId, const char* key, int channel,
                                          const char* fileName, int beginTime, int endTime, int offsetTime,
                                          bool flag)
{
    PLAY_CALL(playDeviceRecord(token, deviceId, keyOrSerial(key, deviceId), channel, fileName, beginTime, endTime,
                               offsetTime, flag));
}

int QZOpenSDK_VideoPlay::playDeviceRecordByFileName(const char* token, const char* deviceId, const char* key,
                                                    const char* fileName, int offsetTime)
{
    PLAY_CALL(playDeviceRecordByFileName(token, deviceId, keyOrSerial(key, deviceId), fileName, offsetTime));
}

int QZOpenSDK_VideoPlay::playDeviceRecordByUtcTime(const char* token, const char* deviceId, const char* key,
                                                   int channel, int beginTime, int endTime)
{
    PLAY_CALL(playDeviceRecordByUtcTime(token, deviceId, keyOrSerial(key, deviceId), channel, beginTime, endTime));
}

int QZOpenSDK_VideoPlay::stopDeviceRecord()
{
    PLAY_CALL(stopDeviceRecord());
}

int QZOpenSDK_VideoPlay::playCloud(const char* token, const char* deviceId, int channel, const char* key,
                                   const char* recordId, int offsetTime, int recordType, int timeout)
{
    PLAY_CALL(playCloud(token, deviceId, channel, keyOrSerial(key, deviceId), recordId, offsetTime, recordType,
                        timeout));
}

int QZOpenSDK_VideoPlay::stopCloud()
{
    PLAY_CALL(stopCloud());
}

int QZOpenSDK_VideoPlay::playAudio()
{
    PLAY_CALL(playAudio());
}

int QZOpenSDK_VideoPlay::stopAudio()
{
    PLAY_CALL(stopAudio());
}

int QZOpenSDK_VideoPlay::seek(long seconds)
{
    PLAY_CALL(seek(seconds));
}

int QZOpenSDK_VideoPlay::pause()
{
    PLAY_CALL(pause());
}

int QZOpenSDK_VideoPlay::resume()
{
    PLAY_CALL(resume());
}

int QZOpenSDK_VideoPlay::snapShot(const char* filePath)
{
    PLAY_CALL(snapShot(filePath));
}

int QZOpenSDK_VideoPlay::startRecord(const char* filePath)
{
    PLAY_CALL(startRecord(filePath));
}

int QZOpenSDK_VideoPlay::stopRecord()
{
    PLAY_CALL(stopRecord());
}

#undef PLAY_CALL

// ---- Open API ----

QZOpenSDK_Api::QZOpenSDK_Api() : m_inside(QZOpenSDK_Api_Inside::GetInstance()) {}
// The inside object is a singleton of its own and is not owned here, so there is nothing to
// delete.
QZOpenSDK_Api::~QZOpenSDK_Api() = default;

QZOpenSDK_Api* QZOpenSDK_Api::GetInstance()
{
    static std::atomic<QZOpenSDK_Api*> slot{nullptr};
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // singleton takes. The static instance is built when the lambda first runs.
    return singleton<QZOpenSDK_Api>(apiGuard(), slot, [] {
        static QZOpenSDK_Api instance;
        return &instance;
    });
}

void QZOpenSDK_Api::initOpenApi(const char* host, int port, const char* caPath)
{
    CGuard guard(apiGuard());
    m_inside->initOpenApi(host, port, caPath);
}

void QZOpenSDK_Api::uninitOpenApi()
{
    CGuard guard(apiGuard());
    m_inside->uninitOpenApi();
}

int QZOpenSDK_Api::request(void* request, void* response, int timeout, void* extra)
{
    // apiGuard is not taken, so several requests can run side by side and a slow one does not
    // block the others. It also means a request may overlap initOpenApi or uninitOpenApi; any
    // ordering between them is up to the inside object or the caller.
    return m_inside->request(request, response, timeout);
}

// ---- two-way audio ----

QZOpenSDK_AudioTalk::QZOpenSDK_AudioTalk() : m_inside(new QZOpenSDK_AudioTalk_Inside)
{
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk::singleton created.\r\n");
}

QZOpenSDK_AudioTalk::~QZOpenSDK_AudioTalk()
{
    // This object owns its inside object, unlike the API and device-initialisation classes. As the
    // instance is a function-local static, this runs at process exit.
    delete m_inside;
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk::singleton destroyed.\r\n");
}

QZOpenSDK_AudioTalk* QZOpenSDK_AudioTalk::GetInstance()
{
    SDK_LOG_DEBUGF("QZOpenSDK_AudioTalk::GetInstance.\r\n");
    static std::atomic<QZOpenSDK_AudioTalk*> slot{nullptr};
    return singleton<QZOpenSDK_AudioTalk>(talkGuard(), slot, [] {
        static QZOpenSDK_AudioTalk instance;
        return &instance;
    });
}

int QZOpenSDK_AudioTalk::playTalk(const char* token, const char* deviceId, const char* key, bool flag)
{
    CGuard guard(talkGuard());
    // playTalk and stopTalk share talkGuard, so a stop from another thread waits until a play call
    // in progress has returned.
    return m_inside->playTalk(token, deviceId, keyOrSerial(key, deviceId));
}

int QZOpenSDK_AudioTalk::stopTalk()
{
    CGuard guard(talkGuard());
    return m_inside->stopTalk();
}

void QZOpenSDK_AudioTalk::setTalkerListener(QZOpenSDK_TalkerListener* listener)
{
    CGuard guard(talkGuard());
    m_inside->setTalkerListener(listener);
}

// ---- downloads ----

QZOpenSDK_Download::QZOpenSDK_Download() : m_inside(new QZOpenSDK_Download_Inside)
{
    SDK_LOG_DEBUGF("QZOpenSDK_Download::singleton created.\r\n");
}

QZOpenSDK_Download::~QZOpenSDK_Download()
{
    delete m_inside;
    SDK_LOG_DEBUGF("QZOpenSDK_Download::singleton destroyed.\r\n");
}

QZOpenSDK_Download* QZOpenSDK_Download::getInstance()
{
    SDK_LOG_DEBUGF("QZOpenSDK_Download::getInstance.\r\n");
    static std::atomic<QZOpenSDK_Download*> slot{nullptr};
    return singleton<QZOpenSDK_Download>(downloadGuard(), slot, [] {
        static QZOpenSDK_Download instance;
        return &instance;
    });
}

int QZOpenSDK_Download::startDownload(int index, const char* token, const char* savePath, const char* deviceId,
                                      int channel, const char* key, const char* recordId, int recordType,
                                      int timeout)
{
    CGuard guard(downloadGuard());
    // One guard serves all downloads whatever their index, so starts and stops are handled one at
    // a time.
    return m_inside->startDownload(index, token, savePath, deviceId, channel, keyOrSerial(key, deviceId),
                                   recordId, recordType, timeout);
}

int QZOpenSDK_Download::startDownload(int index, const char* token, const char* savePath, const char* deviceId,
                                      const char* key, const char* fileName, double speed)
{
    CGuard guard(downloadGuard());
    return m_inside->startDownload(index, token, savePath, deviceId, keyOrSerial(key, deviceId), fileName, speed);
}

int QZOpenSDK_Download::startDownload(int index, const char* token, const char* savePath, const char* deviceId,
                                      const char* key, int channel, int beginTime, int endTime, double speed)
{
    CGuard guard(downloadGuard());
    return m_inside->startDownload(index, token, savePath, deviceId, keyOrSerial(key, deviceId), channel,
                                   beginTime, endTime, speed);
}

int QZOpenSDK_Download::stopDownload(int index)
{
    CGuard guard(downloadGuard());
    return m_inside->stopDownload(index);
}

void QZOpenSDK_Download::setDownloadListener(QZOpenSDK_DownloadListener* listener)
{
    CGuard guard(downloadGuard());
    // One listener serves all downloads and replaces the one before it; the index in its reports
    // tells the downloads apart.
    m_inside->setDownloadListener(listener);
}

// ---- device initialisation ----

QZOpenSDK_DeviceInit::QZOpenSDK_DeviceInit() : m_inside(QZOpenSDK_DeviceInit_Inside::getInstance()) {}
QZOpenSDK_DeviceInit::~QZOpenSDK_DeviceInit() = default;

QZOpenSDK_DeviceInit* QZOpenSDK_DeviceInit::getInstance()
{
    static std::atomic<QZOpenSDK_DeviceInit*> slot{nullptr};
    return singleton<QZOpenSDK_DeviceInit>(deviceInitGuard(), slot, [] {
        static QZOpenSDK_DeviceInit instance;
        return &instance;
    });
}

int QZOpenSDK_DeviceInit::searchDeviceInitInfo(const char* deviceId, _DEVICE_INIT_INFO_& info, int timeoutMs)
{
    CGuard guard(deviceInitGuard());
    // The guard is held for the whole search, so other device-initialisation calls wait until it
    // returns.
    return m_inside->searchDeviceInitInfo(deviceId, &info, timeoutMs);
}

int QZOpenSDK_DeviceInit::initDevice(const char* mac, const char* password)
{
    CGuard guard(deviceInitGuard());
    return m_inside->initDevice(mac, password);
}

int QZOpenSDK_DeviceInit::initDevice(const char* mac, const char* password, const char* ip)
{
    CGuard guard(deviceInitGuard());
    return m_inside->initDevice(mac, password, ip);
}

int QZOpenSDK_DeviceInit::checkPwdValidity(const char* deviceId, const char* ip, int port, const char* password)
{
    CGuard guard(deviceInitGuard());
    return m_inside->checkPwdValidity(deviceId, ip, port, password);
}

// ---- utilities ----

void QZOpenSdk_Utils::SetLogInfo(OpenSDK_LogLevel level, const char* name, int maxFileSize,
                                 OpenSdk_LogFileMode fileMode)
{
    // Only 0 selects the default size; a negative value is passed on as it is. 0xA00000 is 10 *
    // 1024 * 1024 = 10485760.
    log_set_info(name != nullptr ? name : "QZOpenSdk", maxFileSize != 0 ? maxFileSize : 0xA00000,
                 static_cast<int>(fileMode));
    log_set_level(static_cast<int>(level), "");
}

int QZOpenSdk_Utils::DecryptPic(const char* src, int srcLen, const char* key, char* dst, int* dstLen)
{
    return decryptPicture(src, srcLen, key, dst, dstLen);
}

int QZOpenSdk_Utils::DecryptPicEx(const char* src, int srcLen, const char* key, const char* token,
                                  const char* deviceId, char* dst, int& dstLen)
{
    // Takes the same path as DecryptPic, so the same picture and key are handled alike; here the
    // length is a reference and cannot be null.
    return decryptPicture(src, srcLen, key, dst, &dstLen);
}

bool QZOpenSdk_Utils::Jpg2Png(const char* jpg, int jpgLen, char* png, int* pngLen)
{
    return convertJpgToPng(jpg, jpgLen, png, pngLen);
}
