// Transport channels carry the RTP and RTCP packets of one RTSP session
// between the media session and the network: interleaved in the RTSP TCP
// connection ('$' framing), or independent over one UDP socket per channel
// number. A channel owns the transports it creates and the adapter handed to
// it; the owner disposes of a channel only with destroy().
#ifndef STREAMSVR_TRANSPORT_TRANSPORT_CHANNEL_H
#define STREAMSVR_TRANSPORT_TRANSPORT_CHANNEL_H

#include <memory>

#include "infra/function.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr/streamseparator.h"
#include "streamsvr_transport/media_adapter.h"
#include "streamsvr_transport/naa_media_frame.h"
#include "varedovuradi/sock.h"

namespace Korvex {
namespace StreamSvr {

class CTransportStrategy;

// (channel, frame): one received packet.
typedef Ravud::TFunction2<void, int, CMediaFrame&> ChannelMediaProc;
// (frame): one RTSP message, NUL-terminated after its last byte.
typedef Ravud::TFunction1<void, CMediaFrame&> ChannelCommandProc;
// (code): the connection failed.
typedef Ravud::TFunction1<void, int> ChannelExceptionProc;
// (frames still queued, the frame written, reserved).
typedef Ravud::TFunction3<void, int, CMediaFrame&, void*> ChannelSendStateProc;

class CTransportChannel {
public:
    enum { kindBase = 0, kindInterleave = 1, kindIndependent = 2 };

    virtual int setTransStrategyProcessor(CTransportStrategy* strategy) = 0;
    virtual int setMediaAdapter(IMediaAdapter* adapter) = 0;
    virtual int setMediaCallback(const ChannelMediaProc& proc) = 0;
    // The third argument is accepted and ignored.
    virtual int sendMedia(CMediaFrame& frame, int channel, int reserved) = 0;
    virtual void stop() = 0;
    virtual int setStrategy(int type, int* value) = 0;
    virtual void setFrameState(void*) {}
    virtual int getStrategy(int, char*) { return -1; }
    virtual int setSendStateCallback(const ChannelSendStateProc&) { return -1; }

    int getKind() const { return m_kind; }

    CTransportChannel(const CTransportChannel&) = delete;
    CTransportChannel& operator=(const CTransportChannel&) = delete;

protected:
    explicit CTransportChannel(int kind) : m_kind(kind) {}
    virtual ~CTransportChannel() {}

    void* m_impl = nullptr;
    int m_kind;
};

class CTransportChannelIntImpl;

// Interleaved channel: every byte of the RTSP connection passes through it.
// Received messages go to the command callback, '$' packets (whole, header
// included) to the media callback; sendCommand writes RTSP text, sendMedia
// ready-made '$' packets. Set-up runs on the owner's thread; callbacks arrive
// on reactor threads; sendMedia and sendCommand may come from any thread.
class CTransportChannelInterleave : public CTransportChannel {
public:
    // Null when memory runs out.
    static CTransportChannelInterleave* create();
    // Stops receiving, hands the transport to the reactor, destroys the
    // adapter and deletes the channel.
    void destroy();

    int setInterleaveChannelSock(int descriptor, bool ownSock);
    int setInterleaveChannelSock(const std::shared_ptr<VarEdovuradi::CSockStream>& sock, bool ownSock);
    int setCommandCallback(const ChannelCommandProc& proc);
    int setExceptionCallback(const ChannelExceptionProc& proc);
    // "RecvInteval", "TransportOptRecvBuffer", "TransportOptSndBuffer",
    // "TransportRtpPacketOptimizing".
    int setOption(const char* name, int* value, int length);
    // Enables a channel for sending (and, with setReceiveAddedOnly, for
    // receiving).
    int addInterleaveChannel(int channel);
    // With on, media on a channel never added is dropped, not delivered: a
    // peer cannot feed a channel it was never given. Off at creation.
    void setReceiveAddedOnly(bool on);
    // Installs the separator and starts receiving when a command or media
    // callback is installed.
    int setStreamSeparator(IStreamSeparator* separator, bool ownSeparator);
    int sendCommand(CMediaFrame& frame);

    int setTransStrategyProcessor(CTransportStrategy* strategy) override;
    int setMediaAdapter(IMediaAdapter* adapter) override;
    int setMediaCallback(const ChannelMediaProc& proc) override;
    // Writes the frame's extra packet and then its bytes, waiting while the
    // socket takes nothing (the transport fails a write stalled for 30 s).
    // 0, or -1.
    int sendMedia(CMediaFrame& frame, int channel, int reserved) override;
    void stop() override;
    int setStrategy(int type, int* value) override;
    void setFrameState(void* state) override;
    int getStrategy(int type, char* out) override;
    int setSendStateCallback(const ChannelSendStateProc& proc) override;

    // The frame consumer that a pacing thread calls: writes at most length
    // bytes of the frame from its read position (without moving it); bytes
    // written or a negative error.
    int onSend(NetAutoAdaptor::IMediaFrame* frame, int length, bool all);

private:
    CTransportChannelInterleave();
    ~CTransportChannelInterleave() override;
    CTransportChannelIntImpl* impl() const { return static_cast<CTransportChannelIntImpl*>(m_impl); }
};

class CTransportChannelIndImpl;

// Independent channel: one UDP transport per channel number. Frames to send
// are either '$' packets (header mode, the default: each payload becomes one
// datagram after its header is checked) or raw data such as a transport
// stream, cut into datagrams of whole units that fit the MTU.
class CTransportChannelIndepent : public CTransportChannel {
public:
    enum { workModeSendRecv = 0, workModeSendOnly = 1 };

    static CTransportChannelIndepent* create(int workMode);
    void destroy();

    // "MTU", "PKTSIZE" (positive), "PKTHDR".
    int setOption(const char* name, int* value, int length);
    // A UDP transport over descriptor for the channel number, sending to
    // address:port when both are given; starts receiving unless send-only.
    int addDataChannel(int descriptor, int channel, const char* address, int port, bool ownSock);
    int removeDataChannel(int channel);
    // 0 send buffer, 1 receive buffer, 4 multicast TTL, 6 SSRC filter.
    int setChannelOption(int channel, int option, int value);
    int setExceptionCallback(const ChannelExceptionProc& proc);

    int setTransStrategyProcessor(CTransportStrategy* strategy) override;
    int setMediaAdapter(IMediaAdapter* adapter) override;
    int setMediaCallback(const ChannelMediaProc& proc) override;
    int sendMedia(CMediaFrame& frame, int channel, int reserved) override;
    void stop() override;
    int setStrategy(int type, int* value) override;
    void setFrameState(void* state) override;

    // The frame consumer of a pacing thread; see the interleaved channel.
    int onSend(NetAutoAdaptor::IMediaFrame* frame, int length, bool all);
    // The datagram payload size of raw mode.
    int getPayloadSize() const;

private:
    explicit CTransportChannelIndepent(int workMode);
    ~CTransportChannelIndepent() override;
    CTransportChannelIndImpl* impl() const { return static_cast<CTransportChannelIndImpl*>(m_impl); }
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
