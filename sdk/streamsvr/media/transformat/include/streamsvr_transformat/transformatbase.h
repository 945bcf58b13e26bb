#ifndef STREAMSVR_TRANSFORMAT_TRANSFORMATBASE_H
#define STREAMSVR_TRANSFORMAT_TRANSFORMATBASE_H

#include <stdint.h>

#include "memory/shared_ptr.h"
#include "streamapp_records/sdp_info.h"
#include "streamsvr/mediaframe.h"
#include "streamsvr_transport/media_adapter.h"

namespace Korvex {
namespace StreamSvr {

class CStreamParser;
struct PacketOutputParam;

// Track record of a transformat, one per media index, copied out whole.
struct RtpHeaderInfo {
    int32_t channel;     // low byte: interleave channel (setTrackEnable)
    int32_t trackId;     // -1 until the track is enabled
    uint32_t rtpTime;
    uint32_t octets;
    uint32_t packets;
    uint32_t ssrc;       // drawn at construction (0..32767)
    int32_t lostRecent;
    int32_t lostTotal;
    uint16_t sequence;
};
static_assert(sizeof(RtpHeaderInfo) == 36, "track record of 36 bytes");

// A media adapter filters the frames of a transformat per media (the MIKEY
// adapter encrypts or decrypts them there). Shared between the transformats
// of a session; the last holder ends it with its destroy.
Memory::TSharedPtr<IMediaAdapter> shareMediaAdapter(IMediaAdapter* adapter);

// Converts the media of one RTSP session from a source packet type to the
// destination type its consumer wants, track by track. Driven by one thread
// at a time; freed with release.
class ITransformat {
public:
    virtual ~ITransformat() {}
    virtual int setParameter(const StreamApp::SdpInfo& sdp);
    // 1: output ready; 0: frame taken; -1: refused or failed.
    virtual int input(int mediaIndex, CMediaFrame& frame) = 0;
    // 0 with the next frame; -1 when there is none.
    virtual int output(int mediaIndex, CMediaFrame& frame) = 0;
    virtual int getTrackInfo(int trackId, RtpHeaderInfo& info);
    virtual int setTrackEnable(int trackId, int channel);
    virtual void release() = 0;
    virtual int getTrackAttr(int trackId);
    virtual int setOption(const char* name, int* value, int length) = 0;
    virtual int setMediaAdapter(const Memory::TSharedPtr<IMediaAdapter>& adapter) = 0;
};

// The part every transformat shares: one stream parser and one track record
// per media index, options, and the optional media adapter.
class CTransformat : public ITransformat {
public:
    enum {
        kMaxTracks = 8,
        kPacketTypeNone = 11,
        kDefaultPacketSize = 1460,
        // Destination types this base treats specially.
        kDstPrivateFrame = 0,
        kDstRawFrame = 5,
        kDstFrameAuto = 7,
    };

    int input(int mediaIndex, CMediaFrame& frame) override;
    int output(int mediaIndex, CMediaFrame& frame) override;
    // -1 for a track id outside 0..7.
    int getTrackInfo(int trackId, RtpHeaderInfo& info) override;
    int setTrackEnable(int trackId, int channel) override;
    void release() override;
    int setOption(const char* name, int* value, int length) override;
    int setMediaAdapter(const Memory::TSharedPtr<IMediaAdapter>& adapter) override;

    // The parser of a media index, or null; for inspection.
    const CStreamParser* streamParser(int mediaIndex) const;

protected:
    CTransformat();
    ~CTransformat() override;

    // A parser for the media index from CStreamParser::Create, unless it has
    // one; 0, or -1 when the pair is not supported.
    int createStreamParser(int mediaIndex, int srcType, int dstType);
    // How the packets of track t leave its encoder: interleaved behind '$'
    // and the track's channel, all packets of a frame in one buffer.
    PacketOutputParam outputParam(int track) const;

    int32_t m_dst_type;
    Memory::TSharedPtr<CStreamParser> m_stream_parser[kMaxTracks];
    RtpHeaderInfo m_track[kMaxTracks];
    int32_t m_pkt_size;
    int32_t m_src_type;
    int32_t m_optimizing_sum;
    uint8_t m_input_fail;
    Memory::TSharedPtr<IMediaAdapter> m_adapter;
    CMediaFrame m_adapter_frame;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
