// A player listener that ignores every call: a suite derives from it and
// overrides only the calls it watches.
#ifndef TESTSUPPORT_NULL_PLAYER_LISTENER_H
#define TESTSUPPORT_NULL_PLAYER_LISTENER_H

#include <mutex>
#include <string>
#include <vector>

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

// The calls a suite watches, as the lines it makes of them, in order.
class EventLogListener : public NullPlayerListener {
public:
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lk(m_eventLock);
        return m_events;
    }
    // Lines equal to e.
    int count(const std::string& e)
    {
        int n = 0;
        for (const auto& x : events()) {
            n += x == e ? 1 : 0;
        }
        return n;
    }

protected:
    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> lk(m_eventLock);
        m_events.push_back(e);
    }

private:
    std::mutex m_eventLock;
    std::vector<std::string> m_events;
};

}  // namespace testsupport

#endif
