// Throughput of framing and reading the captured server replies (ours and
// GStreamer's RTSP library on the same replies), of reading a client's
// requests on the server side, and of building requests.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "streamapp_rtsp/rtsp_req_parser.h"
#include "streamapp_rtsp/rtsp_rsp_parser.h"
#include "streamsvr/svrlog.h"
#include "bench_ratio.h"

#if QZ_HAVE_GST_RTSP
#include <gst/rtsp/rtsp.h>
#endif

using namespace Korvex::StreamApp;

namespace {

// Each benchmark walks its messages inside Google Benchmark's timing loop and reports messages per
// second. The reply benchmarks share one table of conversations, loaded from fixture files on
// first use; every reply in it is paired with the method it answers, because the reading step is
// told the method and does not derive it from the text. Within a conversation, one context
// collects the results of successive replies, so their order matters. The GStreamer functions are
// built only when QZ_HAVE_GST_RTSP is set, and main pairs them by name with their counterparts.
struct Reply {
    int method;
    std::string text;
};

// Reads a whole file as raw bytes; binary mode keeps each CRLF as it is, and the framing looks for
// exactly those pairs. A file that cannot be opened raises no error here: it gives an empty
// string, which gstFrame rejects because it finds no line end.
std::string fixture(const char* name) {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/sdk/streamapp/rtsp/tests/fixtures/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two conversations with gst-rtsp-server, as a client reads them: over TCP
// (OPTIONS, DESCRIBE, two SETUPs, PLAY) and over UDP (two SETUPs, PLAY).
struct Conversation {
    // Passed to clientContext, where it chooses between interleaved channel numbers and UDP port
    // numbers.
    bool tcp;
    std::vector<Reply> replies;
};

// The table is a function-local static: the files are read on the first call, and later calls
// return the same vector, so references to its replies stay valid for the rest of the run.
const std::vector<Conversation>& conversations() {
    static const std::vector<Conversation> all = {
        {true,
         {{RTSP_METHOD_OPTIONS, fixture("gst_options.txt")},
          {RTSP_METHOD_DESCRIBE, fixture("gst_describe.txt")},
          {RTSP_METHOD_SETUP, fixture("gst_setup_tcp.txt")},
          {RTSP_METHOD_SETUP, fixture("gst_setup2_tcp.txt")},
          {RTSP_METHOD_PLAY, fixture("gst_play_tcp.txt")}}},
        {false,
         {{RTSP_METHOD_SETUP, fixture("gst_setup_udp.txt")},
          {RTSP_METHOD_SETUP, fixture("gst_setup2_udp.txt")},
          {RTSP_METHOD_PLAY, fixture("gst_play_udp.txt")}}},
    };
    return all;
}

// The switches are set on the shared log instance, so they stay off for benchmarks that run later
// in the same process. Callers do this before their timing loop.
void quietLog() {
    Korvex::StreamSvr::CSvrLog::instance()->setConsoleOutput(false);
    Korvex::StreamSvr::CSvrLog::instance()->setDebuggerOutput(false);
}

// The context as the client left it before the replies came: CSeqs 1..5 as
// in the captures, the transports it asked for.
CRtspInfo clientContext(bool tcp) {
    CRtspInfo info;
    info.url = "rtsp://127.0.0.1:8554/test";
    info.optionsRequest.cseq = 1;
    info.describeRequest.cseq = 2;
    info.playRequest.cseq = 5;
    info.mediaRecords.reserve(2);
    for (int i = 0; i < 2; ++i) {
        MediaRecord r;
        r.trackIndex = i;
        // The tracks get CSeq 3 and 4, between DESCRIBE at 2 and PLAY at 5. The UDP conversation
        // keeps these numbers although it has no OPTIONS or DESCRIBE reply.
        r.cseq = 3 + i;
        r.control = "stream=" + std::to_string(i);
        r.transport.lowerTransport = tcp ? RTSP_TRANSPORT_TCP : RTSP_TRANSPORT_UDP;
        // Each track takes a pair of consecutive numbers. Over TCP, track 0 gets channels 0-1 and
        // track 1 gets 2-3; over UDP they get ports 40000-40001 and 40002-40003.
        r.transport.clientFirst = tcp ? 2 * i : 40000 + 2 * i;
        r.transport.clientSecond = r.transport.clientFirst + 1;
        info.mediaRecords.push_back(std::move(r));
    }
    return info;
}

// Frame and read every captured reply into a client context.
void BM_ReplyParse(benchmark::State& state) {
    quietLog();
    CRtspReqParser parser;
    int64_t messages = 0, bytes = 0;
    for (auto _ : state) {
        for (const Conversation& c : conversations()) {
            // A fresh context for each conversation keeps session and transport results of one
            // from reaching the next. Building it is part of the measured time.
            CRtspInfo info = clientContext(c.tcp);
            for (const Reply& reply : c.replies) {
                RtspMessageHead head = {};
                int length = static_cast<int>(reply.text.size());
                // Framing has to come first, since it fills head, whose CSeq is handed to
                // parseResponse below. A reply that does not frame ends the benchmark with an
                // error, so no rate is reported for input that was not really read.
                if (parser.preParse(reply.text.c_str(), length, head) != RTSP_PREPARSE_REPLY) {
                    state.SkipWithError("reply not framed");
                    return;
                }
                // The context has to name the request being answered before the reply is parsed
                // into it, as it would after a real send.
                info.lastMethod = reply.method;
                benchmark::DoNotOptimize(parser.parseResponse(reply.method, head.cseq, reply.text.c_str(), &info));
                ++messages;
                bytes += static_cast<int64_t>(reply.text.size());
            }
            benchmark::DoNotOptimize(info.sessionId.data());
        }
    }
    // kIsRate makes the library divide the total by the elapsed time. One pass over the table adds
    // 8 messages, 5 over TCP and 3 over UDP.
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReplyParse);

// Framing only: the pre-parse of each reply.
void BM_PreParse(benchmark::State& state) {
    // No CRtspInfo is involved here, so the cost of filling a context stays out of this figure.
    CRtspParser parser;
    int64_t messages = 0;
    for (auto _ : state) {
        for (const Conversation& c : conversations()) {
            for (const Reply& reply : c.replies) {
                RtspMessageHead head = {};
                int length = static_cast<int>(reply.text.size());
                benchmark::DoNotOptimize(parser.preParse(reply.text.c_str(), length, head));
                ++messages;
            }
        }
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreParse);

#if QZ_HAVE_GST_RTSP
// GStreamer's side. Its connection reads a message line by line and stores
// each header in a GstRTSPMessage (known names by field, others by name),
// then the body by Content-Length; rtspsrc then reads the headers it needs.
// The same is done here from memory, without the socket, which only spares
// GStreamer work.

// One message of text into msg; false when it does not read.
bool gstFrame(const std::string& text, GstRTSPMessage* msg) {
    const char* p = text.c_str();
    const char* end = p + text.size();
    const char* eol = std::strstr(p, "\r\n");
    if (eol == nullptr || std::strncmp(p, "RTSP/1.0 ", 9) != 0) return false;
    // Skips the 9 characters of "RTSP/1.0 ". For "RTSP/1.0 200 OK", strtol reads 200 and stops at
    // the space; the loop below steps over it, and the reason becomes the 2 characters up to the
    // line end.
    const char* code = p + 9;
    char* after = nullptr;
    const long status = std::strtol(code, &after, 10);
    while (after < eol && *after == ' ') ++after;
    gchar* reason = g_strndup(after, static_cast<gsize>(eol - after));
    // The message keeps its own copy of the reason, so the local one can be freed at once. With no
    // request given, no headers are carried over from one.
    gst_rtsp_message_init_response(msg, static_cast<GstRTSPStatusCode>(status), reason, nullptr);
    g_free(reason);
    p = eol + 2;
    while (p < end) {
        eol = std::strstr(p, "\r\n");
        if (eol == nullptr) return false;
        // An empty line closes the headers; stepping over its CRLF leaves p on the first byte of
        // the body, which the length check below relies on.
        if (eol == p) {
            p += 2;
            break;
        }
        const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(eol - p)));
        if (colon == nullptr) return false;
        gchar* name = g_strndup(p, static_cast<gsize>(colon - p));
        const char* value = colon + 1;
        while (value < eol && (*value == ' ' || *value == '\t')) ++value;
        gchar* v = g_strndup(value, static_cast<gsize>(eol - value));
        // Decides who owns the name. A known field is stored by its number and takes over only the
        // value, so name is freed here; the by-name call takes over both strings, and freeing name
        // there would be a double free.
        const GstRTSPHeaderField field = gst_rtsp_find_header_field(name);
        if (field != GST_RTSP_HDR_INVALID) {
            gst_rtsp_message_take_header(msg, field, v);
            g_free(name);
        } else {
            gst_rtsp_message_take_header_by_name(msg, name, v);
        }
        p = eol + 2;
    }
    gchar* lengthText = nullptr;
    // The returned text still belongs to the message and must not be freed. Without this header
    // the message simply has no body, and framing still succeeds.
    if (gst_rtsp_message_get_header(msg, GST_RTSP_HDR_CONTENT_LENGTH, &lengthText, 0) == GST_RTSP_OK) {
        const long length = std::strtol(lengthText, nullptr, 10);
        // A body shorter than announced is refused, so set_body cannot copy past the end of the
        // text. Bytes beyond the announced length are ignored.
        if (length < 0 || length > end - p) return false;
        gst_rtsp_message_set_body(msg, reinterpret_cast<const guint8*>(p), static_cast<guint>(length));
    }
    return true;
}

// What rtspsrc takes from a reply: CSeq and Session with its time-out on
// every one; Public; Content-Base, Content-Type and body; the Transport;
// Range and the RTP-Info entries.
struct GstContext {
    guint cseq = 0;
    std::string session;
    long timeout = 0;
    GstRTSPMethod methods = GST_RTSP_INVALID;
    std::string base, type, body;
    // Adds up the lower_transport flag values rather than counting or combining them: two TCP
    // transports, at 4 each, give 8.
    guint transports = 0;
    // Running total of the seq and rtptime numbers of all RTP-Info entries.
    long seqSum = 0;
};

// The header pointers fetched into v belong to msg, so whatever must outlive it is copied into
// ctx. A missing header leaves its ctx field as it was, which lets values from earlier replies
// persist through the conversation.
void gstRead(int method, GstRTSPMessage* msg, GstContext& ctx) {
    gchar* v = nullptr;
    if (gst_rtsp_message_get_header(msg, GST_RTSP_HDR_CSEQ, &v, 0) == GST_RTSP_OK) {
        ctx.cseq = static_cast<guint>(std::strtoul(v, nullptr, 10));
    }
    if (gst_rtsp_message_get_header(msg, GST_RTSP_HDR_SESSION, &v, 0) == GST_RTSP_OK) {
        const char* semi = std::strchr(v, ';');
        // Only the part before the first ';' is the id. "abc;timeout=60" gives session "abc" and,
        // 8 characters past the start of "timeout=", a time-out of 60.
        ctx.session.assign(v, semi != nullptr ? static_cast<size_t>(semi - v) : std::strlen(v));
        const char* t = std::strstr(v, "timeout=");
        if (t != nullptr) ctx.timeout = std::strtol(t + 8, nullptr, 10);
    }
    switch (method) {
    case RTSP_METHOD_OPTIONS:
        if (gst_rtsp_message_get_header(msg, GST_RTSP_HDR_PUBLIC, &v, 0) == GST_RTSP_OK) {
            ctx.methods = gst_rtsp_options_from_text(v);
        }
        break;
    case RTSP_METHOD_DESCRIBE: {
        if (gst_rtsp_message_get_header(msg, GST_RTSP_HDR_CONTENT_BASE, &v, 0) == GST_RTSP_OK) ctx.base = v;
        if (gst_rtsp_message_get_header(msg, GST_RTSP_HDR_CONTENT_TYPE, &v, 0) == GST_RTSP_OK) ctx.type = v;
        guint8* data = nullptr;
        guint size = 0;
        if (gst_rtsp_message_get_body(msg, &data, &size) == GST_RTSP_OK) {
            ctx.body.assign(reinterpret_cast<const char*>(data), size);
        }
        break;
    }
    case RTSP_METHOD_SETUP:
        if (gst_rtsp_message_get_header(msg, GST_RTSP_HDR_TRANSPORT, &v, 0) == GST_RTSP_OK) {
            GstRTSPTransport* transport = nullptr;
            gst_rtsp_transport_new(&transport);
            // The transport is allocated before parsing and freed below whether or not the text
            // parses.
            if (gst_rtsp_transport_parse(v, transport) == GST_RTSP_OK) ctx.transports += transport->lower_transport;
            gst_rtsp_transport_free(transport);
        }
        break;
    case RTSP_METHOD_PLAY: {
        if (gst_rtsp_message_get_header(msg, GST_RTSP_HDR_RANGE, &v, 0) == GST_RTSP_OK) {
            GstRTSPTimeRange* range = nullptr;
            // The range is parsed for its cost alone and dropped; it exists to be freed only when
            // parsing succeeded.
            if (gst_rtsp_range_parse(v, &range) == GST_RTSP_OK) gst_rtsp_range_free(range);
        }
        if (gst_rtsp_message_get_header(msg, GST_RTSP_HDR_RTP_INFO, &v, 0) == GST_RTSP_OK) {
            // As rtspsrc reads it: entries by ',', fields by ';'.
            gchar** infos = g_strsplit(v, ",", 0);
            for (gchar** info = infos; *info != nullptr; ++info) {
                gchar** fields = g_strsplit(*info, ";", 0);
                for (gchar** f = fields; *f != nullptr; ++f) {
                    // g_strstrip trims in place and returns the same pointer, so g_strfreev can
                    // still release the array afterwards. Trimming is needed for the prefix tests
                    // to match after a space.
                    gchar* field = g_strstrip(*f);
                    // An entry "url=x;seq=100;rtptime=5000" adds 100 here and 5000 below, 5100 in
                    // all.
                    if (g_str_has_prefix(field, "seq=")) ctx.seqSum += std::strtol(field + 4, nullptr, 10);
                    if (g_str_has_prefix(field, "rtptime=")) ctx.seqSum += std::strtol(field + 8, nullptr, 10);
                }
                g_strfreev(fields);
            }
            g_strfreev(infos);
        }
        break;
    }
    default:
        break;
    }
}

void BM_ReplyParseGst(benchmark::State& state) {
    int64_t messages = 0, bytes = 0;
    for (auto _ : state) {
        for (const Conversation& c : conversations()) {
            GstContext ctx;
            for (const Reply& reply : c.replies) {
                GstRTSPMessage msg = {};
                if (!gstFrame(reply.text, &msg)) {
                    state.SkipWithError("GStreamer did not read a reply");
                    return;
                }
                gstRead(reply.method, &msg, ctx);
                // Frees the headers and body before the next reply; ctx holds copies, so it stays
                // valid.
                gst_rtsp_message_unset(&msg);
                ++messages;
                bytes += static_cast<int64_t>(reply.text.size());
            }
            benchmark::DoNotOptimize(ctx.session.data());
        }
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReplyParseGst);

// The counterpart of BM_PreParse. Its time includes storing every header, copying the body and
// freeing the message, as gstFrame does not separate these from finding the message's end.
void BM_FrameGst(benchmark::State& state) {
    int64_t messages = 0;
    for (auto _ : state) {
        for (const Conversation& c : conversations()) {
            for (const Reply& reply : c.replies) {
                GstRTSPMessage msg = {};
                benchmark::DoNotOptimize(gstFrame(reply.text, &msg));
                // Needed after a failed frame too, since gstFrame can stop with the message partly
                // filled.
                gst_rtsp_message_unset(&msg);
                ++messages;
            }
        }
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameGst);
#endif

// A client conversation built: OPTIONS, DESCRIBE, two SETUPs, PLAY, TEARDOWN.
void BM_RequestBuild(benchmark::State& state) {
    quietLog();
    CRtspReqParser parser;
    int64_t messages = 0;
    for (auto _ : state) {
        CRtspInfo info = clientContext(true);
        info.userAgent = "qz bench";
        info.sessionId = "em47_QEOFz0h4Y.7";
        addExtraHeader(info.commonHeaders, "X-Common", "1");
        // The method numbers follow the order named above. With cseq counting from 1, the two
        // SETUPs get 3 and 4 and PLAY gets 5, the same numbers clientContext stored; TEARDOWN gets
        // 6.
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
    // Built once before the timing loop, so creating the request texts is not measured.
    const std::vector<std::pair<int, std::string>> requests = {
        {0, "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {1, "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n"},
        {3, "SETUP rtsp://127.0.0.1/live/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: "
            "RTP/AVP/TCP;unicast;interleaved=0-1;mode=play\r\n\r\n"},
    };
    CRtspRspParser parser;
    int64_t messages = 0;
    for (auto _ : state) {
        // Every pass starts from an empty server context, so a SETUP does not meet the state left
        // by the previous pass.
        CRtspInfo info;
        // Supplies a minimal session description before the requests are read, as the context
        // starts without one.
        info.describeReply.body = "v=0\r\n";
        for (const auto& r : requests) {
            // The status found while reading the request goes straight into getReply, with the
            // same context, so reading must come first. One message in the count is therefore a
            // request together with its reply.
            const int status = parser.parseRequestHeaders(static_cast<uint32_t>(r.first + 1), r.second.c_str(), r.first, &info);
            benchmark::DoNotOptimize(parser.getReply(status, static_cast<uint32_t>(r.first + 1), r.first, &info));
            ++messages;
        }
    }
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerRoundTrip);

}  // namespace

int main(int argc, char** argv) {
    // The benchmarks are paired by the names they were registered under, so renaming one means
    // changing its string here as well. The two GStreamer names are listed in either build, though
    // they are registered only with QZ_HAVE_GST_RTSP.
    return benchutil::runWithRatios(argc, argv,
                                    {{"replies framed and read into the context", "BM_ReplyParse",
                                      "BM_ReplyParseGst", 2.0},
                                     {"framing alone", "BM_PreParse", "BM_FrameGst", 2.0}});
}
