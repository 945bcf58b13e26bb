// A player listener that ignores every call: a suite derives from it and
// overrides only the calls it watches.
#ifndef TESTSUPPORT_NULL_PLAYER_LISTENER_H
#define TESTSUPPORT_NULL_PLAYER_LISTENER_H

#include <string>

#include "player/player_listener.h"

namespace testsupport {

class NullPlayerListener : public IPlayerListener {
public:
    void onPlayerResult(std::string, int, int) override {}
    void onResolutionChanged(std::string, int, int) override {}
    void onFrameLost(std::string) override {}
    void onPlayBegan(std::string) override {}
    void onRecordStop(std::string, int) override {}
    void onReceiveData(std::string, int) override {}
    void onStreamCallback(std::string, const unsigned char*, int) override {}
    void onPlayFinished(std::string) override {}
    void onFileTime(std::string, int, int) override {}
    void onPlayerTime(std::string, long) override {}
    void onNetworkDisconnected(std::string) override {}
    void onBadFile(std::string) override {}
    void onDraw(std::string, HDC) override {}
};

}  // namespace testsupport

#endif
