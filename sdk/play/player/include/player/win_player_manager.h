#ifndef PLAYER_WIN_PLAYER_MANAGER_H
#define PLAYER_WIN_PLAYER_MANAGER_H

#include <atomic>

#include "player/player_listener.h"

class PlayerManager;
class CTaskThreadPool;

// Forwards each listener call to one target, when set. The target may be
// replaced while calls arrive on player threads.
class WinPlayerListenerAdapter : public IPlayerListener {
public:
    void setTarget(IWinPlayerListener* target) { m_target.store(target); }
    IWinPlayerListener* getTarget() const { return m_target.load(); }

    void onPlayerResult(std::string context, int code, int resultSource) override;
    void onResolutionChanged(std::string context, int width, int height) override;
    void onFrameLost(std::string context) override;
    void onPlayBegan(std::string context) override;
    void onRecordStop(std::string context, int error) override;
    void onReceiveData(std::string context, int length) override;
    void onStreamCallback(std::string context, const unsigned char* data, int length) override;
    void onPlayFinished(std::string context) override;
    void onFileTime(std::string context, int beginTime, int endTime) override;
    void onPlayerTime(std::string context, long time) override;
    void onNetworkDisconnected(std::string context) override;
    void onBadFile(std::string context) override;
    void onDraw(std::string context, HDC dc) override;

private:
    std::atomic<IWinPlayerListener*> m_target{nullptr};
};

// The player component as one play object sees it. Calls are serialised by
// the play object.
class WinPlayerManager {
public:
    // pool: where tasks go; null means the process pool.
    explicit WinPlayerManager(CTaskThreadPool* pool = nullptr);
    ~WinPlayerManager();
    WinPlayerManager(const WinPlayerManager&) = delete;
    WinPlayerManager& operator=(const WinPlayerManager&) = delete;

    bool createPlayer(const char* cameraJson);
    void setPlayerListener(IWinPlayerListener* listener);
    void setPlayParameter(int parameter);
    void setPlayWindow(HWND window);
    void setStreamCallback(int mode);
    // play and stop return after a short pause (20 ms), so that the task
    // thread picks the task up before the next request.
    void play();
    void stop();
    // -1 when nothing plays, else 0 (see PlayerManager).
    int pause();
    int resume();
    int seek(long seconds);
    int playAudio();
    int stopAudio();
    int snapPic(const char* path);
    int startRecord(const char* path, int type, unsigned int spaceLow, int spaceHigh);
    int stopRecord();

    PlayerManager* getPlayerManager() { return m_manager; }
    WinPlayerListenerAdapter* getListenerAdapter() { return m_adapter; }

private:
    PlayerManager* m_manager;
    WinPlayerListenerAdapter* m_adapter = nullptr;
};

#endif
