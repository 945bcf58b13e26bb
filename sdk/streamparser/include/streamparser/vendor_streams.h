// Other firms' H.264 stream formats: KAER packets (frames put together from
// the packets of one frame id, G.711 A-law audio) and LIYUAN frames
// ("NWJK" ... "nwjk", H.264 units whose lengths stand before their start
// codes), and the helpers the STAR format shares with them. Frames are
// handed out of the parser's own copies, valid until its next ParseData;
// the caller's bytes are never written. One thread at a time.
#ifndef STREAMPARSER_VENDOR_STREAMS_H
#define STREAMPARSER_VENDOR_STREAMS_H

#include <cstdint>
#include <vector>

#include "streamparser/es_parser.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

// 145 (ZEV program stream) for frames that begin 00 00 01 BA, 144 (ZEV
// private) for 01 00 00 00, 0 otherwise; -1 for null. Reads four bytes.
int DetectZevFrameKind(const uint8_t* frame);

// Appends to out the H.264 units of a LIYUAN body: each 00 00 00 01 start
// code whose unit length is given by the 16-bit little-endian value just
// before it (slices, parameter sets; SPS units are 16 bytes). Units whose
// length is not there (fewer than 4 bytes before the start code) or runs
// past the data are skipped. -1 for null arguments, else 0.
int ExtractH264Nalus(const uint8_t* data, int32_t length, std::vector<uint8_t>* out);

class CKaerStream : public CStreamParseBase, public CFrameHelper {
public:
    CKaerStream();

    // Its own packet loop. A frame is reported when the first packet of the
    // next frame is seen; ParseEnd reports the last one.
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 148; }
    bool IsFrameHead(uint32_t) override { return false; }
    bool IsSyncCode(uint32_t) override { return false; }
    // Builds the frame gathered so far, whose first packet is at position.
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    // Damaged when the bytes after the frame are there but are no packet.
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;

    static bool IsNewFrame(const uint8_t* header, const uint8_t* previous);

private:
    // 0 done, 1 the packet is not all there.
    int ProcessPacket(CLogicData* data, int32_t position);
    void Append(const uint8_t* packet, int32_t length);
    void ClearFrame();

    bool m_first = false;
    bool m_atEnd = false;
    int32_t m_frameStart = 0;
    uint8_t m_header[16];
    uint8_t m_previous[16];
    bool m_havePreviousVideo = false;
    uint8_t m_previousVideoByte8 = 0;
    int32_t m_rateSum = 0;
    int32_t m_rateFrames = 0;
    int32_t m_rate = 0;
    std::vector<uint8_t> m_payload;
    std::vector<uint8_t> m_raw;
    std::vector<uint8_t> m_work;
    CSPBufferList m_copies;
    CH264ESParser m_es;
};

class CLiyuanStream : public CStreamParseBase, public CFrameHelper {
public:
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 147; }
    bool IsFrameHead(uint32_t window) override;
    bool IsSyncCode(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    // A frame without its "nwjk" trailer is damaged up to the next one.
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;

private:
    std::vector<uint8_t> m_work;
    CSPBufferList m_copies;
    CH264ESParser m_es;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
