/*
 * Plays cloud recordings and live cloud streams that arrive over HLS. The obtainer wraps a client
 * handle, fills its settings from the camera and hands the client's data and message codes to its
 * listener, the player that holds it. The playback player pushes back on the download: its data
 * callback blocks while the play buffer is full, and data that comes before the play has started
 * is held and fed first. Flags, a generation number and an event count tell a blocked callback
 * when to try again or give up, so whatever closes, seeks or changes state must wake it. The live
 * player feeds each piece once and has none of this.
 */
#include "cloudplayer/cloud_players.h"

#include <string>

#include "hls/hls_client.h"
#include "infra/clock.h"
#include "infra/mutex.h"
#include "infra/redact.h"
#include "kxplay/kxplay.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "player/player_factory.h"
#include "player/player_listener.h"
#include "sdklog/sdk_log.h"

using namespace Korvex;

// A macro, so that file, line and function are those of the place that logs.
#define CLOUD_LOG(level, module, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), (module), __VA_ARGS__)

namespace {

const char* const kHlsModule = "HLSClient";
const char* const kCloudPbModule = "CCloudPBPlayer";
const char* const kCloudRtModule = "CCloudRTPlayer";
// Shares one number space with the codes of the HLS client, since onKeyCheck sends it through the
// same onMessage.
const int kKeyRefused = 11;
// Data held while the play request is made: well within the play buffer.
const size_t kMaxHeldBytes = 4194304;
// Longer than any slice: a seek origin further back is not trusted.
const double kMaxSkipSeconds = 600;

// The type test is what makes the static_cast valid. A null camera and one of another type both
// give null, so callers need a single check.
CCloudCamera* cloudCamera(CCamera* camera)
{
    return camera != nullptr && camera->getType() == CCamera::TYPE_CLOUD ? static_cast<CCloudCamera*>(camera)
                                                                         : nullptr;
}

IPlayer* makeCloudPlayback() { return new CCloudPBPlayer; }
IPlayer* makeCloudLive() { return new CCloudRTPlayer; }

// The key for the recorder of a cloud play; the key itself is never logged.
int passRecordKey(Player& player, CCamera* camera, const char* module)
{
    CCloudCamera* cloud = cloudCamera(camera);
    if (cloud == nullptr) {
        CLOUD_LOG(SDK_LOG_ERROR, module, "get HLS Camera failed!\r\n");
        return -1;
    }
    // No key needed is a success and gives 0; a key needed but empty gives -1 below.
    if (!cloud->needDecrypt) {
        CLOUD_LOG(SDK_LOG_INFO, module, "do not need decrypt  key\r\n");
        return 0;
    }
    if (cloud->decryptKey.empty()) {
        CLOUD_LOG(SDK_LOG_ERROR, module, "invalid cloud camera!\r\n");
        return -1;
    }
    CLOUD_LOG(SDK_LOG_INFO, module, "set record key (%d bytes)\r\n", static_cast<int>(cloud->decryptKey.size()));
    player.setRecordExtInfo(cloud->decryptKey.data(), static_cast<int>(cloud->decryptKey.size()));
    return 0;
}

}  // namespace

void registerCloudPlayers()
{
    // Makes each test and set one step among threads that register at once. Calling again is
    // harmless: a creator already there is kept.
    static Ravud::CMutex lock;
    Ravud::CGuard guard(lock);
    if (PlayerFactory::getPlayerCreator(PLAYER_KIND_CLOUD_PB) == nullptr) {
        PlayerFactory::setPlayerCreator(PLAYER_KIND_CLOUD_PB, &makeCloudPlayback);
    }
    if (PlayerFactory::getPlayerCreator(PLAYER_KIND_CLOUD_RT) == nullptr) {
        PlayerFactory::setPlayerCreator(PLAYER_KIND_CLOUD_RT, &makeCloudLive);
    }
}

// ---- the HLS obtainer ----

HLSClient::HLSClient(CObtainerListener* listener) : m_listener(listener) {}

HLSClient::~HLSClient()
{
    // The handle is null if no download was ever started, and then there is nothing to stop.
    if (m_handle != nullptr) {
        // Waits for the client's thread: no callback comes after this.
        QZHLS::hls_client_stop_download(m_handle);
        QZHLS::hls_client_destroy(m_handle);
        m_handle = nullptr;
    }
}

int HLSClient::startDownByTime(int beginSeconds)
{
    CCloudCamera* camera = cloudCamera(m_listener->getCamera());
    if (camera == nullptr) {
        CLOUD_LOG(SDK_LOG_ERROR, kHlsModule, "get HLS Camera failed!\r\n");
        return -1;
    }
    // Playlist and prefix may carry tokens and signatures: logged masked.
    CLOUD_LOG(SDK_LOG_INFO, kHlsModule, "URL:%s prefix:%s BeginTime:%d, SeekTime:%d\r\n",
              Ravud::redactUrl(camera->m3uUrl).c_str(), Ravud::redactUrl(camera->slicePrefix).c_str(), beginSeconds,
              camera->startTime);
    // The parameters only point into the camera's strings and own nothing, so those strings must
    // not change while the client is being set up.
    QZHLS::HLSParam param;
    param.url = camera->m3uUrl.c_str();
    param.prefix = camera->slicePrefix.c_str();
    param.startTime = static_cast<float>(beginSeconds);
    param.seekTime = static_cast<float>(camera->startTime);
    param.timeout = camera->timeout;
    param.protocolType = camera->iProtoType;
    param.token = camera->token.c_str();
    // Comes back as the last argument of onData and onMessage. onLog gets no user pointer, which
    // is why it uses nothing of the object.
    param.user = this;
    param.dataCallback = &HLSClient::onData;
    param.messageCallback = &HLSClient::onMessage;
    param.logCallback = &HLSClient::onLog;
    param.extInfo = camera->extraInfo.c_str();
    // The handle outlives closeStream, so a second start reuses it with fresh parameters; only the
    // destructor destroys it.
    if (m_handle == nullptr) {
        m_handle = QZHLS::hls_client_create();
    }
    if (m_handle == nullptr || !QZHLS::hls_client_set_param(m_handle, &param)) {
        CLOUD_LOG(SDK_LOG_ERROR, kHlsModule, "create hls client handle failed!\r\n");
        return -1;
    }
    if (!QZHLS::hls_client_download(m_handle, 0)) {
        CLOUD_LOG(SDK_LOG_ERROR, kHlsModule, "start download file failed!\r\n");
        return -1;
    }
    CLOUD_LOG(SDK_LOG_INFO, kHlsModule, "insert handle %p\n", static_cast<void*>(m_handle));
    return 0;
}

int HLSClient::closeStream()
{
    // Fails with -1 if nothing was started. After the stop the handle stays, ready for the next
    // start.
    if (m_handle == nullptr) {
        CLOUD_LOG(SDK_LOG_ERROR, kHlsModule, "invalid handle!\r\n");
        return -1;
    }
    CLOUD_LOG(SDK_LOG_INFO, kHlsModule, "hls_client_stop_download call\n");
    QZHLS::hls_client_stop_download(m_handle);
    return 0;
}

int HLSClient::pauseStream()
{
    if (m_handle == nullptr) {
        CLOUD_LOG(SDK_LOG_ERROR, kHlsModule, "invalid handle!\r\n");
        return -1;
    }
    QZHLS::hls_client_pause(m_handle);
    return 0;
}

int HLSClient::resumeStream()
{
    if (m_handle == nullptr) {
        CLOUD_LOG(SDK_LOG_ERROR, kHlsModule, "invalid handle!\r\n");
        return -1;
    }
    QZHLS::hls_client_resume(m_handle);
    return 0;
}

int HLSClient::seekStream(int seconds)
{
    if (m_handle == nullptr) {
        CLOUD_LOG(SDK_LOG_INFO, kHlsModule, "invalid handle by start down\r\n");
        return startDownByTime(0) == -1 ? -1 : 0;
    }
    return QZHLS::hls_client_seek(m_handle, static_cast<float>(seconds)) ? 0 : -1;
}

// The -1 without a handle is read by skipToSeekTarget as an unknown origin, and it then skips
// nothing.
double HLSClient::seekOrigin() { return m_handle != nullptr ? QZHLS::hls_client_seek_origin(m_handle) : -1; }

int HLSClient::getDuration() { return m_handle != nullptr ? QZHLS::hls_client_get_duration(m_handle) : 0; }

// Runs on the client's thread. The playback player may block in the listener call, and that is how
// a full play buffer holds the download back. Null or empty data is answered with 0 and not passed
// on.
int HLSClient::onData(const char* data, int length, void* user)
{
    HLSClient* self = static_cast<HLSClient*>(user);
    if (self == nullptr || data == nullptr || length <= 0) {
        return 0;
    }
    self->m_listener->onData(data, length);
    return length;
}

void HLSClient::onMessage(int code, void* user)
{
    HLSClient* self = static_cast<HLSClient*>(user);
    if (self == nullptr) {
        return;
    }
    CLOUD_LOG(SDK_LOG_DEBUG, kHlsModule, "rev message type:%d\n", code);
    CLOUD_LOG(SDK_LOG_DEBUG, kHlsModule, "message down all %d\n", code);
    self->m_listener->onMessage(code);
}

// Levels 1 and 2 map to error and warning, 3 to 5 to info; 0 and anything above 5 is dropped. The
// text goes through "%s" so that a percent sign in it, as in an escaped URL, is not taken for a
// format.
void HLSClient::onLog(unsigned int level, const char* text)
{
    if (text == nullptr) {
        return;
    }
    if (level == 1) {
        CLOUD_LOG(SDK_LOG_ERROR, kHlsModule, "%s", text);
    } else if (level == 2) {
        CLOUD_LOG(SDK_LOG_WARN, kHlsModule, "%s", text);
    } else if (level >= 3 && level <= 5) {
        CLOUD_LOG(SDK_LOG_INFO, kHlsModule, "%s", text);
    }
}

// ---- the players ----

CCloudPBPlayer::CCloudPBPlayer() : m_client(this) {}

CCloudPBPlayer::~CCloudPBPlayer()
{
    // The timer's callback uses this player, so it is stopped before anything else is taken down.
    m_resumeCheck.Stop();
    // A data callback waiting for room lets go before the HLS client ends.
    m_feedClosed = true;
    // m_client is a member, so its destructor runs after this body and waits for the client's
    // thread. A callback still blocked in waitFeedEvent would make that wait endless.
    wakeFeeder();
    // Key-check callbacks name this player: off before it goes.
    if (m_port >= 0) {
        setKeyCheckCallback(m_port, nullptr, nullptr);
    }
}

// Gives 0 when the key is set or none is needed. On -1 getStream does not start the download.
int CCloudPBPlayer::setSecurityKey()
{
    CCloudCamera* camera = cloudCamera(Player::getCamera());
    if (camera == nullptr) {
        CLOUD_LOG(SDK_LOG_ERROR, kCloudPbModule, "get HLS Camera failed!\r\n");
        return -1;
    }
    if (!camera->needDecrypt) {
        CLOUD_LOG(SDK_LOG_INFO, kCloudPbModule, "do not need decrypt  key\r\n");
        return 0;
    }
    if (camera->decryptKey.empty()) {
        CLOUD_LOG(SDK_LOG_ERROR, kCloudPbModule, "invalid cloud camera!\r\n");
        return -1;
    }
    CLOUD_LOG(SDK_LOG_INFO, kCloudPbModule, "need decrypt key (%d bytes)\r\n",
              static_cast<int>(camera->decryptKey.size()));
    setDecryptKey(m_port, camera->decryptKey.data(), static_cast<int>(camera->decryptKey.size()));
    setKeyCheckCallback(m_port, &CCloudPBPlayer::onKeyCheck, this);
    return 0;
}

void CCloudPBPlayer::onKeyCheck(int, int result, void* user)
{
    // Only result 0 means a refused key; other results are ignored.
    if (user == nullptr || result != 0) {
        return;
    }
    // The pointer is cast and used only after the reader accepts it, and the reader stays in scope
    // until the call is over.
    CPlayHandleReader reader(user);
    if (!reader.isValid()) {
        return;
    }
    static_cast<CCloudPBPlayer*>(user)->onMessage(kKeyRefused);
}

int CCloudPBPlayer::getStream()
{
    m_keyErrorReported = false;
    // closeStream leaves this flag set. If it were not cleared before the download starts,
    // feedStale would have onData drop every piece.
    m_feedClosed = false;
    if (setSecurityKey() == -1) {
        return -1;
    }
    CCloudCamera* camera = cloudCamera(Player::getCamera());
    // Set before the start, because the client's thread may bring the seek answer that uses it
    // before startDownByTime returns.
    m_seekTarget = camera != nullptr ? camera->startTime : 0;
    return m_client.startDownByTime(0);
}

int CCloudPBPlayer::closeStream()
{
    m_keyErrorReported = false;
    // Before the stop, which waits for the HLS client's thread.
    m_feedClosed = true;
    wakeFeeder();
    const int result = m_client.closeStream();
    // Comes after the stop, when no callback can add to the saved stream any more. It runs even if
    // the stop failed for want of a handle.
    finishSaveStream();
    return result;
}

int CCloudPBPlayer::pauseStream()
{
    if (m_dataEnd) {
        return 0;
    }
    return m_client.pauseStream();
}

int CCloudPBPlayer::resumeStream()
{
    if (m_dataEnd) {
        CLOUD_LOG(SDK_LOG_WARN, kCloudPbModule, "resumeStream hls is down finished\n");
        return 0;
    }
    return m_client.resumeStream();
}

// Each onData call notes the generation when it enters. Raising it here makes waiting calls stale:
// one that came in at 4 finds 5, returns and drops its old data instead of feeding it after the
// reset.
int CCloudPBPlayer::seekByTime(int seconds)
{
    // Data waiting for room is of the old position.
    ++m_feedGeneration;
    wakeFeeder();
    notifyStreamDataReStart();
    resetBuffers();
    if (m_flowPaused) {
        CLOUD_LOG(SDK_LOG_INFO, kCloudPbModule, "seek set resume!\n");
        m_client.resumeStream();
    }
    // Stored before the client is asked, since its answer, code 3, may arrive on its own thread
    // before seekStream returns.
    m_seekTarget = seconds;
    const int result = m_client.seekStream(seconds);
    if (result != 0) {
        return result;
    }
    // The exchange tests and clears in one step, so the resume is marked only by the caller that
    // really ended the pause.
    if (m_flowPaused.exchange(false)) {
        m_flowResumed = true;
    }
    m_playBegan = false;
    return 0;
}

int CCloudPBPlayer::startRecordToPath(const char* path, int type, unsigned int spaceLow, int spaceHigh)
{
    // The key is passed only once the base class has started the recording; its own failure code
    // is returned unchanged.
    const int result = Player::startRecordToPath(path, type, spaceLow, spaceHigh);
    if (result != 0) {
        return result;
    }
    return passRecordKey(*this, Player::getCamera(), kCloudPbModule);
}

void CCloudPBPlayer::onData(const char* data, int len)
{
    // Saved before any check or wait, so a piece is saved exactly once, however often the loop
    // below retries it and even if it is dropped as stale.
    saveStreamData(data, len);
    if (data == nullptr || len <= 0) {
        return;
    }
    const uint64_t generation = m_feedGeneration.load();
    bool announced = false;
    for (;;) {
        // The count must be read before state and buffer are looked at. If it is 7 here and room
        // appears before the wait begins, it is 8 by then and the wait returns at once; read
        // later, that wake-up would be lost.
        const uint64_t seen = feedEvents();
        {
            // Covers the state check and the feeding together, so setState cannot feed held data
            // in between. It is released before the wait, because setState and the seek answer
            // need the same lock.
            std::lock_guard<std::mutex> held(m_heldLock);
            if (feedStale(generation)) {
                return;
            }
            const int state = getState();
            if (state == PLAYER_STATE_PREPARING) {
                // A short recording on a fast link may arrive whole before
                // the play request returns: kept for the play; beyond what
                // is held the download waits for it.
                if (m_held.size() + static_cast<size_t>(len) <= kMaxHeldBytes) {
                    // Filling the limit exactly is allowed: with 4194000 bytes held, a piece of
                    // 304 is kept and one of 305 waits.
                    m_held.insert(m_held.end(), data, data + len);
                    return;
                }
            } else if (state == PLAYER_STATE_PLAYING || state == PLAYER_STATE_PAUSED) {
                // Held data is older and must go in first. While it does not fit, the new piece
                // waits as well, which keeps the order.
                if (feedHeld()) {
                    // The last argument is true on the first try only, so a piece retried after a
                    // full buffer is not announced twice.
                    const int result = inputDataOrFull(data, len, !announced);
                    announced = true;
                    if (result != kInputFull) {
                        return;
                    }
                }
            } else {
                // In the remaining states the piece is offered once, without waiting for room.
                inputData(data, len);
                return;
            }
        }
        // False means closed, sought or without a port: the piece is given up.
        if (!waitFeedEvent(seen, generation)) {
            return;
        }
    }
}

void CCloudPBPlayer::setState(int state)
{
    StreamPlaybackPlayer::setState(state);
    // A seek already answered is playing rather than seek-done.
    state = getState();
    {
        std::lock_guard<std::mutex> held(m_heldLock);
        if (state == PLAYER_STATE_PLAYING || state == PLAYER_STATE_PAUSED) {
            // What does not fit stays held, and the next onData call tries it again before its own
            // piece.
            feedHeld();
        } else if (state != PLAYER_STATE_PREPARING) {
            // Preparing is the one state that keeps held data unfed; states other than that,
            // playing and paused drop it.
            m_held.clear();
            m_heldAnnounced = false;
        }
    }
    // A feeder may be waiting on the old state. It is woken after the lock is released and then
    // looks at the new one.
    wakeFeeder();
}

// Call with m_heldLock taken. The held bytes go in as one piece: on kInputFull they all stay and
// false is returned, while true means nothing is held any more.
bool CCloudPBPlayer::feedHeld()
{
    if (m_held.empty()) {
        return true;
    }
    if (inputDataOrFull(m_held.data(), static_cast<int>(m_held.size()), !m_heldAnnounced) == kInputFull) {
        m_heldAnnounced = true;
        return false;
    }
    m_held.clear();
    m_heldAnnounced = false;
    return true;
}

bool CCloudPBPlayer::bufferLevelMarks(int* highBytes, int* lowBytes)
{
    *highBytes = static_cast<int>(kPauseAtBytes);
    *lowBytes = static_cast<int>(kResumeAtBytes);
    return true;
}

void CCloudPBPlayer::onPlaysdkBufferLevel(int buffered)
{
    // An empty buffer is for the shown pictures to report (the end).
    if (buffered > 0) {
        onPlaysdkBufferInfo(buffered);
    }
    // Done for an empty buffer too, since a waiting piece then has room.
    wakeFeeder();
}

void CCloudPBPlayer::onPlaysdkBufferInfo(int buffered)
{
    {
        // Keeps the remembered level and the base class's flow decision together when the play
        // library and the resume timer report at the same time.
        std::lock_guard<std::mutex> flow(m_flowLock);
        m_lastBuffered = buffered;
        StreamPlaybackPlayer::onPlaysdkBufferInfo(buffered);
    }
    // Still paused at or below the low mark means the base class held the resume back. No further
    // report may come from a dry buffer, so a check is planned, one at a time.
    if (m_port < 0 || !m_flowPaused || buffered > kResumeAtBytes || m_resumeCheck.isStarted()) {
        return;
    }
    const uint64_t last = m_lastResumeTime;
    const uint64_t now = Ravud::Clock::monotonicMillis();
    // With no earlier resume, or a clock reading before it, the interval counts as over and the
    // wait is 10 ms. Under the two-second rule, 300 ms after the last resume gives 2000 - 300 + 10
    // = 1710 ms, just past the limit.
    const uint64_t since = last == kNever || now < last ? static_cast<uint64_t>(kMinFlowIntervalMs) : now - last;
    const uint64_t wait = since >= static_cast<uint64_t>(kMinFlowIntervalMs) ? 10 : kMinFlowIntervalMs - since + 10;
    m_resumeCheck.Start(Ravud::CTimer::Proc(&CCloudPBPlayer::onResumeCheck, this), static_cast<unsigned int>(wait), 0);
}

// Replays the last known level, so that the base class decides again by its usual rule. Does
// nothing if the download was resumed meanwhile.
void CCloudPBPlayer::onResumeCheck(unsigned long)
{
    if (m_flowPaused) {
        onPlaysdkBufferInfo(m_lastBuffered);
    }
}

void CCloudPBPlayer::wakeFeeder()
{
    // Raising the count under the lock leaves no gap: a waiter either sees the new count in its
    // test or is already asleep and gets the notify. Callers change their flag or state first.
    std::lock_guard<std::mutex> lock(m_feedLock);
    ++m_feedEventCount;
    m_feedCv.notify_all();
}

uint64_t CCloudPBPlayer::feedEvents()
{
    std::lock_guard<std::mutex> lock(m_feedLock);
    return m_feedEventCount;
}

bool CCloudPBPlayer::feedStale(uint64_t generation) const
{
    return m_feedClosed || m_feedGeneration != generation || m_port < 0;
}

// True says only that something happened, not that there is room; onData has to try again.
// Staleness wins even when an event came too.
bool CCloudPBPlayer::waitFeedEvent(uint64_t seen, uint64_t generation)
{
    std::unique_lock<std::mutex> lock(m_feedLock);
    m_feedCv.wait(lock, [&] { return m_feedEventCount != seen || feedStale(generation); });
    return !feedStale(generation);
}

void CCloudPBPlayer::onMessage(int code)
{
    const std::string context = getContext();
    // Codes whose case breaks are reported to the listener; those that return are not.
    switch (code) {
    case 0:
    case 4:
        break;
    case 1: {
        notifyStreamDataReStart();
        const int duration = m_client.getDuration();
        CLOUD_LOG(SDK_LOG_INFO, kCloudPbModule, "hls_client_get_duration:%d\r\n", duration);
        CCloudCamera* camera = cloudCamera(Player::getCamera());
        if (camera != nullptr && camera->iProtoType == 1) {
            // This guard ends with the block, before report takes the same lock.
            Ravud::CGuard guard(m_listenerLock);
            if (m_listener != nullptr) {
                m_listener->onFileTime(context, 0, duration);
            }
        }
        break;
    }
    case 2:
        // The play library waits for more of the last frame while the
        // download pauses: told here that nothing more comes.
        if (m_port >= 0) {
            KXPLAY_InputEnd(m_port);
        }
        // Reported when the play buffer has drained.
        notifyStreamDataEnd();
        return;
    case 3: {
        CLOUD_LOG(SDK_LOG_INFO, kCloudPbModule, "HLS_SEEK_SUCCESS\r\n");
        {
            // Held until now, it is data of the position before the seek.
            std::lock_guard<std::mutex> held(m_heldLock);
            m_held.clear();
            m_heldAnnounced = false;
        }
        // Data comes on this thread too: none goes in between the two.
        if (onSeekAnswered()) {
            CLOUD_LOG(SDK_LOG_INFO, kCloudPbModule, "STATUS_SEEKING\r\n");
            resetBuffers();
        }
        skipToSeekTarget();
        break;
    }
    case kKeyRefused:
        // The exchange returns the old value, so only the first refusal gets through until
        // getStream or closeStream clears the flag.
        if (m_keyErrorReported.exchange(true)) {
            return;
        }
        CLOUD_LOG(SDK_LOG_ERROR, kCloudPbModule, "error:%d\n", code);
        break;
    default:
        return;
    }
    report(context, code);
}

// The data starts at a key frame before the asked time: the play library
// decodes the pictures up to that time without showing them.
void CCloudPBPlayer::skipToSeekTarget()
{
    const double origin = m_client.seekOrigin();
    const double skip = static_cast<double>(m_seekTarget.load()) - origin;
    // The negated test also refuses a skip that is not a number. The upper limit keeps the
    // millisecond value well within an int.
    if (m_port < 0 || origin < 0 || !(skip > 0) || skip > kMaxSkipSeconds) {
        return;
    }
    // Rounded to the nearest millisecond: a target of 3 s with an origin of 2 s gives 1000, and a
    // skip of 0.9996 s gives 1000 rather than 999.
    const int ms = static_cast<int>(skip * 1000 + 0.5);
    CLOUD_LOG(SDK_LOG_INFO, kCloudPbModule, "show from %d ms after the seek's first picture\r\n", ms);
    KXPLAY_ShowFromOffset(m_port, ms);
}

void CCloudPBPlayer::report(const std::string& context, int code)
{
    // The listener is tested and called under the lock, so its callback runs with the lock held.
    Ravud::CGuard guard(m_listenerLock);
    if (m_listener != nullptr) {
        CLOUD_LOG(SDK_LOG_INFO, kCloudPbModule, "send play result [%d,%d]\r\n\n", code, 1);
        m_listener->onPlayerResult(context, code, 1);
    }
}

CCloudRTPlayer::CCloudRTPlayer() : m_client(this) {}

CCloudRTPlayer::~CCloudRTPlayer() {}

int CCloudRTPlayer::getStream()
{
    // Lets a refused key be reported again for the new start.
    m_keyErrorReported = false;
    return m_client.startDownByTime(0);
}

int CCloudRTPlayer::closeStream()
{
    m_keyErrorReported = false;
    const int result = m_client.closeStream();
    // After the stop, as in the playback player, so that no data follows the end of the saved
    // stream.
    finishSaveStream();
    return result;
}

int CCloudRTPlayer::pauseStream()
{
    if (m_dataEnd) {
        return 0;
    }
    return m_client.pauseStream();
}

int CCloudRTPlayer::resumeStream()
{
    if (m_dataEnd) {
        CLOUD_LOG(SDK_LOG_WARN, kCloudRtModule, "resumeStream hls is down finished\n");
        return 0;
    }
    return m_client.resumeStream();
}

int CCloudRTPlayer::startRecordToPath(const char* path, int type, unsigned int spaceLow, int spaceHigh)
{
    const int result = Player::startRecordToPath(path, type, spaceLow, spaceHigh);
    if (result != 0) {
        return result;
    }
    return passRecordKey(*this, Player::getCamera(), kCloudRtModule);
}

// The piece is offered once and its result is not looked at: nothing is held or retried here.
void CCloudRTPlayer::onData(const char* data, int len)
{
    saveStreamData(data, len);
    inputData(data, len);
}

void CCloudRTPlayer::onMessage(int code)
{
    const std::string context = getContext();
    // Code 3 is only passed on, with no held data to drop and no target to skip to. Code 2 marks
    // the end of the data and is not reported.
    switch (code) {
    case 0:
    case 3:
    case 4:
        break;
    case 1:
        notifyStreamDataReStart();
        break;
    case 2:
        notifyStreamDataEnd();
        return;
    case kKeyRefused:
        if (m_keyErrorReported.exchange(true)) {
            return;
        }
        CLOUD_LOG(SDK_LOG_ERROR, kCloudRtModule, "error:%d\n", code);
        break;
    default:
        return;
    }
    report(context, code);
}

void CCloudRTPlayer::report(const std::string& context, int code)
{
    Ravud::CGuard guard(m_listenerLock);
    if (m_listener != nullptr) {
        CLOUD_LOG(SDK_LOG_INFO, kCloudRtModule, "send play result [%d,%d]\r\n\n", code, 1);
        m_listener->onPlayerResult(context, code, 1);
    }
}
