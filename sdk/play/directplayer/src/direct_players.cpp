/*
 * Plays live and recorded video from a device that is already logged in through the device network
 * library. getStream asks for a stream with the camera's login handle; the library then calls the
 * static callbacks, which look the player up in CPlayHandleSet before using it and pass blocks on
 * to be saved and played. Playback first holds blocks under m_heldLock until the picture of the
 * asked time, a size limit or the end of the recording releases them. closeStream takes the handle
 * out of m_playHandle and stops it; a seek is a close followed by a new request.
 */
#include "directplayer/direct_players.h"

#include <string.h>

#include <ctime>

#include "infra/byte_reader.h"
#include "infra/mutex.h"
#include "infra/time.h"
#include "kxnetsdk/kxnetsdk.h"
#include "kxplay/kxplay.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "player/player_factory.h"
#include "player/player_listener.h"
#include "sdklog/sdk_log.h"
#include "streamsvr_streamparser/kxframe.h"

using namespace Korvex;

// A macro, not a function, so that the file, line and function logged are those of the place that
// logs.
#define DIRECT_LOG(level, module, ...) log_print(__FILE__, __LINE__, __FUNCTION__, (level), (module), __VA_ARGS__)

namespace {

const char* const kLiveModule = "CDirectRTPlayer";
const char* const kPlaybackModule = "CDirectPBPlayer";
// The device library's waits for the start of a stream.
const uint32_t kStartWaitMs = 10000;
// Device modes set before a recording is asked for.
const int kModeRecordType = 8;
const int kModeStreamType = 6;
// Where a lost stream comes from, for the listener.
const int kResultSourceDeviceLibrary = 3;
// Held at most this much while the picture of the asked time has not come;
// a key frame interval is far less.
const size_t kMaxHeldBytes = 16u * 1024u * 1024u;

// The type, UTC second and millisecond stamp of a block that is one whole
// private frame; false for anything else.
bool frameStamp(const uint8_t* data, int length, int* type, int64_t* utc, uint16_t* ms)
{
    // The length is tested first, as the reads below reach byte 21. The size written at byte 12
    // must equal the block's: a 300-byte frame that says 300 passes, but two of them in one
    // 600-byte block fail, because 300 is not 600.
    if (data == nullptr || length < 24 || memcmp(data, "KXAV", 4) != 0 ||
        Ravud::getLe32(data + 12) != static_cast<uint32_t>(length)) {
        return false;
    }
    *type = data[4];
    *utc = static_cast<int64_t>(StreamSvr::kxframe_unpack_time(Ravud::getLe32(data + 16)));
    *ms = Ravud::getLe16(data + 20);
    return true;
}

// Only these types are compared with the asked time; whole frames of other types are held and
// released in their place among the pictures.
bool isPicture(int type)
{
    return type == StreamSvr::KXFRAME_TYPE_I || type == StreamSvr::KXFRAME_TYPE_P || type == StreamSvr::KXFRAME_TYPE_B;
}

IPlayer* makeLivePlayer() { return new CDirectRTPlayer; }
IPlayer* makePlaybackPlayer() { return new CDirectPBPlayer; }

// The type is tested before the downcast, so a camera of another kind gives null instead of a
// wrongly typed pointer. Both direct types pass; code that needs the recording's times must test
// for TYPE_DIRECT_PB itself.
CDirectBaseCamera* directCamera(CCamera* camera)
{
    if (camera == nullptr) return nullptr;
    const int type = camera->getType();
    return type == CCamera::TYPE_DIRECT_RT || type == CCamera::TYPE_DIRECT_PB ? static_cast<CDirectBaseCamera*>(camera)
                                                                              : nullptr;
}

// Keeps the low 28 bits, so the int is never negative: 0x80000007 becomes 7.
int lastError() { return static_cast<int>(CLIENT_GetLastError() & 0x0FFFFFFF); }

// Writes context, step and UTC milliseconds joined by underscores, such as
// ctx_NetSDKBegin_1700000000000.
void playStepLine(const std::string& context, const char* step)
{
    log_print(__FILE__, __LINE__, __FUNCTION__, SDK_LOG_INFO, "LOG_PLAY_STEP", "%s_%s_%lld\n", context.c_str(), step,
              static_cast<long long>(Ravud::CTime::getCurrentUTCtimeMs()));
}

KX_NET_TIME toNetTime(const NetTimeFields& f)
{
    KX_NET_TIME t;
    t.dwYear = static_cast<uint32_t>(f.year);
    t.dwMonth = static_cast<uint32_t>(f.month);
    t.dwDay = static_cast<uint32_t>(f.day);
    t.dwHour = static_cast<uint32_t>(f.hour);
    t.dwMinute = static_cast<uint32_t>(f.minute);
    t.dwSecond = static_cast<uint32_t>(f.second);
    return t;
}

}  // namespace

// The lock makes each look-then-set pair whole among callers of this function; it does not hold
// back code that calls setPlayerCreator directly.
void registerDirectPlayers()
{
    static Ravud::CMutex lock;
    Ravud::CGuard guard(lock);
    if (PlayerFactory::getPlayerCreator(PLAYER_KIND_DIRECT_RT) == nullptr) {
        PlayerFactory::setPlayerCreator(PLAYER_KIND_DIRECT_RT, &makeLivePlayer);
    }
    if (PlayerFactory::getPlayerCreator(PLAYER_KIND_DIRECT_PB) == nullptr) {
        PlayerFactory::setPlayerCreator(PLAYER_KIND_DIRECT_PB, &makePlaybackPlayer);
    }
}

// The fields are in the time zone of this process, not one read from the device. localtime_r fills
// the caller's own tm, so threads do not share a buffer.
NetTimeFields UTC2NetTime(int64_t utc)
{
    NetTimeFields out{0, 0, 0, 0, 0, 0};
    const time_t value = static_cast<time_t>(utc);
    std::tm tm{};
    if (localtime_r(&value, &tm) == nullptr) {
        DIRECT_LOG(SDK_LOG_ERROR, kPlaybackModule, "UTC2NetTime>localtime[%lld] transform failed!!!\r\n",
                   static_cast<long long>(utc));
        return out;
    }
    // tm counts years from 1900 and months from 0: March 2024 is held as 124 and 2, and leaves
    // here as 2024 and 3.
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    return out;
}

// ---- live ----

CDirectRTPlayer::CDirectRTPlayer() { CPlayHandleSet::addPlayHandle(this); }

CDirectRTPlayer::~CDirectRTPlayer()
{
    // Callbacks that start after this find the player gone.
    CPlayHandleSet::removePlayHandle(this);
    // The stream is stopped while the members still exist. In a destructor the call runs this
    // class's closeStream, not an override in a derived class.
    closeStream();
}

void CDirectRTPlayer::playStep(const char* step) { playStepLine(getContext(), step); }

int CDirectRTPlayer::getStream()
{
    CDirectBaseCamera* camera = directCamera(Player::getCamera());
    if (camera == nullptr) return -1;
    m_loginHandle = camera->loginHandle;
    DIRECT_LOG(SDK_LOG_INFO, kLiveModule, "getStream start, chn:%d,type:%d, loginHandle:%p, %s\n", camera->channel,
               camera->streamType, reinterpret_cast<void*>(static_cast<intptr_t>(camera->loginHandle)),
               getPlayerInfo());
    // A second call while a stream is open succeeds without asking the library again, so one
    // player holds one live handle.
    if (m_playHandle != 0) {
        DIRECT_LOG(SDK_LOG_INFO, kLiveModule, "!!!Warning!!! already open, so just return.  %s\n", getPlayerInfo());
        return 0;
    }
    if (m_loginHandle == 0) {
        DIRECT_LOG(SDK_LOG_ERROR, kLiveModule, "!!!Error!!! loginHandle is not true.\n");
        return -1;
    }
    playStep("NetSDKBegin");
    // The player itself is the user pointer; the callbacks cast it back from void*, so it must be
    // passed as this same class.
    const long handle = CLIENT_RealPlayEx(m_loginHandle, camera->channel, nullptr, camera->streamType + 2,
                                          &CDirectRTPlayer::onData, &CDirectRTPlayer::onDisconnect, this, kStartWaitMs);
    if (handle == 0) {
        // The error is read straight after the failed call, before the logging below can make
        // other calls.
        const int error = lastError();
        playStep("PlayFailed");
        DIRECT_LOG(SDK_LOG_ERROR, kLiveModule, "getStream NG(CLIENT_RealPlayEx NG), loginHandle=%p, error=%d, %s\n",
                   reinterpret_cast<void*>(static_cast<intptr_t>(m_loginHandle.load())), error, getPlayerInfo());
        m_loginHandle = 0;
        return -1;
    }
    m_playHandle = handle;
    playStep("NetSDKPlay");
    DIRECT_LOG(SDK_LOG_INFO, kLiveModule, "getStream OK %s\n", getPlayerInfo());
    return 0;
}

int CDirectRTPlayer::closeStream()
{
    DIRECT_LOG(SDK_LOG_INFO, kLiveModule, "closeStream start %s\n", getPlayerInfo());
    // The exchange gives the handle to one caller only, so two closes at once, or a close followed
    // by the destructor, stop it once.
    const long handle = m_playHandle.exchange(0);
    if (handle != 0) {
        DIRECT_LOG(SDK_LOG_INFO, kLiveModule, "closeStream->CLIENT_StopRealPlay:%p %s\n",
                   reinterpret_cast<void*>(handle), getPlayerInfo());
        CLIENT_StopRealPlay(handle);
    }
    m_loginHandle = 0;
    DIRECT_LOG(SDK_LOG_INFO, kLiveModule, "closeStream end %s\n", getPlayerInfo());
    finishSaveStream();
    return 0;
}

void CDirectRTPlayer::onData(long, uint32_t dataType, uint8_t* data, uint32_t size, long, void* user)
{
    // The user pointer may be that of a destroyed player, so it is looked up in the set before
    // anything is read through it.
    CPlayHandleReader reader(user);
    if (!reader.isValid()) {
        DIRECT_LOG(SDK_LOG_ERROR, kLiveModule, "!!!!!!Waring: player[%p] is destory, but callback still come!!!!!!\r\n",
                   user);
        return;
    }
    if (dataType != KX_DATA_STREAM) return;
    auto* player = static_cast<CDirectRTPlayer*>(user);
    player->saveStreamData(data, static_cast<int>(size));
    player->inputData(data, static_cast<int>(size));
}

void CDirectRTPlayer::onDisconnect(long playHandle, int event, void*, void* user)
{
    CPlayHandleReader reader(user);
    if (!reader.isValid()) return;
    auto* player = static_cast<CDirectRTPlayer*>(user);
    // A lost stream is reported only for the handle now open, so a late event from a stream
    // already closed or replaced is dropped. Other events are passed on whatever their handle.
    if (event == KX_EVENT_STREAM_LOST && playHandle != player->m_playHandle) return;
    // The listener is tested and called under one lock, so it cannot be changed between the two by
    // code that takes the same lock.
    Ravud::CGuard guard(player->m_listenerLock);
    if (player->m_listener == nullptr) return;
    DIRECT_LOG(SDK_LOG_ERROR, kLiveModule, "netsdk realplay disconnect[error:%d]!\r\n\n", event);
    player->m_listener->onPlayerResult(player->getContext(), -1, kResultSourceDeviceLibrary);
}

// ---- playback ----

CDirectPBPlayer::CDirectPBPlayer() { CPlayHandleSet::addPlayHandle(this); }

CDirectPBPlayer::~CDirectPBPlayer()
{
    // The same order as in the live player: first out of the set, then the stream is stopped.
    CPlayHandleSet::removePlayHandle(this);
    closeStream();
}

void CDirectPBPlayer::playStep(const char* step) { playStepLine(getContext(), step); }

int CDirectPBPlayer::getStream()
{
    CCamera* camera = Player::getCamera();
    // Only a playback camera will do here, because the start and end times are read from it.
    if (camera == nullptr || camera->getType() != CCamera::TYPE_DIRECT_PB) return -1;
    auto* pb = static_cast<CDirectPBCamera*>(camera);
    return getStreamByTime(pb->startTime, pb->endTime);
}

// Asks the device for the recording between two UTC times and starts the search for the first
// picture at startUtc. Both getStream and seekByTime end here; the seek closes the old stream
// first, since this method does not look for an open handle.
int CDirectPBPlayer::getStreamByTime(int64_t startUtc, int64_t endUtc)
{
    DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "getStream start, %s\n", getPlayerInfo());
    CCamera* base = Player::getCamera();
    if (base == nullptr || base->getType() != CCamera::TYPE_DIRECT_PB) return -1;
    auto* camera = static_cast<CDirectPBCamera*>(base);
    m_loginHandle = camera->loginHandle;
    if (m_loginHandle == 0) {
        DIRECT_LOG(SDK_LOG_ERROR, kPlaybackModule, "!!!Error!!! loginHandle is not true.\n");
        return -1;
    }
    const NetTimeFields start = UTC2NetTime(startUtc);
    const NetTimeFields end = UTC2NetTime(endUtc);
    DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "startTime: %04d-%02d-%02d %02d:%02d:%02d %s\n", start.year, start.month,
               start.day, start.hour, start.minute, start.second, getPlayerInfo());
    DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "endTime: %04d-%02d-%02d %02d:%02d:%02d, %s\n", end.year, end.month,
               end.day, end.hour, end.minute, end.second, getPlayerInfo());
    // Copied to locals because the library takes the address of an int. Both modes are set before
    // the recording is asked for, and their results are not checked.
    int recordType = camera->recordType;
    int streamType = camera->streamType;
    CLIENT_SetDeviceMode(m_loginHandle, kModeRecordType, &recordType);
    CLIENT_SetDeviceMode(m_loginHandle, kModeStreamType, &streamType);
    playStep("NetSDKBegin");
    const KX_NET_TIME from = toNetTime(start);
    const KX_NET_TIME to = toNetTime(end);
    const long handle =
        CLIENT_PlayBackByTimeEx(m_loginHandle, camera->channel, &from, &to, nullptr, &CDirectPBPlayer::onPosition,
                                this, &CDirectPBPlayer::onData, this, &CDirectPBPlayer::onDisconnect, this, kStartWaitMs);
    if (handle == 0) {
        const int error = lastError();
        playStep("PlayFailed");
        // The login handle is only forgotten, not logged out: it belongs to the camera's side.
        m_loginHandle = 0;
        DIRECT_LOG(SDK_LOG_ERROR, kPlaybackModule, "getStream NG(CLIENT_PlayBackByTimeEx NG), error=%d, %s\n", error,
                   getPlayerInfo());
        return -1;
    }
    {
        // The search starts afresh: nothing held, no first stamp, and the asked second as target.
        // The four fields change together under the lock because feed and onPosition read them on
        // the library's threads.
        Ravud::CGuard guard(m_heldLock);
        m_held.clear();
        m_heldBytes = 0;
        m_firstMs = -1;
        m_targetUtc = startUtc;
    }
    m_playHandle = handle;
    playStep("NetSDKPlay");
    notifyStreamDataReStart();
    DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "getStream OK, handle=%p, %s\n", reinterpret_cast<void*>(handle),
               getPlayerInfo());
    return 0;
}

// The seconds count from the camera's startTime, not from the current position: with a start of
// 1000, seeking to 30 asks for 1030 up to the unchanged endTime. Seeking again to 10 asks for
// 1010.
int CDirectPBPlayer::seekByTime(int seconds)
{
    DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "Seek Time to: %ld, %s\n", static_cast<long>(seconds), getPlayerInfo());
    StreamPlaybackPlayer::seekByTime(seconds);
    // The first picture after the seek is reported as the play's beginning.
    m_playBegan = false;
    // The old stream is stopped and its held blocks dropped before the new request, so they cannot
    // be flushed into the new play.
    closeStream();
    CCamera* base = Player::getCamera();
    if (base == nullptr || base->getType() != CCamera::TYPE_DIRECT_PB) return -1;
    auto* camera = static_cast<CDirectPBCamera*>(base);
    // In 64 bits: an offset from the application must not wrap the sum.
    return getStreamByTime(static_cast<int64_t>(camera->startTime) + seconds, camera->endTime);
}

int CDirectPBPlayer::pauseStream()
{
    // The library answers 1 for success, while the player's methods use 0 for success and -1 for
    // failure. The second argument is 1 to pause and 0 to resume.
    const int ret = CLIENT_PausePlayBack(m_playHandle, 1) == 1 ? 0 : -1;
    DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "pauseStream ret %d,  %s\n", ret, getPlayerInfo());
    return ret;
}

int CDirectPBPlayer::resumeStream()
{
    const int ret = CLIENT_PausePlayBack(m_playHandle, 0) == 1 ? 0 : -1;
    DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "resumeStream ret %d,  %s\n", ret, getPlayerInfo());
    return ret;
}

int CDirectPBPlayer::closeStream()
{
    DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "closeStream start %s\n", getPlayerInfo());
    // Taking the handle out first means that a repeated close finds 0 and returns early, without a
    // second stop.
    const long handle = m_playHandle.exchange(0);
    if (handle == 0) {
        DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "closeStream->invalid handle, %s\n", getPlayerInfo());
        return 0;
    }
    DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "CLIENT_StopPlayBack start, handle=%p, %s\n",
               reinterpret_cast<void*>(handle), getPlayerInfo());
    CLIENT_StopPlayBack(handle);
    {
        // Cleared after the stop, so blocks held while it was under way go too. The lock is not
        // kept across the stop call, so a callback inside feed can still get it and finish.
        Ravud::CGuard guard(m_heldLock);
        m_held.clear();
        m_heldBytes = 0;
        m_targetUtc = -1;
    }
    DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "closeStream CLIENT_StopPlayBack %s\n", getPlayerInfo());
    m_loginHandle = 0;
    DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "closeStream end %s\n", getPlayerInfo());
    finishSaveStream();
    return 0;
}

int CDirectPBPlayer::onData(long, uint32_t dataType, uint8_t* data, uint32_t size, void* user)
{
    // Other data types are answered with 1, like a block that was taken; 0 is returned only when
    // the player is gone.
    if (dataType != KX_DATA_STREAM) return 1;
    CPlayHandleReader reader(user);
    if (!reader.isValid()) {
        DIRECT_LOG(SDK_LOG_ERROR, kPlaybackModule,
                   "!!!!!!Waring: player[%p] is destory, but callback still come!!!!!!\r\n", user);
        return 0;
    }
    auto* player = static_cast<CDirectPBPlayer*>(user);
    player->onSeekAnswered();
    // The block is saved before feed decides about it, so a saved stream also has the blocks that
    // are held back from playing.
    player->saveStreamData(data, static_cast<int>(size));
    player->feed(data, static_cast<int>(size));
    return 1;
}

// Say the asked time is 1000 and the device starts with a key frame dated 997 and stamped 5000 ms.
// That block and those dated up to 999 are held. The first picture dated 1000, stamped 8000, gives
// a skip of 3000: the held blocks go out with that offset, then this block follows through
// inputData at the end.
void CDirectPBPlayer::feed(const uint8_t* data, int length)
{
    {
        Ravud::CGuard guard(m_heldLock);
        if (m_targetUtc >= 0) {
            int type = 0;
            int64_t utc = 0;
            uint16_t ms = 0;
            if (!frameStamp(data, length, &type, &utc, &ms)) {
                // Not whole private frames: nothing tells the pictures' times.
                m_targetUtc = -1;
            } else if (isPicture(type)) {
                if (utc >= m_targetUtc) {
                    // The picture of the asked time: the ones before it are decoded, not shown.
                    const int skip = m_firstMs < 0 ? 0 : static_cast<uint16_t>(ms - static_cast<uint16_t>(m_firstMs));
                    m_targetUtc = -1;
                    flushHeld(skip);
                } else if (m_firstMs < 0) {
                    m_firstMs = ms;
                }
            }
            if (m_targetUtc >= 0) {
                // The limit is tested before the block is added, so the held bytes never pass it;
                // exactly the limit is still held. Past it the search is given up: everything held
                // is played from its first picture, and this block follows.
                if (m_heldBytes + static_cast<size_t>(length) > kMaxHeldBytes) {
                    m_targetUtc = -1;
                    flushHeld(0);
                } else {
                    // The bytes are copied, so what is held does not depend on the library's
                    // buffer after the callback returns.
                    m_held.emplace_back(data, data + length);
                    m_heldBytes += static_cast<size_t>(length);
                    return;
                }
            }
        }
    }
    // Reached when no search is on or when it has just ended; flushHeld has by then already given
    // the earlier blocks, so the order is kept.
    inputData(data, length);
}

// Under m_heldLock: the held blocks go in the order they came.
void CDirectPBPlayer::flushHeld(int skipMs)
{
    // A skip of 0 leaves the offset alone and shows the held pictures from the first.
    if (skipMs > 0) {
        DIRECT_LOG(SDK_LOG_INFO, kPlaybackModule, "show from %d ms after the first picture, %s\n", skipMs,
                   getPlayerInfo());
        // m_portLock is taken while m_heldLock is held, so other code must not take the two the
        // other way round. It is let go before the blocks are given. Without an open port the
        // offset is not set, but the blocks still go to inputData.
        Ravud::CGuard guard(m_portLock);
        if (m_port >= 0) KXPLAY_ShowFromOffset(m_port, skipMs);
    }
    // The offset is set before the first block goes in, so that it is known when the pictures
    // before the asked time are decoded.
    for (const std::vector<uint8_t>& block : m_held) {
        inputData(block.data(), static_cast<int>(block.size()));
    }
    m_held.clear();
    m_heldBytes = 0;
}

void CDirectPBPlayer::onPosition(long, uint32_t, int downloaded, void* user)
{
    CPlayHandleReader reader(user);
    // Only -1 matters here, as the end of the recording; ordinary progress values are ignored.
    if (!reader.isValid() || downloaded != -1) return;
    auto* player = static_cast<CDirectPBPlayer*>(user);
    {
        // The recording ended before a picture of the asked time.
        Ravud::CGuard guard(player->m_heldLock);
        // If nothing is being looked for, the held blocks have had their turn and only the end
        // remains to be told.
        if (player->m_targetUtc >= 0) {
            player->m_targetUtc = -1;
            player->flushHeld(0);
        }
    }
    // Told after the flush and outside m_heldLock, so the end comes behind the last held block. A
    // recording whose pictures are all older than the asked time is thus still given to the play
    // library before its end.
    player->notifyStreamDataEnd();
}

void CDirectPBPlayer::onDisconnect(long, int error, void*, void* user)
{
    CPlayHandleReader reader(user);
    if (!reader.isValid()) return;
    auto* player = static_cast<CDirectPBPlayer*>(user);
    // As in the live player, the listener is tested and called under its lock, but here the event
    // is reported whichever play handle it names.
    Ravud::CGuard guard(player->m_listenerLock);
    if (player->m_listener == nullptr) return;
    DIRECT_LOG(SDK_LOG_ERROR, kPlaybackModule, "netsdk playback disconnect[error:%d]!\r\n", error);
    player->m_listener->onPlayerResult(player->getContext(), -1, kResultSourceDeviceLibrary);
}
