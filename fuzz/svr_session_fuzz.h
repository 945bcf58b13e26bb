// A server session on a transport that only checks and counts what it is
// given to send. Subclasses with handlers of their own call stop_requests
// first in their destructors too.
#ifndef FUZZ_SVR_SESSION_FUZZ_H
#define FUZZ_SVR_SESSION_FUZZ_H

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "rtspsvr_session/svr_session_base.h"

class CountingSvrSession : public Korvex::StreamApp::CSvrSessionBase {
public:
    ~CountingSvrSession() override { stop_requests(); }
    int send_msg(const char* text, int length) override
    {
        if (text == nullptr || length <= 0 || std::strlen(text) < static_cast<size_t>(length)) std::abort();
        ++sent;
        return length;
    }
    std::atomic<int> sent{0};
};

#endif
