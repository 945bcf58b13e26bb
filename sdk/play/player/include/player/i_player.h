#ifndef PLAYER_I_PLAYER_H
#define PLAYER_I_PLAYER_H

#include "infra/mutex.h"
#include "player/player_listener.h"

class CCamera;

// One player: the play-library port, window and listener of one camera
// description. Made by PlayerFactory, held by the player manager and by its
// queued tasks through TSharedPtr<IPlayer>; destroyed with the last holder.
// Task threads run play, stop, pause, resume and seek; the listener lock
// guards the listener and every listener call.
//
// Player states (setState / getState).
enum {
    PLAYER_STATE_PLAYING = 0,
    PLAYER_STATE_STOPPED = 1,
    PLAYER_STATE_PAUSED = 2,
    PLAYER_STATE_PREPARING = 3,
    PLAYER_STATE_FAILED = 4,
    PLAYER_STATE_SEEK_DONE = 5,
};

class IPlayer {
public:
    virtual ~IPlayer() {}

    // 0 live, 1 playback, 2 file.
    virtual int getPlayMode() = 0;
    // True for players fed by an RTSP or HLS obtainer; those report their own
    // failures.
    virtual bool isObtainerPlayer() = 0;
    virtual void setPlayStarted(bool started) = 0;
    virtual bool isPlayStarted() = 0;
    virtual void setPlayParameter(int parameter) = 0;
    // Takes ownership of camera.
    virtual void setCamera(CCamera* camera) = 0;
    virtual CCamera* getCamera() = 0;
    // Both under the listener lock; setListener(nullptr) waits for a
    // listener call in progress.
    virtual void setListener(IPlayerListener* listener) = 0;
    virtual IPlayerListener* getListener() = 0;
    virtual void setCleanScreenColor(int red, int green, int blue, int alpha) = 0;
    virtual void clearListener() = 0;
    virtual void attachWindow(HWND window) = 0;
    virtual void detachWindow() = 0;
    virtual void setDisplayEnabled(bool enabled) = 0;
    // 0 none, 1 PS, 2 TS.
    virtual void setStreamCallback(int mode) = 0;
    virtual int play() = 0;
    virtual int stop() = 0;
    virtual int seekByTime(int seconds) = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual int stepFrame() = 0;
    virtual void resumeNormalSpeed() = 0;
    virtual int playAudio() = 0;
    virtual int stopAudio() = 0;
    virtual bool isRecording() = 0;
    virtual int snapPic(const char* path) = 0;
    // type 0 raw port recording, 1 MP4; spaceLow and spaceHigh are the two
    // halves of the disk budget in bytes.
    virtual int startRecordToPath(const char* path, int type, unsigned int spaceLow, int spaceHigh) = 0;
    virtual int setRecordExtInfo(const char* data, int length) = 0;
    virtual int stopRecord() = 0;
    virtual int getPlayTime() = 0;

    // Digital zoom.
    virtual bool correctTranslate() = 0;
    virtual bool isZoomed() = 0;
    virtual void translate(float dx, float dy) = 0;
    virtual float getTranslateX() = 0;
    virtual float getTranslateY() = 0;
    virtual void scale(float factor) = 0;
    virtual float getScale() = 0;
    virtual void setMaxScale(float maxScale) = 0;

    // Fish-eye correction.
    virtual bool enableFishEye() = 0;
    virtual void disableFishEye() = 0;
    virtual bool fishEyeBegin(float x, float y) = 0;
    virtual void fishEyeDoing(float x, float y) = 0;
    virtual bool fishEyeEnd() = 0;

    virtual void setState(int state) = 0;
    virtual int getState() = 0;
    virtual int resetScale() = 0;
    virtual void addView(HWND window) = 0;
    virtual void onViewSizeChange(int width, int height) = 0;
    virtual void refresh() = 0;
    virtual void resetBuffers() = 0;
    virtual bool acceptView(HWND window) = 0;
    virtual bool removeView(HWND window) = 0;
    virtual void setUserData(int key, void* data) = 0;
    virtual void* getUserData(int key) = 0;
    virtual float getSpeed() = 0;
    virtual int setSpeed(float speed) = 0;
    virtual int getSpareValue() = 0;
    virtual void setSpareValue(int value) = 0;
    virtual bool isPlayBegan() = 0;
    // "this:%p  listener:%p" of the player.
    virtual const char* getPlayerInfo() = 0;
    virtual void clearScreen() = 0;
    virtual void setSpareFlag(bool flag) = 0;
    virtual void notifyStreamDataReStart() = 0;
    virtual Korvex::Ravud::CMutex& getListenerLock() = 0;
    virtual int extendedControl(int a, int b, int c) = 0;
    // Cleared by the player manager when it lets the player go: tasks still
    // queued for it then only mark it failed.
    virtual void setListenerValid(bool valid) = 0;
    virtual bool isListenerValid() = 0;
    virtual void setLiveParameters(int a, void* p, int b, int c) = 0;
    virtual bool setRegionParameters(int a, int b, int c, int d) = 0;
    virtual void keepLastFramePrepare() = 0;
    virtual void onPlaysdkBufferInfo(int buffered) = 0;

    // Pause and resume only the source of the data, not the port. Players
    // without a pushed source answer -1.
    virtual int pauseStream() = 0;
    virtual int resumeStream() = 0;
};

#endif
