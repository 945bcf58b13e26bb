// Collects the toolkit log's lines while a test runs.
#ifndef STREAMSVR_STREAMPARSER_TESTS_LOG_CAPTURE_H
#define STREAMSVR_STREAMPARSER_TESTS_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "streamsvr/svrlog.h"

// The line list and its mutex are function-local statics shared by all instances, so only one
// capture may exist at a time: the first destructor to run would unhook the other.
class LogCapture {
public:
    LogCapture()
    {
        Korvex::StreamSvr::CSvrLog* log = Korvex::StreamSvr::CSvrLog::instance();
        log->setConsoleOutput(false);
        log->setLevel(Korvex::StreamSvr::SVR_LOG_INFO);
        // Empties the list before the hook goes in, so a test starts with none of an earlier
        // test's lines.
        take();
        log->setHook(Korvex::StreamSvr::SvrLogHook(&LogCapture::capture));
    }
    ~LogCapture()
    {
        Korvex::StreamSvr::CSvrLog* log = Korvex::StreamSvr::CSvrLog::instance();
        // Unhooks first and empties the list last, so a line logged in between cannot reach the
        // next test.
        log->setHook(Korvex::StreamSvr::SvrLogHook());
        log->setConsoleOutput(true);
        take();
    }
    // The lines so far; empties the list.
    static std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(lock());
        std::vector<std::string> out;
        out.swap(lines());
        return out;
    }
    // Whether one line taken so far holds the text; empties the list.
    static bool saw(const std::string& text)
    {
        // take() has already removed the whole list, so a second saw() for another text finds only
        // lines logged after this call.
        for (const std::string& line : take()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    static void capture(const char* line)
    {
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back(line);
    }
    static std::mutex& lock()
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
