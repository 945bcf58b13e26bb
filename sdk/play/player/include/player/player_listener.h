#ifndef PLAYER_PLAYER_LISTENER_H
#define PLAYER_PLAYER_LISTENER_H

#include <string>

// Opaque window and drawing-context handles handed through from the
// application; the player component never looks inside them.
typedef void* HWND;
typedef void* HDC;

// Results of one player. Every call carries the context text of the camera
// description that made the player. Called on task threads, play-library
// threads and obtainer threads; implementations must not call back into the
// player manager from inside a call.
class IPlayerListener {
public:
    virtual ~IPlayerListener() {}

    virtual void onPlayerResult(std::string context, int code, int resultSource) = 0;
    virtual void onResolutionChanged(std::string context, int width, int height) = 0;
    virtual void onFrameLost(std::string context) = 0;
    virtual void onPlayBegan(std::string context) = 0;
    virtual void onRecordStop(std::string context, int error) = 0;
    virtual void onReceiveData(std::string context, int length) = 0;
    virtual void onStreamCallback(std::string context, const unsigned char* data, int length) = 0;
    virtual void onPlayFinished(std::string context) = 0;
    virtual void onFileTime(std::string context, int beginTime, int endTime) = 0;
    virtual void onPlayerTime(std::string context, long time) = 0;
    virtual void onNetworkDisconnected(std::string context) = 0;
    virtual void onBadFile(std::string context) = 0;
    virtual void onDraw(std::string context, HDC dc) = 0;
};

// The name under which the SDK layer's play object implements the same
// calls; one interface, so a play object can be handed to the player
// component as it stands.
class IWinPlayerListener : public IPlayerListener {};

#endif
