// A server session on a scripted transport: what it sends is recorded, its
// handlers answer 200, and the test feeds it client messages.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "rtspsvr_session/svr_session_base.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "testsupport/wait.h"

namespace Korvex {
namespace StreamApp {
namespace scripted {

class ScriptedSession : public CSvrSessionBase {
public:
    ~ScriptedSession() override { stop_requests(); }
    int send_msg(const char* text, int length) override {
        std::lock_guard<std::mutex> guard(lock);
        sent.emplace_back(text, static_cast<size_t>(length));
        sentCount.add();
        return length;
    }
    void exit(bool exception) override { ++exits; }

    std::vector<std::string> sentCopy() {
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }
    std::string last() {
        std::lock_guard<std::mutex> guard(lock);
        return sent.empty() ? std::string() : sent.back();
    }
    size_t sentSize() {
        std::lock_guard<std::mutex> guard(lock);
        return sent.size();
    }
    // Waits for the n-th message the session sends.
    bool waitSent(int n) { return sentCount.waitFor(n); }

    void setPacketType(int type) { m_packet_type = type; }
    void setBackChannel(bool on) { m_back_channel = on; }
    void setUrlType(int type) { m_url_info.urlType = type; }
    void setPeer(const char* ip, uint16_t port) { (void)m_peer_addr.SetAddr(ip, port); }
    int setupHandled() const { return handlers.load(); }

    std::mutex lock;
    std::vector<std::string> sent;
    testsupport::Counter sentCount;
    std::atomic<int> exits{0};
    std::atomic<int> handlers{0};

protected:
    int answer(uint32_t cseq, int method) {
        ++handlers;
        answerRequest(cseq, method, 200, true);
        return 0;
    }
    int deal_describe_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_DESCRIBE); }
    int deal_setup_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_SETUP); }
    int deal_play_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_PLAY); }
    int deal_pause_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_PAUSE); }
    int deal_teardown_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_TEARDOWN); }
    int deal_setparameter_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_SET_PARAMETER); }
};

// The status code of an answer text; 0 for anything else.
inline int statusOf(const std::string& text) {
    if (text.compare(0, 9, "RTSP/1.0 ") != 0) return 0;
    return std::atoi(text.c_str() + 9);
}

// The session id of a SETUP answer.
inline std::string sessionOf(const std::string& text) {
    const size_t at = text.find("Session: ");
    if (at == std::string::npos) return std::string();
    const size_t end = text.find_first_of(";\r", at + 9);
    return text.substr(at + 9, end - at - 9);
}

// A server configuration whose plain RTSP entry asks for no credentials
// (the start value, unset, refuses every session).
inline RtspSvrConfig noAuthConfig() {
    RtspSvrConfig config;
    config.RtspSvrConfigRtspAuthType = kAuthNone;
    return config;
}

const char kUrl[] = "rtsp://127.0.0.1:554/cam/realmonitor?channel=1&subtype=0";

// A client request of a method, with the session id when there is one.
inline std::string request(int method, uint32_t cseq, const std::string& session = std::string(),
                           const std::string& url = kUrl, const std::string& extra = std::string()) {
    std::string text = getRtspMethodName(method);
    text += " " + url;
    if (method == RTSP_METHOD_SETUP) text += "/trackID=0";
    text += " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nUser-Agent: scripted client\r\n";
    if (method == RTSP_METHOD_SETUP) text += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    if (!session.empty()) text += "Session: " + session + "\r\n";
    text += extra;
    text += "\r\n";
    return text;
}

// The requests ffmpeg and GStreamer sent to a server (recorded on
// 127.0.0.1), one text per request.
inline std::vector<std::string> recordedRequests(const char* name) {
    const std::string path = std::string(QZ_SOURCE_DIR) + "/sdk/rtspsvr/session/tests/fixtures/" + name;
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
        std::fclose(file);
    }
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n\r\n", at);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end + 4 - at));
        at = end + 4;
    }
    return out;
}

}  // namespace scripted
}  // namespace StreamApp
}  // namespace Korvex
