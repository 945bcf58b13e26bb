// The MPEG-2 transport stream packager (package type 10): one program with at
// most a video and an audio stream, PAT and PMT in front of video key frames
// and of every tenth audio frame, a PCR in the first packet of every PES and
// 90 kHz time stamps made from the frames' millisecond timestamps.
#ifndef STREAMPACKAGE_TSPS_TS_PACKAGER_H
#define STREAMPACKAGE_TSPS_TS_PACKAGER_H

#include <cstdint>

#include "streampackage_base/package.h"

namespace Korvex {
namespace StreamPackage {

// The writer state of one transport stream; packs one frame at a time into a
// caller's area. Not thread-safe.
class CTSPackageBase {
public:
    enum : uint16_t { VIDEO_PID = 0x0012, AUDIO_PID = 0x0013, PMT_PID = 0x0010 };

    virtual ~CTSPackageBase() = default;

    // The stream types and base time of a header description (may be null).
    void setStreamInfo(const SGStreamInfo* info);
    // The stream types of a description only (no base time): the PMT lists
    // them from its first packet on, before a frame of each kind came.
    void declareStreams(const SGStreamInfo& info);
    // Packs the frame into out (capacity bytes): the packet bytes, or -1 when
    // the frame cannot be packaged (the clock steps made before stay).
    int64_t packFrame(const SGFrameInfo& frame, uint8_t* out, uint64_t capacity);

    virtual bool isSupported(const SGFrameInfo& frame) const = 0;

    // PMT stream type of an encode type; 0 for none.
    static uint8_t videoStreamType(int32_t encodeType);
    static uint8_t audioStreamType(int32_t encodeType);

    uint32_t videoPts() const { return m_videoPts; }
    uint32_t audioPts() const { return m_audioPts; }
    uint32_t pcr() const { return m_pcr; }
    uint32_t pmtVersion() const { return m_pmtVersion; }

private:
    int64_t packVideo(const SGFrameInfo& frame, uint8_t* out, uint64_t capacity);
    int64_t packAudio(const SGFrameInfo& frame, uint8_t* out, uint64_t capacity);
    // PAT and PMT: 376 bytes, or -1 without room.
    int64_t writePsi(uint8_t* out, uint64_t capacity);
    int64_t writePes(const uint8_t* head, uint32_t headLength, const uint8_t* payload, uint32_t length,
                     uint16_t pid, int32_t* cc, uint8_t* out, uint64_t capacity) const;

    uint32_t m_pcr = 0;
    uint32_t m_videoPts = 0;
    uint32_t m_videoDts = 0;
    uint32_t m_videoShowDelay = 0;  // PTS minus DTS of the current picture
    uint32_t m_audioPts = 0;
    int32_t m_videoCc = 0;
    int32_t m_audioCc = 0;
    int32_t m_patCc = 0;
    int32_t m_pmtCc = 0;
    uint32_t m_pmtVersion = 0;
    uint8_t m_videoType = 0;
    uint8_t m_audioType = 0;
    uint8_t m_pmtVideoType = 0;
    uint8_t m_pmtAudioType = 0;
    int32_t m_frameRate = 0;
    uint32_t m_videoCount = 0;
    uint32_t m_audioCount = 0;
    uint32_t m_audioDuration = 0;  // 90 kHz
    bool m_keySeen = false;
    bool m_header = false;
    uint32_t m_prevSeq = 0;
    uint32_t m_curSeq = 0;
    uint32_t m_lastTime = 0;  // ms
    uint32_t m_lastVideoTs = 0;
    uint32_t m_lastAudioTs = 0;
    int m_realign = 0;  // 0 idle, 1 requested, 2 armed
    float m_fraction = 0.0f;
};

class CStdTSPackage : public CTSPackageBase {
public:
    bool isSupported(const SGFrameInfo& frame) const override;
};

class CTsPacket : public CPackage {
public:
    enum { WORK_BUFFER_SIZE = 0x300000 };

    CTsPacket(int packageType, const SGPackageCallbacks* callbacks);
    ~CTsPacket() override;

    int open() override;
    int close() override;
    int writeHeader(const SGStreamInfo* info, Memory::CPacket* packet) override;
    // An SGStreamInfo whose video and audio parts declare the streams (see
    // CTSPackageBase::declareStreams); 3 for anything else.
    int setParamData(const uint8_t* data, uint32_t length) override;
    int inputFrameTo(const SGFrameInfo* frame, Memory::CPacket* packet) override;
    int inputFrame(const SGFrameInfo* frame, void* unused) override;
    int writeTail(void* first, void* second) override;
    int getIndexData(SGIndexData* out) override;
    bool isSupported(const SGFrameInfo* frame) override;
    int getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;
    int getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count) override;

    // The writer state; null before open.
    const CTSPackageBase* writer() const { return m_writer; }

private:
    int pack(const SGFrameInfo* frame, uint8_t* out, uint64_t capacity);

    CStdTSPackage* m_writer = nullptr;
    uint8_t* m_buffer = nullptr;
};

}  // namespace StreamPackage
}  // namespace Korvex

#endif
