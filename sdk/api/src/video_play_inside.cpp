#include "video_play_inside.h"

#include <json/json.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "cloudplayer/cloud_players.h"
#include "directplayer/direct_players.h"
#include "infra/time.h"
#include "player/file_player.h"
#include "player/win_player_manager.h"
#include "player_convert/player_converters.h"
#include "release_thread.h"
#include "rtspplayer/rtsp_players.h"
#include "sdklog/sdk_log.h"

using Korvex::Ravud::CGuard;

namespace {

// The player component's play parameter for every request of the kit.
const int kPlayParameter = 200;
// startRecord writes an MP4 file with no disk budget.
const int kRecordTypeMp4 = 1;
const unsigned int kRecordSpaceLow = 4294967295u;
const int kRecordSpaceHigh = 0;

std::atomic<int> g_live{0};
std::atomic<QZOpenSDK_VideoPlay_Inside::DescriptionObserver> g_observer{nullptr};

enum PlayMode { PLAY_MODE_NONE = 0, PLAY_MODE_LIVE = 1, PLAY_MODE_DEVICE_RECORD = 2, PLAY_MODE_BY_FILE_NAME = 3,
                PLAY_MODE_BY_UTC_TIME = 4 };

VideoWorkerKind workerOfMode(int mode)
{
    switch (mode) {
    case PLAY_MODE_LIVE:
        return VIDEO_WORKER_RTSP_REAL;
    case PLAY_MODE_DEVICE_RECORD:
        return VIDEO_WORKER_DEVICE_RECORD;
    case PLAY_MODE_BY_FILE_NAME:
        return VIDEO_WORKER_PLAYBACK_BY_FILE_NAME;
    case PLAY_MODE_BY_UTC_TIME:
        return VIDEO_WORKER_PLAYBACK_BY_UTC_TIME;
    default:
        return VIDEO_WORKER_KIND_COUNT;
    }
}

int modeOfWorker(VideoWorkerKind kind)
{
    switch (kind) {
    case VIDEO_WORKER_RTSP_REAL:
        return PLAY_MODE_LIVE;
    case VIDEO_WORKER_DEVICE_RECORD:
        return PLAY_MODE_DEVICE_RECORD;
    case VIDEO_WORKER_PLAYBACK_BY_FILE_NAME:
        return PLAY_MODE_BY_FILE_NAME;
    case VIDEO_WORKER_PLAYBACK_BY_UTC_TIME:
        return PLAY_MODE_BY_UTC_TIME;
    default:
        return PLAY_MODE_NONE;
    }
}

std::string styled(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    return Json::writeString(builder, value) + "\n";
}

Json::Value rtspMember(const std::string& url, bool isPlayBack, bool encrypt, const std::string& psk)
{
    Json::Value member(Json::objectValue);
    member["rtspURL"] = url;
    member["isPlayBack"] = isPlayBack;
    member["isEncrypt"] = encrypt;
    member["psk"] = psk;
    return member;
}

// Stands for "no further argument" in takeRequest.
const char kNoOther[] = "";

// Logs a play request and copies its common arguments; false after the
// "param error" line when one of them or the request's own text is null.
bool takeRequest(const char* name, const char* token, const char* deviceId, const char* key, const char* other,
                 VideoRequest* request)
{
    SDK_LOG_DEBUGF("QZOpenSDK_VideoPlay_Inside::%s.\r\n", name);
    if (token == nullptr || deviceId == nullptr || key == nullptr || other == nullptr) {
        SDK_LOG_DEBUGF("QZOpenSDK_VideoPlay_Inside::%s param error!!!\r\n", name);
        return false;
    }
    request->token = token;
    request->deviceId = deviceId;
    request->key = key;
    return true;
}

// The play library's result code as the application sees it.
std::string codeText(int code)
{
    return std::to_string(code);
}

}  // namespace

#define PLAY_LOG(...) SDK_LOG_DEBUGF(__VA_ARGS__)

QZOpenSDK_VideoPlay_Inside::QZOpenSDK_VideoPlay_Inside()
{
    g_live.fetch_add(1);
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside created.\r\n");
}

QZOpenSDK_VideoPlay_Inside::~QZOpenSDK_VideoPlay_Inside()
{
    // No worker delivers from here on.
    ReleaseThread::instance()->withdraw(ownerKey(this));
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::uninitVideoPlay.\r\n");
    {
        // Waits for player callbacks in progress; none arrives afterwards,
        // so no relay retry is queued any more.
        CGuard guard(m_facadeMutex);
        delete m_WinPlayerManager;
        m_WinPlayerManager = nullptr;
    }
    cancelRelayRetries(this);
    // A retry that ran meanwhile may have listed a worker for this object.
    ReleaseThread::instance()->withdraw(ownerKey(this));
    {
        std::unique_lock<std::mutex> lock(m_reportMutex);
        m_reportsDone.wait(lock, [this] { return m_reportsInFlight == 0; });
    }
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside destroyed.\r\n");
    g_live.fetch_sub(1);
}

int QZOpenSDK_VideoPlay_Inside::liveCount()
{
    return g_live.load();
}

void QZOpenSDK_VideoPlay_Inside::setDescriptionObserver(DescriptionObserver observer)
{
    g_observer.store(observer);
}

int QZOpenSDK_VideoPlay_Inside::initVideoPlay(int index, void* hWnd)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::initVideoPlay.\r\n");
    // The player kinds this kit plays with, and the converters they record
    // and repackage through.
    registerFilePlayer();
    registerRtspPlayers();
    registerDirectPlayers();
    registerCloudPlayers();
    installPlayerConverters();
    CGuard guard(m_facadeMutex);
    m_index = index;
    m_window = hWnd;
    if (m_WinPlayerManager == nullptr) {
        m_WinPlayerManager = new (std::nothrow) WinPlayerManager;
    }
    if (m_WinPlayerManager == nullptr) {
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::initVideoPlay WinPlayerManager created failed!!!\r\n");
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::uninitVideoPlay.\r\n");
        return -1;
    }
    m_WinPlayerManager->setPlayerListener(this);
    return 0;
}

void QZOpenSDK_VideoPlay_Inside::setPlayerListener(QZOpenSDK_PlayerListener* listener)
{
    m_listener.store(listener);
}

QZOpenSDK_PlayerListener* QZOpenSDK_VideoPlay_Inside::getPlayerListener()
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::getPlayerListener.\r\n");
    return m_listener.load();
}

void QZOpenSDK_VideoPlay_Inside::setStreamCallback(int mode)
{
    CGuard guard(m_facadeMutex);
    if (m_WinPlayerManager == nullptr) {
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::setStreamCallback m_WinPlayerManager = NULL!!!\r\n");
        return;
    }
    m_WinPlayerManager->setStreamCallback(mode);
}

// ---- requests ----

int QZOpenSDK_VideoPlay_Inside::beginRequest(VideoWorkerKind kind, const VideoRequest& request)
{
    CGuard guard(m_facadeMutex);
    int generation;
    {
        CGuard counter(m_counterMutex);
        generation = ++m_requestCounter;
    }
    const int mode = modeOfWorker(kind);
    if (mode != PLAY_MODE_NONE) {
        m_playMode = mode;
        setP2PBegan(false);
        m_request = request;
    }
    if (kind == VIDEO_WORKER_DEVICE_RECORD || kind == VIDEO_WORKER_PLAYBACK_BY_FILE_NAME ||
        kind == VIDEO_WORKER_CLOUD) {
        m_offsetTime = request.offsetTime;
    }
    return generation;
}

int QZOpenSDK_VideoPlay_Inside::startRequest(const char* name, VideoWorkerKind kind, VideoRequest request)
{
    request.index = m_index;
    const VideoWorkerCreator create = getVideoWorkerCreator(kind);
    if (create == nullptr) {
        SDK_LOG(SDK_LOG_ERROR, "QZOpenSDK_VideoPlay_Inside::%s no worker for this request in this build!!!\r\n",
                name);
        return -1;
    }
    const int generation = beginRequest(kind, request);
    // Outside the facade mutex: the registry is never taken under it.
    OpenApiThread* worker = create(request, generation);
    if (worker == nullptr) {
        return -1;
    }
    ReleaseThread::instance()->addThread(worker, ownerKey(this));
    return 0;
}

int QZOpenSDK_VideoPlay_Inside::playRtspReal(const char* token, const char* deviceId, const char* key,
                                             int channel, int streamType, bool)
{
    VideoRequest r;
    if (!takeRequest("playRtspReal", token, deviceId, key, kNoOther, &r)) {
        return -1;
    }
    r.channel = channel;
    r.streamType = streamType;
    return startRequest("playRtspReal", VIDEO_WORKER_RTSP_REAL, r);
}

int QZOpenSDK_VideoPlay_Inside::playDeviceRecord(const char* token, const char* deviceId, const char* key,
                                                 int channel, const char* fileName, int beginTime, int endTime,
                                                 int offsetTime, bool)
{
    VideoRequest r;
    if (!takeRequest("playDeviceRecord", token, deviceId, key, fileName, &r)) {
        return -1;
    }
    r.channel = channel;
    r.fileName = fileName;
    r.beginTime = beginTime;
    r.endTime = endTime;
    r.offsetTime = offsetTime;
    return startRequest("playDeviceRecord", VIDEO_WORKER_DEVICE_RECORD, r);
}

int QZOpenSDK_VideoPlay_Inside::playDeviceRecordByFileName(const char* token, const char* deviceId,
                                                           const char* key, const char* fileName, int offsetTime)
{
    VideoRequest r;
    if (!takeRequest("playDeviceRecordByFileName", token, deviceId, key, fileName, &r)) {
        return -1;
    }
    r.fileName = fileName;
    r.offsetTime = offsetTime;
    return startRequest("playDeviceRecordByFileName", VIDEO_WORKER_PLAYBACK_BY_FILE_NAME, r);
}

int QZOpenSDK_VideoPlay_Inside::playDeviceRecordByUtcTime(const char* token, const char* deviceId,
                                                          const char* key, int channel, int beginTime, int endTime)
{
    VideoRequest r;
    if (!takeRequest("playDeviceRecordByUtcTime", token, deviceId, key, kNoOther, &r)) {
        return -1;
    }
    r.channel = channel;
    r.beginTime = beginTime;
    r.endTime = endTime;
    return startRequest("playDeviceRecordByUtcTime", VIDEO_WORKER_PLAYBACK_BY_UTC_TIME, r);
}

int QZOpenSDK_VideoPlay_Inside::playCloud(const char* token, const char* deviceId, int channel, const char* key,
                                          const char* recordId, int offsetTime, int recordType, int timeout)
{
    VideoRequest r;
    if (!takeRequest("playCloud", token, deviceId, key, recordId, &r)) {
        return -1;
    }
    r.channel = channel;
    r.recordId = recordId;
    r.offsetTime = offsetTime;
    r.recordType = recordType;
    r.timeout = timeout;
    return startRequest("playCloud", VIDEO_WORKER_CLOUD, r);
}

// ---- stops and controls ----

int QZOpenSDK_VideoPlay_Inside::stopPlayer(const char* name, bool clearBegan)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::%s.\r\n", name);
    CGuard guard(m_facadeMutex);
    if (m_WinPlayerManager == nullptr) {
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::%s m_WinPlayerManager = NULL!!!\r\n", name);
        return -1;
    }
    {
        CGuard counter(m_counterMutex);
        ++m_requestCounter;
    }
    m_WinPlayerManager->stop();
    if (clearBegan) {
        setP2PBegan(false);
    }
    return 0;
}

int QZOpenSDK_VideoPlay_Inside::stopRtspReal()
{
    return stopPlayer("stopRtspReal", true);
}

int QZOpenSDK_VideoPlay_Inside::stopDeviceRecord()
{
    return stopPlayer("stopDeviceRecord", true);
}

int QZOpenSDK_VideoPlay_Inside::stopCloud()
{
    return stopPlayer("stopCloud", false);
}

// Runs one facade control under the facade mutex; -1 without a facade.
#define FACADE_CONTROL(name, call)                                                        \
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::" name ".\r\n");                                \
    CGuard guard(m_facadeMutex);                                                          \
    if (m_WinPlayerManager == nullptr) {                                                  \
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::" name " m_WinPlayerManager = NULL!!!\r\n"); \
        return -1;                                                                        \
    }                                                                                     \
    call

// The same for controls whose facade result counts: 0 only for 0.
#define FACADE_RESULT(name, facadeName, call)                                                           \
    FACADE_CONTROL(name, if ((call) == 0) { return 0; });                                               \
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::" name " WinPlayerManager::" facadeName " failed!!!\r\n");    \
    return -1

int QZOpenSDK_VideoPlay_Inside::pause()
{
    FACADE_RESULT("pause", "pause", m_WinPlayerManager->pause());
}

int QZOpenSDK_VideoPlay_Inside::resume()
{
    FACADE_RESULT("resume", "resume", m_WinPlayerManager->resume());
}

int QZOpenSDK_VideoPlay_Inside::seek(long seconds)
{
    FACADE_RESULT("seek", "seek", m_WinPlayerManager->seek(seconds));
}

int QZOpenSDK_VideoPlay_Inside::playAudio()
{
    FACADE_RESULT("playAudio", "playAudio", m_WinPlayerManager->playAudio());
}

int QZOpenSDK_VideoPlay_Inside::stopAudio()
{
    FACADE_RESULT("stopAudio", "stopAudio", m_WinPlayerManager->stopAudio());
}

int QZOpenSDK_VideoPlay_Inside::snapShot(const char* filePath)
{
    if (filePath == nullptr) {
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::snapShot param error!!!\r\n");
        return -1;
    }
    FACADE_RESULT("snapShot", "snapPic", m_WinPlayerManager->snapPic(filePath));
}

int QZOpenSDK_VideoPlay_Inside::startRecord(const char* filePath)
{
    if (filePath == nullptr) {
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::startRecord param error!!!\r\n");
        return -1;
    }
    FACADE_RESULT("startRecord", "startRecord",
                  m_WinPlayerManager->startRecord(filePath, kRecordTypeMp4, kRecordSpaceLow, kRecordSpaceHigh));
}

int QZOpenSDK_VideoPlay_Inside::stopRecord()
{
    FACADE_RESULT("stopRecord", "stopRecord", m_WinPlayerManager->stopRecord());
}

// ---- hand-over from the workers ----

template <class BuildMember>
void QZOpenSDK_VideoPlay_Inside::handOver(const char* name, const char* className, const char* memberName,
                                          BuildMember build)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::%s.\r\n", name);
    CGuard guard(m_facadeMutex);
    if (m_WinPlayerManager == nullptr) {
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::%s m_WinPlayerManager = NULL!!!\r\n", name);
        return;
    }
    m_WinPlayerManager->setPlayParameter(kPlayParameter);
    Json::Value camera(Json::objectValue);
    camera[memberName] = build();
    camera["className"] = className;
    camera["context"] = newContext();
    const std::string description = styled(camera);
    if (DescriptionObserver observer = g_observer.load()) {
        observer(description);
    }
    m_WinPlayerManager->createPlayer(description.c_str());
    m_WinPlayerManager->setPlayWindow(m_window);
    m_WinPlayerManager->play();
}

void QZOpenSDK_VideoPlay_Inside::doPlayRtspReal(const std::string& rtspUrl, const std::string& psk, bool encrypt)
{
    handOver("doPlayRtspReal", "RTSPCamera", "rtspCamera",
             [&] { return rtspMember(rtspUrl, false, encrypt, psk); });
}

void QZOpenSDK_VideoPlay_Inside::doPlayRtspPlaybackByFileName(const std::string& rtspUrl, const std::string& psk,
                                                              bool encrypt)
{
    handOver("doPlayRtspPlaybackByFileName", "RTSPCamera", "rtspCamera", [&]() RAVUD_REQUIRES(m_facadeMutex) {
        Json::Value member = rtspMember(rtspUrl, true, encrypt, psk);
        member["startTime"] = m_offsetTime;
        return member;
    });
}

void QZOpenSDK_VideoPlay_Inside::doPlayRtspPlaybackByUtcTime(const std::string& rtspUrl, const std::string& psk,
                                                             bool encrypt)
{
    handOver("doPlayRtspPlaybackByUtcTime", "RTSPCamera", "rtspCamera", [&] {
        Json::Value member = rtspMember(rtspUrl, true, encrypt, psk);
        member["startTime"] = 0.0;
        return member;
    });
}

void QZOpenSDK_VideoPlay_Inside::doPlayCloud(const std::string& m3uUrl, const std::string& decryptKey,
                                             const std::string& slicePrefix, int timeout)
{
    handOver("doPlayCloud", "CloudCamera", "cloudCamera", [&]() RAVUD_REQUIRES(m_facadeMutex) {
        Json::Value member(Json::objectValue);
        member["m3uUrl"] = m3uUrl;
        member["slicePrefix"] = slicePrefix;
        member["decryptKey"] = decryptKey;
        member["needDecrypt"] = true;
        member["startTime"] = m_offsetTime;
        member["iProtoType"] = 0;
        member["extraInfo"] = "";
        member["timeout"] = timeout;
        return member;
    });
}

void QZOpenSDK_VideoPlay_Inside::doPlayNetSDKReal(int loginHandle)
{
    handOver("doPlayNetSDKReal", "DirectRTCamera", "directRTCamera", [&]() RAVUD_REQUIRES(m_facadeMutex) {
        Json::Value member(Json::objectValue);
        member["loginHandle"] = std::to_string(loginHandle);
        member["channel"] = m_request.channel;
        member["streamType"] = m_request.streamType;
        return member;
    });
}

void QZOpenSDK_VideoPlay_Inside::doPlayNetSDKPlaybackByUtcTime(int loginHandle)
{
    handOver("doPlayNetSDKPlaybackByUtcTime", "DirectPBCamera", "directPBCamera", [&]() RAVUD_REQUIRES(m_facadeMutex) {
        Json::Value member(Json::objectValue);
        member["loginHandle"] = std::to_string(loginHandle);
        member["channel"] = m_request.channel;
        member["streamType"] = 1;
        // In 64 bits: the sum of two outside values must not wrap.
        member["startTime"] = static_cast<Json::Int64>(m_request.beginTime) + m_offsetTime;
        member["endTime"] = m_request.endTime;
        member["recordType"] = 0;
        return member;
    });
}

// ---- state shared with workers and callbacks ----

int QZOpenSDK_VideoPlay_Inside::getRequestCounter()
{
    CGuard guard(m_counterMutex);
    return m_requestCounter;
}

bool QZOpenSDK_VideoPlay_Inside::getP2PTried()
{
    CGuard guard(m_flagMutex);
    return m_p2pTried;
}

void QZOpenSDK_VideoPlay_Inside::setP2PTried(bool tried)
{
    CGuard guard(m_flagMutex);
    m_p2pTried = tried;
}

bool QZOpenSDK_VideoPlay_Inside::getP2PBegan()
{
    CGuard guard(m_p2pBeganMutex);
    return m_p2pBegan;
}

void QZOpenSDK_VideoPlay_Inside::setP2PBegan(bool began)
{
    CGuard guard(m_p2pBeganMutex);
    m_p2pBegan = began;
}

bool QZOpenSDK_VideoPlay_Inside::beginReport(QZOpenSDK_PlayerListener** listener)
{
    QZOpenSDK_PlayerListener* current = m_listener.load();
    if (current == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_reportMutex);
    ++m_reportsInFlight;
    *listener = current;
    return true;
}

void QZOpenSDK_VideoPlay_Inside::endReport()
{
    std::lock_guard<std::mutex> lock(m_reportMutex);
    if (--m_reportsInFlight == 0) {
        m_reportsDone.notify_all();
    }
}

std::string QZOpenSDK_VideoPlay_Inside::newContext()
{
    CGuard guard(m_contextMutex);
    m_currentContext = Korvex::Ravud::CTime::getCurrentMilliSecond();
    return std::to_string(m_currentContext);
}

uint64_t QZOpenSDK_VideoPlay_Inside::getCurrentContext()
{
    CGuard guard(m_contextMutex);
    return m_currentContext;
}

bool QZOpenSDK_VideoPlay_Inside::contextChanged(const std::string& context)
{
    // Only a whole unsigned decimal number can name a description.
    bool valid = !context.empty() && context[0] >= '0' && context[0] <= '9';
    uint64_t value = 0;
    if (valid) {
        char* end = nullptr;
        errno = 0;
        value = std::strtoull(context.c_str(), &end, 10);
        valid = errno == 0 && end != nullptr && *end == '\0';
    }
    CGuard guard(m_contextMutex);
    return !valid || value != m_currentContext;
}

// ---- results of the player component ----

// Drops a result of a replaced description after one log line.
#define CHECK_CONTEXT(name)                                                     \
    if (contextChanged(context)) {                                              \
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::" name " context has changed!!!\r\n"); \
        return;                                                                 \
    }

void QZOpenSDK_VideoPlay_Inside::onPlayerResult(std::string context, int code, int resultSource)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onPlayerResult[context = %s, code = %d, resultSource = %d].\r\n",
             context.c_str(), code, resultSource);
    CHECK_CONTEXT("onPlayerResult");
    if (resultSource == 0 && (code == 99 || code == 3)) {
        const bool tried = getP2PTried();
        const bool began = getP2PBegan();
        if (tried && !began) {
            PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onPlayerResult try P2P failed, try MTS again.\r\n");
            // Stopping the player and starting a worker happen on the retry
            // thread: this thread holds the player's locks.
            postRelayRetry(this, getRequestCounter());
            return;
        }
    }
    QZOpenSDK_PlayerListener* listener = m_listener.load();
    if (listener == nullptr) {
        return;
    }
    const std::string text = codeText(code);
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onPlayerResult QZOpenSDK_PlayerListener::onPlayerResult[index = %d, code = "
             "%s, resultSource = %d].\r\n",
             m_index, text.c_str(), resultSource);
    listener->onPlayerResult(m_index, text.c_str(), resultSource);
}

void QZOpenSDK_VideoPlay_Inside::onResolutionChanged(std::string context, int width, int height)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onResolutionChanged[context = %s, width = %d, height = %d].\r\n",
             context.c_str(), width, height);
    CHECK_CONTEXT("onResolutionChanged");
    if (QZOpenSDK_PlayerListener* listener = m_listener.load()) {
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onResolutionChanged QZOpenSDK_PlayerListener::onResolutionChanged[index "
                 "= %d, width = %d, height = %d].\r\n",
                 m_index, width, height);
        listener->onResolutionChanged(m_index, width, height);
    }
}

void QZOpenSDK_VideoPlay_Inside::onFrameLost(std::string context)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onFrameLost[context = %s].\r\n", context.c_str());
}

void QZOpenSDK_VideoPlay_Inside::onPlayBegan(std::string context)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onPlayBegan[context = %s].\r\n", context.c_str());
    CHECK_CONTEXT("onPlayBegan");
    if (getP2PTried()) {
        setP2PBegan(true);
    }
    if (QZOpenSDK_PlayerListener* listener = m_listener.load()) {
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onPlayBegan QZOpenSDK_PlayerListener::onPlayBegan[index = %d].\r\n",
                 m_index);
        listener->onPlayBegan(m_index);
    }
}

void QZOpenSDK_VideoPlay_Inside::onRecordStop(std::string context, int error)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onRecordStop[context = %s, error = %d].\r\n", context.c_str(), error);
}

void QZOpenSDK_VideoPlay_Inside::onReceiveData(std::string context, int dataLen)
{
    CHECK_CONTEXT("onReceiveData");
    if (QZOpenSDK_PlayerListener* listener = m_listener.load()) {
        listener->onReceiveData(m_index, dataLen);
    }
}

void QZOpenSDK_VideoPlay_Inside::onStreamCallback(std::string context, const unsigned char* data, int dataLen)
{
    CHECK_CONTEXT("onStreamCallback");
    if (QZOpenSDK_PlayerListener* listener = m_listener.load()) {
        listener->onStreamCallback(m_index, data, dataLen);
    }
}

void QZOpenSDK_VideoPlay_Inside::onPlayFinished(std::string context)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onPlayFinished[context = %s].\r\n", context.c_str());
    CHECK_CONTEXT("onPlayFinished");
    if (QZOpenSDK_PlayerListener* listener = m_listener.load()) {
        PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onPlayFinished QZOpenSDK_PlayerListener::onPlayFinished[index = "
                 "%d].\r\n",
                 m_index);
        listener->onPlayFinished(m_index);
    }
}

void QZOpenSDK_VideoPlay_Inside::onFileTime(std::string context, int beginTime, int endTime)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onFileTime[context = %s, beginTime = %d, endTime = %d].\r\n",
             context.c_str(), beginTime, endTime);
}

void QZOpenSDK_VideoPlay_Inside::onPlayerTime(std::string context, long time)
{
    CHECK_CONTEXT("onPlayerTime");
    if (QZOpenSDK_PlayerListener* listener = m_listener.load()) {
        listener->onPlayerTime(m_index, time);
    }
}

void QZOpenSDK_VideoPlay_Inside::onNetworkDisconnected(std::string context)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onNetworkDisconnected[context = %s].\r\n", context.c_str());
}

void QZOpenSDK_VideoPlay_Inside::onBadFile(std::string context)
{
    PLAY_LOG("QZOpenSDK_VideoPlay_Inside::onBadFile[context = %s].\r\n", context.c_str());
}

void QZOpenSDK_VideoPlay_Inside::onDraw(std::string, HDC) {}

// ---- relay retry ----

void QZOpenSDK_VideoPlay_Inside::retryThroughRelay(int generation)
{
    int nextGeneration;
    VideoRequest request;
    VideoWorkerCreator create;
    {
        CGuard guard(m_facadeMutex);
        // A request or stop since the failure has replaced the failed play.
        if (getRequestCounter() != generation) {
            return;
        }
        create = getVideoWorkerCreator(workerOfMode(m_playMode));
        if (create == nullptr) {
            return;
        }
        if (stopPlayer(m_playMode == PLAY_MODE_LIVE ? "stopRtspReal" : "stopDeviceRecord", true) != 0) {
            return;
        }
        nextGeneration = getRequestCounter();
        request = m_request;
    }
    request.tryP2P = false;
    request.refreshServerConfig = false;
    OpenApiThread* worker = create(request, nextGeneration);
    if (worker != nullptr) {
        ReleaseThread::instance()->addThread(worker, ownerKey(this));
    }
}
