// Transports: the socket of one media connection and the bytes between it and
// the transport channel above. A TCP transport carries an RTSP connection,
// cut into messages and '$' packets by a stream separator, and writes media
// packets and RTSP text on it without ever putting a command inside a
// half-written packet. A UDP transport carries one RTP or RTCP port: one
// datagram is one frame.
//
// Transports are reactor handlers: the owner never deletes one. It calls
// stopRecv and close, and the reactor deletes the transport on one of its
// threads once no callback of it runs any more.
#ifndef STREAMSVR_TRANSPORT_TRANSPORT_H
#define STREAMSVR_TRANSPORT_TRANSPORT_H

#include <stdint.h>

#include <memory>

#include "infra/function.h"
#include "infra/recursive_mutex.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr/streamseparator.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamSvr {

// Option ids of CTransport::setOption.
enum TransportOption {
    transportOptSndBuffer = 0,
    transportOptRecvBuffer = 1,
    transportOptRemoteAddr = 2,
    transportOptMulticastIf = 3,
    transportOptMulticastTTL = 4,
    transportOptLowSpeedRecv = 5,
    transportOptSsrc = 6,
    transportOptRtpPacketOptimizing = 7,
};

// Part types of CTransport::send on TCP.
enum TransportSendType {
    transportSendLast = 0,     // the final part of a media packet (its body)
    transportSendLeading = 1,  // a leading part; more of this packet follows
    transportSendCommand = 2,  // RTSP text
};

// Receives every piece: (channel, frame). TCP: channel -1 for an RTSP message,
// else the interleave channel; UDP: the transport's channel id. An invalid
// frame reports that the transport failed, the channel then carrying the
// failing result.
typedef Ravud::TFunction2<void, int, CMediaFrame&> TransportDataProc;

class CTransport {
public:
    enum { sockTypeTcp = 0, sockTypeUdp = 1 };

    // A TCP (sockType 0) or UDP (1) transport adopting descriptor; with
    // ownSock the socket is closed with the transport, else the descriptor is
    // left open for its owner. Null for another type or when the reactor
    // cannot be built.
    static CTransport* create(int sockType, int descriptor, bool ownSock);
    // A TCP transport sharing a connected stream socket; null for a null one.
    static CTransport* create(const std::shared_ptr<VarEdovuradi::CSockStream>& sock, bool ownSock);

    // Not under the lock: set it before startRecv.
    void setDataProc(const TransportDataProc& proc) { m_data_proc = proc; }

    // Hands the transport to the reactor, which deletes it later. The caller
    // must not touch it afterwards. Any thread, also from inside the data
    // procedure.
    virtual void close();
    // Options of TransportOption; -1 for a null value or an option the kind
    // does not have.
    virtual int setOption(int option, const void* value, int length);
    virtual void startRecv();
    virtual void stopRecv();
    virtual int setChannelId(int channel);
    // TCP: installs a separator (taking over the bytes the old one held);
    // with ownSeparator the transport deletes it. 0 or -1.
    virtual int setStreamSeparator(IStreamSeparator* separator, bool ownSeparator);
    // TCP: one write past the command buffer and the watchdog; bytes written,
    // 0 when the socket would block, -1 on error.
    virtual int sendRaw(const char* data, int length);
    // UDP: one datagram to the stored destination. TCP: a part of the type
    // given (TransportSendType); bytes of this call's data written, 0 when
    // none could be written now (retry later), -1 once the connection failed.
    // A command returns a non-negative value once it is written or queued.
    virtual int send(const char* data, int length, int type) = 0;

    // Transports created and not yet deleted by the reactor, process-wide.
    static int liveCount();

    // The bound local port (UDP), else 0.
    int getLocalPort() const { return m_local_port; }

    CTransport(const CTransport&) = delete;
    CTransport& operator=(const CTransport&) = delete;

protected:
    explicit CTransport(bool ownSock);
    virtual ~CTransport();

    TransportDataProc m_data_proc;
    IStreamSeparator* m_stream_separator = nullptr;
    bool m_own_sock;
    bool m_own_separator = true;
    bool m_started = false;
    int m_channel = -1;
    int m_local_port = 0;
    Ravud::CRecursiveMutex m_lock;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
