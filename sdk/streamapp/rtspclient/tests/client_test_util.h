// What the client engine's tests share: an owner handler that records the
// notices, and a session holder that closes the session and waits until the
// reactor has freed it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "streamapp_rtspclient/rtsp_tcp_session.h"
#include "testsupport/svrlog_capture.h"
#include "testsupport/wait.h"
#include "varedovuradi/net_handler.h"

namespace rtspclienttest {

using Korvex::StreamApp::CRtspTcpSession;
using Korvex::VarEdovuradi::CNetHandler;

struct Notice {
    int msg;
    int param;
};

class Owner : public CNetHandler {
public:
    int handle_message(int, int msg, int attach) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_notices.push_back({msg, attach});
        }
        m_count.add();
        return 0;
    }
    int handle_close(CNetHandler*) override {
        m_closed = true;
        return 0;
    }
    std::vector<Notice> notices() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_notices;
    }
    int count(int msg) {
        int n = 0;
        for (const Notice& x : notices()) n += x.msg == msg ? 1 : 0;
        return n;
    }
    bool waitFor(int msg, int n = 1, int limitMs = 60000) {
        return testsupport::waitUntil([&] { return count(msg) >= n; }, limitMs);
    }
    // The parameter of the first notice of msg; -1 when none.
    int param(int msg) {
        for (const Notice& x : notices()) {
            if (x.msg == msg) return x.param;
        }
        return -1;
    }
    // Closes the handler and waits until the reactor is done with it.
    void finish() {
        Close();
        testsupport::waitUntil([&] { return m_closed.load(); });
    }

private:
    std::mutex m_lock;
    std::vector<Notice> m_notices;
    testsupport::Counter m_count;
    std::atomic<bool> m_closed{false};
};

// Texts that passed the client, in order.
class Texts {
public:
    void add(const char* text) {
        std::lock_guard<std::mutex> g(m_lock);
        m_texts.push_back(text);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_texts;
    }
    int countStarting(const std::string& prefix) {
        int n = 0;
        for (const std::string& t : all()) n += t.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_texts;
};

}  // namespace rtspclienttest
