// The RTP assembler of the RTP decoder: collects the packets of one frame of
// one track, detects loss, duplicates, SSRC changes and frame ends, and has
// the codec's reassembly routine turn the payloads into one frame. It refers
// to the packets' bytes instead of copying them, so they must stay alive (and
// unchanged) until the frame has been taken or the nodes reset. One thread at
// a time drives it.
#ifndef STREAMSVR_STREAMPARSER_RTP2FRAME_H
#define STREAMSVR_STREAMPARSER_RTP2FRAME_H

#include <stdint.h>

#include "streamsvr_streamparser/stmp.h"
#include "streamsvr_streamparser/stmp_reassembly.h"

namespace Korvex {
namespace StreamSvr {

class CTs2Frame;

// The assembler's listener.
class IRtpNotify {
public:
    virtual ~IRtpNotify() {}
    virtual void onSsrcChanged(uint32_t oldSsrc, uint32_t newSsrc) = 0;
    // A gap in the numbering: the last sequence number and the new one.
    virtual void onLostFrame(uint16_t lastSequence, uint16_t newSequence) = 0;
    virtual void onReserved() {}
};

class CRtp2Frame {
public:
    // Results of PutPacket.
    enum {
        PUT_ERROR = -1,
        PUT_TAKEN = 0,
        PUT_FRAME_COMPLETE = 1,   // the frame ends with this packet
        PUT_FRAME_BEFORE = 2,     // the frame before this packet is complete; the packet was not taken
        PUT_HEADERS_ONLY = 3,     // parameter sets or SEI only; kept for the next frame
    };

    CRtp2Frame();
    ~CRtp2Frame();
    CRtp2Frame(const CRtp2Frame&) = delete;
    CRtp2Frame& operator=(const CRtp2Frame&) = delete;

    // One RTP packet, optionally behind the 4-byte interleave prefix.
    int PutPacket(const uint8_t* bytes, int length);

    // Set-up.
    void setEncodeType(int type);
    void setPayloadType(uint8_t payloadType) { m_pt = payloadType; }
    void setSampleRate(int hz) { m_sample_rate = hz; }
    int sampleRate() const { return m_sample_rate; }
    void setChannels(int channels) { m_channels = channels; }
    void setVideoClockRate(int hz) { m_video_clock = hz; }
    void setDropOnLoss(bool on) { m_drop_on_loss = on ? 1 : 0; }
    void setNotify(IRtpNotify* notify) { m_notify = notify; }
    // MPEG-4 configuration, or H.264 parameter sets already behind start codes.
    void setParamSets(const uint8_t* bytes, int length);
    // -> 0 or -1 (logged): the packed Vorbis configuration.
    int SetVorbisHeaders(const uint8_t* bytes, uint16_t length);

    // The assembled frame.
    int frameLength() const;
    // Copies the frame into dst (frameLength bytes); the bytes written, -1 on error.
    int copyFrame(uint8_t* dst, int size);
    int frameType() const;
    // Milliseconds since the first packet; pictures sent in decoding order
    // (B-frames) step back as their RTP time stamps do. Never below 0.
    uint64_t frameTime() const { return m_frame_time > 0 ? static_cast<uint64_t>(m_frame_time) : 0; }
    uint64_t absoluteTime() const { return m_abs_time; }
    uint32_t lastSsrc() const { return m_last_ssrc; }
    uint16_t lastSequence() const { return m_last_seq; }
    // Reading the recent count clears it.
    uint32_t takeLostRecent();
    uint32_t lostTotal() const { return m_lost_total; }
    int width() const;
    int height() const;
    int interlaced() const;
    uint8_t assistKind() const { return m_assist_kind; }
    const stmp_mpa_info& mpaInfo() const { return m_mpa; }
    // The TS assembler's codec as a private encode code (types 4 only); 255 when unknown.
    int tsEncodeCode() const;
    int encodeType() const { return m_enc_type; }
    int nodeCount() const { return m_count; }

    // Empties the node list and the TS assembler's frame.
    void resetNodes();

private:
    int makeFrame();
    int makeTsFrame();
    bool startsFrame(const uint8_t* payload, int length) const;
    void append(const uint8_t* packet, int length, int header, int padding, int extension);

    int32_t m_enc_type;
    uint8_t m_pt;
    int32_t m_sample_rate;
    int32_t m_channels;
    stmp_node m_head;
    stmp_node* m_write;
    int32_t m_count;
    int64_t m_frame_time;
    uint64_t m_abs_time;
    uint32_t m_last_ts;
    uint32_t m_last_ssrc;
    uint16_t m_last_seq;
    uint64_t m_packet_count;
    stmp_video_info m_video;
    stmp_mpa_info m_mpa;
    IRtpNotify* m_notify;
    uint8_t m_drop_on_loss;
    uint8_t m_loss;
    CTs2Frame* m_ts;
    uint8_t m_assist_kind;
    uint32_t m_lost_total;
    uint32_t m_lost_recent;
    stmp_vorbis_config m_vorbis;
    uint8_t m_vorbis_pending;
    uint8_t m_probe_done;
    uint8_t m_foreign_numbering;
    uint8_t m_probe_pending;
    int32_t m_probe_seq;
    int32_t m_video_clock;
    uint8_t m_unsupported;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
