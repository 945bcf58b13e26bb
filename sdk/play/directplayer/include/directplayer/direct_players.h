#ifndef DIRECTPLAYER_DIRECT_PLAYERS_H
#define DIRECTPLAYER_DIRECT_PLAYERS_H

#include <stdint.h>

#include <atomic>
#include <vector>

#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "player/stream_playback_player.h"
#include "player/stream_player.h"

// Puts both device-library players into the player factory's table where
// their slots are empty (a creator already there, such as a test's double,
// stays). Any thread.
void registerDirectPlayers();

// Local date and time of UTC seconds as the device library's six ints; all
// zero (and a log line) when the conversion fails.
struct NetTimeFields {
    int year, month, day, hour, minute, second;
};
NetTimeFields UTC2NetTime(int64_t utc);

// Live video of a device logged in through the device network library: the
// library's data callback feeds the stream player. The login handle comes
// from the camera; the player never logs out.
class CDirectRTPlayer : public StreamPlayer {
public:
    CDirectRTPlayer();
    ~CDirectRTPlayer() override;

    int getPlayMode() override { return 0; }
    bool isObtainerPlayer() override { return false; }
    int pauseStream() override { return 0; }
    int resumeStream() override { return 0; }
    int getStream() override;
    int closeStream() override;

    // The library's callbacks (its threads); user is the player.
    static void onData(long playHandle, uint32_t dataType, uint8_t* data, uint32_t size, long param, void* user);
    static void onDisconnect(long playHandle, int event, void* param, void* user);

protected:
    const char* getClassText() override { return "CDirectRTPlayer"; }

private:
    void playStep(const char* step);

    std::atomic<long> m_playHandle{0};
    std::atomic<int> m_loginHandle{0};
};

// A recording between two times from such a device; the end of the
// recording is reported once the play library has shown all of it.
class CDirectPBPlayer : public StreamPlaybackPlayer {
public:
    CDirectPBPlayer();
    ~CDirectPBPlayer() override;

    int getPlayMode() override { return 1; }
    bool isObtainerPlayer() override { return false; }
    int seekByTime(int seconds) override;
    int pauseStream() override;
    int resumeStream() override;
    int getStream() override;
    int closeStream() override;
    int getStreamByTime(int64_t startUtc, int64_t endUtc);

    static int onData(long playHandle, uint32_t dataType, uint8_t* data, uint32_t size, void* user);
    static void onPosition(long playHandle, uint32_t total, int downloaded, void* user);
    static void onDisconnect(long playHandle, int error, void* param, void* user);

protected:
    const char* getClassText() override { return "CDirectPBPlayer"; }

private:
    void playStep(const char* step);
    // Gives a block to the play library, or holds it while the picture of
    // the asked time has not come (see feedFromTarget).
    void feed(const uint8_t* data, int length);
    void flushHeld(int skipMs) RAVUD_REQUIRES(m_heldLock);

    std::atomic<int> m_loginHandle{0};
    std::atomic<long> m_playHandle{0};
    // The device starts a recording at the key frame before the asked time:
    // the blocks up to the first picture dated at that time are held, then
    // given with the play library told to show from that picture.
    Korvex::Ravud::CMutex m_heldLock;
    int64_t m_targetUtc RAVUD_GUARDED_BY(m_heldLock) = -1;  // -1: not looking
    int m_firstMs RAVUD_GUARDED_BY(m_heldLock) = -1;        // the first picture's stamp
    size_t m_heldBytes RAVUD_GUARDED_BY(m_heldLock) = 0;
    std::vector<std::vector<uint8_t>> m_held RAVUD_GUARDED_BY(m_heldLock);
};

#endif
