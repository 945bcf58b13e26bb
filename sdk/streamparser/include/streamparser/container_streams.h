// Stream parsers of the older container formats read as byte streams: RIFF
// WAVE audio cut into fixed-size frames, and FLV tags turned into
// elementary-stream frames. Each runs on its caller's thread, one thread at
// a time per parser.
#ifndef STREAMPARSER_CONTAINER_STREAMS_H
#define STREAMPARSER_CONTAINER_STREAMS_H

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "streamparser/es_parser.h"
#include "streamparser/logic_data.h"
#include "streamparser/raw_es_stream.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

// AVI (RIFF "AVI "): the header list gives the video and audio formats;
// the data chunks of the movie list (ids "NNdc", "NNdb", "NNwb") become
// frames until the legacy index ends a file that has no OpenDML index.
// Frames carry times from the stream headers' scale and rate.
class CAVIStream : public CStreamParseBase {
public:
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 14; }

    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    bool IsSyncCode(uint32_t window) override;

    // The internal video encode type of a BITMAPINFOHEADER compression
    // code; 0 when unknown.
    static int32_t GetVideoEncodeType(uint32_t compression);

private:
    struct StreamRate {
        uint32_t scale = 0;
        uint32_t rate = 0;
        uint32_t sampleSize = 0;
    };

    bool ParseHeader(CLogicData* data);
    void ParseHdrl(const uint8_t* list, int32_t length);
    void BuildVideo(const uint8_t* body, int32_t length, SPFrameInfo* info);
    void BuildAudio(const uint8_t* body, int32_t length, SPFrameInfo* info);
    static uint32_t TimeOf(const StreamRate& r, uint64_t units);
    // Where the H.264 picture in body shows, from its picture order count:
    // the chunks come in decoding order, and with B frames that is not the
    // order they show in. The decoding index when the picture does not say.
    int64_t ShownIndex(const uint8_t* body, int32_t length, int64_t index);

    int32_t m_width = 0;
    int32_t m_height = 0;
    uint16_t m_formatTag = 0;
    uint16_t m_channels = 0;
    uint32_t m_samplesPerSec = 0;
    uint32_t m_avgBytesPerSec = 0;
    uint16_t m_bitsPerSample = 0;
    StreamRate m_videoRate;
    StreamRate m_audioRate;
    int32_t m_videoEncodeType = 0;
    int32_t m_audioEncodeType = 0;
    uint32_t m_frameType = 0;
    int32_t m_subType = -1;
    int32_t m_frameRate = 0;
    bool m_headerParsed = false;
    bool m_stop = false;
    bool m_openDml = false;
    int32_t m_videoSequence = 1;
    int32_t m_audioSequence = 1;
    uint64_t m_audioBytes = 0;
    int64_t m_skip = 0;  // bytes of a skipped chunk still to come
    SPFrameInfo m_template{};
    std::unique_ptr<CESParser> m_es;
    CH264ESParser m_slices;  // reads the sequence and slice headers for the order
    CPocOrder m_order;
    CSPBufferList m_copies;
    std::vector<uint8_t> m_aacConfig;
    std::vector<uint8_t> m_work;  // a frame being put together
};

// DVD video objects: program stream packs of 2048 bytes. Audio PES
// payloads (stream 0xC0) are frames as they are; the video PES payloads
// (0xE0) are cut into pictures by the raw MPEG-2 parser, and each picture
// carries the PTS of the packet it starts in. A pack of another length is
// passed over.
class CVOBStream : public CStreamParseBase, public IFrameCallBack {
public:
    CVOBStream();
    int GetStreamType() override { return 28; }
    bool IsFrameHead(uint32_t window) override;
    bool IsSyncCode(uint32_t window) override { return IsFrameHead(window); }
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    void CallBackFrame(SPFrameInfo* info) override;
    void OnParseBegin() override { m_copies.FreeAll(); }
    // The video payloads of the whole input go to the picture cutter at
    // once, so that a picture spread over many packs is scanned once.
    void OnParseEnd() override;
    // Completes the last pack and delivers the last picture.
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    virtual int Reset();
    // Packs (stream type 28) from the scan, pictures (25) from the inner
    // parser.
    int OnFrame(SPFrameInfo* info) override;

private:
    struct VideoPacket {
        int64_t offset;  // of its payload in the inner parser's input
        uint32_t pts;
        bool hasPts;
    };

    void ParseSector(const uint8_t* pack, SPFrameInfo* info);

    int32_t m_audioSequence = 1;
    uint32_t m_videoPts = 0;
    bool m_packHasPts = false;
    uint32_t m_packPts = 0;
    int64_t m_innerBytes = 0;
    std::deque<VideoPacket> m_videoPackets;
    // Payloads gathered during one input; two, as the cutter may read the
    // previous one until the next is attached.
    std::vector<uint8_t> m_pending[2];
    int m_pendingIndex = 0;
    CSPBufferList m_copies;
    CLogicData m_inner;
    CRawMPEG2Stream m_mpeg2;
};

// RealMedia: the media property headers give the formats; data packets of
// stream 0 are gathered into RealVideo frames, those of stream 1 are audio
// frames as they are (with the codec's extra bytes attached).
class CRMStream : public CStreamParseBase, public CFrameHelper {
public:
    // 6 for a null argument, else the result of keeping the unfinished tail.
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 30; }
    bool IsFrameHead(uint32_t) override { return false; }
    bool BuildFrame(CLogicData*, int32_t, SPFrameInfo*) override { return false; }
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    bool IsSyncCode(uint32_t) override { return false; }

private:
    // -1 to wait for more data, 0 to go on, 1 when "DATA" was reached.
    int ParseHeaders(CLogicData* data, int32_t* position);
    void ParseMDPR(const uint8_t* chunk, int32_t length);
    // False when the packet is not all there yet.
    bool ParsePacket(CLogicData* data);
    void VideoPacket(const uint8_t* payload, int32_t length, uint32_t timeStamp, bool key);

    int32_t m_position = 0;
    bool m_headerParsed = false;
    int32_t m_audioEncodeType = 0;
    int32_t m_sampleRate = 0;
    int32_t m_bitsPerSample = 0;
    int32_t m_channels = 0;
    std::vector<uint8_t> m_audioCodecData;
    int32_t m_videoEncodeType = 0;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_frameRate = 0;
    std::vector<uint8_t> m_video;
    uint32_t m_videoTotal = 0;
    CSPBufferList m_copies;
};

// RIFF WAVE: the canonical header ("fmt " right after "WAVE") gives the
// format; the "data" chunk is cut into frames of 4096 bytes, or of the
// block align for IMA ADPCM, the last one shorter.
class CWavStream : public IStreamAnalzyer {
public:
    // 6 for a null argument, else the result of keeping the unfinished tail.
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 17; }

private:
    bool m_headerParsed = false;
    bool m_dataFound = false;
    bool m_atDataStart = true;
    uint16_t m_formatTag = 0;
    uint16_t m_channels = 0;
    uint32_t m_sampleRate = 0;
    uint16_t m_bitsPerSample = 0;
    int32_t m_searched = 0;  // bytes already searched for "data"
    int32_t m_dataPosition = 0;
    int32_t m_frameSize = 4096;
    uint32_t m_dataSize = 0xFFFFFFFFu;
    uint32_t m_consumed = 0;
    int32_t m_sequence = 0;
};

// FLV: every complete tag (with its PreviousTagSize) becomes at most one
// frame. Sorenson H.263 and MPEG-4 video pass as they are; AVC is rewritten
// to start-code form with the last sequence header's SPS and PPS in front
// of key frames that lack them, and carries its presentation time; AAC gets
// an ADTS header from the last sequence header.
class CFlvStream : public CStreamParseBase, public CFrameHelper {
public:
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 18; }

    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    bool IsSyncCode(uint32_t window) override;

    // The parameter sets (each behind a 4-byte start code) and the AAC
    // configuration of the last sequence headers; for the file parser,
    // on the parsing thread.
    const std::vector<uint8_t>& Sps() const { return m_sps; }
    const std::vector<uint8_t>& Pps() const { return m_pps; }
    bool AacConfig(uint8_t config[2]) const
    {
        config[0] = m_aacConfig[0];
        config[1] = m_aacConfig[1];
        return m_haveAacConfig;
    }

private:
    void ParseVideoTag(const uint8_t* body, int32_t length, SPFrameInfo* info);
    void ParseAvcNalus(const uint8_t* nals, int32_t length, SPFrameInfo* info);
    void ParseAvcConfig(const uint8_t* record, int32_t length);
    void ParseAudioTag(const uint8_t* body, int32_t length, SPFrameInfo* info);
    // The frame buffer copied into the kept copies becomes the frame.
    bool KeepFrame(SPFrameInfo* info);

    std::unique_ptr<CESParser> m_es;
    int m_esCodec = -1;
    std::vector<uint8_t> m_sps;
    std::vector<uint8_t> m_pps;
    CSPDynamicBuffer m_frame;
    CSPBufferList m_copies;
    uint8_t m_aacConfig[2] = {0, 0};
    bool m_haveAacConfig = false;
    int32_t m_aacRate = 0;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
