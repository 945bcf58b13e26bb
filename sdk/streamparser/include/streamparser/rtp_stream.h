// RTP packets (RFC 3550), one whole packet per input call, turned into video,
// audio and data frames. The user names the payload types and encode types
// through the "rtp_" parameters; each medium gets one container, chosen by
// its encode type, that strips the RTP header, gathers payloads and emits a
// frame at the frame boundary. Caller's thread, one thread at a time.
#ifndef STREAMPARSER_RTP_STREAM_H
#define STREAMPARSER_RTP_STREAM_H

#include <cstdint>
#include <memory>

#include "streamparser/es_parser.h"
#include "streamparser/logic_data.h"
#include "streamparser/stream_parse_base.h"
#include "streamparser/stream_type.h"

namespace Korvex {
namespace StreamParser {

class CRTPMediaContainer {
public:
    CRTPMediaContainer() = default;
    virtual ~CRTPMediaContainer() = default;
    CRTPMediaContainer(const CRTPMediaContainer&) = delete;
    CRTPMediaContainer& operator=(const CRTPMediaContainer&) = delete;

    // Parses the header and gathers the payload; false when the packet is
    // refused (the frame being gathered is dropped).
    virtual bool Input(const uint8_t* packet, int32_t length);
    virtual bool OutputAudio(int32_t sampleRate, int32_t channels) { return true; }
    // Emits the gathered frame at the marker.
    virtual bool Output() { return true; }
    virtual void SetChannels(int32_t) {}
    virtual int32_t GetChannels() { return 0; }

    int32_t m_isAudio = 0;
    IFrameCallBack* m_callback = nullptr;
    int32_t m_frameCounter = 0;
    uint32_t m_timeStamp = 0;
    int32_t m_sampleRate = 0;
    int32_t m_channelCount = 0;
    int32_t m_channelId = 0;
    int32_t m_deinterlace = 0;
    int32_t m_frameRate = 0;
    bool m_discard = false;

protected:
    // Fills the header fields below; false for a packet to refuse.
    bool ParseHeader(const uint8_t* packet, int32_t length);
    // Appends to the frame buffer (made when missing); false when the frame
    // would pass the size limit or memory runs out (the frame is dropped).
    bool Append(const uint8_t* bytes, int32_t n);
    void FreeBuffer() { m_buffer.reset(); }
    void NewBuffer();
    void Emit(SPFrameInfo* info);
    // The loss flag, cleared: true when the frame to emit must be dropped.
    bool DropForLoss();
    // Starts a new frame when the last was emitted, then reads the header;
    // false (the frame dropped) for a packet to refuse.
    bool StartPacket(const uint8_t* packet, int32_t length);
    // The info of the gathered video frame as the parser reads it.
    void FillVideoInfo(CESParser* parser, SPFrameInfo* info);

    std::unique_ptr<CSPDynamicBuffer> m_buffer;
    int32_t m_extensionLength = 0;
    int32_t m_paddingLength = 0;
    int32_t m_payloadOffset = 0;
    int32_t m_payloadLength = 0;
    uint16_t m_sequence = 0;
    uint16_t m_previousSequence = 0;
    bool m_loss = false;
    bool m_newFrame = false;
};

class CRTPVideoH264Container : public CRTPMediaContainer {
public:
    CRTPVideoH264Container() { m_newFrame = true; }
    bool Input(const uint8_t* packet, int32_t length) override;
    bool Output() override;

private:
    bool AppendNal(const uint8_t* nal, int32_t n);
    CH264ESParser m_parser;
    uint32_t m_firstTimeStamp = 0;
    bool m_pictureSeen = false;
};

// Gathers whole payloads; the frame emitted is dropped at the next packet.
class CRTPWholeFrameContainer : public CRTPMediaContainer {
public:
    bool Input(const uint8_t* packet, int32_t length) override;

protected:
    bool m_frameDone = false;
};

class CRTPVideoMpeg4Container : public CRTPWholeFrameContainer {
public:
    bool Output() override;

private:
    CMPEG4ESParser m_parser;
};

class CRTPVideoJpegContainer : public CRTPWholeFrameContainer {
public:
    bool Output() override;
};

class CRTPAudioContainer : public CRTPMediaContainer {
public:
    explicit CRTPAudioContainer(int32_t encodeType) : m_encodeType(encodeType) { m_newFrame = true; }
    bool Input(const uint8_t* packet, int32_t length) override;
    bool OutputAudio(int32_t sampleRate, int32_t channels) override;
    void SetChannels(int32_t n) override { m_adtsChannels = n; }
    int32_t GetChannels() override { return m_adtsChannels; }

    // Sampling frequency index of an ADTS header for a rate.
    static int SampleRateIndex(int32_t rate);

private:
    uint32_t m_firstTimeStamp = 0;
    int32_t m_encodeType;
    int32_t m_adtsChannels = 0;
};

class CRTPOthersContainer : public CRTPMediaContainer {
public:
    CRTPOthersContainer() { m_newFrame = true; }
    bool Input(const uint8_t* packet, int32_t length) override;
    bool Output() override;
};

class CRTPStream : public CStreamParseBase, public IFrameCallBack {
public:
    CRTPStream() = default;
    ~CRTPStream() override = default;

    // All bytes given are one RTP packet; nothing carries over. 6 refused.
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return SP_STREAM_RTP; }
    bool SetParam(const char* name, int64_t value) override;
    bool GetParam(const char* name, int64_t* value) override;

    bool IsFrameHead(uint32_t) override { return false; }
    bool BuildFrame(CLogicData*, int32_t, SPFrameInfo*) override { return false; }
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    bool IsSyncCode(uint32_t) override { return false; }
    int OnFrame(SPFrameInfo*) override { return 0; }

    // The container for an encode type; null when it cannot be made.
    static CRTPMediaContainer* CreateContainer(int32_t encodeType);

private:
    std::unique_ptr<CRTPMediaContainer> m_audio;
    std::unique_ptr<CRTPMediaContainer> m_video;
    int32_t m_payloadType = 0;
    int32_t m_encodeType = 0;
    int32_t m_audioPayloadType = 0;
    int32_t m_audioEncodeType = 0;
    int32_t m_audioSample = 0;
    int32_t m_audioChannels = 0;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
