#ifndef PLAYER_STREAM_PLAYBACK_PLAYER_H
#define PLAYER_STREAM_PLAYBACK_PLAYER_H

#include <stdint.h>

#include <atomic>

#include "player/stream_player.h"

// Base of the players of recordings: a recording arrives faster than it
// plays, so the source is paused when the play library holds 8 MiB and
// resumed at 2 MiB or less, never twice in one direction within 2 seconds.
// The end of play is reported once the source has ended and the buffer is
// empty. The intervals run on the kit's monotonic clock.
class StreamPlaybackPlayer : public StreamPlayer {
public:
    enum : int64_t {
        kPauseAtBytes = 8388608,
        kResumeAtBytes = 2097152,
        kMinFlowIntervalMs = 2000,
    };

    int getPlayMode() override { return 1; }
    int seekByTime(int seconds) override;
    void notifyStreamDataReStart() override;
    void onPlaysdkBufferInfo(int buffered) override;

    // The source delivered its last byte (source threads).
    void notifyStreamDataEnd();
    void onFinished();
    void onBufferNearlyFull();
    void onBufferNearlyEmpty();
    bool isStreamDataEnd() const { return m_dataEnd; }
    bool isFlowPaused() const { return m_flowPaused; }
    bool isFlowResumed() const { return m_flowResumed; }

protected:
    std::atomic<bool> m_dataEnd{false};
    std::atomic<bool> m_flowPaused{false};
    std::atomic<bool> m_flowResumed{false};
    // kNever until the first pause / resume: the clock counts from the
    // library's load, so 0 is a time like any other.
    static constexpr uint64_t kNever = UINT64_MAX;
    std::atomic<uint64_t> m_lastPauseTime{kNever};
    std::atomic<uint64_t> m_lastResumeTime{kNever};
    // Tell the kinds' pauseStream and resumeStream that flow control called.
    std::atomic<bool> m_lastFlowActionPause{false};
    std::atomic<bool> m_lastFlowActionResume{false};

private:
    uint64_t now() const;
    // Whether the last flow action at since (or none) lies long enough back.
    bool flowIntervalPassed(uint64_t since) const;
};

// Base of the cloud live player: only detects the end of the stream.
class StreamLiveBroadcastPlayer : public StreamPlayer {
public:
    void notifyStreamDataReStart() override;
    void onPlaysdkBufferInfo(int buffered) override;
    void notifyStreamDataEnd();
    void onFinished();
    bool isStreamDataEnd() const { return m_dataEnd; }

protected:
    std::atomic<bool> m_dataEnd{false};
};

#endif
