// The face of one RTSP client session that its users hold (the StreamClient
// wrapper, the component client of the stream sources): it picks the session
// by transport, forwards start, play, pause, media set-up and frame delivery,
// keeps the per-request extra headers and the session's options, and ends the
// session.
//
// The holder is an ordinary object; the session behind it lives on the
// reactor, which frees it after close(). Calls may come from any thread.
#pragma once

#include <cstdint>

#include "infra/function.h"
#include "infra/mutex.h"
#include "streamapp_rtsp/rtsp_range.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"

namespace Korvex {
namespace StreamApp {

// Option 9's value: event 9 of the media session goes to proc when bit 0 of
// flags is set.
struct RtspClientEventOption {
    uint8_t flags;
    RtspEventProc proc;
};

// The value of the "Require" header that asks for the ONVIF audio back channel.
extern const char kOnvifBackChannelTag[];

class CRtspClientSession {
public:
    enum Option {
        OPT_PACKET_OPTION = 0,     // 1 byte
        OPT_KEEPALIVE_METHOD = 1,  // int32: 0 OPTIONS, 9 GET_PARAMETER, -1 none
        OPT_KEEPALIVE_INTERVAL = 2,  // int32 microseconds, at least 10000
        OPT_BACK_CHANNEL = 3,      // no value
        OPT_ENCRYPT = 4,           // a StreamClientEncryptParam (1044 bytes), TCP only
        OPT_RECV_BUFFERS = 5,      // two int32: UDP data channels, TCP channel; 0 keeps the default
        OPT_OPTIMIZING = 6,        // int32: 1 sets the optimisation bit
        OPT_PACKET_TYPE = 7,       // int32: 0..10
        OPT_CSEQ_BLOCK = 8,        // 40 bytes; the second int32 is the next CSeq
        OPT_EVENT_CALLBACK = 9,    // RtspClientEventOption
        OPT_BUFFER_STRATEGY = 10,  // int32, sent with SET_PARAMETER
        OPT_REDIRECT_DISABLE = 11, // 1 byte: non-zero reports every redirect instead of following it
    };

    // transProtocol: 0 UDP unicast, 1 TCP, 2 UDP multicast. packetTypeFlag
    // fixes the packet type to RTP. Null for a transport above 2 or when the
    // session cannot be made. The reactor's pool must be built.
    static CRtspClientSession* create(int transProtocol, bool packetTypeFlag);
    // Closes the session if that has not been done.
    ~CRtspClientSession();
    CRtspClientSession(const CRtspClientSession&) = delete;
    CRtspClientSession& operator=(const CRtspClientSession&) = delete;

    // 0 when connecting has begun or the socket (> 0) was adopted; -1.
    int start(const char* url, int ownerId, int socketFd, const RtspMessageProc& messageProc);
    int attachFrameProc(int packetType, const RtspFrameProc& proc);
    int detachFrameProc(int packetType);
    // The range, speed and mode of the next PLAY; 0.
    int setPlayParams(const RangeInfo& range, float speed, uint8_t mode);
    // Sets up the media not set up yet, then PLAY.
    int play();
    // PAUSE without a Range; 0.
    int pause();
    // SETUP of one medium; -1 for index -1 or a refused index.
    int enableMedia(int mediaIndex);
    // One extra header in replace mode for the method's requests (10: every
    // request; 3: the SETUPs made so far). -1 for a refused method, a null
    // name, or a name or value that would forge header lines.
    int addHeader(const char* name, const char* value, int method);
    // 0 or -1 (see Option).
    int setOption(int id, int len, const void* value);
    // One audio frame to the server on the back channel; -1 when it cannot go.
    int sendTalkFrame(StreamSvr::CMediaFrame& frame);
    // TEARDOWN and the session's end; a second call only logs.
    void close();

    // The transport number and the session (null after close), for the
    // holder's users and tests.
    int transport() const { return m_transport; }
    CRtspClientSessionImpl* impl() { return m_impl; }
    // Media of the description (0 until it arrived; -1 after close).
    int mediaCount();
    bool mediaInfo(int index, int& type, int& direction);
    const char* sdpText();

private:
    CRtspClientSession(CRtspClientSessionImpl* impl, int transport);
    void addBackChannelHeader();

    Ravud::CMutex m_lock;  // guards m_impl against close
    CRtspClientSessionImpl* m_impl;
    const int m_transport;
};

}  // namespace StreamApp
}  // namespace Korvex
