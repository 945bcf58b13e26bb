#ifndef CLOUDPLAYER_CLOUD_PLAYERS_H
#define CLOUDPLAYER_CLOUD_PLAYERS_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "infra/timer.h"
#include "player/stream_playback_player.h"
#include "player/stream_player.h"
#include "rtspplayer/obtainer_listener.h"

namespace QZHLS {
class CHLSClient;
}

// The HLS obtainer of a cloud player: one HLS client handle, made on the
// first start and kept until the obtainer goes; its bytes and messages go to
// the listener (the player). The HLS client's callbacks end before the
// handle is destroyed.
class HLSClient {
public:
    explicit HLSClient(CObtainerListener* listener);
    ~HLSClient();
    HLSClient(const HLSClient&) = delete;
    HLSClient& operator=(const HLSClient&) = delete;

    int startDownByTime(int beginSeconds);
    int closeStream();
    int pauseStream();
    int resumeStream();
    int seekStream(int seconds);
    int getDuration();
    // Where the data after the last positioned seek begins, in the
    // recording's seconds; negative unknown.
    double seekOrigin();

private:
    static int onData(const char* data, int length, void* user);
    static void onMessage(int code, void* user);
    static void onLog(unsigned int level, const char* text);

    QZHLS::CHLSClient* m_handle = nullptr;
    CObtainerListener* m_listener;
};

// Puts both cloud players into the player factory's table where their slots
// are empty. Any thread.
void registerCloudPlayers();

// A cloud recording over HLS. Messages become player results with result
// source 1: 0 failed, 1 slices begin, 3 seek done, 4 seek failed, 11 the key
// does not fit (once per start); 2 (all delivered) ends the play once the
// play buffer drains.
class CCloudPBPlayer : public StreamPlaybackPlayer, public CObtainerListener {
public:
    CCloudPBPlayer();
    ~CCloudPBPlayer() override;

    int getPlayMode() override { return 1; }
    bool isObtainerPlayer() override { return true; }
    int seekByTime(int seconds) override;
    int startRecordToPath(const char* path, int type, unsigned int spaceLow, int spaceHigh) override;
    int pauseStream() override;
    int resumeStream() override;
    int getStream() override;
    int closeStream() override;

    void onData(const char* data, int len) override;
    void onMessage(int code) override;
    CCamera* getCamera() override { return Player::getCamera(); }
    // Held data goes on once playing or paused.
    void setState(int state) override;
    // A resume that the 2 s rule holds back is made once it may be: the
    // buffer can run dry before another figure comes, and none comes then.
    void onPlaysdkBufferInfo(int buffered) override;

protected:
    const char* getClassText() override { return "CCloudPBPlayer"; }
    // The flow-control marks, as events from the play library's buffer: on
    // a fast link the download pauses when the buffer reaches them, not up
    // to a picture later.
    bool bufferLevelMarks(int* highBytes, int* lowBytes) override;
    void onPlaysdkBufferLevel(int buffered) override;

private:
    void skipToSeekTarget();
    // Hands on the held data, in order (m_heldLock held); false when the
    // play library has no room for it yet (it stays held).
    bool feedHeld();
    // Wakes the HLS client's thread waiting in onData (any thread).
    void wakeFeeder();
    // On the HLS client's thread: waits until something changed since the
    // event count seen; false when the data in hand is no longer wanted (the
    // play stopped, a seek began, the port closed).
    bool waitFeedEvent(uint64_t seen, uint64_t generation);
    bool feedStale(uint64_t generation) const;
    void onResumeCheck(unsigned long);
    uint64_t feedEvents();
    int setSecurityKey();
    static void onKeyCheck(int port, int result, void* user);
    void report(const std::string& context, int code);

    std::atomic<bool> m_keyErrorReported{false};
    // Data that came while the play request was still being made (a player
    // takes data only once playing or paused): handed on once it is.
    std::mutex m_heldLock;
    std::vector<char> m_held;
    bool m_heldAnnounced = false;  // the listener has heard of the held data
    // The time asked by the last seek (or the play's start), in seconds.
    std::atomic<int> m_seekTarget{0};
    // Data the play library has no room for waits on the HLS client's
    // thread, so the download stops instead of losing it.
    std::mutex m_feedLock;
    std::condition_variable m_feedCv;
    uint64_t m_feedEventCount = 0;  // guarded by m_feedLock
    std::atomic<uint64_t> m_feedGeneration{0};  // a seek makes data in hand stale
    std::atomic<bool> m_feedClosed{false};
    std::atomic<int> m_lastBuffered{0};
    // One flow-control decision and its pause or resume at a time (shown
    // pictures, level events and the resume check).
    std::mutex m_flowLock;
    Korvex::Ravud::CTimer m_resumeCheck{"cloud resume"};
    // Last: its destruction ends the HLS client's callbacks, which use the
    // members above.
    HLSClient m_client;
};

// A cloud live stream over HLS.
class CCloudRTPlayer : public StreamLiveBroadcastPlayer, public CObtainerListener {
public:
    CCloudRTPlayer();
    ~CCloudRTPlayer() override;

    int getPlayMode() override { return 1; }
    bool isObtainerPlayer() override { return true; }
    int startRecordToPath(const char* path, int type, unsigned int spaceLow, int spaceHigh) override;
    int pauseStream() override;
    int resumeStream() override;
    int getStream() override;
    int closeStream() override;

    void onData(const char* data, int len) override;
    void onMessage(int code) override;
    CCamera* getCamera() override { return Player::getCamera(); }

protected:
    const char* getClassText() override { return "CCloudRTPlayer"; }

private:
    void report(const std::string& context, int code);
    HLSClient m_client;
    std::atomic<bool> m_keyErrorReported{false};
};

#endif
