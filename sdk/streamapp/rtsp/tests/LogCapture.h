// Collects the RTSP layer's log lines for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "streamapp_rtsp/RtspLog.h"

namespace Korvex {
namespace StreamApp {

class LogCapture {
public:
    LogCapture() {
        setRtspLogLevel(rtspLogDebug);
        m_previous = setRtspLogHook([this](int, const std::string& line) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back(line);
        });
    }
    ~LogCapture() {
        setRtspLogHook(m_previous);
        setRtspLogLevel(rtspLogWarn);
    }

    // true when a line ends with the text (the lines carry a source prefix).
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const std::string& line : m_lines) {
            if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) {
                return true;
            }
        }
        return false;
    }
    std::string all() const {
        std::lock_guard<std::mutex> guard(m_lock);
        std::string out;
        for (const std::string& line : m_lines) out += line;
        return out;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
    RtspLogHook m_previous;
};

}  // namespace StreamApp
}  // namespace Korvex
