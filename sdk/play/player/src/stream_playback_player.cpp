/*
 * Controls the inflow of stream data and decides when playback has finished. Buffer reports drive
 * both: a nearly full buffer pauses the stream, a drained one resumes it, and an empty one after
 * the end notice finishes playback. The end notice and the empty buffer can come in either order,
 * so both paths check for the other and call onFinished, which lets one report through per start.
 * The live player has the same end logic without the flow control.
 */
#include "player/stream_playback_player.h"

#include "infra/clock.h"
#include "player_log.h"

using namespace Korvex;

namespace {
const char* const kPlaybackModule = "StreamPlaybackPlayer";
}  // namespace

uint64_t StreamPlaybackPlayer::now() const
{
    return Ravud::Clock::monotonicMillis();
}

// A time of kNever means the action has not happened yet, so the first one need not wait. The
// comparison is strict: at exactly kMinFlowIntervalMs it is still too early.
bool StreamPlaybackPlayer::flowIntervalPassed(uint64_t since) const
{
    return since == kNever || now() - since > static_cast<uint64_t>(kMinFlowIntervalMs);
}

// The target second is not used. Clearing the end flags before the buffers keeps an end seen at
// the old position from finishing the new one.
int StreamPlaybackPlayer::seekByTime(int)
{
    notifyStreamDataReStart();
    resetBuffers();
    return 0;
}

void StreamPlaybackPlayer::notifyStreamDataReStart()
{
    PLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "notifyStreamDataReStart\n");
    m_dataEnd = false;
    m_playFinished = false;
    m_bufferEmpty = false;
}

void StreamPlaybackPlayer::notifyStreamDataEnd()
{
    PLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "notifyStreamDataEnd\n");
    m_dataEnd = true;
    // The end notice can come after the last picture was shown with nothing
    // left in the buffer: no buffer report follows to see the end then.
    if (m_bufferEmpty) {
        PLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "notifyStreamDataEnd->onFinished\n");
        onFinished();
    }
}

void StreamPlaybackPlayer::onFinished()
{
    // One report per start, whichever thread gets here first.
    if (m_playFinished.exchange(true)) {
        return;
    }
    Ravud::CGuard guard(m_listenerLock);
    if (m_listener != nullptr) {
        PLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "listener->onPlayFinished\n");
        m_listener->onPlayFinished(getContext());
    }
}

void StreamPlaybackPlayer::onBufferNearlyFull()
{
    PLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "onBufferNearlyFull call pauseStream.\n");
    m_flowPaused = true;
    m_flowResumed = false;
    m_lastFlowActionPause = true;
    m_lastFlowActionResume = false;
    m_lastPauseTime = now();
    pauseStream();
}

void StreamPlaybackPlayer::onBufferNearlyEmpty()
{
    PLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "onBufferNearlyEmpty call resumeStream.\n");
    m_flowPaused = false;
    m_flowResumed = true;
    m_lastFlowActionPause = false;
    m_lastFlowActionResume = true;
    m_lastResumeTime = now();
    resumeStream();
}

void StreamPlaybackPlayer::onPlaysdkBufferInfo(int buffered)
{
    if (m_port < 0) {
        return;
    }
    const int64_t bytes = buffered;
    if (bytes == 0) {
        if (m_dataEnd) {
            PLAYER_LOG(SDK_LOG_INFO, kPlaybackModule, "onPlaysdkBufferInfo->onFinished\n");
            onFinished();
            return;
        }
    } else {
        // The interval is measured from the last pause, not the last resume, so it limits how
        // often pauses repeat.
        if (bytes >= kPauseAtBytes && !m_flowPaused && flowIntervalPassed(m_lastPauseTime) &&
            m_state == PLAYER_STATE_PLAYING) {
            onBufferNearlyFull();
            return;
        }
        // Between the two limits nothing changes, so a level hovering around one of them does not
        // switch the stream on and off.
        if (bytes > kResumeAtBytes) {
            return;
        }
    }
    // Set by a resume and cleared by the next pause, so one drain gives one resume call. An empty
    // buffer without an end notice also gets here.
    if (m_flowResumed) {
        return;
    }
    if (m_flowPaused && flowIntervalPassed(m_lastResumeTime)) {
        onBufferNearlyEmpty();
    }
}

void StreamLiveBroadcastPlayer::notifyStreamDataReStart()
{
    PLAYER_LOG(SDK_LOG_INFO, "StreamLiveBroadcastPlayer", "notifyStreamDataReStart\n");
    m_dataEnd = false;
    m_playFinished = false;
    m_bufferEmpty = false;
}

void StreamLiveBroadcastPlayer::notifyStreamDataEnd()
{
    PLAYER_LOG(SDK_LOG_INFO, "StreamLiveBroadcastPlayer", "notifyStreamDataEnd\n");
    m_dataEnd = true;
    PLAYER_LOG(SDK_LOG_INFO, "StreamLiveBroadcastPlayer",
               "notifyStreamDataEnd->onFinished%s,isPlaySDKBufferEmpty:%d,isAnyDataInput:%d", getPlayerInfo(),
               m_bufferEmpty ? 1 : 0, m_dataWritten ? 1 : 0);
    // If no block was ever offered, no buffer report can be expected to show the end, so it is
    // reported here.
    if (m_bufferEmpty || !m_dataWritten) {
        onFinished();
    }
}

void StreamLiveBroadcastPlayer::onFinished()
{
    if (m_playFinished.exchange(true)) {
        return;
    }
    Ravud::CGuard guard(m_listenerLock);
    if (m_listener != nullptr) {
        PLAYER_LOG(SDK_LOG_INFO, "StreamLiveBroadcastPlayer", "m_listener->onPlayFinished\n");
        m_listener->onPlayFinished(getContext());
    }
}

void StreamLiveBroadcastPlayer::onPlaysdkBufferInfo(int buffered)
{
    if (m_port >= 0 && buffered == 0 && m_dataEnd) {
        PLAYER_LOG(SDK_LOG_INFO, "StreamLiveBroadcastPlayer", "onPlaysdkBufferInfo->onFinished\n");
        onFinished();
    }
}
