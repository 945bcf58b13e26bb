// Frames to RTP, TS, PS or TS over RTP. Feed one frame (a private frame or a
// bare elementary-stream frame, with its type letter and stage-0 time stamp
// in milliseconds) per Input; after kInputReady take the packets from Output
// until it hands out an empty frame, one packet per call or all of the frame
// in one buffer, optionally each behind the 4-byte interleave prefix.
#ifndef STREAMSVR_STREAMPARSER_STREAMENC_H
#define STREAMSVR_STREAMPARSER_STREAMENC_H

#include <stdint.h>

#include <atomic>
#include <vector>

#include "streamsvr/mediaframe.h"
#include "streamsvr_streamparser/stmp.h"
#include "streamsvr_streamparser/stmp_ps.h"
#include "streamsvr_streamparser/stmp_ts.h"
#include "streamsvr_streamparser/streamparser.h"

namespace Korvex {
namespace StreamSvr {

enum {
    RTP_SEND_FLAG_EXTENSION = 0x1,      // the 16-byte extension goes in front of every payload
    RTP_SEND_FLAG_PRIVATE_FRAMES = 0x2, // frames are carried whole as private frames
    RTP_SEND_EXTENSION_SIZE = 16,
};

// The RTP parameters of one track, also the state read back.
class CRtpSendState {
public:
    // Random sequence number, time-stamp base and SSRC; clock 90000.
    CRtpSendState();
    CRtpSendState(int32_t encodeType, uint8_t payloadType, uint16_t sequence, uint32_t timeStampBase,
                  uint32_t ssrc, uint32_t clockRate, uint32_t flags, int32_t extensionLength,
                  const uint8_t* extension);

    int32_t encodeType;
    uint8_t payloadType;
    uint16_t sequence;       // of the next packet
    uint32_t timeStampBase;  // read back: the time stamp of the current frame
    uint32_t ssrc;
    uint32_t clockRate;
    uint32_t flags;
    int32_t extensionLength;  // 0: none
    // Profile 0xABAC, length 3 words, 12 data bytes.
    uint8_t extension[RTP_SEND_EXTENSION_SIZE];
};

// How packets leave the encoder.
struct PacketOutputParam {
    int32_t interleaved;  // nonzero: each packet behind magic, channel, 16-bit length
    uint8_t magic;
    uint8_t channel;
    uint8_t oneBuffer;    // nonzero: all packets of a frame in one output frame
    int32_t packetSize;   // kept, not used by the encoder
};

// Encode types are RTP encode types; -1 means none.
struct TsMuxParam {
    int32_t videoEncodeType;
    int32_t audioEncodeType;
    int32_t packetsPerOutput;  // TS packets per output packet
};

struct PsMuxParam {
    int32_t videoEncodeType;
    int32_t audioEncodeType;
    int32_t maxPesPayload;
    int32_t bitRate;  // bits per second
};

// The TS and PS stream kind of an RTP encode type.
int stream_kind_of_encode_type(int encodeType);

// A packer: one frame in, its packets out in order.
class IFrame2Packet {
public:
    virtual ~IFrame2Packet() {}
    // -> 0 or -1.
    virtual int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeStamp, int frameType) = 0;
    virtual int GetPacketCount() = 0;
    // Bytes of the current packet (without the RTP extension the packer adds).
    virtual int GetPacketSize() = 0;
    // Writes the current packet, GetPacketSize() + extensionBytes() bytes.
    virtual int GetPacket(uint8_t* destination) = 0;
    virtual int NextPacket() = 0;
    virtual int GetRemainSize() = 0;
    // Bytes the packer adds to every packet beyond GetPacketSize.
    virtual int extensionBytes() const { return 0; }
};

class CFrame2Rtp : public IFrame2Packet {
public:
    CFrame2Rtp();
    ~CFrame2Rtp() override;
    CFrame2Rtp(const CFrame2Rtp&) = delete;
    CFrame2Rtp& operator=(const CFrame2Rtp&) = delete;

    int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeStamp, int frameType) override;
    int GetPacketCount() override { return m_count; }
    int GetPacketSize() override;
    int GetPacket(uint8_t* destination) override;
    int NextPacket() override;
    int GetRemainSize() override;
    int extensionBytes() const override;

    void setRtp(uint32_t ssrc, uint8_t payloadType, uint16_t sequence, uint32_t timeStampBase, uint32_t clockRate);
    void setExtension(uint32_t flags, const uint8_t* extension);
    // The time stamp of the current frame.
    uint32_t timeStamp() const;
    uint32_t ssrc() const { return m_ssrc; }
    uint8_t payloadType() const { return m_pt; }
    uint16_t sequence() const { return m_seq; }
    uint32_t clockRate() const { return m_clock; }

private:
    int32_t m_enc_type;
    uint32_t m_ssrc;
    uint8_t m_pt;
    // The next sequence number and the last frame's time: a session reads
    // them for its PLAY answer's RTP-Info while frames go out.
    std::atomic<uint16_t> m_seq;
    uint32_t m_ts_base;
    uint32_t m_clock;
    std::atomic<uint64_t> m_elapsed;
    uint64_t m_first_time;
    stmp_node m_head;
    stmp_node* m_current;
    int32_t m_count;
    int32_t m_index;
    uint32_t m_flags;
    uint8_t m_extension[RTP_SEND_EXTENSION_SIZE];
    uint8_t m_assist[8];
    uint8_t m_unsupported;
    int32_t m_frame_type;
    std::vector<uint8_t> m_samples;  // L16 samples turned in place
};

class CFrame2Ts : public IFrame2Packet {
public:
    CFrame2Ts();
    ~CFrame2Ts() override;
    CFrame2Ts(const CFrame2Ts&) = delete;
    CFrame2Ts& operator=(const CFrame2Ts&) = delete;

    // Stream kinds (-1: none); audio only when AAC.
    void setUp(int videoKind, int audioKind, int packetsPerOutput);
    int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeStamp, int frameType) override;
    int GetPacketCount() override;
    int GetPacketSize() override;
    int GetPacket(uint8_t* destination) override;
    int NextPacket() override;
    int GetRemainSize() override { return m_length - m_offset; }
    const uint8_t* data() const { return m_buffer.data() + m_offset; }

private:
    std::vector<uint8_t> m_buffer;
    int32_t m_chunk;  // packets per output packet x 188
    int32_t m_frames;
    int32_t m_length;
    int32_t m_offset;
    bool m_audio_only;
    bool m_pcr_set;
    stmp_ts_program_info m_info;
};

class CFrame2Ps : public IFrame2Packet {
public:
    CFrame2Ps();
    ~CFrame2Ps() override;
    CFrame2Ps(const CFrame2Ps&) = delete;
    CFrame2Ps& operator=(const CFrame2Ps&) = delete;

    void setUp(int videoKind, int audioKind, int maxPesPayload, int muxRate);
    int PutFrame(const uint8_t* data, int length, int encodeType, uint64_t timeStamp, int frameType) override;
    int GetPacketCount() override { return static_cast<int>(m_pieces.size()); }
    int GetPacketSize() override;
    int GetPacket(uint8_t* destination) override;
    int NextPacket() override;
    int GetRemainSize() override;

private:
    static void onPiece(const uint8_t* piece, int32_t length, void* user);

    std::vector<uint8_t> m_buffer;
    int32_t m_max_pes;
    int32_t m_length;
    std::vector<int32_t> m_pieces;
    size_t m_piece;
    int32_t m_offset;
    stmp_ps_program_info m_info;
};

class CStreamEnc : public CStreamParser {
public:
    // Source 7 to the destinations 1, 2, 3 and 8; null (logged) otherwise.
    // The caller owns the encoder.
    static CStreamEnc* Create(int srcType, int dstType);

    CStreamEnc(int srcType, int dstType);
    ~CStreamEnc() override;

    int SetParam(const PsMuxParam& param) override;
    int SetParam(const TsMuxParam& param) override;
    int SetParam(const CRtpSendState& param) override;
    int SetParam(const PacketOutputParam& param) override;
    int GetParam(CRtpSendState& state) override;
    int GetStatis(StreamStatis& statis) override;
    // 1000 (call Output), 2 no packer, 3 no data, 4 the frame could not be cut.
    int Input(CMediaFrame& frame) override;
    CMediaFrame& Output(CMediaFrame& frame) override;

    FrameStatis m_statis;

private:
    int extensionBytes() const;

    CMediaFrame m_held;
    PacketOutputParam m_output;
    CRtpSendState m_rtp_state;
    TsMuxParam m_ts_param;
    PsMuxParam m_ps_param;
    IFrame2Packet* m_packer;
    CFrame2Ts* m_ts;  // TS over RTP: the TS packer in front of the RTP one
    int m_frame_type;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
