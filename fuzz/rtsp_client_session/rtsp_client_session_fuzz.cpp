// The RTSP client session past the message parser: what each reply does to
// the conversation (authentication retries, the description and the media it
// makes, SETUP and PLAY answers, the keep-alive, redirects, the server's own
// requests), over a scripted connection. Each run starts a TCP session on one
// end of a socket pair (the other end takes what the client sends), feeds the
// replies of the input to the session's receive path as the connection would
// hand them over, one after the other, and closes the session; the reactor
// frees it while the next runs go on (at most 16 wait to be freed). Redirects are reported, never
// followed, so no run connects anywhere. The session's timers run on a test
// clock.
//
// Input: a byte of choices (bit 0 play after the second reply, bit 1
// credentials in the address, bit 2 pause after the fifth, bit 3 private
// frames in RTP, bit 4 forced I frame and buffer strategy after the second,
// bit 5 GET_PARAMETER as keep-alive), then the replies, separated by NUL
// bytes. The CSeq of the n-th request the client sends is n.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "../svr_quiet_log.h"
#include "infra/clock.h"
#include "streamapp_rtspclient/rtsp_tcp_session.h"
#include "varedovuradi/net_handler.h"

using namespace Korvex;
using namespace Korvex::StreamApp;

namespace {

Ravud::CTestClock* g_clock = nullptr;

// Until the reactor has freed all but at most `left` sessions (closed timers
// go at a tick of the shared timer, which runs on the test clock). Closed
// sessions are freed while the next runs go on; only a pile-up waits.
void waitFreed(int left)
{
    for (int i = 0; i < 20000 && CRtspClientSessionImpl::instances() > left; ++i) {
        g_clock->advanceMillis(20);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    if (CRtspClientSessionImpl::instances() > left) __builtin_trap();  // sessions the reactor never freed
}

void drain(int fd)
{
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietSvrLog();
    g_clock = new Ravud::CTestClock;
    if (VarEdovuradi::CNetThread::CreateThreadPool(2, false) != 0) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    const uint8_t flags = data[0];
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
    CRtspTcpSession* session = CRtspTcpSession::create();
    if (session == nullptr) {
        ::close(sv[0]);
        ::close(sv[1]);
        return 0;
    }
    session->setRedirectDisabled(true);
    if (flags & 8) session->setPacketType(RTSP_PACKET_KX_OVER_TCP);
    if (flags & 32) session->setKeepAliveMethod(RTSP_METHOD_GET_PARAMETER);
    const char* url = (flags & 2) ? "rtsp://admin:secret@127.0.0.1:554/live" : "rtsp://127.0.0.1:554/live";
    if (session->Init(url, 0, sv[0], RtspMessageProc()) != 0) {
        ::close(sv[0]);
    }
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t at = 0;
    for (int n = 0; at <= input.size(); ++n) {
        size_t end = input.find('\0', at);
        if (end == std::string::npos) end = input.size();
        const std::string reply = input.substr(at, end - at);
        at = end + 1;
        session->recv_rtsp_msg(reply.c_str(), static_cast<int>(reply.size()));
        if (n == 1 && (flags & 1)) session->Play();
        if (n == 1 && (flags & 16)) {
            session->forceIFrame();
            const int strategy = flags >> 6;
            session->setBufferStrategy(4, &strategy);
        }
        if (n == 4 && (flags & 4)) session->Pause();
        drain(sv[1]);
    }
    session->close();
    drain(sv[1]);
    ::close(sv[1]);
    g_clock->advanceMillis(20);
    waitFreed(16);
    return 0;
}
