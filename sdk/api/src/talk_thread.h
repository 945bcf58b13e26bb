#ifndef API_SRC_TALK_THREAD_H
#define API_SRC_TALK_THREAD_H

#include <string>

#include "release_thread.h"

// Worker of one talk request: a device-library login for platforms 0 and 1,
// an RTSP talk address for platforms 2 to 4, handed to the talk object; a
// failing query reaches the listener as (code, 99).
class TalkThread : public OpenApiThread {
public:
    TalkThread(const std::string& token, const std::string& deviceId, const std::string& key, int generation);
    ~TalkThread() override;

    void threadProc() override;

private:
    // Reports (code, 99) when the request is still current.
    void report(const char* format, const std::string& code);

    std::string m_token;
    std::string m_deviceId;
    std::string m_key;
};

#endif
