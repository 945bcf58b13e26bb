/*
 * Plays a recording from disk through one port of the play library, taken in play() and given back
 * in stop(). Those two and seekByTime hold m_portLock, while the static callbacks come from the
 * library and look the player up in the play-handle set before touching it. File spans found by
 * onFileTime and onFileIndex meet in reportFileTime, which tells the listener either the span or
 * that the file is bad. The total kept by onFileIndex is what seekByTime divides by; with a total
 * of 0 a seek goes to the start.
 */
#include "player/file_player.h"

#include <string.h>

#include "infra/mutex.h"
#include "kxplay/kxplay.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "player/player_factory.h"
#include "player/player_listener.h"
#include "player_log.h"

using namespace Korvex;

namespace {

const char* const kFilePlayerModule = "FilePlayer";

IPlayer* makeFilePlayer() { return new FilePlayer; }

// The type is checked before the cast, so no camera and a camera of another kind both give null
// and callers need a single test.
CFileCamera* fileCamera(CCamera* camera)
{
    return camera != nullptr && camera->getType() == CCamera::TYPE_FILE ? static_cast<CFileCamera*>(camera) : nullptr;
}

}  // namespace

void registerFilePlayer()
{
    // The lock makes the test and the set one step, so calls from several threads register once
    // and a creator already in place is kept.
    static Ravud::CMutex lock;
    Ravud::CGuard guard(lock);
    if (PlayerFactory::getPlayerCreator(PLAYER_KIND_FILE) == nullptr) {
        PlayerFactory::setPlayerCreator(PLAYER_KIND_FILE, &makeFilePlayer);
    }
}

FilePlayer::FilePlayer() {}

FilePlayer::~FilePlayer()
{
    // The base's teardown knows nothing of the file port.
    stop();
}

const char* FilePlayer::filePath()
{
    CFileCamera* camera = fileCamera(m_camera);
    return camera != nullptr ? camera->filePath.c_str() : "";
}

// Only notes the window for play() to hand to PLAY_Play. Unlike the base class, no port is taken
// here.
void FilePlayer::attachWindow(HWND window) { m_window = window; }

void FilePlayer::detachWindow() { m_window = nullptr; }

// Works on m_port, so it has to run while m_port still names the port: after play() has set it,
// and before a failure or stop() puts it back to -1.
void FilePlayer::setFileCallbacks(bool on)
{
    const int port = m_port;
    void* user = on ? this : nullptr;
    setFileTimeCallback(port, on ? &FilePlayer::onFileTime : nullptr, user);
    setFileEndCallback(port, on ? &FilePlayer::onFileEnd : nullptr, user);
    setDisplayCallback(port, on ? &Player::onRender : nullptr, user);
    setFileIndexCallback(port, on ? &FilePlayer::onFileIndex : nullptr, user);
}

void FilePlayer::cleanWithColour()
{
    PLAY_CleanScreen(m_port, m_cleanColour[0] / 255.0f, m_cleanColour[1] / 255.0f, m_cleanColour[2] / 255.0f,
                     static_cast<float>(m_cleanColour[3]), 0);
}

int FilePlayer::play()
{
    Ravud::CGuard guard(m_portLock);
    if (m_state == PLAYER_STATE_PLAYING) {
        return -1;
    }
    PLAYER_LOG(SDK_LOG_INFO, kFilePlayerModule, "play.\r\n");
    int port = -1;
    if (PLAY_GetFreePort(&port) == 0) {
        PLAYER_LOG(SDK_LOG_ERROR, kFilePlayerModule, "PLAY_GetFreePort fail.\r\n");
        return -1;
    }
    m_port = port;
    m_opened = true;
    // Playing before the callbacks are on: a file with nothing to play is
    // reported (and stopped) from the library's thread, maybe before
    // PLAY_Play returns, and that state must not be overwritten here.
    m_state = PLAYER_STATE_PLAYING;
    setFileCallbacks(true);
    setFishEyeInfoCallback(port, &Player::onFishEyeInfo, this);
    const char* path = filePath();
    PLAYER_LOG(SDK_LOG_INFO, kFilePlayerModule, "fileName=%s\r\n", path);
    if (PLAY_OpenFile(port, path) == 0) {
        PLAYER_LOG(SDK_LOG_ERROR, kFilePlayerModule, "call PLAY_OpenFile failed.\r\n");
        // The state goes back to stopped along with the port, or the test at the top of play()
        // would refuse the next try.
        setFileCallbacks(false);
        setFishEyeInfoCallback(port, nullptr, nullptr);
        PLAY_ReleasePort(port);
        m_port = -1;
        m_opened = false;
        m_state = PLAYER_STATE_STOPPED;
        return -1;
    }
    if (PLAY_Play(port, m_window) == 0) {
        setFileCallbacks(false);
        setFishEyeInfoCallback(port, nullptr, nullptr);
        closeFile(port);
        PLAY_ReleasePort(port);
        m_port = -1;
        m_opened = false;
        m_state = PLAYER_STATE_STOPPED;
        PLAYER_LOG(SDK_LOG_ERROR, kFilePlayerModule, "call PLAY_Play failed.\r\n");
        return -1;
    }
    return 0;
}

int FilePlayer::stop()
{
    Ravud::CGuard guard(m_portLock);
    const int port = m_port;
    // The port is tested and not the state, because reportFileTime marks a bad file as stopped
    // while its port is still held. This call is what gives that port back.
    if (port < 0) {
        return -1;
    }
    setPlaySpeed(port, 1.0f);
    m_speed = 1.0f;
    setFileCallbacks(false);
    setFishEyeInfoCallback(port, nullptr, nullptr);
    cleanWithColour();
    const bool stopped = PLAY_Stop(port) != 0;
    const bool closed = closeFile(port) != 0;
    PLAY_ReleasePort(port);
    m_port = -1;
    m_opened = false;
    if (stopped && closed) {
        m_state = PLAYER_STATE_STOPPED;
        return 0;
    }
    return -1;
}

int FilePlayer::seekByTime(int seconds)
{
    Ravud::CGuard guard(m_portLock);
    const int port = m_port;
    if (port < 0) {
        resume();
        return -1;
    }
    // Off before resuming, so the picture held by a pause is not reported
    // as the time after the seek.
    setFileCallbacks(false);
    resume();
    if (filePath()[0] == '\0') {
        setFileCallbacks(true);
        return -1;
    }
    const int total = m_totalFileTime;
    // Second 30 of 120 gives 0.25 of the file.
    const float fraction = total > 0 ? static_cast<float>(seconds) / static_cast<float>(total) : 0.0f;
    const int answer = setPlayPosition(port, fraction);
    // Cleared before the callbacks come back, so the first picture after
    // the seek reports the play as begun again exactly once.
    m_playBegan = false;
    setFileCallbacks(true);
    return answer == 1 ? 0 : -1;
}

// A span of 0 to 0 is taken as a file with nothing to play. The port stays with the player until
// stop() is called.
void FilePlayer::reportFileTime(int beginTime, int endTime)
{
    m_fileBegin = beginTime;
    m_fileEnd = endTime;
    Ravud::CGuard guard(m_listenerLock);
    if (m_listener == nullptr) {
        return;
    }
    const std::string context = getContext();
    if (beginTime != 0 || endTime != 0) {
        m_listener->onFileTime(context, beginTime, endTime);
    } else {
        // Stopped before the listener hears of it, so it sees the state.
        m_state = PLAYER_STATE_STOPPED;
        m_listener->onBadFile(context);
    }
}

void FilePlayer::onFileTime(int, int beginTime, int endTime, void* user)
{
    if (user == nullptr) {
        return;
    }
    CPlayHandleReader reader(user);
    FilePlayer* player = static_cast<FilePlayer*>(user);
    PLAYER_LOG(SDK_LOG_INFO, kFilePlayerModule, "FilePlayer_FileTimeDoneCBFun:%ld:%ld.\r\n",
               static_cast<long>(beginTime), static_cast<long>(endTime));
    if (!reader.isValid()) {
        return;
    }
    CFileCamera* camera = fileCamera(player->m_camera);
    // Paths containing .mp4 are left to onFileIndex, which in turn leaves those containing .kav to
    // this callback, so that neither kind is reported by both.
    if (camera == nullptr || camera->filePath.empty() || camera->filePath.find(".mp4") != std::string::npos) {
        return;
    }
    player->reportFileTime(beginTime, endTime);
}

void FilePlayer::onFileIndex(int port, int, void* user)
{
    if (user == nullptr) {
        return;
    }
    CPlayHandleReader reader(user);
    if (!reader.isValid()) {
        return;
    }
    FilePlayer* player = static_cast<FilePlayer*>(user);
    // Stored before the .kav test, since seekByTime needs the total for those files too.
    player->m_totalFileTime = getFileTime(port);
    CFileCamera* camera = fileCamera(player->m_camera);
    if (camera != nullptr && camera->filePath.find(".kav") != std::string::npos) {
        return;
    }
    player->reportFileTime(0, player->m_totalFileTime);
}

void FilePlayer::onFileEnd(int, void* user)
{
    if (user == nullptr) {
        return;
    }
    CPlayHandleReader reader(user);
    if (!reader.isValid()) {
        return;
    }
    FilePlayer* player = static_cast<FilePlayer*>(user);
    PLAYER_LOG(SDK_LOG_INFO, kFilePlayerModule, "FilePlayer onFilePlayEnd.\r\n");
    // The end of the file wipes the picture and tells the listener, but changes neither port nor
    // state: stop() is still needed.
    player->cleanWithColour();
    Ravud::CGuard guard(player->m_listenerLock);
    if (player->m_listener != nullptr) {
        player->m_listener->onPlayFinished(player->getContext());
    }
}
