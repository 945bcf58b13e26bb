/*
 * Receives and sends media datagrams, one frame for each datagram read. A receive pass filters by
 * SSRC if one is set, runs the frame through a reordering component when the channel has one, and
 * delivers it to the data procedure under m_lock. setChannelId decides whether that component
 * exists, so it shapes the path of later packets. Sending goes straight to the socket with no
 * queue. Receive errors reach the procedure as channel -1 with an empty frame.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "component/component.h"
#include "streamsvr/svrlog.h"
#include "transport_impl.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// A failed query gives -1, which cannot be mistaken for a real buffer size.
int getBuf(int handle, int option)
{
    int value = 0;
    socklen_t len = sizeof(value);
    return getsockopt(handle, SOL_SOCKET, option, &value, &len) == 0 ? value : -1;
}

}  // namespace

CTransportUdp::CTransportUdp(int descriptor, bool ownSock) : CTransport(ownSock)
{
    if (m_udp_sock.Attach(descriptor) != 0) {
        SVR_WARN("m_udp_sock attch failed fd %d \n", descriptor);
    }
    VarEdovuradi::CSockAddrStorage local;
    if (m_udp_sock.GetLocalAddr(local) == 0) {
        m_local_port = local.GetPort();
    }
}

CTransportUdp::~CTransportUdp()
{
    // Detaching must happen here, before the m_udp_sock member is destroyed along with its
    // descriptor.
    if (!m_own_sock) {
        // The owner keeps the descriptor open.
        (void)m_udp_sock.Detach();
    }
}

void CTransportUdp::close()
{
    {
        // Waits for a running delivery and keeps later ones from reaching the procedure. The lock
        // is released before Close, since handle_close may delete this object and the lock with
        // it.
        Ravud::CRecursiveGuard guard(m_lock);
        m_data_proc = TransportDataProc();
    }
    Close();
}

int CTransportUdp::handle_close(VarEdovuradi::CNetHandler*)
{
    // Lets a delivery on another thread finish; the lock is left again because it is destroyed
    // with the object.
    m_lock.enter();
    m_lock.leave();
    delete this;
    return 0;
}

int CTransportUdp::setOption(int option, const void* value, int length)
{
    (void)length;
    if (value == nullptr) {
        SVR_ERR("setOption failed, invalid parameter.\n");
        return -1;
    }
    const int handle = m_udp_sock.GetHandle();
    // What value must point to depends on the option: an int for the buffers, an address object, a
    // string, a single byte for the TTL, or a 32-bit number for the SSRC. The length is not
    // checked, so the caller has to match the type.
    switch (option) {
    case transportOptSndBuffer:
    case transportOptRecvBuffer: {
        const bool send = option == transportOptSndBuffer;
        const int so = send ? SO_SNDBUF : SO_RCVBUF;
        int bytes = *static_cast<const int*>(value);
        const int old = getBuf(handle, so);
        SVR_INFO(send ? "CTransportUdp::setOption transportOptSndBuffer, oldbuf:%u, ret:%d, sendbuf:%u \n"
                      : "CTransportUdp::setOption transportOptRecvBuffer, oldbuf:%u, ret:%d, recvbuf:%u \n",
                 old, old < 0 ? -1 : 0, bytes);
        const int ret = setsockopt(handle, SOL_SOCKET, so, &bytes, sizeof(bytes));
        // Read back because the kernel may adjust or cap the size it was asked for.
        const int cur = getBuf(handle, so);
        SVR_INFO(send ? "CTransportUdp::setOption transportOptSndBuffer, curbuf:%u, ret:%d \n"
                      : "CTransportUdp::setOption transportOptRecvBuffer, curbuf:%u, ret:%d \n",
                 cur, cur < 0 ? -1 : 0);
        return ret;
    }
    case transportOptRemoteAddr:
        return m_udp_sock.SetRemote(static_cast<const VarEdovuradi::CSockAddr*>(value));
    case transportOptMulticastIf:
        return m_udp_sock.SetMulticastIF(static_cast<const char*>(value));
    case transportOptMulticastTTL:
        return m_udp_sock.SetMulticastTTL(*static_cast<const unsigned char*>(value));
    case transportOptSsrc:
        // Zero switches the filter off, so packets of every source are accepted.
        m_ssrc.store(*static_cast<const uint32_t*>(value));
        return 0;
    default:
        SVR_ERR("setOption failed, unimplement, optName=%d.\n", option);
        return -1;
    }
}

void CTransportUdp::startRecv()
{
    startReceive(m_udp_sock, 0);
}

void CTransportUdp::stopRecv()
{
    stopReceive(m_udp_sock);
}

int CTransportUdp::setChannelId(int channel)
{
    // Stays empty for odd or negative channels, and resort then leaves the frame to its caller.
    // The component is created before the lock is taken, so deliveries do not wait for it.
    Component::TComPtr<IRtpResort> resort;
    // Only RTP ports are reordered, not their RTCP companions.
    if (channel >= 0 && channel % 2 == 0) {
        resort = Component::createComponentObject<IRtpResort>(Component::ClassID("Local"),
                                                              Component::defaultServerInfo());
    }
    Ravud::CRecursiveGuard guard(m_lock);
    m_channel = channel;
    m_resort = resort;
    return 0;
}

int CTransportUdp::send(const char* data, int length, int)
{
    if (data == nullptr) {
        SVR_ERR("data == NULL, invalid parameter.\n");
        return -1;
    }
    const int ret = m_udp_sock.Send(data, length);
    if (ret < 0) {
        char text[256];
        SVR_LOG_LIMITED(SVR_LOG_WARN, "send failed, reason %s\n", strerror_r(errno, text, sizeof(text)));
    }
    return ret;
}

// Returns true when the frame has been dealt with, either delivered or held for later, and false
// when there is no component and the caller must deliver it.
bool CTransportUdp::resort(CMediaFrame& frame)
{
    Ravud::CRecursiveGuard guard(m_lock);
    if (!m_resort) {
        return false;
    }
    // The procedure may replace the component (setChannelId) while we hand
    // packets out; keep this one alive until we are done.
    Component::TComPtr<IRtpResort> current = m_resort;
    RtpResortPacket packet;
    packet.frame = frame;
    if (current->bypass(packet)) {
        deliver(frame);
        return true;
    }
    int status = IRtpResort::statusHeld;
    current->input(packet, status);
    if (status == IRtpResort::statusHeld) {
        return true;
    }
    RtpResortPacket out;
    // One arriving packet can release several held ones, so output is called until it has no more.
    // A flush status is passed on to each of these calls.
    while (current->output(out, status == IRtpResort::statusFlush)) {
        if (out.first > 0) {
            deliver(out.frame);
        }
        // Starts each round with an empty packet, so nothing from the previous frame carries over.
        out = RtpResortPacket();
    }
    return true;
}

void CTransportUdp::deliver(CMediaFrame& frame)
{
    // resort calls this with m_lock already held, which works because the lock is recursive.
    Ravud::CRecursiveGuard guard(m_lock);
    if (!m_data_proc.empty()) {
        m_data_proc(m_channel, frame);
    }
}

int CTransportUdp::handle_stream_input()
{
    int result = 0;
    // Bounded, so that a flood does not hold the handler's thread for ever;
    // the next pass reads on, at once when this one used the whole budget.
    int reads = 0;
    int64_t bytes = 0;
    for (; reads < kReadsPerTick; ++reads) {
        // Read anew for each datagram, since the previous one may have enlarged it.
        const int bufSize = m_recv_buf_size.load();
        CMediaFrame frame(bufSize, MEDIA_MEMORY_PACKET);
        if (!frame.valid() || frame.getBuffer() == nullptr) {
            result = -1;
            SVR_ERR("frame invalid! this=%p\n", static_cast<void*>(this));
            break;
        }
        const int n = m_udp_sock.Recv(reinterpret_cast<char*>(frame.getBuffer()), bufSize);
        if (n < 0) {
            SVR_ERR("Recv failed! this=%p\n", static_cast<void*>(this));
            result = errno == ECONNREFUSED ? -2 : -1;
            break;
        }
        if (n == 0) {
            break;
        }
        bytes += n;
        // A datagram that exactly fills the buffer may have been cut off by the socket. This one
        // is still handed on as it is; the larger size helps from the next read.
        if (n == bufSize && bufSize < kRecvBufMax) {
            SVR_WARN("udp buffer[%d] may be small, expand it  \n", bufSize);
            m_recv_buf_size.store(bufSize + kRecvBufStep);
        }
        const uint32_t ssrc = m_ssrc.load();
        if (ssrc != 0 && n >= 12) {
            const uint8_t* p = frame.getBuffer();
            // The SSRC is bytes 8 to 11 of the 12-byte fixed RTP header, highest byte first: 00 00
            // 12 34 gives 0x1234. Shorter datagrams cannot carry it and pass unfiltered.
            const uint32_t got = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
            if (got != ssrc) {
                continue;
            }
        }
        // The frame was allocated at full buffer size, so it is cut to the n bytes that really
        // arrived.
        frame.resize(n);
        if (!resort(frame)) {
            deliver(frame);
        }
    }
    if (result < 0) {
        {
            Ravud::CRecursiveGuard guard(m_lock);
            if (!m_data_proc.empty()) {
                CMediaFrame empty;
                // The procedure sees -1 for a refused datagram as well; the difference between -1
                // and -2 only decides whether receiving goes on.
                m_data_proc(-1, empty);
            }
        }
        // A refused datagram (an ICMP answer to an earlier send) leaves the
        // socket usable; keep receiving.
        if (result == -2) {
            return 0;
        }
        stopReceive(m_udp_sock);
        return -1;
    }
    if (reads == kReadsPerTick) {
        requestImmediatePass();
    }
    noteReceived(bytes, m_udp_sock.GetHandle(), &m_lastBusyPass);
    return 0;
}

}  // namespace StreamSvr
}  // namespace Korvex
