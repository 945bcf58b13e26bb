#ifndef PLAYER_PLAYER_H
#define PLAYER_PLAYER_H

#include <stdio.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infra/mutex.h"
#include "infra/thread_annotations.h"
#include "player/i_player.h"

class CCamera;
class IRecorder;
class CStreamConversion;
struct KxDisplayInfo;

// Base of every player kind: owns the camera, the play-library port and the
// window, and turns what the play library reports about shown frames into
// listener calls (play began, play time, resolution, record stop, draw). It
// also holds the local recording and the optional raw stream dump.
//
// Locks: the port lock guards opening, closing and writing the port; the
// listener lock guards the listener and every listener call; the port lock
// may be held when the listener lock is taken, never the other way round.
// Play-library callbacks hold CPlayHandleSet's read lock for their whole run.
class Player : public IPlayer {
public:
    Player();
    ~Player() override;

    void setPlayStarted(bool started) override;
    bool isPlayStarted() override;
    void setPlayParameter(int parameter) override;
    void setCamera(CCamera* camera) override;
    CCamera* getCamera() override;
    void setListener(IPlayerListener* listener) override;
    IPlayerListener* getListener() override;
    void setCleanScreenColor(int red, int green, int blue, int alpha) override;
    void clearListener() override;
    void attachWindow(HWND window) override;
    void detachWindow() override;
    void setDisplayEnabled(bool enabled) override;
    void setStreamCallback(int mode) override;
    int seekByTime(int seconds) override;
    int pause() override;
    int resume() override;
    int stepFrame() override;
    void resumeNormalSpeed() override;
    int playAudio() override;
    int stopAudio() override;
    bool isRecording() override;
    int snapPic(const char* path) override;
    int startRecordToPath(const char* path, int type, unsigned int spaceLow, int spaceHigh) override;
    int setRecordExtInfo(const char* data, int length) override;
    int stopRecord() override;
    int getPlayTime() override;

    bool correctTranslate() override;
    bool isZoomed() override;
    void translate(float dx, float dy) override;
    float getTranslateX() override;
    float getTranslateY() override;
    void scale(float factor) override;
    float getScale() override;
    void setMaxScale(float maxScale) override;
    bool enableFishEye() override;
    void disableFishEye() override;
    bool fishEyeBegin(float x, float y) override;
    void fishEyeDoing(float x, float y) override;
    bool fishEyeEnd() override;

    void setState(int state) override;
    int getState() override;
    int resetScale() override;
    void addView(HWND window) override;
    void onViewSizeChange(int width, int height) override;
    void refresh() override;
    void resetBuffers() override;
    bool acceptView(HWND window) override;
    bool removeView(HWND window) override;
    void setUserData(int key, void* data) override;
    void* getUserData(int key) override;
    float getSpeed() override;
    int setSpeed(float speed) override;
    int getSpareValue() override;
    void setSpareValue(int value) override;
    bool isPlayBegan() override;
    const char* getPlayerInfo() override;
    void clearScreen() override;
    void setSpareFlag(bool flag) override;
    void notifyStreamDataReStart() override;
    Korvex::Ravud::CMutex& getListenerLock() override;
    int extendedControl(int a, int b, int c) override;
    void setListenerValid(bool valid) override;
    bool isListenerValid() override;
    void setLiveParameters(int a, void* p, int b, int c) override;
    bool setRegionParameters(int a, int b, int c, int d) override;
    void keepLastFramePrepare() override;
    void onPlaysdkBufferInfo(int buffered) override;

    // Ends the recording: error 0 on request, 1 because writing failed.
    int stopRecordInside(int error);
    bool addViewInside(HWND window);
    void onPlaySdkTime(long time);
    void onPlaySdkResolution(int width, int height);
    // Appends a received block to the raw stream dump when the camera asks
    // for one.
    void saveStreamData(const void* data, int length);
    void finishSaveStream();

    int getPort() const { return m_port; }
    bool isPlaySdkBufferEmpty() const { return m_bufferEmpty; }
    bool isAnyDataInput() const { return m_dataWritten; }
    bool isPlayFinishedReported() const { return m_playFinished; }

    // Play-library callbacks; user is the player.
    static void onRender(int port, const KxDisplayInfo* info, void* user);
    static void onDemux(int port, const unsigned char* data, int length, void* user);
    static void onFishEyeInfo(int port, int type, unsigned short radius, unsigned short centerX,
                              unsigned short centerY, int width, int height, int reserved1, int reserved2,
                              int valid, void* user);
    static void onDraw(int port, void* dc, void* user);
    static void onBufferLevel(int port, int bufferedBytes, void* user);

protected:
    // A player that wants its port's buffer level as events (not only with
    // each shown picture) gives the marks; it then hears the level in
    // onPlaysdkBufferLevel, on the play library's or the inputting thread.
    virtual bool bufferLevelMarks(int* highBytes, int* lowBytes);
    virtual void onPlaysdkBufferLevel(int buffered);
    // Class text of the raw dump file name.
    virtual const char* getClassText() { return "Player"; }
    std::string getContext();
    void setCallbacks(bool on);
    // Converts a block for the stream callback (stream players).
    void convertForStreamCallback(const void* data, int length);
    // The source answered a seek (its reply, or its first data): a play
    // marked seek-done goes on playing. The answer can come while the seek
    // task still prepares; it is kept, and the task's mark then goes on at
    // once instead of waiting for an answer that already came. True when
    // the play went on here.
    bool onSeekAnswered();

    Korvex::Ravud::CMutex m_listenerLock;
    IPlayerListener* m_listener RAVUD_GUARDED_BY(m_listenerLock) = nullptr;
    std::atomic<bool> m_bufferEmpty{false};
    HWND m_window = nullptr;
    std::atomic<int> m_port{-1};
    Korvex::Ravud::CMutex m_portLock;
    std::atomic<int> m_state{PLAYER_STATE_STOPPED};
    // Held while the seek marks change the state.
    Korvex::Ravud::CMutex m_seekLock;
    bool m_seekAnswered RAVUD_GUARDED_BY(m_seekLock) = false;
    std::atomic<bool> m_dataWritten{false};
    int m_playParameter = 120;
    std::atomic<bool> m_playBegan{false};
    std::atomic<bool> m_playFinished{false};
    int m_cleanColour[4] = {0, 0, 0, 255};
    std::string m_streamSavePath RAVUD_GUARDED_BY(m_streamSaveLock);
    FILE* m_streamSaveFile RAVUD_GUARDED_BY(m_streamSaveLock) = nullptr;
    Korvex::Ravud::CMutex m_streamSaveLock;
    std::map<int, void*> m_userData RAVUD_GUARDED_BY(m_userDataLock);
    Korvex::Ravud::CMutex m_userDataLock;
    CCamera* m_camera = nullptr;
    int m_spareValue = 0;
    float m_maxScale = 8.0f;
    // Fish-eye correction: the lens geometry comes on the play library's
    // thread, the gestures on the caller's; the state behind m_fishEyeLock.
    struct FishEye;
    Korvex::Ravud::CMutex m_fishEyeLock;
    std::unique_ptr<FishEye> m_fishEye;
    long m_lastReportedTime RAVUD_GUARDED_BY(m_listenerLock) = 0;
    std::atomic<float> m_speed{1.0f};
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_attached{false};
    std::atomic<int> m_width{0};
    std::atomic<int> m_height{0};
    std::atomic<bool> m_playStarted{false};
    std::atomic<bool> m_busy{false};
    // The recorder is used on the demux thread and stopped on others; its
    // own lock keeps a stopped recorder from receiving data.
    Korvex::Ravud::CMutex m_recorderLock;
    IRecorder* m_recorder RAVUD_GUARDED_BY(m_recorderLock) = nullptr;
    int m_recorderType RAVUD_GUARDED_BY(m_recorderLock) = -1;
    // The private frames since the last key frame (at most kPrerollLimit
    // bytes): an MP4 recording starts with them, so that its first picture
    // can be decoded and its sound has a picture track to go with.
    static const size_t kPrerollLimit = 8u << 20;
    std::vector<unsigned char> m_preroll RAVUD_GUARDED_BY(m_recorderLock);
    bool m_prerollValid RAVUD_GUARDED_BY(m_recorderLock) = false;
    void keepForPreroll(const unsigned char* data, int length) RAVUD_REQUIRES(m_recorderLock);
    char m_info[1024];
    std::atomic<bool> m_listenerValid{true};
    bool m_spareFlag = false;
    int m_liveParameters[3] = {240, 2000, 0};
    void* m_liveParameterPointer = nullptr;
    CStreamConversion* m_conversion = nullptr;
};

#endif
