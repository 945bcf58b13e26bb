// The face of one RTSP client session that its users hold: it makes the
// engine for the transport, forwards start, play, pause, media enabling and
// frame attachment to it, keeps the per-request extra headers, sets the
// session's options, and closes the session. Only TCP sessions (interleaved
// media) exist so far.
#pragma once

#include <cstdint>

#include "streamapp_rtsp/rtsp_range.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"

namespace Korvex {
namespace StreamApp {

// Option 9's block: bit 0 of flags enables the media session's event 9,
// which then goes to callback.
struct RtspEventOption {
    uint8_t flags;
    RtspEventProc callback;
};

class CRtspClientSession {
public:
    enum { kTransUdp = 0, kTransTcp = 1, kTransMulticast = 2 };

    // Null for a transport above 2 or one not built (UDP). packetTypeFlag
    // fixes the packet type to RTP. The reactor pool must be built.
    static CRtspClientSession* create(int transProtocol, bool packetTypeFlag);

    int start(const char* url, int ownerId, int socketFd, const RtspMessageProc& messageProc);
    int attachFrameProc(int packetType, const RtspFrameProc& proc);
    // The PLAY request's range, speed and mode (0 Speed header, else Scale).
    int setPlayParams(const RangeInfo& range, float speed, uint8_t mode);
    int play();
    int pause();
    int enableMedia(int mediaIndex);
    // One extra header (replace mode) for a method's requests: 0, 1, 4, 6, 7,
    // 9; 10 for every request; 3 for each medium set up so far.
    int addHeader(const char* name, const char* value, int method);
    int setOption(int id, int len, const void* value);
    // Ends the session and frees the holder.
    void close();

    CRtspClientSessionImpl* impl() { return m_impl; }

private:
    explicit CRtspClientSession(CRtspClientSessionImpl* impl) : m_impl(impl) {}
    ~CRtspClientSession() = default;
    CRtspClientSession(const CRtspClientSession&) = delete;
    CRtspClientSession& operator=(const CRtspClientSession&) = delete;

    CRtspClientSessionImpl* m_impl;
};

}  // namespace StreamApp
}  // namespace Korvex
