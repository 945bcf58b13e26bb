#include "streamparser/raw_es_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "streamparser/parser_helpers.h"
#include "streamparser/sp_result.h"
#include "streamsvr_streamparser/stmp.h"

namespace Korvex {
namespace StreamParser {

namespace {

// Slice and sequence headers are read from a NAL unit's first bytes.
constexpr int32_t kHeaderBytes = 256;
// MPEG-2 and MPEG-4 frames are built once this many bytes follow the head.
constexpr int32_t kMinFrameBytes = 100;

const uint8_t kNalEnd[4] = {0, 0, 0, 1};
const uint8_t kMpeg4AudioHead[4] = {0, 0, 1, 0xF0};
const uint8_t kMpeg2SequenceHead[4] = {0, 0, 1, 0xB3};

// The last pass of a stream: the input gets a head appended that ends the
// last frame, is parsed once more with the end flag set, and nothing is kept
// (the appended head is not stream data).
template <typename Parser>
int RunEnd(Parser* parser, bool* atEnd, const uint8_t* head, CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (data->Attach(head, 4) == SP_OK) {
        *atEnd = true;
        parser->ParseData(data, callback);
        *atEnd = false;
        data->Consume(data->GetSize());
    }
    return SP_OK;
}

// What is kept when a pass ends: from three bytes before the pending
// frame, never before the first byte (a stream that starts with its
// first frame keeps all of it).
int32_t KeepFrom(int32_t frameStart)
{
    return std::max(frameStart - 3, 0);
}

// The 32-bit window that ends at byte i of buf when the window was last
// reset before byte from (bytes before it count as all ones).
uint32_t WindowAt(const uint8_t* buf, int32_t i, int32_t from)
{
    uint32_t window = 0xFFFFFFFFu;
    for (int32_t k = std::max(from, i - 3); k <= i; ++k) {
        window = (window << 8) | buf[k];
    }
    return window;
}

// The next position at or after i that holds a 01 byte after two 00 bytes
// (the end of every start code), or -1. Coded video has a 01 byte about
// every 256 bytes but 00 00 01 only where units begin, so the scan looks
// for 00 01 over 64 positions at a time (that pair alone is rare) and
// checks the byte before only where it is found.
int32_t NextStartCodeEnd(const uint8_t* buf, int32_t i, int32_t size)
{
    int32_t k = std::max(i, 2) - 1;  // the position of the second 00 byte
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    auto pairs = [&](int32_t at) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + at + 1));
        return _mm_and_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, one));
    };
    for (; k + 65 <= size; k += 64) {
        const __m128i any =
            _mm_or_si128(_mm_or_si128(pairs(k), pairs(k + 16)), _mm_or_si128(pairs(k + 32), pairs(k + 48)));
        if (_mm_movemask_epi8(any) == 0) {
            continue;
        }
        for (int32_t part = 0; part < 64; part += 16) {
            for (int mask = _mm_movemask_epi8(pairs(k + part)); mask != 0; mask &= mask - 1) {
                const int32_t at = k + part + __builtin_ctz(static_cast<unsigned>(mask));
                if (buf[at - 1] == 0) {
                    return at + 1;
                }
            }
        }
    }
#endif
    for (; k + 1 < size; ++k) {
        if (buf[k + 1] == 1 && buf[k] == 0 && buf[k - 1] == 0) {
            return k + 1;
        }
    }
    return -1;
}

// Points info at length bytes from position as video frame number ++*count
// of the stream type; false when they are not all in data.
bool PlaceVideoFrame(CLogicData* data, int32_t position, int32_t length, uint32_t streamType, uint32_t* count,
                     SPFrameInfo* info)
{
    const uint8_t* bytes = data->GetData(position, length);
    if (bytes == nullptr) {
        return false;
    }
    info->frameType = SP_FRAME_VIDEO;
    info->streamType = streamType;
    info->deinterlace = 2;
    info->frameSeq = static_cast<int32_t>(++*count);
    info->frameLength = length;
    info->bodyLength = length;
    info->frame = bytes;
    info->body = bytes;
    return true;
}

// Cuts the bytes from frameStart to end as one frame of the given validity
// and hands it on; false when there are none or the frame cannot be built.
bool DeliverFrame(CStreamParseBase* parser, CLogicData* data, int32_t frameStart, int32_t end, uint32_t valid)
{
    SPFrameInfo info;
    std::memset(&info, 0, sizeof(info));
    info.frameLength = end - frameStart;
    info.valid = valid;
    if (info.frameLength <= 0 || !parser->BuildFrame(data, frameStart, &info)) {
        return false;
    }
    data->SetFramePos(frameStart, frameStart);
    parser->CallBackFrame(&info);
    return true;
}

}  // namespace

// ---- H.264 and SVAC ----

bool CRawNalStream::IsFrameHead(uint32_t window)
{
    return window == 1 || (window & 0xFFFFFF) == 1;
}

bool CRawNalStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    if (!PlaceVideoFrame(data, position, info->frameLength, static_cast<uint32_t>(GetStreamType()), &m_videoCount,
                         info)) {
        return false;
    }
    info->encodeType = EncodeType();
    info->frameSubType = static_cast<uint32_t>(m_pendingType);
    info->timeStamp = m_pendingTime;
    info->width = m_width;
    info->height = m_height;
    info->frameRate = m_rate;
    return true;
}

int CRawNalStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    const int32_t size = data->GetSize();
    // The whole pass as one run of bytes; the scan jumps from one possible
    // start code end to the next.
    const uint8_t* buf = size > 0 ? data->GetData(0, size) : nullptr;
    if (buf == nullptr) {
        return data->Consume(0);
    }
    int32_t count = 0;
    int32_t fields = 0;
    int32_t from = 0;  // first byte after the last start code
    bool inside = false;
    int32_t frameStart = 0;
    int32_t nalStart = 0;
    int nalType = 0;
    OnParseBegin();
    for (int32_t i = NextStartCodeEnd(buf, 0, size); i >= 0; i = NextStartCodeEnd(buf, i + 1, size)) {
        const uint32_t window = WindowAt(buf, i, from);
        int32_t s;
        if (window == 1) {
            s = i - 3;
        } else if ((window & 0xFFFFFF) == 1) {
            s = i - 2;
        } else {
            continue;
        }
        from = i + 1;
        // Past the data this reads 0; the unit it starts is only judged once
        // it is complete, by which time its header byte is known.
        const int type = NalType(i + 1 < size ? buf[i + 1] : 0);
        if (!inside) {
            frameStart = nalStart = s;
            nalType = type;
            inside = true;
            fields = 0;
            continue;
        }
        const int32_t nalLength = s - nalStart;
        const uint8_t* nal = buf + nalStart;
        if (IsSliceNal(nalType)) {
            SliceHeaderInfo slice;
            std::memset(&slice, 0, sizeof(slice));
            ReadSlice(nal, std::min(nalLength, kHeaderBytes), &slice);
            if (slice.firstUnit == 0) {
                if (count == 0) {
                    count = 1;
                    fields |= slice.fieldType;
                    StartPicture(slice);
                } else if (fields == 3 || fields == slice.fieldType || fields == 2) {
                    // A complete picture, or a field that found no partner.
                    const uint32_t valid = fields == 3 ? SP_VALID_OK : SP_VALID_TRAILER_MISMATCH;
                    if (DeliverFrame(this, data, frameStart, nalStart, valid)) {
                        frameStart = nalStart;
                    }
                    count = 1;
                    fields = slice.fieldType;
                    StartPicture(slice);
                } else if (fields == 1) {
                    ++count;
                    fields |= slice.fieldType;
                }
            }
        } else {
            if (count > 0 && DeliverFrame(this, data, frameStart, nalStart, SP_VALID_OK)) {
                frameStart = nalStart;
            }
            count = 0;
            fields = 0;
            m_pendingType = -1;
            if (IsSequenceNal(nalType)) {
                SPSInfo sps;
                std::memset(&sps, 0, sizeof(sps));
                ReadSequence(nal, std::min(nalLength, kHeaderBytes), &sps);
                m_width = sps.width;
                m_height = sps.height;
                m_rate = sps.rate;
            }
        }
        nalStart = s;
        nalType = type;
    }
    if (m_atEnd && inside && count > 0) {
        // The appended start code completed the last unit; nothing will
        // follow the picture still pending.
        const uint32_t valid = fields == 3 ? SP_VALID_OK : SP_VALID_TRAILER_MISMATCH;
        if (DeliverFrame(this, data, frameStart, nalStart, valid)) {
            frameStart = nalStart;
        }
    }
    OnParseEnd();
    // Nothing begun: keep what may be the first bytes of a start code.
    return data->Consume(inside ? KeepFrom(frameStart) : std::max(size - 3, 0));
}

int CRawNalStream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    return RunEnd(this, &m_atEnd, kNalEnd, data, callback);
}

void CRawNalStream::StartPicture(const SliceHeaderInfo& slice)
{
    m_pendingType = slice.frameType;
    m_pendingTime = PictureTime(slice);
}

int64_t CPocOrder::Shown(int64_t index, int32_t lsb, int32_t bits, bool idr, int32_t countsPerPicture)
{
    if (lsb < 0 || bits <= 0 || bits > 16 || countsPerPicture <= 0) {
        return index;
    }
    const int64_t range = int64_t(1) << bits;
    if (idr) {
        m_msb = 0;
        m_lsb = 0;
        m_periodStart = index;
    }
    int64_t msb = m_msb;
    if (lsb < m_lsb && m_lsb - lsb >= range / 2) {
        msb += range;
    } else if (lsb > m_lsb && lsb - m_lsb > range / 2) {
        msb -= range;
    }
    m_msb = msb;
    m_lsb = lsb;
    return m_periodStart + std::max<int64_t>((msb + lsb) / countsPerPicture, 0);
}

uint32_t CRawH264Stream::PictureTime(const SliceHeaderInfo& slice)
{
    const int64_t rate = m_rate > 0 ? m_rate : 25;
    // A frame counts two (one per field).
    const int64_t shown = m_order.Shown(m_videoCount, slice.pocLsb, slice.pocBits, slice.idr != 0, 2);
    return static_cast<uint32_t>(shown * 1000 / rate);
}

void CRawH264Stream::ReadSlice(const uint8_t* nal, int32_t length, SliceHeaderInfo* info)
{
    m_es.ParseSliceHeader(nal, length, info);
}

void CRawH264Stream::ReadSequence(const uint8_t* nal, int32_t length, SPSInfo* info)
{
    m_es.ParseSPS(nal, length, info);
}

void CRawSvacStream::ReadSlice(const uint8_t* nal, int32_t length, SliceHeaderInfo* info)
{
    m_es.ParseSliceHeader(nal, length, info);
}

void CRawSvacStream::ReadSequence(const uint8_t* nal, int32_t length, SPSInfo* info)
{
    m_es.ParseSPS(nal, length, info);
}

// ---- H.265 ----

bool CRawH265Stream::IsFrameHead(uint32_t window)
{
    return window == 1 || (window >> 8) == 1;
}

bool CRawH265Stream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    if (!PlaceVideoFrame(data, position, info->frameLength, SP_STREAM_H265, &m_videoCount, info)) {
        return false;
    }
    info->encodeType = SP_ENCODE_H265;
    m_es.ParseFrame(info->frame, info->frameLength, info);
    FillVideoInfo(info);
    info->timeStamp = PictureTime(info->frame, info->frameLength, info->frameRate);
    return true;
}

struct CRawH265Stream::ParameterSets {
    stmp_h265_sps sps{};
    stmp_h265_pps pps{};
    bool haveSps = false;
    bool havePps = false;
};

uint32_t CRawH265Stream::PictureTime(const uint8_t* frame, int32_t length, int32_t frameRate)
{
    if (!m_sets) {
        m_sets = std::make_shared<ParameterSets>();
    }
    ParameterSets& p = *m_sets;
    const int64_t index = static_cast<int64_t>(m_videoCount) - 1;  // this picture, counted by PlaceVideoFrame
    int32_t lsb = -1;
    bool idr = false;
    for (int32_t i = 0; i + 5 < length; ++i) {
        if (frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 1) {
            continue;
        }
        const int32_t header = i + 3;
        const int type = (frame[header] >> 1) & 0x3F;
        i = header;
        if (type != 33 && type != 34 && !CH265ESParser::IsVclNalType(type)) {
            continue;
        }
        // The header fields are read from the first 64 bytes of the unit.
        stmp_buffer unit{nullptr, 0};
        const int32_t take = std::min(length - header, 64);
        if (stmp_remove_emulation_prevention(frame + header, take, &unit) != 0 || unit.data == nullptr) {
            continue;
        }
        if (unit.len > 2) {
            if (type == 33) {
                p.haveSps = stmp_h265_parse_sps(unit.data + 2, unit.len - 2, &p.sps) == 0 || p.haveSps;
            } else if (type == 34) {
                p.havePps = stmp_h265_parse_pps(unit.data + 2, unit.len - 2, &p.pps) == 0 || p.havePps;
            } else {
                idr = type == 19 || type == 20;
                lsb = p.haveSps ? stmp_h265_slice_poc_lsb(unit.data + 2, unit.len - 2, type,
                                                          p.havePps ? &p.pps : nullptr, &p.sps)
                                : -1;
            }
        }
        std::free(unit.data);
        if (CH265ESParser::IsVclNalType(type)) {
            break;
        }
    }
    const int64_t rate = frameRate > 0 ? frameRate : 25;
    const int32_t bits = p.haveSps ? p.sps.log2_max_pic_order_cnt_lsb : 0;
    return static_cast<uint32_t>(m_order.Shown(index, lsb, bits, idr, 1) * 1000 / rate);
}

int CRawH265Stream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    const int32_t size = data->GetSize();
    const uint8_t* buf = size > 0 ? data->GetData(0, size) : nullptr;
    if (buf == nullptr) {
        return data->Consume(0);
    }
    bool started = false;
    bool pending = false;
    int32_t frameStart = 0;
    int32_t scanEnd = size;
    int32_t from = 0;  // first byte after the last start code
    OnParseBegin();
    // A start code ends at its 01 byte (00 00 00 01) or one byte after it
    // (00 00 01 and the NAL header): only those two places are looked at.
    for (int32_t one = NextStartCodeEnd(buf, 0, size); one >= 0; one = NextStartCodeEnd(buf, one + 1, size)) {
        int32_t header = -1;
        int32_t i = one;
        if (WindowAt(buf, one, from) == 1) {
            header = one + 1;
        } else if (one + 1 < size && (WindowAt(buf, one + 1, from) >> 8) == 1) {
            i = one + 1;
            header = i;
        } else {
            continue;
        }
        const int32_t nalStart = i - 3;
        // The type and the first-slice flag decide; wait until they are here.
        if (header + 2 >= size) {
            scanEnd = nalStart;
            break;
        }
        from = i + 1;
        if (!started) {
            started = true;
            frameStart = nalStart;
        }
        const int type = (buf[header] >> 1) & 0x3F;
        if (CH265ESParser::IsVclNalType(type)) {
            if (pending && (buf[header + 2] & 0x80) != 0 && nalStart > frameStart) {
                if (DeliverFrame(this, data, frameStart, nalStart, SP_VALID_OK)) {
                    frameStart = nalStart;
                }
            }
            pending = true;
        } else if (type >= 32 && type <= 34 && pending) {
            if (nalStart > frameStart && DeliverFrame(this, data, frameStart, nalStart, SP_VALID_OK)) {
                frameStart = nalStart;
            }
            pending = false;
        }
        one = i;
    }
    if (m_atEnd && pending && size - 4 > frameStart) {
        // The picture in progress ends where the stream ends, before the
        // appended start code.
        if (DeliverFrame(this, data, frameStart, size - 4, SP_VALID_OK)) {
            frameStart = size - 4;
        }
    }
    OnParseEnd();
    return data->Consume(started ? KeepFrom(frameStart) : std::max(std::min(scanEnd, size - 3), 0));
}

int CRawH265Stream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    return RunEnd(this, &m_atEnd, kNalEnd, data, callback);
}

// ---- MPEG-2 ----

namespace {

bool IsMpeg2Sync(uint32_t window)
{
    return window == 0x100 || window == 0x1B3 || window == 0x1B8;
}

bool IsMpeg4Sync(uint32_t window)
{
    return window == 0x100 || window == 0x101 || window == 0x1B0 || window == 0x1B6 || window == 0x1F0;
}

}  // namespace

bool CRawMPEG2Stream::IsFrameHead(uint32_t window)
{
    if (IsMpeg2Sync(window)) {
        m_magic = window;
        return true;
    }
    return false;
}

bool CRawMPEG2Stream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int32_t size = data->GetSize();
    // At the end no more bytes come: a short last frame is cut as it is.
    if (size - position < kMinFrameBytes && !m_atEnd) {
        return false;
    }
    info->frameType = SP_FRAME_VIDEO;
    info->frameSubType = 0;
    info->encodeType = SP_ENCODE_MPEG2;
    uint32_t window = 0xFFFFFFFFu;
    bool picture = false;
    int32_t end = -1;
    for (int32_t j = position; j < size; ++j) {
        window = (window << 8) | data->GetByte(j);
        if (!picture) {
            picture = window == 0x100;
        } else if (IsMpeg2Sync(window)) {
            end = j - 3;
            break;
        }
    }
    if (end < 0 || !PlaceVideoFrame(data, position, end - position, SP_STREAM_MPEG2, &m_videoCount, info)) {
        return false;
    }
    if (m_es.ParseFrame(info->frame, info->frameLength, info) != 0) {
        info->valid = SP_VALID_MPEG2_UNPARSED;
    }
    FillVideoInfo(info);
    return true;
}

int CRawMPEG2Stream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    return RunEnd(this, &m_atEnd, kMpeg2SequenceHead, data, callback);
}

// ---- MPEG-4 ----

bool CRawMPEG4Stream::IsFrameHead(uint32_t window)
{
    if (IsMpeg4Sync(window)) {
        m_magic = window;
        return true;
    }
    return false;
}

bool CRawMPEG4Stream::IsSyncCode(uint32_t window)
{
    return IsMpeg4Sync(window);
}

bool CRawMPEG4Stream::IsSyncCodeAt(CLogicData* data, int32_t start, int32_t length)
{
    const int64_t at = static_cast<int64_t>(start) + length;
    if (at < 0 || at + 4 > data->GetSize()) {
        return false;
    }
    const uint8_t* b = data->GetData(static_cast<int32_t>(at), 4);
    return b != nullptr && IsMpeg4Sync((static_cast<uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
}

bool CRawMPEG4Stream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    return m_magic == 0x1F0 ? BuildAudioFrame(data, position, info) : BuildVideoFrame(data, position, info);
}

bool CRawMPEG4Stream::BuildVideoFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int32_t size = data->GetSize();
    if (size - position < kMinFrameBytes && !m_atEnd) {
        return false;
    }
    info->frameType = SP_FRAME_VIDEO;
    info->frameSubType = 0;
    info->encodeType = SP_ENCODE_MPEG4;
    const int32_t headLength = std::min(kMinFrameBytes, size - position);
    const uint8_t* head = data->GetData(position, headLength);
    if (head != nullptr && m_es.ParseFrame(head, headLength, info) == 0) {
        m_width = info->width;
        m_height = info->height;
    }
    // Header phase: rate hints, time code and the picture type.
    uint32_t window = 0xFFFFFFFFu;
    bool volSeen = false;
    int found = 0;
    int32_t j = position;
    for (; j < size && j - position <= 99; ++j) {
        window = (window << 8) | data->GetByte(j);
        if (window == 0x120 && !volSeen) {
            volSeen = true;
            const uint8_t* vol = data->GetData(j + 1, 11);
            if (vol != nullptr) {
                m_es.GuessRateFromVol(vol, info, &found);
            }
        } else if (window == 0x1B2 && found == 0) {
            const uint8_t* user = data->GetData(j + 1, 7);
            if (user != nullptr) {
                const int rate = user[6];
                info->frameRate = rate == 0 ? 25 : rate == 255 ? 1 : rate > 100 ? 25 : rate;
                j += 7;
                window = 0xFFFFFFFFu;
            }
        } else if (window == 0x1B3) {
            const uint8_t* gov = data->GetData(j + 1, 3);
            if (gov != nullptr) {
                // The time code carries no date: the time stamp stays 0.
                info->hour = gov[0] >> 3;
                info->minute = ((gov[0] & 7u) << 3) | (gov[1] >> 5);
                info->second = ((gov[1] & 0x0Fu) << 2) | (gov[2] >> 6);
                j += 3;
                window = 0xFFFFFFFFu;
            }
        } else if (window == 0x1B6) {
            const uint8_t* vop = data->GetData(j + 1, 1);
            if (vop != nullptr) {
                static const uint32_t types[4] = {0, 1, 2, 1};
                info->frameSubType = types[vop[0] >> 6];
            }
            j += 2;
            window = 0xFFFFFFFFu;
            ++j;
            break;
        }
    }
    // End phase: the next sync code ends the frame.
    int32_t end = -1;
    for (; j < size; ++j) {
        window = (window << 8) | data->GetByte(j);
        if (IsMpeg4Sync(window) && j - 3 > position) {
            end = j - 3;
            break;
        }
    }
    if (end < 0 || !PlaceVideoFrame(data, position, end - position, SP_STREAM_MPEG4, &m_videoCount, info)) {
        return false;
    }
    info->width = m_width;
    info->height = m_height;
    FillVideoInfo(info);
    return true;
}

bool CRawMPEG4Stream::BuildAudioFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int32_t size = data->GetSize();
    if (size - position < 8) {
        return false;
    }
    const uint8_t* head = data->GetData(position, 8);
    if (head == nullptr) {
        return false;
    }
    const int32_t payload = head[6] | (head[7] << 8);
    if (size - position < payload + 12) {
        return false;
    }
    static const int32_t kRates[14] = {8000,  4000,  8000,  11025, 16000, 20000,  22050,
                                       32000, 44100, 48000, 96000, 128000, 192000, 64000};
    const uint8_t encode = head[4];
    int index = head[5];
    // An index outside the table counts as 0; the input itself is left as it is.
    if (index == 0 || index > 13) {
        index = 0;
    }
    const uint8_t* bytes = data->GetData(position, payload + 8);
    if (bytes == nullptr) {
        return false;
    }
    info->frameType = SP_FRAME_AUDIO;
    info->streamType = SP_STREAM_AUDIO;
    info->bodyLength = payload;
    info->frameLength = payload + 8;
    info->samplesPerSec = kRates[index];
    info->encodeType = encode;
    info->channels = 1;
    info->bitsPerSample = (encode == 7 || encode == 48) ? 8 : 16;
    info->frameSeq = static_cast<int32_t>(++m_audioCount);
    info->frame = bytes;
    info->body = bytes + 8;
    return true;
}

void CRawMPEG4Stream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    if (info->frameType == SP_FRAME_AUDIO && !IsSyncCodeAt(data, position, info->frameLength)) {
        info->valid = SP_VALID_DAMAGED;
        info->frameLength = 4;
    }
}

int CRawMPEG4Stream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    return RunEnd(this, &m_atEnd, kMpeg4AudioHead, data, callback);
}

}  // namespace StreamParser
}  // namespace Korvex
