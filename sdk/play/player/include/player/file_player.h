#ifndef PLAYER_FILE_PLAYER_H
#define PLAYER_FILE_PLAYER_H

#include <atomic>

#include "player/player.h"

// Plays a local recording file (KAV or MP4) of a file camera: the play
// library reads the file itself; the player only wires the library's file
// callbacks to its listener. The port is taken by play and given back by
// stop; attaching a window only remembers it.
class FilePlayer : public Player {
public:
    FilePlayer();
    ~FilePlayer() override;

    int getPlayMode() override { return 2; }
    bool isObtainerPlayer() override { return false; }
    void attachWindow(HWND window) override;
    void detachWindow() override;
    int play() override;
    int stop() override;
    // Goes to seconds of the file's length as the library reported it.
    int seekByTime(int seconds) override;
    // The library reads the file itself: no source to pause.
    int pauseStream() override { return -1; }
    int resumeStream() override { return -1; }

    // Play-library callbacks; user is the player.
    static void onFileTime(int port, int beginTime, int endTime, void* user);
    static void onFileIndex(int port, int value, void* user);
    static void onFileEnd(int port, void* user);

protected:
    const char* getClassText() override { return "FilePlayer"; }

private:
    void setFileCallbacks(bool on);
    void reportFileTime(int beginTime, int endTime);
    void cleanWithColour();
    const char* filePath();

    std::atomic<int> m_totalFileTime{0};
    std::atomic<int> m_fileBegin{0};
    std::atomic<int> m_fileEnd{0};
    std::atomic<bool> m_opened{false};
};

// Puts the file player in the factory's table (once; any thread).
void registerFilePlayer();

#endif
