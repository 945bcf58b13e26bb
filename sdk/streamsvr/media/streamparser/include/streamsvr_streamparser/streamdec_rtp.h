// RTP packets to frames: raw frames (destination 5), private frames
// (destination 6) or the RTP packets themselves, frame by frame (destination
// 1). Feed one RTP packet per Input, or a run of interleaved packets each
// behind '$', channel and a 16-bit length; after kInputReady take frames from
// Output until it hands out an empty one. The decoder holds the input packets
// of the frame being assembled (it refers to their bytes), so callers must not
// change them until the frame is out.
#ifndef STREAMSVR_STREAMPARSER_STREAMDEC_RTP_H
#define STREAMSVR_STREAMPARSER_STREAMDEC_RTP_H

#include <vector>

#include "streamsvr/mediaframe.h"
#include "streamsvr_streamparser/kxframe.h"
#include "streamsvr_streamparser/rtp2frame.h"
#include "streamsvr_streamparser/streamdec.h"

namespace Korvex {
namespace StreamSvr {

// The parameters of one RTP track.
struct RtpDecodeParam {
    // RTP encode type (RtpEncodeType); 9 and 15: every frame arrives as a
    // whole private frame.
    int32_t encodeType;
    uint8_t payloadType;
    uint8_t channel;     // given to output frames and private headers
    uint8_t encodeCode;  // private-frame encode code
    struct {
        uint8_t frameRate;  // used while no rate has been measured
        uint32_t clockRate;
        // H.264 parameter sets (without start codes).
        const uint8_t* sps;
        int32_t spsLength;
        const uint8_t* pps;
        int32_t ppsLength;
        // MPEG-4 configuration.
        const uint8_t* config;
        uint16_t configLength;
    } video;
    struct {
        uint8_t trackCount;
        uint8_t trackIndex;  // 0..4
        struct {
            uint8_t channels;
            uint8_t sampleRateCode;
        } pairs[5];
        const uint8_t* vorbis;  // packed Vorbis configuration
        uint16_t vorbisLength;
    } audio;
    uint8_t dropOnLoss;  // a frame with a lost packet is discarded
    int32_t noChecksum;  // private frames get no body checksum block
};

class CStreamDecRtp;

class CStreamDecRtpNotify : public IRtpNotify {
public:
    explicit CStreamDecRtpNotify(CStreamDecRtp* decoder) : m_decoder(decoder) {}
    void onSsrcChanged(uint32_t oldSsrc, uint32_t newSsrc) override {}
    // Logs and steps the decoder's frame sequence counter, so the next frame
    // shows the gap.
    void onLostFrame(uint16_t lastSequence, uint16_t newSequence) override;

private:
    CStreamDecRtp* m_decoder;
};

class CStreamDecRtp : public CStreamDec {
public:
    enum { kHeldMax = 1024 };

    CStreamDecRtp(int srcType, int dstType);
    ~CStreamDecRtp() override;

    // 0, or 2 without an assembler.
    int SetParam(const RtpDecodeParam& param) override;
    // 1000 (call Output), 0 taken, 2 no assembler, 4 failed (partial frame dropped).
    int Input(CMediaFrame& frame) override;
    CMediaFrame& Output(CMediaFrame& frame) override;
    void Reset() override;
    int GetStatis(StreamStatis& statis) override;
    void PrintInfo() override;

    // The frame sequence counter (the sequence number of the next frame).
    uint32_t frameSequence() const { return m_sequence; }
    int heldCount() const { return m_held_count; }

    FrameStatis m_statis;

private:
    friend class CStreamDecRtpNotify;

    int putFrame(CMediaFrame& frame);
    CMediaFrame wrapFrame(int length);
    CMediaFrame rawFrame(int length);
    // The next ADTS frame of an AAC frame that holds several (one packet of
    // several access units), each handed out on its own.
    CMediaFrame nextAccessUnit();
    int copyOut(uint8_t* dst, int length);
    uint64_t frameTime() const;
    void fillFrameInfo(CMediaFrame& frame, uint64_t utcSeconds, const uint8_t* bytes, int length);
    void finishFrame();

    CRtp2Frame* m_rtp;
    std::vector<CMediaFrame> m_held;
    int m_held_count;
    int m_put_result;
    int m_pass_index;
    CStreamDecRtpNotify m_notify;
    KxFrameBuilder m_builder;
    RtpDecodeParam m_param;
    uint32_t m_sequence;
    uint64_t m_kx_ms_clock;
    uint16_t m_last_ms;
    // The reassembled AAC frame while its ADTS frames are handed out: the
    // bytes, where the next one starts, and how many went out.
    std::vector<uint8_t> m_units;
    size_t m_unit_at;
    int m_unit_index;
    const uint8_t* m_unit;  // the ADTS frame being handed out, else null
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
