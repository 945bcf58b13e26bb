// What a client can send to the RTSP server: bytes cut into messages as the
// connection's separator cuts them (reads of any size, pipelined messages,
// bodies by Content-Length) and fed to a server session on a scripted
// transport. No crash, no hang, and nothing grows beyond what was sent.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../separator_feed.h"
#include "../svr_quiet_log.h"
#include "../svr_session_fuzz.h"
#include "rtspsvr_session/svr_session_base.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr/rtspseparator.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

class FuzzSession : public CountingSvrSession {
public:
    ~FuzzSession() override { stop_requests(); }

protected:
    // Every built handler answers 200, so requests reach every state.
    int answer(uint32_t cseq, int method) {
        answerRequest(cseq, method, 200, true);
        return 0;
    }
    int deal_describe_request(uint32_t cseq) override {
        parse_url("rtsp://127.0.0.1/live");
        return answer(cseq, RTSP_METHOD_DESCRIBE);
    }
    int deal_setup_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_SETUP); }
    int deal_play_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_PLAY); }
    int deal_pause_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_PAUSE); }
    int deal_teardown_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_TEARDOWN); }
    int deal_setparameter_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_SET_PARAMETER); }
};

bool mapUrl(const char* url, char* out, int capacity) {
    std::strncpy(out, url, static_cast<size_t>(capacity));
    return true;
}

// Sees every answer; asks for the notice on some.
int onMessage(const RtspMsgProcIn* in, RtspMsgProcOut* out) {
    if (in->request == nullptr || in->response == nullptr || in->session == nullptr) std::abort();
    if (std::strstr(in->request, "OffLine") != nullptr) {
        std::memcpy(out->reason, "OffLine", 8);
        out->userCode = 3;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    if (VarEdovuradi::CNetThread::CreateThreadPool(2, false) != 0) std::abort();
    RtspSvrConfig config;
    // Authentication has a target of its own; here every request passes it.
    config.RtspSvrConfigRtspAuthType = kAuthNone;
    config.RtspSvrConfigUrlMapProc = UrlMapProc(&mapUrl);
    config.RtspSvrConfigRtspMsgProc = RtspMsgProc(&onMessage);
    publishRtspSvrConfig(config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int before = CSvrSessionBase::session_count();
    {
        FuzzSession session;
        StreamSvr::CRtspSeparator separator;
        int messages = 0;
        FeedSeparator(
            separator, data, size, static_cast<uint32_t>(size), 1 + static_cast<uint32_t>(size % 257),
            [](size_t) {},
            [&](StreamSvr::SeparatorItem* items, int count, int) {
                for (int i = 0; i < count; ++i) {
                    if (items[i].channel != -1) continue;
                    ++messages;
                    session.recv_request(reinterpret_cast<const char*>(items[i].frame.getBuffer()),
                                         static_cast<int>(items[i].frame.size()));
                }
            });
        // Beyond the refused session's one answer, never more answers than
        // requests (a notice replaces an answer), and nothing left queued
        // beyond them.
        if (session.sent.load() > messages + 1) std::abort();
    }
    if (CSvrSessionBase::session_count() != before) std::abort();
    return 0;
}
