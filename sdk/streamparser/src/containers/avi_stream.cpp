/*
 * Splits an AVI byte stream that arrives in pieces into video and audio frames and passes them to
 * a callback with format, sequence number and millisecond timestamp. ParseData drives the work:
 * ParseHeader must first succeed, and ParseHdrl stores the rates, sizes and codecs that later
 * frames rely on. A four-byte window then slides over the data; IsFrameHead recognises a chunk id
 * and records its kind, BuildFrame fills the frame from that kind, and CheckFrame tests the bytes
 * after it. An unfinished chunk stays unconsumed for the next call, while m_skip, m_stop and the
 * counters carry state between calls.
 */
#include <algorithm>
#include <cctype>
#include <cstring>

#include "../mpeg2/mpeg2_log.h"
#include "container_bytes.h"
#include "streamparser/container_streams.h"
#include "streamparser/es_helpers.h"
#include "streamparser/frame_info.h"
#include "streamparser/mpeg2_stream.h"

namespace Korvex {
namespace StreamParser {

namespace {

// Packs the first character into the top byte, the order in which the scanning loops shift bytes
// into their window, so the two compare directly: "00dc" is 0x30306463. It must stay constexpr
// because the results serve as case labels.
constexpr uint32_t AviId(const char (&s)[5])
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8) | static_cast<uint8_t>(s[3]);
}

// A data chunk larger than this is taken as a damaged size, so that a
// hostile one cannot make the parser wait for gigabytes.
const uint32_t kAviMaxChunk = 16u << 20;
// Nor is a header list larger than this awaited.
const uint32_t kAviMaxHeader = 4u << 20;

bool AviDigit(uint32_t c)
{
    return c >= '0' && c <= '9';
}

// "db", "dc" or "wb" in the low 16 bits; 0 db, 1 dc, 2 wb, -1 other.
int AviDataKind(uint32_t window)
{
    switch (window & 0xFFFF) {
    case ('d' << 8) | 'b': return 0;
    case ('d' << 8) | 'c': return 1;
    case ('w' << 8) | 'b': return 2;
    default: return -1;
    }
}

}  // namespace

// Takes the code as Le32 read it, first character in the low byte, and ignores case: "xvid"
// arrives as 0x64697678, becomes 0x44495658 in capitals and 0x58564944 once reversed, which equals
// AviId("XVID"). A result of 0 makes BuildVideo detect the codec from the frame bytes.
int32_t CAVIStream::GetVideoEncodeType(uint32_t compression)
{
    uint32_t code = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        // Masking to 0..255 keeps the argument within the range toupper accepts; a negative value
        // other than EOF would be undefined.
        code |= static_cast<uint32_t>(std::toupper(static_cast<int>((compression >> shift) & 0xFF))) << shift;
    }
    // The code is stored little-endian: "XVID" reads as 'D','I','V','X'.
    const uint32_t be = ((code & 0xFF) << 24) | ((code & 0xFF00) << 8) | ((code >> 8) & 0xFF00) | (code >> 24);
    switch (be) {
    case AviId("XVID"): case AviId("DIVX"): case AviId("FMP4"): case AviId("M4S2"): case AviId("N264"): return 1;
    case AviId("H264"): case AviId("X264"): case AviId("AVC1"): return 2;
    case AviId("MJPG"): case AviId("JPEG"): return 3;
    case AviId("MJP2"): return 6;
    case AviId("MP43"): case AviId("DIV3"): return 39;
    case AviId("MP42"): return 38;
    case AviId("WMV1"): return 40;
    case AviId("WMV2"): return 41;
    case AviId("HEV1"): case AviId("HVC1"): case AviId("H265"): case AviId("HEVC"): return 12;
    default:
        SP_MPEG2_LOG(2, "Unknow compression name.\n");
        return 0;
    }
}

// Matches two digits followed by db, dc or wb, and has side effects that BuildFrame depends on, so
// it must run on a chunk's id just before that chunk is built. The stream number is not kept
// apart: "01wb" and "02wb" feed the same audio state.
bool CAVIStream::IsFrameHead(uint32_t window)
{
    const int kind = AviDataKind(window);
    if (kind >= 0 && AviDigit(window >> 24) && AviDigit((window >> 16) & 0xFF)) {
        m_frameType = kind == 2 ? SP_FRAME_AUDIO : SP_FRAME_VIDEO;
        if (kind != 2) {
            m_subType = kind;
        }
        m_magic = window;
        return true;
    }
    // Without OpenDML the old index comes after the last frame, so it ends parsing. With OpenDML
    // more frames may follow it, and ParseData skips it like any other index chunk.
    if (window == AviId("idx1") && !m_openDml) {
        m_stop = true;
    }
    return false;
}

// Tells CheckFrame whether a window can begin the next chunk. It is looser than IsFrameHead,
// testing only the second digit, and it too can set m_stop; the frame being checked at that moment
// can still be delivered, as ParseData tests m_stop again only at the top of its loop.
bool CAVIStream::IsSyncCode(uint32_t window)
{
    if (window == AviId("JUNK") || window == AviId("ix00") || window == AviId("ix01")) {
        return true;
    }
    if (window == AviId("idx1")) {
        if (!m_openDml) {
            m_stop = true;
        }
        return true;
    }
    return AviDataKind(window) >= 0 && AviDigit((window >> 16) & 0xFF);
}

// Returns false when more bytes are needed; ParseData then consumes nothing and the next call
// scans again from the start. True means either that a header list was parsed or that a data chunk
// came first, in which case the header fields keep their earlier values.
bool CAVIStream::ParseHeader(CLogicData* data)
{
    const int32_t size = data->GetSize();
    uint32_t window = 0;
    for (int32_t p = 0; p < size; ++p) {
        window = (window << 8) | data->GetByte(p);
        if (p < 3) {
            continue;
        }
        const int32_t at = p - 3;
        if (window == AviId("RIFF") || window == AviId("LIST")) {
            const bool riff = window == AviId("RIFF");
            // A RIFF header takes 12 bytes (id, size, form type), so the list is expected right
            // behind it and 24 bytes are needed to see both headers. A bare LIST needs only its
            // own 12.
            const int32_t list = riff ? at + 12 : at;
            if (size - at < (riff ? 24 : 12)) {
                return false;
            }
            const uint8_t* head = data->GetData(list, 12);
            if (head == nullptr) {
                return false;
            }
            if (!riff && std::memcmp(head + 8, "hdrl", 4) != 0) {
                continue;
            }
            const uint32_t length = Bin::Le32(head + 4);
            if (length > kAviMaxHeader) {
                continue;
            }
            // The limit above keeps length within 4 MiB, so neither the cast nor the addition of
            // the 8 header bytes can overflow.
            if (size - list < static_cast<int32_t>(length) + 8) {
                return false;
            }
            const uint8_t* bytes = data->GetData(list, static_cast<int32_t>(length) + 8);
            if (bytes == nullptr) {
                return false;
            }
            ParseHdrl(bytes, static_cast<int32_t>(length) + 8);
            return true;
        }
        if (IsFrameHead(window)) {
            return true;
        }
    }
    return false;
}

// Walks the chunks after "avih" and picks up one video and one audio format; if several lists of a
// kind qualify, the last one wins. It stops at the first id other than LIST or JUNK, or at a size
// that would run past the list.
void CAVIStream::ParseHdrl(const uint8_t* list, int32_t length)
{
    // "avih" (8 + 56 bytes) follows the list header; the stream lists
    // follow it.
    int32_t q = 12 + 8 + 56;
    while (q + 8 <= length) {
        const uint32_t id = Bin::Be32(list + q);
        const uint32_t chunkSize = Bin::Le32(list + q + 4);
        if (id != AviId("LIST") && id != AviId("JUNK")) {
            break;
        }
        if (chunkSize > static_cast<uint32_t>(length - q - 8)) {
            break;
        }
        const uint8_t* strl = list + q;
        const int32_t strlLength = static_cast<int32_t>(chunkSize) + 8;
        // Offsets within a stream list: 12 holds "strh", 16 its size, 20 its data; the format
        // chunk's data begins at 28 + strhSize, with its size in the four bytes before. The 28
        // covers all these headers, so the checks here keep both chunks inside the list.
        if (id == AviId("LIST") && strlLength >= 28 && std::memcmp(strl + 12, "strh", 4) == 0) {
            const uint32_t strhSize = Bin::Le32(strl + 16);
            // The format chunk follows the stream header.
            if (strhSize >= 36 && strhSize <= static_cast<uint32_t>(strlLength - 28)) {
                const uint8_t* strh = strl + 20;
                const uint8_t* strf = strl + 28 + strhSize;
                const int32_t strfRoom = strlLength - 28 - static_cast<int32_t>(strhSize);
                const int32_t strfSize = std::min<int64_t>(Bin::Le32(strf - 4), strfRoom);
                StreamRate rate;
                rate.scale = Bin::Le32(strh + 20);
                rate.rate = Bin::Le32(strh + 24);
                rate.sampleSize = Bin::Le32(strh + 44 <= strh + strhSize - 4 ? strh + 44 : strh);
                bool known = false;
                if (std::memcmp(strh, "vids", 4) == 0 && strfSize >= 40) {
                    m_videoRate = rate;
                    // Whole frames per second only: 30000 / 1001 gives 29. Timestamps use the
                    // exact pair in m_videoRate, so they do not drift from this rounding.
                    m_frameRate = rate.scale != 0 ? static_cast<int32_t>(rate.rate / rate.scale) : 0;
                    m_width = static_cast<int32_t>(Bin::Le32(strf + 4));
                    m_height = static_cast<int32_t>(Bin::Le32(strf + 8));
                    if (m_height < 0) {
                        m_height = -m_height;  // a top-down bitmap
                    }
                    m_videoEncodeType = GetVideoEncodeType(Bin::Le32(strf + 16));
                    known = true;
                } else if (std::memcmp(strh, "auds", 4) == 0 && strfSize >= 16) {
                    m_audioRate = rate;
                    m_formatTag = Bin::Le16(strf);
                    m_channels = Bin::Le16(strf + 2);
                    m_samplesPerSec = Bin::Le32(strf + 4);
                    m_avgBytesPerSec = Bin::Le32(strf + 8);
                    m_bitsPerSample = Bin::Le16(strf + 14);
                    switch (m_formatTag) {
                    case 1: m_audioEncodeType = 16; break;
                    case 2: m_audioEncodeType = 13; break;
                    case 6: m_audioEncodeType = 14; break;
                    case 7: m_audioEncodeType = 22; break;
                    case 20: m_audioEncodeType = 25; break;
                    case 85: m_audioEncodeType = 33; break;
                    case 64: m_audioEncodeType = 11; break;
                    case 68: m_audioEncodeType = 8; break;
                    case 255: m_audioEncodeType = 26; break;
                    default: m_audioEncodeType = 0; break;
                    }
                    m_aacConfig.clear();
                    if (strfSize >= 18) {
                        // The codec data's stated length is cut to what the format chunk really
                        // holds. It is stored for every format tag, though only BuildAudio's AAC
                        // branch reads it.
                        const int32_t extra = std::min<int32_t>(Bin::Le16(strf + 16), strfSize - 18);
                        m_aacConfig.assign(strf + 18, strf + 18 + extra);
                    }
                    known = true;
                }
                if (known) {
                    const uint8_t* rest = strf;
                    // Searches byte by byte from the format data to the end of the whole header
                    // list, not just this stream's part. Finding "indx" marks the file as OpenDML,
                    // which changes how "idx1" is treated.
                    for (int32_t i = 0; i + 4 <= length - static_cast<int32_t>(rest - list); ++i) {
                        if (std::memcmp(rest + i, "indx", 4) == 0) {
                            m_openDml = true;
                            break;
                        }
                    }
                }
            }
        }
        q += strlLength;
    }
}

// Converts a count of units to milliseconds, multiplying before dividing to keep precision: 30
// units at scale 1001 and rate 30000 give 30 * 1001 * 1000 / 30000 = 1001. A zero rate yields 0
// instead of a division by zero.
uint32_t CAVIStream::TimeOf(const StreamRate& r, uint64_t units)
{
    if (r.rate == 0) {
        return 0;
    }
    return static_cast<uint32_t>(units * r.scale * 1000 / r.rate);
}

int CAVIStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return 6;
    }
    m_callback = callback;
    // Frees the audio copies made during the previous call, so a callback must not hold on to an
    // AAC body pointer beyond the next ParseData.
    m_copies.FreeAll();
    int32_t size = data->GetSize();
    if (m_stop) {
        return data->Consume(size);
    }
    int32_t pos = 0;
    if (m_skip > 0) {
        // The rest of a chunk that is passed over.
        const int32_t n = m_skip < size ? static_cast<int32_t>(m_skip) : size;
        m_skip -= n;
        pos = n;
    }
    if (!m_headerParsed) {
        if (!ParseHeader(data)) {
            return data->Consume(0);
        }
        m_headerParsed = true;
    }
    uint32_t window = 0;
    int32_t filled = 0;
    // First byte to hold back for the next call. It trails the window, so an id split between two
    // calls is still found whole.
    int32_t keep = pos;
    for (int32_t p = pos; p < size && !m_stop; ++p) {
        window = (window << 8) | data->GetByte(p);
        if (++filled < 4) {
            continue;
        }
        const int32_t at = p - 3;
        keep = at;
        const bool skipped = window == AviId("ix00") || window == AviId("ix01") || window == AviId("JUNK") ||
                             (window == AviId("idx1") && m_openDml);
        if (skipped) {
            const uint8_t* field = data->GetData(at + 4, 4);
            if (field == nullptr) {
                return data->Consume(at);
            }
            // Computed in 64 bits because the size field can be near 4 GiB. With the id at 100, a
            // size of 1000 and 600 bytes buffered, end is 1108 and m_skip becomes 508, to be
            // dropped from later calls.
            const int64_t end = static_cast<int64_t>(at) + 8 + Bin::Le32(field);
            if (end > size) {
                m_skip = end - size;
                return data->Consume(size);
            }
            p = static_cast<int32_t>(end) - 1;
            filled = 0;
            keep = static_cast<int32_t>(end);
            continue;
        }
        if (!IsFrameHead(window)) {
            if (m_stop) {
                return data->Consume(size);
            }
            continue;
        }
        SPFrameInfo info;
        std::memset(&info, 0, sizeof(info));
        // False without m_stop means the chunk is not complete yet; consuming only up to its id
        // lets the next call find it again.
        if (!BuildFrame(data, at, &info)) {
            if (m_stop) {
                return data->Consume(size);
            }
            return data->Consume(at);
        }
        if (info.valid == SP_VALID_OK) {
            CheckFrame(data, at, &info);
        }
        if (info.valid == SP_VALID_DAMAGED) {
            // A damaged size cannot be used, so the frame's end is searched for instead. Frame and
            // body then both start at the chunk id, with no header split off.
            if (!SearchNextFrame(data, at, &info)) {
                return data->Consume(at);
            }
            const uint8_t* bytes = data->GetData(at, info.frameLength);
            info.frame = bytes;
            info.body = bytes;
            info.bodyLength = bytes != nullptr ? info.frameLength : 0;
            data->SetFramePos(at, at);
        } else {
            data->SetFramePos(at + 8, at);
        }
        // An empty audio chunk (an encoder's delay) holds no samples: it
        // is neither delivered nor counted in the stream's time.
        if (info.frameType != SP_FRAME_AUDIO || info.valid != SP_VALID_OK || info.frameLength > 8) {
            CallBackFrame(&info);
        }
        // The loop's own increment adds the last byte: a frame at 200 of length 508 sets p to 707,
        // and scanning resumes at 708. The minimum of 4 guarantees progress past the id. A pad
        // byte after an odd chunk needs no handling, as the window just slides over it.
        p = at + (info.frameLength > 4 ? info.frameLength : 4) - 1;
        filled = 0;
        keep = p + 1;
    }
    if (m_stop) {
        return data->Consume(size);
    }
    size = data->GetSize();
    return data->Consume(keep < size ? keep : size);
}

bool CAVIStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int32_t size = data->GetSize();
    if (m_stop || size - position < 8) {
        return false;
    }
    const uint8_t* head = data->GetData(position, 8);
    if (head == nullptr) {
        return false;
    }
    const uint32_t chunkSize = Bin::Le32(head + 4);
    info->streamType = 14;
    info->frameType = m_frameType;
    info->frameSubType = static_cast<uint32_t>(m_subType);
    info->deinterlace = 2;
    if (chunkSize > kAviMaxChunk) {
        // Cut at the next chunk id instead.
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    // Beyond the 8 header bytes, five more must have arrived, which CheckFrame reads: a possible
    // pad byte and the next id. A chunk of 500 at position 200 thus waits for 713 bytes. The test
    // precedes BuildVideo and BuildAudio, so a waiting chunk has not advanced their counters.
    if (static_cast<int64_t>(size) - position < static_cast<int64_t>(chunkSize) + 13) {
        return false;
    }
    const int32_t length = static_cast<int32_t>(chunkSize);
    const uint8_t* chunk = data->GetData(position, length + 8);
    if (chunk == nullptr) {
        info->valid = SP_VALID_DAMAGED;
        return true;
    }
    info->frame = chunk;
    info->frameLength = length + 8;
    info->body = chunk + 8;
    info->bodyLength = length;
    if (m_videoEncodeType == 3) {
        info->frameSubType = 8;
    }
    if (m_frameType == SP_FRAME_VIDEO) {
        BuildVideo(chunk + 8, length, info);
    } else {
        BuildAudio(chunk + 8, length, info);
    }
    return true;
}

// Chunks are stored in decoding order, so with reordered frames the chunk index is not the display
// index. This scans for 00 00 01 start codes, passes any parameter set to m_slices, and maps the
// index through the first slice's picture order count. With no slice, the index comes back
// unchanged.
int64_t CAVIStream::ShownIndex(const uint8_t* body, int32_t length, int64_t index)
{
    // Enough of a slice header for its picture order count.
    static const int32_t kHeaderBytes = 256;
    for (int32_t i = 0; i + 3 < length; ++i) {
        if (body[i] != 0 || body[i + 1] != 0 || body[i + 2] != 1) {
            continue;
        }
        const int type = body[i + 3] & 0x1F;
        const int32_t left = length - i;
        if (type == 7) {
            // ffmpeg's default from an RGB source is High 4:4:4.
            m_slices.ReadEveryHighProfile();
            SPSInfo sps;
            m_slices.ParseSPS(body + i, std::min(left, kHeaderBytes), &sps);
        } else if (type == 1 || type == 5) {
            SliceHeaderInfo slice;
            std::memset(&slice, 0, sizeof(slice));
            m_slices.ParseSliceHeader(body + i, std::min(left, kHeaderBytes), &slice);
            // A frame counts two (one per field).
            return m_order.Shown(index, slice.pocLsb, slice.pocBits, slice.idr != 0, 2);
        }
        // With the loop's increment this steps over the three start code bytes.
        i += 2;
    }
    return index;
}

void CAVIStream::BuildVideo(const uint8_t* body, int32_t length, SPFrameInfo* info)
{
    // The parser is created on the first video frame that allows it. While detection fails,
    // m_videoEncodeType stays 0 and the next frame tries again.
    if (m_es == nullptr && m_videoEncodeType != 3) {
        int32_t type = m_videoEncodeType;
        if (type == 0) {
            switch (DetectVideoEncodeType(body, length)) {
            case 0: type = 1; break;
            case 1: type = 2; break;
            case 2: type = 12; break;
            default: break;
            }
        }
        switch (type) {
        case 1: m_es.reset(new CMPEG4ESParser); break;
        case 2: m_es.reset(new CH264ESParser); break;
        case 12: m_es.reset(new CH265ESParser); break;
        default: break;
        }
        if (m_es != nullptr) {
            m_videoEncodeType = type;
        }
    }
    info->encodeType = static_cast<uint32_t>(m_videoEncodeType);
    if (m_es != nullptr) {
        const int type = m_es->GetFrameType(body, length);
        info->frameSubType = static_cast<uint32_t>(type);
        m_es->ParseFrame(body, length, info);
        // ParseFrame also receives info, so a valid type from GetFrameType is written back after
        // it; a negative one leaves whatever ParseFrame set.
        if (type >= 0) {
            info->frameSubType = static_cast<uint32_t>(type);
        }
        if (info->frameSubType == 0 && (info->width == 0 || info->height == 0)) {
            info->width = m_width;
            info->height = m_height;
        }
    } else {
        // With no elementary stream parser, each frame counts as subtype 0 and takes its size from
        // the header.
        info->frameSubType = 0;
        info->width = m_width;
        info->height = m_height;
    }
    info->frameRate = m_frameRate;
    int64_t shown = m_videoSequence - 1;
    if (m_videoEncodeType == 2) {
        shown = ShownIndex(body, length, shown);
    }
    info->timeStamp = TimeOf(m_videoRate, static_cast<uint64_t>(shown));
    info->frameSeq = m_videoSequence++;
    // A subtype 0 frame becomes the template for the frames after it, so this must come after its
    // fields are filled.
    if (info->frameSubType != 0) {
        InheritVideoTemplate(m_template, info);
    } else {
        m_template = *info;
    }
}

void CAVIStream::BuildAudio(const uint8_t* body, int32_t length, SPFrameInfo* info)
{
    info->encodeType = static_cast<uint32_t>(m_audioEncodeType);
    // An empty chunk leaves the byte and sequence counters alone, matching ParseData, which does
    // not deliver it.
    if (length == 0) {
        return;
    }
    if (m_audioEncodeType == 26) {
        uint8_t adts[7];
        if (m_aacConfig.size() >= 2 &&
            MakeADTSHeader(m_aacConfig.data(), static_cast<int32_t>(m_aacConfig.size()), length, adts) == 0) {
            m_work.assign(adts, adts + 7);
            m_work.insert(m_work.end(), body, body + length);
            // m_work is overwritten by the next AAC chunk, so the body points at a kept copy. It
            // is 7 bytes longer than the chunk's data, while frameLength stays as stored because
            // ParseData advances by it.
            const uint8_t* copy = m_copies.CopyAndKeep(m_work.data(), 7 + length);
            if (copy != nullptr) {
                info->body = copy;
                info->bodyLength = length + 7;
            }
        } else {
            SP_MPEG2_LOG(2, "No Codec Data for aac!\n");
        }
    }
    if (m_audioEncodeType != 0) {
        info->samplesPerSec = static_cast<int32_t>(m_samplesPerSec);
        info->channels = m_channels;
        info->bitsPerSecond = m_avgBytesPerSec * 8;
        int32_t bits = m_bitsPerSample;
        if (info->bitsPerSecond != 0 && m_samplesPerSec != 0) {
            bits = static_cast<int32_t>(info->bitsPerSecond / m_samplesPerSec);
        }
        info->bitsPerSample = bits > 63 ? 16 : bits;
    } else {
        info->encodeType = 16;
        info->samplesPerSec = 8000;
        info->channels = 1;
        info->bitsPerSample = 16;
    }
    // A stream with a sample size counts time in samples, any other in
    // chunks.
    const uint64_t units = m_audioRate.sampleSize != 0 ? m_audioBytes / m_audioRate.sampleSize
                                                        : static_cast<uint64_t>(m_audioSequence - 1);
    // The byte count is raised only afterwards, so the time is that of the chunk's start. With
    // sample size 4, scale 4 and rate 176400, 176400 earlier bytes are 44100 units, or 1000 ms.
    info->timeStamp = TimeOf(m_audioRate, units);
    m_audioBytes += static_cast<uint64_t>(length);
    info->frameSeq = m_audioSequence++;
}

// Confirms a chunk's size by what follows it: an id directly at its end, or one byte later after
// padding. Five zero bytes are accepted too. Otherwise the frame is marked damaged and ParseData
// searches for its end.
void CAVIStream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const int32_t end = position + info->frameLength;
    const uint8_t* next = data->GetData(end, 5);
    if (next == nullptr) {
        return;
    }
    const uint32_t a = Bin::Be32(next);
    const uint32_t b = Bin::Be32(next + 1);
    if ((a != 0 || b != 0) && !IsSyncCode(a) && !IsSyncCode(b)) {
        info->valid = SP_VALID_DAMAGED;
    }
}

}  // namespace StreamParser
}  // namespace Korvex
