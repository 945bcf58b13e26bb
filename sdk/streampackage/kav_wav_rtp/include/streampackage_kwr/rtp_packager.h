// The RTP packager (package type 9): each frame becomes a run of RTP packets
// (RFC 3550) with separate identities for video and audio. H.264 goes as
// single NAL unit packets and FU-A (RFC 6184), H.265 as single units and
// fragmentation units (RFC 7798), JPEG by RFC 2435, AAC with RFC 3640 AU
// headers, MPEG audio with the RFC 2250 header, anything else by plain
// fragmentation. Each output unit is the optional custom data, an optional
// 2-byte big-endian length and the RTP packet.
#ifndef STREAMPACKAGE_KWR_RTP_PACKAGER_H
#define STREAMPACKAGE_KWR_RTP_PACKAGER_H

#include <cstdint>
#include <vector>

#include "streampackage_base/package.h"

namespace Korvex {
namespace StreamPackage {

class CRtpPacket : public CPackage, public IRtpPackageParams {
public:
    enum { WORK_BUFFER_SIZE = 1048576, DEFAULT_MAX_PACKET = 1000, MAX_AUDIO_FRAME = 1500 };

    CRtpPacket(int packageType, const SGPackageCallbacks* callbacks);
    ~CRtpPacket() override;

    int open() override { return SG_OK; }
    int close() override { return SG_OK; }
    int writeHeader(const SGStreamInfo* info, Memory::CPacket* packet) override;
    int writeTail(void* first, void* second) override;
    int inputFrameTo(const SGFrameInfo* frame, Memory::CPacket* packet) override;
    int inputFrame(const SGFrameInfo* frame, void* unused) override;
    // The header extension data (copied; null clears it).
    int setParamData(const uint8_t* data, uint32_t length) override;
    int getParamData(const uint8_t** data, uint32_t* length) override;
    bool isSupported(const SGFrameInfo* frame) override;
    int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;
    int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

    void setRtpParam(const RtpPackageParam& param) override;
    void getRtpParam(RtpPackageParam& param) override;

    // False, nothing changed, for a null pointer or a length above 127
    // (video) or 4 (audio).
    bool setCustomData(const uint8_t* data, uint32_t length);
    bool setAudioCustomData(const uint8_t* data, uint32_t length);
    void setAudioSampleRate(int32_t rate) { m_audioRate = rate; }
    void setPayloadType(int32_t type) { m_videoPt = type & 0x7F; }
    void setAudioPayloadType(int32_t type) { m_audioPt = type & 0x7F; }

    uint32_t videoSsrc() const { return m_videoSsrc; }
    uint32_t audioSsrc() const { return m_audioSsrc; }
    uint16_t videoSequence() const { return m_videoSeq; }
    uint16_t audioSequence() const { return m_audioSeq; }
    uint32_t videoTimestamp() const { return m_videoTs; }
    uint32_t audioTimestamp() const { return m_audioTs; }

private:
    struct Identity {
        uint16_t* sequence;
        uint32_t timestamp;
        uint32_t ssrc;
        int32_t payloadType;
    };
    enum Custom { CUSTOM_NONE, CUSTOM_VIDEO, CUSTOM_AUDIO };

    int packetize(const SGFrameInfo& frame, uint8_t* out, uint32_t capacity);
    // Moves the frame's clock by the time since the previous frame of its
    // kind (40 ms for a step of 4 s or more, or backwards).
    void advanceClock(const SGFrameInfo& frame);
    int packGeneric(const SGFrameInfo& frame);
    int packH264(const SGFrameInfo& frame);
    int packH265(const SGFrameInfo& frame);
    int packJpeg(const SGFrameInfo& frame);
    // Starts a unit: custom data, room for the length when prefixed, the RTP
    // header. Returns the RTP packet start, or null without room for
    // header + payloadRoom more bytes.
    uint8_t* beginUnit(const Identity& id, Custom custom, bool prefixed, uint32_t payloadBytes);
    // Ends the unit begun last: its RTP packet is rtpLength bytes.
    void endUnit(uint8_t* rtp, uint32_t rtpLength, bool marker);
    uint32_t headerLength() const;
    uint32_t maxPacket() const { return m_maxPacket != 0 ? m_maxPacket : uint32_t(DEFAULT_MAX_PACKET); }
    Identity videoIdentity() { return Identity{&m_videoSeq, m_videoTs, m_videoSsrc, m_videoPt}; }
    Identity audioIdentity() { return Identity{&m_audioSeq, m_audioTs, m_audioSsrc, m_audioPt}; }
    void deliver(const uint8_t* start);

    uint8_t* m_work = nullptr;
    uint8_t* m_out = nullptr;  // start of the current frame's output
    uint32_t m_capacity = 0;
    uint32_t m_total = 0;
    uint32_t m_unitStart = 0;
    bool m_unitPrefixed = false;
    uint32_t m_unitCustom = 0;
    std::vector<uint32_t> m_unitLengths;
    std::vector<uint32_t> m_nalStarts;

    uint16_t m_videoSeq = 0;
    uint16_t m_audioSeq = 0;
    uint32_t m_videoTs = 0;
    uint32_t m_audioTs = 0;
    uint32_t m_videoSsrc = 0;
    uint32_t m_audioSsrc = 0;
    int32_t m_audioRate = 0;
    uint32_t m_initialVideoTs = 0;
    uint32_t m_initialAudioTs = 0;
    int64_t m_prevVideoTime = -1;  // ms; -1 = none yet
    int64_t m_prevAudioTime = -1;
    uint64_t m_audioFraction = 0;  // audio clock remainder, sample-milliseconds
    bool m_clockLoaded = false;
    int32_t m_videoPt = 0;
    int32_t m_outputAll = 0;
    int32_t m_audioPt = 0;
    std::vector<uint8_t> m_extension;
    uint32_t m_maxPacket = 0;
    std::vector<uint8_t> m_custom;
    std::vector<uint8_t> m_audioCustom;
};

}  // namespace StreamPackage
}  // namespace Korvex

#endif
