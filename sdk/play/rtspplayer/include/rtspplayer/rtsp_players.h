#ifndef RTSPPLAYER_RTSP_PLAYERS_H
#define RTSPPLAYER_RTSP_PLAYERS_H

#include <stddef.h>

#include <atomic>
#include <vector>

#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "player/stream_playback_player.h"
#include "player/stream_player.h"
#include "rtspplayer/obtainer_listener.h"

class RTSPClient;

// Sets up the RTSP stack once per process, also when several threads ask at
// the same time: the reactor's pool, the stream application library's
// components and the toolkit log into the kit log (keepConsole is kept for
// the callers and changes nothing). The RTSP players, download obtainer and
// talker call it when they are made.
void setupRtspStack(bool keepConsole, bool logSteps);

// Puts both RTSP players into the player factory's table where their slots
// are empty (a creator already there, such as a test's double, stays). Any
// thread.
void registerRtspPlayers();

// A live RTSP stream.
class RTSPRTPlayer : public StreamPlayer, public CObtainerListener {
public:
    RTSPRTPlayer();
    ~RTSPRTPlayer() override;

    int getPlayMode() override { return 0; }
    bool isObtainerPlayer() override { return true; }
    int pauseStream() override;
    int resumeStream() override;
    int getStream() override;
    int closeStream() override;

    void onData(const char* data, int len) override;
    void onMessage(int code) override;
    CCamera* getCamera() override { return Player::getCamera(); }

protected:
    const char* getClassText() override { return "RTSPRTPlayer"; }

private:
    RTSPClient* m_client = nullptr;
};

// A recording over RTSP: the server's answers to the player's own PAUSE and
// PLAY are not reported, and a repeated pause or resume is answered at once.
class RTSPPBPlayer : public StreamPlaybackPlayer, public CObtainerListener {
public:
    RTSPPBPlayer();
    ~RTSPPBPlayer() override;

    int getPlayMode() override { return 1; }
    bool isObtainerPlayer() override { return true; }
    int seekByTime(int seconds) override;
    int pauseStream() override;
    int resumeStream() override;
    int getStream() override;
    int closeStream() override;
    void setState(int state) override;

    void onData(const char* data, int len) override;
    void onMessage(int code) override;
    CCamera* getCamera() override { return Player::getCamera(); }

protected:
    const char* getClassText() override { return "RTSPPBPlayer"; }

private:
    void report(int code);

    RTSPClient* m_client = nullptr;
    // A PAUSE was sent and no resume followed.
    std::atomic<bool> m_paused{false};
    // A PLAY was sent to resume and its answer has not arrived.
    std::atomic<bool> m_resumePending{false};
    // A PAUSE was sent and its answer has not arrived: a resume that comes
    // first must not let that answer through as the stream's state.
    std::atomic<bool> m_pausePending{false};
    // Orders the seek task's marks against the first frames after a seek's
    // answer, which may come before the task marked the seek done.
    Korvex::Ravud::CMutex m_seekHoldLock;
    // A seek's PLAY was sent and its frames are not playing yet; its answer
    // came; the blocks held from the latest key frame since it was sent.
    bool m_seeking RAVUD_GUARDED_BY(m_seekHoldLock) = false;
    bool m_seekReplied RAVUD_GUARDED_BY(m_seekHoldLock) = false;
    bool m_heldKey RAVUD_GUARDED_BY(m_seekHoldLock) = false;
    std::vector<std::vector<char>> m_held RAVUD_GUARDED_BY(m_seekHoldLock);
    size_t m_heldBytes RAVUD_GUARDED_BY(m_seekHoldLock) = 0;
    // Frames after the seek's answer came before the seek task marked the
    // seek done: that mark leaves the player playing.
    bool m_seekPlayed RAVUD_GUARDED_BY(m_seekHoldLock) = false;
};

#endif
