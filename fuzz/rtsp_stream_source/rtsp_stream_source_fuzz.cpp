// The RTSP stream sources (a recording and a live stream) driven by what a
// caller and a server do: the input is a run of operations on the source
// (seeks by seconds, date-time and byte position, speeds, pause, play, step,
// configuration texts and numbers, queries) while a scripted server on
// 127.0.0.1 answers each request as the input says (the standard answer, an
// error status, or nothing) and pushes the input's bytes at the connection
// (announcements, interleaved packets, junk). Each run ends with the stop and
// the reactor freeing the session; the session's timers run on a test clock.
//
// Input: byte 0 picks the source (bit 0: live), the transport (bit 1:
// interleaved TCP, else UDP) and credentials (bit 2); bytes 1-8 are the
// answers to the first eight requests (0-2 standard, 3 none, others an error
// status); then operations, each an opcode byte and its argument bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "../svr_quiet_log.h"
#include "testsupport/scripted_server.h"
#include "infra/clock.h"
#include "infra/time.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamapp_rtspsource/rtsp_stream_source.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex;
using namespace Korvex::StreamApp;
using rtspclienttest::ScriptedServer;

namespace {

Ravud::CTestClock* g_clock = nullptr;
ScriptedServer* g_server = nullptr;
std::mutex g_lock;
uint8_t g_answers[8] = {};
int g_requests = 0;

ScriptedServer::Answer answer(const rtspclienttest::Request& r)
{
    std::lock_guard<std::mutex> g(g_lock);
    const uint8_t a = g_requests < 8 ? g_answers[g_requests] : 0;
    ++g_requests;
    if (r.method == RTSP_METHOD_TEARDOWN || a < 3) return ScriptedServer::Answer();
    if (a == 3) return ScriptedServer::Answer::none();
    static const int kStatuses[] = {301, 400, 401, 404, 454, 457, 500, 503};
    return ScriptedServer::Answer::code(kStatuses[a % 8]);
}

struct Sink {
    int onFrame(int, StreamSvr::CMediaFrame& frame)
    {
        if (frame.valid() && frame.getBuffer() != nullptr && frame.size() > 0) {
            volatile uint8_t first = frame.getBuffer()[0];
            (void)first;
        }
        return 0;
    }
};

struct Reader {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    bool more() const { return at < n; }
    uint8_t byte() { return at < n ? p[at++] : 0; }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    float f32()
    {
        const uint32_t v = u32();
        float f;
        std::memcpy(&f, &v, sizeof f);
        return f;
    }
    std::string text()
    {
        const size_t len = byte();
        std::string s(reinterpret_cast<const char*>(p) + std::min(at, n), std::min(len, n - std::min(at, n)));
        at += s.size();
        return s;
    }
};

void waitFreed()
{
    for (int i = 0; i < 50000 && CRtspClientSessionImpl::instances() > 0; ++i) {
        g_clock->advanceMillis(20);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (CRtspClientSessionImpl::instances() > 0) __builtin_trap();  // a session the reactor never freed
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietSvrLog();
    g_clock = new Ravud::CTestClock;
    if (VarEdovuradi::CNetThread::CreateThreadPool(2, false) != 0) __builtin_trap();
    g_server = new ScriptedServer;
    if (!g_server->start(&answer)) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096) return 0;
    // The server keeps every connection it accepted until it stops: a fresh
    // one now and then, or the process runs out of descriptors.
    static int runs = 0;
    if (++runs % 200 == 0) {
        g_server->stop();
        delete g_server;
        g_server = new ScriptedServer;
        if (!g_server->start(&answer)) __builtin_trap();
    }
    Reader in{data, size};
    const uint8_t kind = in.byte();
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (uint8_t& a : g_answers) a = in.byte();
        g_requests = 0;
    }
    const std::string url = g_server->url("/rec");
    const std::string user = (kind & 4) ? "admin" : "";
    Stream::IStreamSource* source;
    if (kind & 1) {
        source = new CRtspRealStream(RtspStreamKey{url, user, "secret"});
    } else {
        source = new CRtspFileStream(url, user, "secret");
    }
    Stream::StreamSourceConfig transport;
    transport.texts["TransType"] = (kind & 2) ? "RtpOverRtsp" : "RtpOverUdp";
    source->setConfig(transport);
    Sink sink;
    const Stream::IStreamSource::Proc proc(&Sink::onFrame, &sink);
    source->start(proc);
    while (in.more()) {
        switch (in.byte() % 12) {
        case 0:
            source->seek(in.f32(), in.byte() & 1);
            break;
        case 1: {
            const int year = 1900 + in.byte() * 2;
            const int month = in.byte() % 14, day = in.byte() % 33, hour = in.byte() % 25, minute = in.byte() % 61;
            source->seekByTime(Ravud::CTime(year, month, day, hour, minute, in.byte() % 61));
            break;
        }
        case 2:
            source->seekByPos(static_cast<int64_t>(static_cast<uint64_t>(in.u32()) << 32 | in.u32()), in.byte() & 1);
            break;
        case 3:
            source->setSpeed(in.f32());
            break;
        case 4:
            source->pause();
            break;
        case 5:
            source->play();
            break;
        case 6:
            source->stepFrame();
            break;
        case 7: {
            Stream::StreamSourceConfig config;
            const std::string key = in.text();
            switch (in.byte() % 3) {
            case 0: config.texts[key] = in.text(); break;
            case 1: config.flags[key] = (in.byte() & 1) != 0; break;
            default: config.numbers[key] = static_cast<int32_t>(in.u32()); break;
            }
            source->setConfig(config);
            break;
        }
        case 8:
        case 9:
            // What the server pushes: an announcement, packets or junk.
            g_server->send(in.text());
            break;
        case 10: {
            Ravud::CTime time;
            float speed;
            int error;
            source->getCurrentTime(time);
            source->getSpeed(speed);
            source->getLastError(error);
            break;
        }
        default:
            source->forceIFrame();
            break;
        }
    }
    source->stop(proc);
    source->destroy();
    waitFreed();
    return 0;
}
