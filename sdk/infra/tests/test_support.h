#ifndef INFRA_TEST_SUPPORT_H
#define INFRA_TEST_SUPPORT_H

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "infra/print_log.h"

namespace infra_test {

// Waits up to a generous limit for a condition; true when it came true.
inline bool waitFor(const std::function<bool()>& condition, int limitMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Collects what the foundation's log sink prints while it is alive.
class LogCapture {
public:
    LogCapture() { Korvex::Ravud::attachPrintHook(hook()); }
    ~LogCapture() { Korvex::Ravud::detachPrintHook(hook()); }

    Korvex::Ravud::PrintHook hook() { return Korvex::Ravud::PrintHook(&LogCapture::onText, this); }

    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }
    // Number of captured texts that contain the fragment.
    int count(const std::string& fragment) const
    {
        int n = 0;
        for (const std::string& text : texts()) {
            n += text.find(fragment) != std::string::npos;
        }
        return n;
    }
    bool contains(const std::string& fragment) const { return count(fragment) > 0; }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.clear();
    }

private:
    void onText(const char* text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_texts.emplace_back(text);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

}  // namespace infra_test

#endif
