// Collects what the HLS log routine hands to its hook.
#ifndef HLS_TESTS_LOG_CAPTURE_H
#define HLS_TESTS_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "hls/hls_log.h"

// Hooks into the log for its lifetime and stores each message as level, space and text. The hook
// is a plain function without a user pointer, so the lines are static and shared: a new capture
// clears them, and destruction removes the hook but keeps them.
class HlsLogCapture {
public:
    HlsLogCapture()
    {
        clear();
        QZHLS::hls_set_log_callback(&HlsLogCapture::hook);
    }
    ~HlsLogCapture() { QZHLS::hls_set_log_callback(nullptr); }
    static void hook(unsigned int level, const char* text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(std::to_string(level) + " " + text);
    }
    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }
    static std::string all()
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::string out;
        for (const auto& l : lines()) out += l;
        return out;
    }
    static int count(const std::string& fragment)
    {
        std::lock_guard<std::mutex> lock(mutex());
        int n = 0;
        // Adds one per matching line, even if the fragment occurs twice in it.
        for (const auto& l : lines()) n += l.find(fragment) != std::string::npos;
        return n;
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
};

#endif
