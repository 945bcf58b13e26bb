// What a client can send to the RTSP server: bytes cut into messages as the
// connection's separator cuts them (reads of any size, pipelined messages,
// bodies by Content-Length) and fed to a server session on a scripted
// transport; then the same bytes as a TCP stream into a real session (its
// first read handed over as the manager does, the rest on the connection,
// '$' interleaved packets mixed in, on channels of a track set up and not),
// until the client closes; and as the requests of an RTSP-over-HTTP tunnel:
// the bytes Base64 encoded (each message on its own or all in one run) and
// read in pieces cut anywhere, and the raw bytes as a tunnel's body. No
// crash, no hang, the session ends exactly once, and nothing grows beyond
// what was sent.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "../separator_feed.h"
#include "../svr_quiet_log.h"
#include "../svr_session_fuzz.h"
#include "infra/base64.h"
#include "rtspsvr_httptunnel/tunnel_request_decoder.h"
#include "rtspsvr_session/svr_session_base.h"
#include "rtspsvr_tcp/rtsp_svr_session.h"
#include "streamapp_rtsp/rtsp_parser.h"
#include "streamsvr/rtspseparator.h"
#include "streamsvr_transport/transport_strategy.h"
#include "varedovuradi/net_handler.h"
#include "varedovuradi/sock.h"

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

class TcpFuzzSession : public StreamApp::CRtspSvrSession {
public:
    explicit TcpFuzzSession(IRtspSessionManager* manager) : CRtspSvrSession(manager) {}
    ~TcpFuzzSession() override { stop_requests(); }
    // Track 0 interleaved, as a SETUP over TCP leaves it.
    void setUpTrack() {
        m_media_entries[0].transportType = 0;
        m_media_entries[0].packetType = 2;
        (void)update_transport(0);
    }

protected:
    int answer(uint32_t cseq, int method) {
        answerRequest(cseq, method, 200, true);
        return 0;
    }
    int deal_describe_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_DESCRIBE); }
    int deal_setup_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_SETUP); }
    int deal_play_request(uint32_t cseq) override {
        (void)handle_transportStrategy();
        return answer(cseq, RTSP_METHOD_PLAY);
    }
    int deal_pause_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_PAUSE); }
    int deal_teardown_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_TEARDOWN); }
    int deal_setparameter_request(uint32_t cseq) override { return answer(cseq, RTSP_METHOD_SET_PARAMETER); }
};

class CountingManager : public IRtspSessionManager {
public:
    int collect(IServerSession*) override {
        ++collected;
        return 0;
    }
    std::atomic<int> collected{0};
};

// The stream on a connected pair; the client end is drained so that the
// session's answers never block it, and closed at the end.
void feedTcpSession(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    auto server = std::make_shared<VarEdovuradi::CSockStream>();
    if (server->Attach(fds[1]) != 0) std::abort();
    const int client = fds[0];
    (void)::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    CountingManager manager;
    // The manager hands over what it read first: up to its 2048 bytes.
    const size_t first = std::min<size_t>(size, 1 + (size * 7919u) % 2048u);
    {
        TcpFuzzSession session(&manager);
        const int ok =
            session.init(nullptr, server, reinterpret_cast<const char*>(data), static_cast<int>(first));
        if (ok == 0) session.setUpTrack();
        size_t at = first;
        char sink[4096];
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (at < size && manager.collected.load() == 0) {
            const ssize_t n = ::send(client, data + at, size - at, MSG_NOSIGNAL);
            if (n > 0) at += static_cast<size_t>(n);
            while (::recv(client, sink, sizeof(sink), 0) > 0) {
            }
            pollfd p{client, POLLOUT | POLLIN, 0};
            (void)::poll(&p, 1, 1);
            if (std::chrono::steady_clock::now() > limit) std::abort();
        }
        ::shutdown(client, SHUT_WR);
        while (manager.collected.load() == 0) {
            while (::recv(client, sink, sizeof(sink), 0) > 0) {
            }
            pollfd p{client, POLLIN, 0};
            (void)::poll(&p, 1, 1);
            // A hang: the end of the stream never ended the session.
            if (std::chrono::steady_clock::now() > limit) std::abort();
        }
    }
    if (manager.collected.load() != 1) std::abort();
    ::close(client);
}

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

std::string base64(const uint8_t* data, size_t size) {
    std::string out(static_cast<size_t>(Utils::base64EncodeLen(static_cast<int>(size))), '\0');
    const int n = Utils::base64Encode(&out[0], reinterpret_cast<const char*>(data), static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return out;
}

// The tunnel's request side: what the decoder hands on goes to a session.
// Valid Base64 of the input never fails before a message outgrows the
// buffer, and never hands on more bytes than were encoded.
void feedTunnel(const uint8_t* data, size_t size) {
    const std::string text = base64(data, size);
    const size_t step = 1 + (size > 0 ? data[size - 1] % 97 : 0);
    {
        FuzzSession session;
        CTunnelRequestDecoder decoder;
        size_t handed = 0;
        auto proc = [&](const char* m, int n) {
            if (m == nullptr || n <= 0) std::abort();
            handed += static_cast<size_t>(n);
            session.recv_request(m, n);
            return 0;
        };
        bool failed = false;
        for (size_t at = 0; at < text.size() && !failed; at += step) {
            const size_t n = std::min(step, text.size() - at);
            failed = decoder.feed(text.data() + at, static_cast<int>(n), proc) < 0;
        }
        if (handed > size) std::abort();
    }
    {
        // The raw bytes as a body: mostly not Base64.
        CTunnelRequestDecoder decoder;
        int messages = 0;
        (void)decoder.feed(reinterpret_cast<const char*>(data), static_cast<int>(size), [&](const char*, int) {
            ++messages;
            return 0;
        });
        if (decoder.pending() < 0 || decoder.pending() > StreamSvr::IStreamSeparator::kRecvBufferSize) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QuietSvrLog();
    if (VarEdovuradi::CNetThread::CreateThreadPool(2, false) != 0) std::abort();
    if (StreamSvr::CTransportStrategy::globalInit(1, 0, 0, 0) != 0) std::abort();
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
    feedTunnel(data, size);
    if (CSvrSessionBase::session_count() != before) std::abort();
    feedTcpSession(data, size);
    if (CSvrSessionBase::session_count() != before) std::abort();
    return 0;
}
