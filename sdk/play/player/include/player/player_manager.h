#ifndef PLAYER_PLAYER_MANAGER_H
#define PLAYER_PLAYER_MANAGER_H

#include "memory/shared_ptr.h"
#include "player/i_player.h"

class CTaskThreadPool;
class Task;

// Turns camera descriptions into one current player and the control calls
// into tasks. Calls are serialised by the owner (one play object).
class PlayerManager {
public:
    // pool: where tasks go; null means the process pool.
    explicit PlayerManager(CTaskThreadPool* pool = nullptr);
    // Lets the current player go.
    ~PlayerManager();
    PlayerManager(const PlayerManager&) = delete;
    PlayerManager& operator=(const PlayerManager&) = delete;

    // Replaces the current player; true when a new one was made.
    bool createPlayer(const char* cameraJson);
    void setListener(IPlayerListener* listener);
    void setPlayParameter(int parameter) { m_playParameter = parameter; }
    void setPlayWindow(HWND window) { m_window = window; }
    void setStreamCallback(int mode);

    void play();
    void stop();
    // -1 when nothing plays (no player, or a stopped one), else 0: the
    // control is queued.
    int pause();
    int resume();
    int seek(long seconds);

    // -1 without a player, else the player's result.
    int playAudio();
    int stopAudio();
    int snapPic(const char* path);
    int startRecord(const char* path, int type, unsigned int spaceLow, int spaceHigh);
    int stopRecord();

    Korvex::Memory::TSharedPtr<IPlayer> getPlayer() const { return m_player; }

private:
    void releasePlayer();
    void queueTask(Task* task);

    CTaskThreadPool* m_pool;
    Korvex::Memory::TSharedPtr<IPlayer> m_player;
    IPlayerListener* m_listener = nullptr;
    int m_playParameter = 0;
    HWND m_window = nullptr;
    int m_streamCallbackMode = 0;
    int m_red = 0;
    int m_green = 0;
    int m_blue = 0;
    int m_alpha = 255;
};

#endif
