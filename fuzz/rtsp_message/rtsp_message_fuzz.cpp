#include <cstddef>
#include <cstdint>
#include <string>

#include "../svr_quiet_log.h"
#include "streamapp_rtsp/rtsp_req_parser.h"
#include "streamapp_rtsp/rtsp_rsp_parser.h"

using namespace Korvex::StreamApp;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    return 0;
}

namespace {

MediaRecord track(int index, const char* control, int lower) {
    MediaRecord r;
    r.trackIndex = index;
    r.control = control;
    r.transport.lowerTransport = lower;
    r.transport.clientFirst = 2 * index;
    r.transport.clientSecond = 2 * index + 1;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    static CRtspParser framing;
    RtspMessageHead head = {};
    int length = static_cast<int>(size > 70000 ? 70000 : size);
    const int kind = framing.preParse(input.c_str(), length, head);
    std::string message;
    if (kind == RTSP_PREPARSE_REQUEST || kind == RTSP_PREPARSE_REPLY) framing.getBuffer(message);
    const std::string& text = message.empty() ? input : message;

    // The text is read as the reply to each method: the request of that
    // method is built first (so the reply's CSeq matches it), and one PLAY
    // after, over what the reply left in the context.
    CRtspReqParser client;
    for (int method = 0; method <= RTSP_METHOD_REPLY; ++method) {
        CRtspInfo info;
        info.url = "rtsp://127.0.0.1:554/live";
        info.mediaRecords.push_back(track(0, "trackID=0", 0));
        info.mediaRecords.push_back(track(1, "trackID=1", 1));
        if (method <= RTSP_METHOD_GET_PARAMETER) client.getRequest(method, head.cseq, &info);
        info.lastMethod = method == 3 ? RTSP_METHOD_DESCRIBE : method;
        client.parseResponse(method, head.cseq, text.c_str(), &info);
        client.getRequest(RTSP_METHOD_PLAY, head.cseq + 1, &info);
    }

    CRtspRspParser server;
    CRtspInfo info;
    const int method = kind == RTSP_PREPARSE_REQUEST ? head.method : static_cast<int>(size % 10);
    const int status = server.parseRequestHeaders(head.cseq, text.c_str(), method, &info);
    server.getReply(status, head.cseq, method, &info);
    server.getReply(200, head.cseq, method, &info);
    server.buildStatusLine(302, head.cseq, &info);
    return 0;
}
