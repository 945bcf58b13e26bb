/*
 * Wraps player operations as tasks that a worker thread runs through execute. It calls the kind's
 * executeInside, which drives the player and for play, stop and seek also sets its state, and then
 * reports a non-zero result to the listener if the task was created to do so. Play, pause, resume
 * and seek first check that the listener is still valid; stop does not, so a player can be shut
 * down after its listener is gone.
 */
#include "player/task.h"

#include "infra/thread_id.h"
#include "player/camera.h"
#include "player_log.h"

using Korvex::Memory::TSharedPtr;
using Korvex::Ravud::CGuard;
using Korvex::Ravud::getCurrentThreadId;

namespace {
const char* const kTaskModule = "Task";
}

Task::Task(const TSharedPtr<IPlayer>& player, const std::string& key, bool reportFailure)
    : m_player(player), m_reportFailure(reportFailure), m_key(key)
{
}

Task::~Task() {}

int Task::resultSourceOf(int cameraType)
{
    switch (cameraType) {
    case CCamera::TYPE_FILE:
        return 2;
    case CCamera::TYPE_RTSP:
        return 0;
    case CCamera::TYPE_DIRECT_RT:
    case CCamera::TYPE_DIRECT_PB:
        return 3;
    case CCamera::TYPE_CLOUD:
        return 1;
    // Camera types without a case of their own share 0 with RTSP.
    default:
        return 0;
    }
}

int Task::execute()
{
    if (!m_player) {
        return -1;
    }
    int result = executeInside();
    if (result == 0 || !m_reportFailure) {
        return result;
    }
    CCamera* camera = m_player->getCamera();
    if (camera == nullptr) {
        return result;
    }
    int cameraType = camera->getType();
    int source = resultSourceOf(cameraType);
    // The lock is held through the callback, and the listener is read under it because it may have
    // changed while the task ran.
    CGuard guard(m_player->getListenerLock());
    IPlayerListener* listener = m_player->getListener();
    if (listener != nullptr && !m_player->isObtainerPlayer()) {
        PLAYER_LOG(SDK_LOG_ERROR, "task", "execute source %d: call method error!, cameraType = %d, error = %d\r\n",
                   getKind(), cameraType, result);
        listener->onPlayerResult(camera->context, result, source);
    }
    return result;
}

// Besides answering, this sets the player to failed when the listener is gone, so callers just
// return -1.
bool Task::checkListenerValid()
{
    if (m_player->isListenerValid()) {
        return true;
    }
    PLAYER_LOG(SDK_LOG_INFO, kTaskModule, "this %sTask will be ignore, because the listener is NULL!!!\r\n",
               getKind() == KIND_PLAY     ? "Play"
               : getKind() == KIND_PAUSE  ? "Pause"
               : getKind() == KIND_RESUME ? "Resume"
                                          : "Seek");
    m_player->setState(PLAYER_STATE_FAILED);
    return false;
}

int PlayTask::executeInside()
{
    if (!checkListenerValid()) {
        return -1;
    }
    m_player->setPlayStarted(true);
    PLAYER_LOG(SDK_LOG_DEBUG, kTaskModule, "execute play. ThreadID:%d, %s.\r\n", getCurrentThreadId(),
               m_player->getPlayerInfo());
    int result = m_player->play();
    // The state changes after play() has returned, and 0 is the one result that counts as playing.
    m_player->setState(result != 0 ? PLAYER_STATE_FAILED : PLAYER_STATE_PLAYING);
    return result;
}

int StopTask::executeInside()
{
    PLAYER_LOG(SDK_LOG_DEBUG, kTaskModule, "execute stop. ThreadID:%d, %s.\r\n", getCurrentThreadId(),
               m_player->getPlayerInfo());
    int result = m_player->stop();
    // The player counts as stopped even when stop() returned an error; the error still goes back
    // to execute.
    m_player->setState(PLAYER_STATE_STOPPED);
    return result;
}

PauseTask::PauseTask(const TSharedPtr<IPlayer>& player, const std::string& key, bool reportFailure, bool streamOnly)
    : Task(player, key, reportFailure), m_streamOnly(streamOnly)
{
}

int PauseTask::executeInside()
{
    if (!checkListenerValid()) {
        return -1;
    }
    PLAYER_LOG(SDK_LOG_DEBUG, kTaskModule, "execute pause. ThreadID:%d, %s.\r\n", getCurrentThreadId(),
               m_player->getPlayerInfo());
    // With streamOnly set, just the stream is halted and the player's own pause step is skipped;
    // ResumeTask mirrors this.
    return m_streamOnly ? m_player->pauseStream() : m_player->pause();
}

ResumeTask::ResumeTask(const TSharedPtr<IPlayer>& player, const std::string& key, bool reportFailure,
                       bool streamOnly)
    : Task(player, key, reportFailure), m_streamOnly(streamOnly)
{
}

int ResumeTask::executeInside()
{
    if (!checkListenerValid()) {
        return -1;
    }
    PLAYER_LOG(SDK_LOG_DEBUG, kTaskModule, "execute resume. ThreadID:%d, %s.\r\n", getCurrentThreadId(),
               m_player->getPlayerInfo());
    return m_streamOnly ? m_player->resumeStream() : m_player->resume();
}

SeekTask::SeekTask(const TSharedPtr<IPlayer>& player, const std::string& key, bool reportFailure, int seconds)
    : Task(player, key, reportFailure), m_seconds(seconds)
{
}

int SeekTask::executeInside()
{
    if (!checkListenerValid()) {
        return -1;
    }
    // A paused player is resumed first, so that the seek does not start from a paused stream. The
    // result is ignored; the seek goes on either way.
    if (m_player->getState() == PLAYER_STATE_PAUSED) {
        m_player->resume();
    }
    // StreamPlayer::inputDataOrFull refuses blocks in this state, which keeps late blocks of the
    // old position out while the flags and buffers are reset.
    m_player->setState(PLAYER_STATE_PREPARING);
    m_player->notifyStreamDataReStart();
    m_player->resetBuffers();
    PLAYER_LOG(SDK_LOG_DEBUG, kTaskModule, "execute seek. ThreadID:%d, %s.\r\n", getCurrentThreadId(),
               m_player->getPlayerInfo());
    int result = m_player->seekByTime(m_seconds);
    // Success ends in the seek-done state, not in playing.
    m_player->setState(result == 0 ? PLAYER_STATE_SEEK_DONE : PLAYER_STATE_FAILED);
    return result;
}
