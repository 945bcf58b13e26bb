// The SDK layer's side of a talk, for tests: every result, in order.
#ifndef TALK_TESTS_TALK_LISTENER_H
#define TALK_TESTS_TALK_LISTENER_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "talk/talkers.h"
#include "testsupport/wait.h"

namespace talktest {

// Callbacks append under m_lock while the test thread reads copies, so results may arrive from
// another thread while a test polls. waitFor() scans the whole history and removes nothing: a
// result delivered before the call still counts, and asking twice for the same pair succeeds
// twice.
class RecordingListener : public IWinTalkerListener {
public:
    void onTalkBegan() override
    {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_began;
    }
    void onTalkResult(int error, int type) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_results.emplace_back(error, type);
    }
    std::vector<std::pair<int, int>> results() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_results;
    }
    // "(error,type) ..." for failure messages.
    std::string text() const
    {
        std::string out;
        // results() takes m_lock itself, so text() must not hold it; std::mutex cannot be locked
        // twice by one thread.
        for (const auto& r : results()) out += "(" + std::to_string(r.first) + "," + std::to_string(r.second) + ") ";
        return out;
    }
    int began() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_began;
    }
    bool waitFor(int error, int type)
    {
        return testsupport::waitUntil([&] {
            // Each poll takes a fresh copy, so the lock is free between polls for the next
            // callback.
            for (const auto& r : results()) {
                if (r.first == error && r.second == type) return true;
            }
            return false;
        });
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::pair<int, int>> m_results;
    int m_began = 0;
};

}  // namespace talktest

#endif
