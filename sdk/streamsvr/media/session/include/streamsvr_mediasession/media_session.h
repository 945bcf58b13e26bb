// A media session binds the media of one RTSP session to a transport channel.
// Receiving (the RTSP client): RTP of each track goes through the data sink,
// which hands frames to the procedures attached per destination packet type;
// RTCP goes to the track's RTCP parser. Sending (the RTSP server): frames of a
// data source are held back until the first key frame and go out through the
// channel. Both sides keep RTCP reports on a 5-second session timer and send
// BYE when the source ends. Results reach the owner's IMediaEventObserver.
#pragma once

#include <cstdint>

#include "infra/function.h"
#include "memory/shared_ptr.h"
#include "streamapp_records/sdp_info.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_mediasession/data_sink.h"
#include "streamsvr_mediasession/data_source.h"
#include "streamsvr_transformat/transformatbase.h"
#include "streamsvr_transport/frame_state.h"
#include "streamsvr_transport/media_adapter.h"
#include "streamsvr_transport/transport_channel.h"

namespace Korvex {
namespace VarEdovuradi {
class CMediaStreamSender;
}

namespace StreamSvr {

// Media events the session raises (besides the frame-state events 9 and 15).
enum MediaSessionEvent {
    mediaEventConnectReset = 4,  // {index, 17, "connect was reset"}
    mediaEventRtcpBye = 5,       // {index, 23, "receive rtcp bye packet"}
    mediaEventSendRtcp = 6,      // RTCP received on a track the session sends
    mediaEventRecvRtcp = 7,      // RTCP received on a track the session receives
    mediaEventPacket = 10,       // every packet the channel delivers
    mediaEventContentChange = 16,
};

// Bits of a track's direction and of the session's.
enum { dataIn = 1, dataOut = 2 };

// The session's record is the frame state's.
typedef MediaEventRecord CFrameStateEvent;

// (media index, frame): frames as the session sends them.
typedef Ravud::TFunction<void, int, CMediaFrame&> SessionFrameProc;

struct MediaConfigInfo {
    int mediaIndex = 0;     // 0..7
    int dataDirection = 0;  // dataIn, dataOut
    int rtpChannel = -1;
    int rtcpChannel = -1;
    int pkttype = -1;
    int packetSize = 0;
    TransformatCreateProc transformatCreateProc;    // the data source's
    TransformatCreateProc dataSinkTransformatProc;  // may be empty
    StreamApp::SdpInfo sdp;
    bool needRtcp = true;
};

struct DataSourceInfo {
    enum { makeSink = 1, makeSource = 2 };
    int flags = 0;
    int type = dataSourceNone;
    char sourceId[256] = {0};
    LiveStreamCreateProc liveCreateProc;
    VodStreamCreateProc vodCreateProc;
};

enum { rangeNpt = 0, rangeClock = 1, rangeByte = 2, rangeIndex = 4 };

struct MediaPlayRequest {
    int mediaIndex = -1;  // -1: all
    double speed = 1.0;
    int rangeKind = rangeNpt;  // another value: none
    double nptStart = 0;       // seconds
    double nptEnd = 0;         // 0: open
    ClockTime clockStart;
    ClockTime clockEnd;
    int64_t byteStart = 0;
    int64_t byteEnd = 0;
    int indexStart = 0;
    int indexEnd = 0;
    bool iFrameOnly = false;
};

struct MediaPlayInfo {
    int mediaIndex = -1;
    int rangeKind = rangeNpt;
    double nptStart = 0;  // whole seconds
    double nptEnd = 0;
    ClockTime clockStart;
    ClockTime clockEnd;
    int64_t byteStart = 0;
    int64_t byteEnd = 0;
    // trackId: the media index, -1 when the track is not in the session.
    RtpHeaderInfo tracks[8];
};

class CMediaSessionImpl;

class CMediaSession {
public:
    enum { kMaxMedia = 8 };
    enum { optionSumVerify = 0, optionCountSentBytes = 1, optionFrameState = 2, optionTimeZone = 3 };

    // Null when memory is short.
    static CMediaSession* create(IMediaEventObserver* observer);
    // A receiving session's data sink goes first, then the session.
    static void destroy(CMediaSession* session);
    // The manager's count of the live source with that id, -1 when none.
    static long getDataSourceRefCount(const char* sourceId);

    // Once; the sender is kept when the session holds none yet.
    virtual int setTransport(CTransportChannel* channel, VarEdovuradi::CMediaStreamSender* sender);
    virtual int setDataSource(const DataSourceInfo& info);
    // Out: the media index and the track's SSRC (0 when unknown).
    virtual int configMedia(const MediaConfigInfo& info, int* mediaIndex, uint32_t* ssrc);
    virtual int playMedia(const MediaPlayRequest& request, MediaPlayInfo* response);
    virtual int pauseMedia();
    // -1: every track; the session is cleaned up once no track is left.
    virtual int stopMedia(const int* mediaIndex);
    virtual int attachDataProc(int dstPacketType, const CDataSink::DataProc& proc);
    virtual int detachDataProc(int dstPacketType);
    virtual int startStreaming(const SessionFrameProc& proc);
    virtual int getPlayResponseInfo(const MediaPlayRequest& request, MediaPlayInfo* response);
    virtual int setOption(int option, const void* value, int length);
    // The bytes sent since the last call (the count starts over).
    virtual int getSendStatistics(int* dataSourceType, uint64_t* sentBytes);
    virtual int setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter);
    virtual int getInfo(int64_t* out);
    virtual int updateMedia(StreamApp::SdpInfo* sdp);
    virtual ~CMediaSession();

    CMediaSession(const CMediaSession&) = delete;
    CMediaSession& operator=(const CMediaSession&) = delete;

    // For inspection: the track's RTCP parser made by playMedia, or null.
    bool hasRtcpParser(int mediaIndex) const;

protected:
    explicit CMediaSession(IMediaEventObserver* observer);
    CMediaSessionImpl* m_impl;
};

}  // namespace StreamSvr
}  // namespace Korvex
