// The client engine's view of its media session: the few operations it asks
// of it, in the engine's own terms, and the media events passed back to the
// engine. Owned by the engine (create / destroy).
#pragma once

#include <cstdint>

#include "infra/function.h"
#include "streamapp_records/sdp_info.h"
#include "streamapp_rtspclient/rtsp_client_session_impl.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_mediasession/data_source.h"

namespace Korvex {
namespace StreamSvr {
class CTransportChannel;
class IMediaAdapter;
class ITransformat;
}  // namespace StreamSvr

namespace StreamApp {

// One medium as a SETUP answer configures it.
struct ClientMediaConfig {
    int mediaIndex = 0;
    int direction = 1;  // 1 receive, 2 send
    int firstChannel = -1;
    int secondChannel = -1;
    int packetType = RTSP_PACKET_RTP;
    int packetSize = 1460;
    bool privateTransformat = false;  // packet types 0 and 9: private-frame transformats
    SdpInfo sdp;
    uint8_t packetOption = 0;
};

class CClientMedia {
public:
    // (event, data): the media session's events.
    typedef Ravud::TFunction<int, int, void*> EventProc;

    // Null when the media session cannot be made.
    static CClientMedia* create(const EventProc& events);
    void destroy();

    int setTransport(StreamSvr::CTransportChannel* channel);
    int setOption(int id, int32_t value);
    // kind 1 receive only, 2 or 3 with sending: then the live source that
    // supplies what is sent comes from source (called with the URL).
    int setDataSource(int kind, const char* url, const StreamSvr::LiveStreamCreateProc& source);
    int configMedia(const ClientMediaConfig& config);
    int playAll();
    void stopAll();
    int attachFrameProc(int packetType, const RtspFrameProc& proc);
    int detachFrameProc(int packetType);
    int startStreaming();
    int setMediaAdapter(StreamSvr::IMediaAdapter* adapter);

private:
    explicit CClientMedia(const EventProc& events);
    ~CClientMedia();
    CClientMedia(const CClientMedia&) = delete;
    CClientMedia& operator=(const CClientMedia&) = delete;

    struct Internal;
    Internal* m_internal;
};

}  // namespace StreamApp
}  // namespace Korvex
