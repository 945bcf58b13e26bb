// Elementary-stream parsers: one per video codec, each answering what a
// stream or container parser asks of one frame's coded bytes (picture type,
// whether a buffer holds or begins a picture, size and rate from the
// sequence headers). An object belongs to one parser and is used on one
// thread at a time; its stored values carry from call to call.
#ifndef STREAMPARSER_ES_PARSER_H
#define STREAMPARSER_ES_PARSER_H

#include <cstdint>

#include "streamparser/frame_info.h"

namespace Korvex {
namespace StreamParser {

// Encode type codes of the video codecs.
enum {
    SP_ENCODE_MPEG4 = 1,
    SP_ENCODE_H264 = 4,
    SP_ENCODE_MPEG2 = 9,
    SP_ENCODE_SVAC = 11,
    SP_ENCODE_H265 = 12,
    SP_ENCODE_FLV1 = 46
};

// Result of the sequence header reads. Height is not cropped (1080 lines
// read as 1088).
struct SPSInfo {
    int32_t width;
    int32_t height;
    int32_t rate;        // frames per second, 25 when the stream does not say
    int32_t interlaced;  // H.264: 1 when the stream may code fields
};

struct SliceHeaderInfo {
    int32_t frameType;    // 0 I, 1 P, 2 B, -1 other slice types
    int32_t firstUnit;    // first_mb_in_slice: 0 starts a picture
    int32_t sliceType;    // as read
    int32_t frameNumber;  // frame_num
    int32_t fieldType;    // 1 top field, 2 bottom field, 3 frame
    int32_t idr;          // H.264: 1 in an IDR picture
    int32_t pocLsb;       // H.264: pic_order_cnt_lsb, -1 when the stream orders otherwise
    int32_t pocBits;      // H.264: bits of pocLsb
};

class CESParser {
public:
    virtual ~CESParser() = default;
    // Fills the picture fields (subtype, rate, width, height) of info.
    virtual int ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info) = 0;
    // 0 I, 1 P, 2 B, -1 not found.
    virtual int GetFrameType(const uint8_t* data, int32_t length) = 0;
    virtual int GetEncodeType() = 0;
    virtual bool HasPicture(const uint8_t* data, int32_t length) = 0;
    virtual bool IsNewFrame(const uint8_t* data, int32_t length) = 0;
};

class CMPEG4ESParser : public CESParser {
public:
    // 0 after reading the size of a rectangular video object layer, else -1.
    int ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info) override;
    int GetFrameType(const uint8_t* data, int32_t length) override;
    int GetEncodeType() override { return SP_ENCODE_MPEG4; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsNewFrame(const uint8_t* data, int32_t length) override;
    // Rate from the eleven bytes after a video object layer start code, for
    // four known encoder patterns; *found is set by the fourth. Always 0.
    int GuessRateFromVol(const uint8_t* bytes, SPFrameInfo* info, int* found);
};

class CH264ESParser : public CESParser {
public:
    CH264ESParser() = default;
    ~CH264ESParser() override;
    CH264ESParser(const CH264ESParser&) = delete;
    CH264ESParser& operator=(const CH264ESParser&) = delete;

    // The frame analysis of the H.264 parser library; its result.
    int ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info) override;
    int GetFrameType(const uint8_t* data, int32_t length) override;
    int GetEncodeType() override { return SP_ENCODE_H264; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsNewFrame(const uint8_t* data, int32_t length) override;
    int Reserved(const uint8_t* data, int32_t length, void* out) { return 0; }
    // ParseSPS then reads the chroma fields of every high profile (4:4:4
    // ones too) instead of the four this parser has always known.
    void ReadEveryHighProfile() { m_everyHighProfile = true; }
    // One NAL unit with its start code; the first 256 bytes are read.
    int ParseSPS(const uint8_t* data, int32_t length, SPSInfo* info);
    int ParseSliceHeader(const uint8_t* data, int32_t length, SliceHeaderInfo* info);
    // 1 top, 2 bottom, 3 frame for the last slice of the buffer; 0 without one.
    int GetFieldType(const uint8_t* data, int32_t length);

private:
    void* m_handle = nullptr;
    int32_t m_frameMbsOnly = 0;
    int32_t m_log2MaxFrameNumMinus4 = 0;
    int32_t m_pocType = 2;
    int32_t m_log2MaxPocLsbMinus4 = 0;
    bool m_everyHighProfile = false;
};

class CSvacESParser : public CESParser {
public:
    // Picture type and the sequence header before the first picture; 0.
    int ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info) override;
    int GetFrameType(const uint8_t* data, int32_t length) override;
    int GetEncodeType() override { return SP_ENCODE_SVAC; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsNewFrame(const uint8_t* data, int32_t length) override;
    int ParseSPS(const uint8_t* data, int32_t length, SPSInfo* info);
    int ParseSliceHeader(const uint8_t* data, int32_t length, SliceHeaderInfo* info);

private:
    int32_t m_frameOnly = 0;
};

class CH265ESParser : public CESParser {
public:
    CH265ESParser();
    ~CH265ESParser() override;
    CH265ESParser(const CH265ESParser&) = delete;
    CH265ESParser& operator=(const CH265ESParser&) = delete;

    // The frame analysis of the HEVC parser library; its result.
    int ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info) override;
    int GetFrameType(const uint8_t* data, int32_t length) override;
    int GetEncodeType() override { return SP_ENCODE_H265; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsNewFrame(const uint8_t* data, int32_t length) override;

    static bool IsVclNalType(int type) { return (type >= 0 && type <= 9) || (type >= 16 && type <= 21); }

private:
    int Analyse(const uint8_t* data, int32_t length, int32_t out[6]);

    void* m_handle = nullptr;
    int32_t m_lastWidth = 0;
    int32_t m_lastHeight = 0;
    int32_t m_frameType = -1;
};

class CMPEG2ESParser : public CESParser {
public:
    // 0 at the first slice; -1 end of data, -2 aspect ratio code 0, -3 bad
    // frame rate code, -4 an extension out of place (also -1 zero size).
    int ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info) override;
    int GetFrameType(const uint8_t* data, int32_t length) override;
    int GetEncodeType() override { return SP_ENCODE_MPEG2; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsNewFrame(const uint8_t*, int32_t) override { return true; }

private:
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_rate = 0;
    uint32_t m_previous = 0;
};

class CFLV1ESParser : public CESParser {
public:
    // Reads the picture header; always -1.
    int ParseFrame(const uint8_t* data, int32_t length, SPFrameInfo* info) override;
    int GetFrameType(const uint8_t*, int32_t) override { return m_pictureType; }
    int GetEncodeType() override { return SP_ENCODE_FLV1; }
    bool HasPicture(const uint8_t* data, int32_t length) override;
    bool IsNewFrame(const uint8_t*, int32_t) override { return true; }

private:
    int m_pictureType = -1;
};

// Bit reader of the SVAC sequence header read: reads that would pass the end
// give -1.
class SvacBitReader {
public:
    // -1 for a negative size.
    int Init(const uint8_t* data, int64_t bits);
    // n at most 8.
    int ReadBits(int n);
    int64_t ReadUE();

private:
    const uint8_t* m_data = nullptr;
    int64_t m_size = 0;
    int64_t m_pos = 0;
};

// The SVAC sequence header from its NAL header byte: width, height (1088
// read as 1080, 736 as 720) and rate. 0.
int ParseSvacSequenceHeader(const uint8_t* data, int32_t length, int32_t* width, int32_t* height, int32_t* rate);

}  // namespace StreamParser
}  // namespace Korvex

#endif
