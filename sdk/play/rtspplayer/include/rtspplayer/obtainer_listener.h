#ifndef RTSPPLAYER_OBTAINER_LISTENER_H
#define RTSPPLAYER_OBTAINER_LISTENER_H

class CCamera;

// How an obtainer reports to the player that owns it. Called on the network
// reactor's threads, inside CPlayHandleSet's read lock.
class CObtainerListener {
public:
    virtual ~CObtainerListener() {}

    // One block of stream bytes as the stream client delivered it.
    virtual void onData(const char* data, int len) = 0;
    // An obtainer message: 1 failed, 3 authentication retried, 4 playing,
    // 5 finished, 6 paused, 7 key refused, 99 busy (503), 100 + n the
    // server's user code n, 101 relay flow limit, 102 relay connection limit.
    virtual void onMessage(int code) = 0;
    virtual CCamera* getCamera() = 0;
};

#endif
