// Captures the toolkit log's lines in tests of the media libraries.
#ifndef STREAMSVR_TESTS_SVRLOG_CAPTURE_H
#define STREAMSVR_TESTS_SVRLOG_CAPTURE_H

#include <mutex>
#include <string>

#include "streamsvr/svrlog.h"

namespace svrtest {

// Collects toolkit log lines while alive.
class LogCapture {
public:
    LogCapture()
    {
        auto* log = Korvex::StreamSvr::CSvrLog::instance();
        log->setConsoleOutput(false);
        log->setDebuggerOutput(false);
        log->setLevel(Korvex::StreamSvr::SVR_LOG_DEBUG);
        {
            std::lock_guard<std::mutex> g(lock());
            text().clear();
        }
        log->setHook(Korvex::StreamSvr::SvrLogHook(&LogCapture::onLine));
    }
    ~LogCapture() { Korvex::StreamSvr::CSvrLog::instance()->setHook(Korvex::StreamSvr::SvrLogHook()); }
    std::string all() const
    {
        std::lock_guard<std::mutex> g(lock());
        return text();
    }
    bool contains(const std::string& s) const { return all().find(s) != std::string::npos; }
    int count(const std::string& s) const
    {
        const std::string t = all();
        int n = 0;
        for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) {
            ++n;
        }
        return n;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock());
        text().clear();
    }

private:
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static std::string& text()
    {
        static std::string t;
        return t;
    }
    static void onLine(const char* line)
    {
        std::lock_guard<std::mutex> g(lock());
        text() += line;
    }
};

}  // namespace svrtest

#endif
