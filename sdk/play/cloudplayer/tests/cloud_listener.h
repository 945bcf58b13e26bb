// What a cloud player tells its listener, as "result:<context>,<code>,<source>",
// "began:<context>" and "finished:<context>" in order; and a render sink's
// picture count.
#ifndef CLOUDPLAYER_TESTS_CLOUD_LISTENER_H
#define CLOUDPLAYER_TESTS_CLOUD_LISTENER_H

#include <atomic>
#include <string>

#include "kxplay/kxplay.h"
#include "testsupport/null_player_listener.h"

namespace cloudtest {

class Listener : public testsupport::EventLogListener {
public:
    void onPlayerResult(std::string c, int code, int source) override
    {
        add("result:" + c + "," + std::to_string(code) + "," + std::to_string(source));
    }
    void onPlayBegan(std::string c) override { add("began:" + c); }
    void onPlayFinished(std::string c) override { add("finished:" + c); }
    void onReceiveData(std::string, int length) override { received += length; }
    std::atomic<long long> received{0};
};

inline void countFrame(const KxRenderFrame*, void* user) { ++*static_cast<std::atomic<int>*>(user); }

}  // namespace cloudtest

#endif
