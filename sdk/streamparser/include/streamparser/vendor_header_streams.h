// Other firms' streams with a fixed binary header in front of each frame
// (or fragment), found by a 32-bit marker, over an MPEG-4 or H.264
// elementary stream: the codec is learnt once from the first video frame
// whose coding is recognised. Lengths that are negative or above 20 MiB
// are damaged frames. One thread at a time.
#ifndef STREAMPARSER_VENDOR_HEADER_STREAMS_H
#define STREAMPARSER_VENDOR_HEADER_STREAMS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "streamparser/es_parser.h"
#include "streamparser/sp_buffer_list.h"
#include "streamparser/stream_parse_base.h"

namespace Korvex {
namespace StreamParser {

class CVendorHeaderStream : public CStreamParseBase {
public:
    bool IsSyncCode(uint32_t window) override { return IsFrameHead(window); }
    // Damaged when the four bytes after the frame are there and are no
    // sync code.
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;

    // 1 MPEG-4, 2 H.264, 0 while no frame told.
    int EncodeType() const { return m_encode; }

protected:
    // Codec choice (once), picture fields, template.
    void VideoPath(SPFrameInfo* info);
    // Picks the parser by the body unless there is one.
    void ChooseCodec(const uint8_t* body, int32_t length);
    void UseH264();
    void ApplyTemplate(SPFrameInfo* info);

    std::unique_ptr<CESParser> m_es;
    int m_encode = 0;
    int32_t m_videoCount = 1;
    int32_t m_audioCount = 1;
    SPFrameInfo m_template{};
};

class CSanliStream : public CVendorHeaderStream {
public:
    int GetStreamType() override { return 143; }
    bool IsFrameHead(uint32_t window) override { return window == 0x000D5354u; }
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
};

class CLvffStream : public CVendorHeaderStream {
public:
    int GetStreamType() override { return 134; }
    bool IsFrameHead(uint32_t window) override { return window == 0x30306463u; }  // "00dc"
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
};

class CDvrStream : public CVendorHeaderStream {
public:
    int GetStreamType() override { return 139; }
    bool IsFrameHead(uint32_t window) override { return window == 0x10000902u || window == 0x90000902u; }
    bool IsSyncCode(uint32_t window) override
    {
        return IsFrameHead(window) || window == 0x11000902u || window == 0x11100902u;
    }
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void SetFrameLength(int32_t start, uint32_t window, int32_t syncEnd, SPFrameInfo* info) override;
};

class CHuangHeStream : public CVendorHeaderStream, public CFrameHelper {
public:
    int GetStreamType() override { return 130; }
    bool IsFrameHead(uint32_t window) override { return window == 0x0000010Bu || window == 0x0000010Eu; }
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
};

class CPu8000Stream : public CVendorHeaderStream {
public:
    int GetStreamType() override { return 138; }
    bool IsFrameHead(uint32_t window) override { return window == 0x01000000u; }
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    // The header test again on the frame's first 24 bytes.
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    // A damaged header is taken as the 8 bytes it claims.
    bool SearchNextFrame(CLogicData*, int32_t, SPFrameInfo*) override { return true; }
};

// H.264 frames in fragments; the last fragment (header byte 12 bit 7) ends
// the frame. The assembly is dropped above 20 MiB.
class CH3cStream : public CVendorHeaderStream {
public:
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 135; }
    bool IsFrameHead(uint32_t window) override { return window == 0x57130000u; }
    bool IsSyncCode(uint32_t window) override { return window == 0x57130000u || window == 0x58130000u; }
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    void CallBackFrame(SPFrameInfo* info) override;

private:
    std::vector<uint8_t> m_assembly;
    CSPBufferList m_copies;
    bool m_last = false;
    std::unique_ptr<CH264ESParser> m_h264;
};

// A 19-byte file header (00 00 01 C6) gives the frame and sample rates;
// frames behind 00 00 01 C7.
class CHengYiStream : public CVendorHeaderStream {
public:
    // Looks for the file header or the first frame, then the base loop.
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return 129; }
    bool IsFrameHead(uint32_t window) override { return window == 0x000001C7u; }
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;

private:
    bool m_found = false;
    uint8_t m_fileHeader[19] = {};
};

class CLangChiStream : public CVendorHeaderStream, public CFrameHelper {
public:
    int GetStreamType() override { return 131; }
    bool IsFrameHead(uint32_t window) override { return window == 0x000001B3u; }
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
};

class CTdwyStream : public CVendorHeaderStream {
public:
    int GetStreamType() override { return 132; }
    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
};

// Two sub-formats chosen by "DALI264" / "DALIMP4" in the stream (H.264 by
// default).
class CDaliStream : public CVendorHeaderStream {
public:
    int GetStreamType() override { return 133; }
    bool IsFrameHead(uint32_t window) override;
    // The selector text may follow a frame too.
    bool IsSyncCode(uint32_t window) override { return window == 0x55AAAA55u || window == 0x44414C49u; }
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CallBackFrame(SPFrameInfo* info) override;
    void SetFrameLength(int32_t start, uint32_t window, int32_t syncEnd, SPFrameInfo* info) override;

    bool H264SubFormat() const { return m_h264; }

private:
    bool m_h264 = true;
    bool m_selector = false;  // the frame being built is the "DALI" text
};

class CMdvrxStream : public CVendorHeaderStream {
public:
    int GetStreamType() override { return 137; }
    bool IsFrameHead(uint32_t window) override;
    bool IsSyncCode(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
};

class CZwsjStream : public CVendorHeaderStream {
public:
    int GetStreamType() override { return 142; }
    bool IsFrameHead(uint32_t window) override { return (window >> 8) == 0x4A5653u; }
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
