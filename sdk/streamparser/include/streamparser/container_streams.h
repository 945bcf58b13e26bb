// Stream parsers of the older container formats read as byte streams: RIFF
// WAVE audio cut into fixed-size frames, and FLV tags turned into
// elementary-stream frames. Each runs on its caller's thread, one thread at
// a time per parser.
#ifndef STREAMPARSER_CONTAINER_STREAMS_H
#define STREAMPARSER_CONTAINER_STREAMS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/es_parser.h"
#include "streamparser/logic_data.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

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

private:
    void ParseVideoTag(const uint8_t* body, int32_t length, SPFrameInfo* info);
    void ParseAvcNalus(const uint8_t* nals, int32_t length, SPFrameInfo* info);
    void ParseAvcConfig(const uint8_t* record, int32_t length);
    void ParseAudioTag(const uint8_t* body, int32_t length, SPFrameInfo* info);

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
