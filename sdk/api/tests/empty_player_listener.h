// A class-interface player listener whose slots do nothing: tests override
// the ones they watch.
#ifndef API_TESTS_EMPTY_PLAYER_LISTENER_H
#define API_TESTS_EMPTY_PLAYER_LISTENER_H

#include "api/qzopensdk_class.h"

class EmptyPlayerListener : public QZOpenSDK_PlayerListener {
public:
    void onPlayerResult(int, const char*, int) override {}
    void onResolutionChanged(int, int, int) override {}
    void onPlayBegan(int) override {}
    void onReceiveData(int, int) override {}
    void onStreamCallback(int, const unsigned char*, int) override {}
    void onPlayFinished(int) override {}
    void onPlayerTime(int, long) override {}
};

#endif
