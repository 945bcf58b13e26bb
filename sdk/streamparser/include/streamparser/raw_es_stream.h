// Raw video elementary streams cut into frames: H.264, SVAC and H.265 by
// their NAL units (a frame ends where the next picture begins), MPEG-2 and
// MPEG-4 by start codes on the parse base's loop. Frames point into the
// input (they have no header of their own) and are numbered from 1. At the
// end of the input (ParseEnd) the last frame ends with the input and is
// delivered; nothing is kept afterwards.
#ifndef STREAMPARSER_RAW_ES_STREAM_H
#define STREAMPARSER_RAW_ES_STREAM_H

#include <cstdint>
#include <memory>

#include "streamparser/es_parser.h"
#include "streamparser/stream_parse_base.h"
#include "streamparser/stream_type.h"

namespace Korvex {
namespace StreamParser {

// H.264 and SVAC share the NAL unit loop; fields are paired into one frame.
// Where a picture shows from its picture order count: the count runs from 0
// at each IDR picture and its most significant part is carried over the
// wraps of the part a slice sends (H.264 clause 8.2.1.1, H.265 8.3.1).
class CPocOrder {
public:
    // The presentation index of picture number index (decoding order) whose
    // slice sends lsb in bits bits; countsPerPicture 2 for H.264 frames, 1
    // for H.265. index itself when lsb is negative or bits out of range.
    int64_t Shown(int64_t index, int32_t lsb, int32_t bits, bool idr, int32_t countsPerPicture);

private:
    int64_t m_msb = 0;
    int32_t m_lsb = 0;
    int64_t m_periodStart = 0;  // pictures before the last IDR picture
};

class CRawNalStream : public CStreamParseBase, public CFrameHelper {
public:
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    // Completes the last NAL unit and delivers the picture still pending.
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    bool IsSyncCode(uint32_t window) override { return IsFrameHead(window); }

protected:
    virtual bool IsSliceNal(int type) const = 0;
    virtual int NalType(uint8_t header) const = 0;
    virtual bool IsSequenceNal(int type) const = 0;
    virtual void ReadSlice(const uint8_t* nal, int32_t length, SliceHeaderInfo* info) = 0;
    virtual void ReadSequence(const uint8_t* nal, int32_t length, SPSInfo* info) = 0;
    virtual uint32_t EncodeType() const = 0;
    // The presentation time (ms) of the picture whose first slice this is;
    // 0 when the stream does not say.
    virtual uint32_t PictureTime(const SliceHeaderInfo&) { return 0; }
    void StartPicture(const SliceHeaderInfo& slice);

    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_rate = 0;
    int32_t m_pendingType = -1;
    uint32_t m_pendingTime = 0;

private:
    bool m_atEnd = false;  // the pass run by ParseEnd
};

class CRawH264Stream : public CRawNalStream {
public:
    int GetStreamType() override { return SP_STREAM_H264; }
    CH264ESParser& EsParser() { return m_es; }

protected:
    bool IsSliceNal(int type) const override { return type == 1 || type == 5; }
    int NalType(uint8_t header) const override { return header & 0x1F; }
    bool IsSequenceNal(int type) const override { return type == 7; }
    void ReadSlice(const uint8_t* nal, int32_t length, SliceHeaderInfo* info) override;
    void ReadSequence(const uint8_t* nal, int32_t length, SPSInfo* info) override;
    uint32_t EncodeType() const override { return SP_ENCODE_H264; }
    // From the picture order count (pic_order_cnt_type 0): pictures with B
    // frames come in decoding order and show in the order of their counts,
    // which start again at each IDR picture.
    uint32_t PictureTime(const SliceHeaderInfo& slice) override;

private:
    CH264ESParser m_es;
    CPocOrder m_order;
};

class CRawSvacStream : public CRawNalStream {
public:
    int GetStreamType() override { return SP_STREAM_SVAC; }

protected:
    bool IsSliceNal(int type) const override { return type >= 1 && type <= 4; }
    int NalType(uint8_t header) const override { return (header >> 2) & 0x0F; }
    bool IsSequenceNal(int type) const override { return type == 7; }
    void ReadSlice(const uint8_t* nal, int32_t length, SliceHeaderInfo* info) override;
    void ReadSequence(const uint8_t* nal, int32_t length, SPSInfo* info) override;
    uint32_t EncodeType() const override { return SP_ENCODE_SVAC; }

private:
    CSvacESParser m_es;
};

class CRawH265Stream : public CStreamParseBase, public CFrameHelper {
public:
    int ParseData(CLogicData* data, IFrameCallBack* callback) override;
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    int GetStreamType() override { return SP_STREAM_H265; }
    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    bool IsSyncCode(uint32_t window) override { return IsFrameHead(window); }

private:
    // The presentation time of the frame's picture (ms), from the picture
    // order count of its first slice segment.
    uint32_t PictureTime(const uint8_t* frame, int32_t length, int32_t frameRate);

    CH265ESParser m_es;
    bool m_atEnd = false;
    CPocOrder m_order;
    // The last parameter sets seen (the slice header reader needs them).
    struct ParameterSets;
    std::shared_ptr<ParameterSets> m_sets;
};

class CRawMPEG2Stream : public CStreamParseBase, public CFrameHelper {
public:
    int GetStreamType() override { return SP_STREAM_MPEG2; }
    // Appends a sequence header code so that the last frame ends.
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    void CheckFrame(CLogicData*, int32_t, SPFrameInfo*) override {}
    bool IsSyncCode(uint32_t window) override { return IsFrameHead(window); }

private:
    CMPEG2ESParser m_es;
    bool m_atEnd = false;
};

class CRawMPEG4Stream : public CStreamParseBase, public CFrameHelper {
public:
    int GetStreamType() override { return SP_STREAM_MPEG4; }
    // Appends an audio head so that the last video frame ends.
    int ParseEnd(CLogicData* data, IFrameCallBack* callback) override;
    bool IsFrameHead(uint32_t window) override;
    bool BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    // Audio frames only: one not followed by a sync code is damaged.
    void CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info) override;
    bool IsSyncCode(uint32_t window) override;
    bool BuildAudioFrame(CLogicData* data, int32_t position, SPFrameInfo* info);
    // Whether the four bytes at start + length form a sync code.
    bool IsSyncCodeAt(CLogicData* data, int32_t start, int32_t length);

private:
    bool BuildVideoFrame(CLogicData* data, int32_t position, SPFrameInfo* info);

    CMPEG4ESParser m_es;
    int32_t m_width = 0;
    int32_t m_height = 0;
    bool m_atEnd = false;
};

}  // namespace StreamParser
}  // namespace Korvex

#endif
