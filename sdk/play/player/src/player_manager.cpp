/*
 * Holds one player at a time and turns the application's calls into work on it. createPlayer
 * builds a camera from JSON and has the factory make a matching player; the listener, callback
 * mode, colour and window are kept here and so outlast a single player. Play, stop, pause, resume
 * and seek are queued as tasks on a thread pool, while audio, snapshots and recording call the
 * player directly on the caller's thread.
 */
#include "player/player_manager.h"

#include "memory/packet_manager.h"
#include "player/camera.h"
#include "player/play_handle_set.h"
#include "player/player_factory.h"
#include "player/task.h"
#include "player/task_thread_pool.h"
#include "player_log.h"

using Korvex::Memory::TSharedPtr;

PlayerManager::PlayerManager(CTaskThreadPool* pool) : m_pool(pool) {}

PlayerManager::~PlayerManager()
{
    releasePlayer();
}

void PlayerManager::releasePlayer()
{
    if (!m_player) {
        return;
    }
    // Out of the registry first: callbacks in progress finish, later ones
    // are turned away. Tasks still queued find the listener invalid.
    CPlayHandleSet::removePlayHandle(m_player.get());
    m_player->setListener(nullptr);
    m_player->setListenerValid(false);
    m_player.reset();
}

bool PlayerManager::createPlayer(const char* cameraJson)
{
    // The old player goes before the JSON is parsed, so a failed call leaves the manager with no
    // player rather than the earlier one.
    releasePlayer();
    CCamera* camera = CCameraFactory::createCamera(cameraJson);
    if (camera == nullptr) {
        return false;
    }
    IPlayer* player = PlayerFactory::createPlayer(camera, m_listener, m_playParameter);
    if (player == nullptr) {
        // The factory returns null before it hands the camera on, so the camera has to be freed
        // here.
        delete camera;
        return false;
    }
    m_player = TSharedPtr<IPlayer>(player);
    if (!m_player) {
        return false;
    }
    m_player->setStreamCallback(m_streamCallbackMode);
    m_player->setCleanScreenColor(m_red, m_green, m_blue, m_alpha);
    // Registration comes last, so the player is already configured when it can be found through
    // the handle set.
    CPlayHandleSet::addPlayHandle(m_player.get());
    return true;
}

void PlayerManager::setListener(IPlayerListener* listener)
{
    m_listener = listener;
    if (m_player) {
        m_player->setListener(listener);
    }
}

void PlayerManager::setStreamCallback(int mode)
{
    m_streamCallbackMode = mode;
    if (m_player) {
        m_player->setStreamCallback(mode);
    }
}

void PlayerManager::queueTask(Task* task)
{
    CTaskThreadPool* pool = m_pool != nullptr ? m_pool : CTaskThreadPool::getInstance();
    pool->addTask(task);
}

namespace {
std::string descriptionOf(const TSharedPtr<IPlayer>& player)
{
    CCamera* camera = player->getCamera();
    return camera != nullptr ? camera->getDescription() : std::string();
}
}  // namespace

void PlayerManager::play()
{
    if (!m_player) {
        return;
    }
    m_player->detachWindow();
    m_player->attachWindow(m_window);
    // Set before the task is queued: a pause() that comes before the task runs then sees PREPARING
    // and is not refused as STOPPED.
    m_player->setState(PLAYER_STATE_PREPARING);
    queueTask(new PlayTask(m_player, descriptionOf(m_player), true));
}

void PlayerManager::stop()
{
    if (!m_player) {
        return;
    }
    m_player->detachWindow();
    queueTask(new StopTask(m_player, descriptionOf(m_player), true));
}

// Returns 0 once the task is queued, which says nothing of whether the pause worked; the state is
// set to PAUSED ahead of the task.
int PlayerManager::pause()
{
    if (!m_player || m_player->getState() == PLAYER_STATE_STOPPED) {
        return -1;
    }
    m_player->setState(PLAYER_STATE_PAUSED);
    queueTask(new PauseTask(m_player, descriptionOf(m_player), true, false));
    return 0;
}

int PlayerManager::resume()
{
    if (!m_player || m_player->getState() == PLAYER_STATE_STOPPED) {
        return -1;
    }
    m_player->setState(PLAYER_STATE_PLAYING);
    queueTask(new ResumeTask(m_player, descriptionOf(m_player), true, false));
    return 0;
}

int PlayerManager::seek(long seconds)
{
    if (!m_player || m_player->getState() == PLAYER_STATE_STOPPED) {
        return -1;
    }
    // The position is narrowed to int, so seconds has to fit that range.
    queueTask(new SeekTask(m_player, descriptionOf(m_player), true, static_cast<int>(seconds)));
    return 0;
}

int PlayerManager::playAudio()
{
    if (!m_player) {
        return -1;
    }
    Korvex::Memory::CPacketManager* packets = Korvex::Memory::CPacketManager::instance();
    PLAYER_LOG(SDK_LOG_DEBUG, "PlayerManager", "[%s:%d] buffersize[%d],freesize[%d] playaudio\n", __FUNCTION__,
               __LINE__, static_cast<int>(packets->getPoolSize()), static_cast<int>(packets->getPoolFreeSize()));
    return m_player->playAudio();
}

int PlayerManager::stopAudio()
{
    return m_player ? m_player->stopAudio() : -1;
}

int PlayerManager::snapPic(const char* path)
{
    return m_player ? m_player->snapPic(path) : -1;
}

int PlayerManager::startRecord(const char* path, int type, unsigned int spaceLow, int spaceHigh)
{
    return m_player ? m_player->startRecordToPath(path, type, spaceLow, spaceHigh) : -1;
}

int PlayerManager::stopRecord()
{
    return m_player ? m_player->stopRecord() : -1;
}
