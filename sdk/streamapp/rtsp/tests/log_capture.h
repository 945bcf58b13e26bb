// Collects the media protocol log's lines for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "streamsvr/svrlog.h"

namespace Korvex {
namespace StreamApp {

// The hook is a static function with no object to write to, so the lines and their mutex are
// static and shared by all instances. Keep one alive at a time: a second would clear the first
// one's lines, and its destructor would remove the hook for both.
class LogCapture {
public:
    LogCapture() {
        // Drops what an earlier instance collected, before the hook can add new lines.
        lines().clear();
        StreamSvr::CSvrLog* log = StreamSvr::CSvrLog::instance();
        log->setConsoleOutput(false);
        log->setLevel(StreamSvr::SVR_LOG_DEBUG);
        log->setHook(StreamSvr::SvrLogHook(&LogCapture::take));
    }
    ~LogCapture() {
        StreamSvr::CSvrLog* log = StreamSvr::CSvrLog::instance();
        log->setHook(StreamSvr::SvrLogHook());
        log->setLevel(StreamSvr::SVR_LOG_WARN);
    }

    // true when a line holds the text.
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> guard(lock());
        for (const std::string& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string all() const {
        std::lock_guard<std::mutex> guard(lock());
        std::string out;
        for (const std::string& line : lines()) out += line;
        return out;
    }

private:
    static void take(const char* line) {
        // Lines may come from another thread while a test is reading them through contains or all.
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back(line);
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
};

}  // namespace StreamApp
}  // namespace Korvex
