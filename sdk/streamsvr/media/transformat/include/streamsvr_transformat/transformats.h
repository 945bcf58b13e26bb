// The concrete transformats that the creator component makes: RTP in,
// private frames out (the receive side of an RTSP client), and private frames
// in, RTP, TS in RTP or one TS stream out (the send side of a server).
#ifndef STREAMSVR_TRANSFORMAT_TRANSFORMATS_H
#define STREAMSVR_TRANSFORMAT_TRANSFORMATS_H

#include "streamsvr_streamparser/streamdec_rtp.h"
#include "streamsvr_streamparser/streamenc.h"
#include "streamsvr_transformat/transformatbase.h"

namespace Korvex {
namespace StreamSvr {

// Transformat packet types (not the stream-parser numbering).
enum TransformatPacketType {
    TRANSFORMAT_PRIVATE_FRAME = 0,
    TRANSFORMAT_PRIVATE_INTERLEAVED = 1,
    TRANSFORMAT_RTP = 2,
    TRANSFORMAT_TS_OVER_RTP = 3,
    TRANSFORMAT_RTP_PRIVATE = 5,  // RTP whose payloads are whole private frames
    TRANSFORMAT_TS = 7,
};

// setParameter takes the track description: its first word is the mode
// (1: the description a client received; 0: the one a server answered) and
// its text the SDP. The mode and each section's direction pick the tracks.

// RTP (source 2) or RTP of whole private frames (source 5) to private frames
// (destination 0). Takes its parameters once; later calls succeed unchanged.
class CTransformatRtpRaw : public CTransformat {
public:
    CTransformatRtpRaw(int dstType, int srcType);
    int setParameter(const StreamApp::SdpInfo& sdp) override;
    // Receiver statistics of the track: received SSRC, last sequence, losses.
    int getTrackInfo(int trackId, RtpHeaderInfo& info) override;

    // What the track's decoder was given (buffers not kept); for inspection.
    const RtpDecodeParam& decodeParam(int track) const;

protected:
    ~CTransformatRtpRaw() override;

private:
    bool m_param_set;
    RtpDecodeParam m_decode[kMaxTracks];
};

// Private frames to RTP (2), TS in RTP (3), RTP of whole private frames (5)
// or one TS stream (7).
class CTransformatKX : public CTransformat {
public:
    explicit CTransformatKX(int dstType);
    // The first success creates the encoders; later calls only hand them the
    // output record again (packet size, channel), and for TS the mux set-up.
    int setParameter(const StreamApp::SdpInfo& sdp) override;
    int input(int mediaIndex, CMediaFrame& frame) override;
    // Counts the octets and packets of the frames handed out.
    int output(int mediaIndex, CMediaFrame& frame) override;
    // Sender state of the track (next sequence, current RTP time); stores it.
    int getTrackInfo(int trackId, RtpHeaderInfo& info) override;
    // Hands the state stored by the last getTrackInfo back to the encoder, so
    // a PLAY after a PAUSE goes on with the same sequence and RTP time.
    int getTrackAttr(int trackId) override;

    // The TS mux parameters given to a track's encoder (index 0 for one TS
    // stream); videoEncodeType -2 while none was given. For inspection.
    const TsMuxParam& tsParam(int track) const;

protected:
    ~CTransformatKX() override;

private:
    bool m_initialised;
    CRtpSendState m_send_state[kMaxTracks];
    TsMuxParam m_ts[kMaxTracks];
};

// CTransformatKX for private frames from an interleaved connection: the
// 6-byte interleave heads that come between the frames are skipped.
class CTransformatKXInterleave : public CTransformatKX {
public:
    explicit CTransformatKXInterleave(int dstType);
    int input(int mediaIndex, CMediaFrame& frame) override;

protected:
    ~CTransformatKXInterleave() override;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
