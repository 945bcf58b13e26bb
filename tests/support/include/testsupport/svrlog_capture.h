// Collects the media toolkit log's lines while the object lives, with the
// console and debugger outputs off.
#ifndef TESTSUPPORT_SVRLOG_CAPTURE_H
#define TESTSUPPORT_SVRLOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "streamsvr/svrlog.h"

namespace testsupport {

// Lines arrive on whichever thread logs; any thread may read them. The
// destructor removes the hook and puts the previous threshold back; the
// console stays off.
class SvrLogCapture {
public:
    explicit SvrLogCapture(int level = Korvex::StreamSvr::SVR_LOG_DEBUG)
    {
        Korvex::StreamSvr::CSvrLog* log = Korvex::StreamSvr::CSvrLog::instance();
        m_previousLevel = log->getLevel();
        log->setConsoleOutput(false);
        log->setDebuggerOutput(false);
        log->setLevel(level);
        log->setHook(Korvex::StreamSvr::SvrLogHook(&SvrLogCapture::onLine, this));
    }
    ~SvrLogCapture()
    {
        Korvex::StreamSvr::CSvrLog* log = Korvex::StreamSvr::CSvrLog::instance();
        log->setHook(Korvex::StreamSvr::SvrLogHook());
        log->setLevel(m_previousLevel);
    }
    SvrLogCapture(const SvrLogCapture&) = delete;
    SvrLogCapture& operator=(const SvrLogCapture&) = delete;

    // Every line so far, joined.
    std::string all() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::string text;
        for (const std::string& line : m_lines) {
            text += line;
        }
        return text;
    }
    bool contains(const std::string& text) const { return all().find(text) != std::string::npos; }
    // Occurrences of text in all().
    int count(const std::string& text) const
    {
        const std::string t = all();
        int n = 0;
        for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
    // The lines so far; empties the list.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
    }
    // Whether a line taken so far holds the text; empties the list.
    bool saw(const std::string& text)
    {
        for (const std::string& line : take()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear() { take(); }

private:
    void onLine(const char* line)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(line);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    int m_previousLevel = 0;
};

}  // namespace testsupport

#endif
