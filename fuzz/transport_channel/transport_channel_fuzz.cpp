// Received bytes through the transports: an RTSP connection's byte stream
// into the interleaved channel (over a socket pair, read by the reactor, cut
// by the separator, copied for a media adapter), and the same bytes as a
// frame of '$' packets that the independent channel checks and sends, whole
// or in pieces as a pacing thread would. Byte 0 picks the options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "../svr_quiet_log.h"
#include "streamsvr/rtspseparator.h"
#include "streamsvr_transport/transport.h"
#include "streamsvr_transport/transport_channel.h"

using namespace Korvex::StreamSvr;

namespace {

struct Sink {
    std::atomic<bool> failed{false};
    uint32_t sum = 0;
    void onCommand(CMediaFrame& f)
    {
        // A message is NUL-terminated after its last byte.
        sum += static_cast<uint32_t>(strlen(reinterpret_cast<const char*>(f.getBuffer())));
    }
    void onMedia(int channel, CMediaFrame& f)
    {
        const uint8_t* p = f.getBuffer();
        for (uint32_t i = 0; i < f.size(); ++i) {
            sum += p[i];
        }
        sum += static_cast<uint32_t>(channel);
    }
    void onException(int) { failed.store(true); }
};

// Passes packets of even media indexes through, holding one back.
class Passer : public IMediaAdapter {
public:
    int input(int mediaIndex, CMediaFrame& frame) override
    {
        if (mediaIndex % 2 != 0) {
            return 0;
        }
        m_frame = frame;
        m_ready = true;
        return 1;
    }
    int output(int, CMediaFrame& out) override
    {
        if (!m_ready) {
            return -1;
        }
        m_ready = false;
        out = m_frame;
        return 1;
    }
    void destroy() override { delete this; }

private:
    CMediaFrame m_frame;
    bool m_ready = false;
};

void throughInterleaved(const uint8_t* data, size_t size, uint8_t options)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return;
    }
    Sink sink;
    CTransportChannelInterleave* ch = CTransportChannelInterleave::create();
    ch->setInterleaveChannelSock(sv[0], true);
    ch->setCommandCallback(ChannelCommandProc(&Sink::onCommand, &sink));
    ch->setMediaCallback(ChannelMediaProc(&Sink::onMedia, &sink));
    ch->setExceptionCallback(ChannelExceptionProc(&Sink::onException, &sink));
    if (options & 1) {
        ch->setMediaAdapter(new Passer);
    }
    int on = (options & 2) ? 1 : 0;
    ch->setOption("TransportRtpPacketOptimizing", &on, 4);
    ch->setStreamSeparator(new CRtspSeparator, true);
    size_t at = 0;
    while (at < size) {
        ssize_t n = send(sv[1], data + at, size - at, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        at += static_cast<size_t>(n);
    }
    // The end of the stream always ends in a reported failure.
    shutdown(sv[1], SHUT_WR);
    while (!sink.failed.load()) {
        sched_yield();
    }
    ch->destroy();
    close(sv[1]);
}

void throughIndependent(const uint8_t* data, size_t size, uint8_t options)
{
    static int sink = -1;
    static uint16_t port = 0;
    if (sink < 0) {
        sink = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    const int channel = options >> 4;
    CTransportChannelIndepent* ch = CTransportChannelIndepent::create(CTransportChannelIndepent::workModeSendOnly);
    int hdr = (options & 4) ? 0 : 1;
    ch->setOption("PKTHDR", &hdr, 4);
    int pkt = 1 + (options & 8) * 23;
    ch->setOption("PKTSIZE", &pkt, 4);
    if (ch->addDataChannel(0, channel, "127.0.0.1", port, true) == 0) {
        CMediaFrame f(static_cast<int>(size), MEDIA_MEMORY_PACKET);
        f.putBuffer(data, static_cast<int>(size));
        ch->sendMedia(f, channel, 1);
        f.setStreamNumber(channel);
        CNAAMediaFrameImpl w(f);
        for (int length = 1; length <= static_cast<int>(size); length = length * 3 + 1) {
            ch->onSend(&w, length, (length & 1) != 0);
        }
    }
    ch->destroy();
    // Keep the sink from filling up.
    char buf[2048];
    while (recv(sink, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietSvrLog();
    if (size < 1 || size > 65536) {
        return 0;
    }
    const uint8_t options = data[0];
    throughInterleaved(data + 1, size - 1, options);
    throughIndependent(data + 1, size - 1, options);
    return 0;
}
