// Throughput of framing and reading the captured server replies, of reading
// a client's requests on the server side, and of building requests.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "streamapp_rtsp/rtsp_req_parser.h"
#include "streamapp_rtsp/rtsp_rsp_parser.h"
#include "streamsvr/svrlog.h"

using namespace Korvex::StreamApp;

namespace {

struct Reply {
    int method;
    std::string text;
};

std::string fixture(const char* name) {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/sdk/streamapp/rtsp/tests/fixtures/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::vector<Reply>& replies() {
    static const std::vector<Reply> all = {
        {RTSP_METHOD_OPTIONS, fixture("gst_options.txt")},   {RTSP_METHOD_DESCRIBE, fixture("gst_describe.txt")},
        {RTSP_METHOD_SETUP, fixture("gst_setup_tcp.txt")},   {RTSP_METHOD_SETUP, fixture("gst_setup2_tcp.txt")},
        {RTSP_METHOD_PLAY, fixture("gst_play_tcp.txt")},     {RTSP_METHOD_SETUP, fixture("gst_setup_udp.txt")},
        {RTSP_METHOD_SETUP, fixture("gst_setup2_udp.txt")},  {RTSP_METHOD_PLAY, fixture("gst_play_udp.txt")},
    };
    return all;
}

void quietLog() {
    Korvex::StreamSvr::CSvrLog::instance()->setConsoleOutput(false);
    Korvex::StreamSvr::CSvrLog::instance()->setDebuggerOutput(false);
}

CRtspInfo clientContext() {
    CRtspInfo info;
    info.url = "rtsp://127.0.0.1:8554/test";
    for (int i = 0; i < 2; ++i) {
        MediaRecord r;
        r.trackIndex = i;
        r.control = "stream=" + std::to_string(i);
        info.mediaRecords.push_back(r);
    }
    return info;
}

// Pre-parse and read every captured reply into a client context.
void BM_ReplyParse(benchmark::State& state) {
    quietLog();
    CRtspReqParser parser;
    int64_t messages = 0, bytes = 0;
    for (auto _ : state) {
        CRtspInfo info = clientContext();
        for (const Reply& reply : replies()) {
            RtspMessageHead head = {};
            int length = static_cast<int>(reply.text.size());
            parser.preParse(reply.text.c_str(), length, head);
            info.optionsRequest.cseq = info.describeRequest.cseq = info.playRequest.cseq = head.cseq;
            info.mediaRecords[0].cseq = info.mediaRecords[1].cseq = static_cast<int32_t>(head.cseq);
            info.lastMethod = reply.method;
            benchmark::DoNotOptimize(parser.parseResponse(reply.method, head.cseq, reply.text.c_str(), &info));
            ++messages;
            bytes += static_cast<int64_t>(reply.text.size());
        }
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReplyParse);

// Pre-parse only: the framing cost per message.
void BM_PreParse(benchmark::State& state) {
    CRtspParser parser;
    int64_t messages = 0;
    for (auto _ : state) {
        for (const Reply& reply : replies()) {
            RtspMessageHead head = {};
            int length = static_cast<int>(reply.text.size());
            benchmark::DoNotOptimize(parser.preParse(reply.text.c_str(), length, head));
            ++messages;
        }
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreParse);

// A client conversation built: OPTIONS, DESCRIBE, two SETUPs, PLAY, TEARDOWN.
void BM_RequestBuild(benchmark::State& state) {
    quietLog();
    CRtspReqParser parser;
    int64_t messages = 0;
    for (auto _ : state) {
        CRtspInfo info = clientContext();
        info.userAgent = "qz bench";
        info.sessionId = "em47_QEOFz0h4Y.7";
        addExtraHeader(info.commonHeaders, "X-Common", "1");
        const int methods[] = {0, 1, 3, 3, 4, 7};
        uint32_t cseq = 1;
        for (int method : methods) {
            benchmark::DoNotOptimize(parser.getRequest(method, cseq++, &info));
            ++messages;
        }
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequestBuild);

// Server side: the client's requests read and answered.
void BM_ServerRoundTrip(benchmark::State& state) {
    quietLog();
    const std::vector<std::pair<int, std::string>> requests = {
        {0, "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {1, "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n"},
        {3, "SETUP rtsp://127.0.0.1/live/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: "
            "RTP/AVP/TCP;unicast;interleaved=0-1;mode=play\r\n\r\n"},
    };
    CRtspRspParser parser;
    int64_t messages = 0;
    for (auto _ : state) {
        CRtspInfo info;
        info.describeReply.body = "v=0\r\n";
        for (const auto& r : requests) {
            const int status = parser.parseRequestHeaders(static_cast<uint32_t>(r.first + 1), r.second.c_str(), r.first, &info);
            benchmark::DoNotOptimize(parser.getReply(status, static_cast<uint32_t>(r.first + 1), r.first, &info));
            ++messages;
        }
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerRoundTrip);

}  // namespace

BENCHMARK_MAIN();
