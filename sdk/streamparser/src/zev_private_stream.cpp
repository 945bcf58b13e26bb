/*
 * Walks buffered file headers, group headers and frames, and reports the audio and video frames
 * through a callback. A file header sets codec and sound values, a group header sets picture size,
 * rate and date; BuildFrame reads these from members, so they must be stored before the frames
 * behind them are built. ParseData makes sure that a whole group is buffered before it reports a
 * frame from it, and otherwise leaves the group for the next call. ParseFrameInPlace handles one
 * video frame held by the caller and shares the group state and the video counter.
 */
#include "streamparser/zev_private_stream.h"

#include <algorithm>
#include <cstring>

#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr uint32_t kMagic4HKH = 0x34484B48u;
constexpr uint32_t kMagic4MSH = 0x344D5348u;
constexpr uint32_t kMagicIMKH = 0x494D4B48u;
// How far the walk of one group moves over bytes that are no frame header
// before it takes the group header for a chance match. Without a bound a
// stray group header in junk would keep all later input buffered.
constexpr int32_t kMaxSkip = 0x10000;

uint16_t zevU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t zevU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool isVideoKind(uint16_t k) { return k >= 0x1003 && k <= 0x1005; }
bool isAudioKind(uint16_t k) { return k == 0x1001 || k == 0x1002; }
// These kinds are accepted by the walk so that it can step over them by length, but BuildFrame
// refuses them and they are not reported.
bool isOtherKind(uint16_t k) { return k == 0x2001 || k == 0x2002 || (k >= 0x3001 && k <= 0x3003); }

}  // namespace

CZevPrivateStream::CZevPrivateStream()
{
    std::memset(m_header4, 0, sizeof(m_header4));
    std::memset(m_headerImkh, 0, sizeof(m_headerImkh));
    std::memset(m_group, 0, sizeof(m_group));
}

int32_t CZevPrivateStream::VideoEncodeType(uint32_t code)
{
    switch (code) {
    case 2:
        return 9;
    case 3:
        return 1;
    case 4:
        return 3;
    default:
        return 129;
    }
}

// Writes bitRate for the codes 0x1011 to 0x1013 and leaves it alone otherwise, so the caller's old
// value stays.
int32_t CZevPrivateStream::AudioEncodeType(uint32_t code, int32_t* bitRate)
{
    switch (code) {
    case 0x1000:
    case 0x1001:
        return 13;
    case 0x1002:
    case 0x7290:
        return 8;
    case 0x1011:
    case 0x1012:
    case 0x1013:
        if (bitRate != nullptr) {
            *bitRate = code == 0x1011 ? 16000 : (code == 0x1012 ? 24000 : 32000);
        }
        return 34;
    case 0x2000:
        return 33;
    case 0x3000:
        return 15;
    case 0x7110:
        return 22;
    case 0x7111:
        return 14;
    case 0x7231:
        return 25;
    default:
        return 0;
    }
}

// The code picks the row and the standard picks the height: 0x1003 is row 2, 704 wide, and 576
// high for 0x1001 or 480 for 0x1002. A height of 0 marks a pair without a size, such as 0x1006
// with 0x1001. On false, width and height are untouched.
bool CZevPrivateStream::Resolution(uint32_t code, uint32_t standard, int32_t* width, int32_t* height)
{
    struct Row {
        int32_t width;
        int32_t h1001;
        int32_t h1002;
    };
    static const Row kRows[8] = {{352, 288, 240}, {176, 144, 128}, {704, 576, 480}, {704, 288, 240},
                                 {96, 80, 64},    {320, 0, 240},   {160, 0, 128},   {528, 384, 320}};
    if (code < 0x1001 || code > 0x1008 || (standard != 0x1001 && standard != 0x1002)) {
        return false;
    }
    const Row& r = kRows[code - 0x1001];
    const int32_t h = standard == 0x1001 ? r.h1001 : r.h1002;
    if (h == 0) {
        return false;
    }
    *width = r.width;
    *height = h;
    return true;
}

// width and height are in-out: they change only for kind 0x1000 and otherwise keep what the caller
// put in. ParseData tries this test at successive byte offsets, so the range checks have to weed
// out chance matches.
bool CZevPrivateStream::IsGroupHeader(const uint8_t* g, int32_t* width, int32_t* height, const uint8_t* fileHeader)
{
    if (g == nullptr || width == nullptr || height == nullptr) {
        return false;
    }
    if (zevU32(g) != 1) {
        return false;
    }
    const uint32_t kind = zevU32(g + 12);
    if (kind != 0x1000 && kind != 0x1001) {
        return false;
    }
    // The unsigned subtraction turns a value below 4096 into a huge count, which the next test
    // refuses. 0x1002 gives 2 frames, and 0 frames pass.
    const uint32_t count = zevU32(g + 16) - 4096u;
    if (count > (kind == 0x1000 ? 3u : 6u)) {
        return false;
    }
    const uint32_t w24 = zevU32(g + 24);
    if (!((w24 >= 0x1001 && w24 <= 0x1007) || (w24 >= 0x2001 && w24 <= 0x3001))) {
        return false;
    }
    if (kind != 0x1000) {
        return true;
    }
    uint32_t code = zevU32(g + 20);
    if (fileHeader != nullptr && zevU32(fileHeader + 8) == 0x20020302u) {
        code = zevU32(fileHeader + 28);
    }
    // A code outside the table range is the size itself: 0x012002C0 is 704 wide (low half 0x02C0)
    // and 288 high (high half 0x0120).
    if (code < 0x1001 || code > 0x1008) {
        *width = static_cast<int32_t>(code & 0xFFFF);
        *height = static_cast<int32_t>(code >> 16);
        return true;
    }
    // A table code needs the standard from the file header; without one the group still counts,
    // and the size stays as it was.
    if (fileHeader == nullptr) {
        return true;
    }
    return Resolution(code, zevU16(fileHeader + 18), width, height);
}

bool CZevPrivateStream::IsFrameHeader(const uint8_t* f, int32_t width, int32_t height)
{
    if (f == nullptr) {
        return false;
    }
    const uint16_t kind = zevU16(f);
    const uint32_t length = zevU32(f + 16);
    if (isVideoKind(kind)) {
        // The bound is one uncompressed 8-bit 4:2:0 picture, 152064 bytes for 352 x 288, computed
        // in 64 bits because large packed sizes would overflow 32. The answer therefore depends on
        // the size taken from the group header.
        const uint64_t bound = static_cast<uint64_t>(static_cast<uint32_t>(width)) *
                               static_cast<uint32_t>(height) * 3 / 2;
        return length <= bound;
    }
    if (isAudioKind(kind)) {
        return length <= 1024;
    }
    if (isOtherKind(kind)) {
        return length <= 5120;
    }
    return false;
}

bool CZevPrivateStream::ReadFileHeader(uint32_t magic, CLogicData* data, int32_t position)
{
    const uint8_t* h = data->GetData(position, kFileHeaderSize);
    if (h == nullptr) {
        return false;
    }
    if (magic == kMagicIMKH) {
        std::memcpy(m_headerImkh, h, kFileHeaderSize);
        m_videoEncode = VideoEncodeType(zevU16(h + 10));
        m_audioEncode = AudioEncodeType(zevU16(h + 12), &m_bitRate);
        m_channels = h[14];
        m_bitsPerSample = h[15];
        m_sampleRate = static_cast<int32_t>(zevU32(h + 16));
        m_bitRate = static_cast<int32_t>(zevU32(h + 20));
    } else {
        std::memcpy(m_header4, h, kFileHeaderSize);
        m_audioEncode = AudioEncodeType(zevU16(h + 32), &m_bitRate);
        // The channel count is stored with 4096 added, so 4097 means one channel.
        m_channels = static_cast<int32_t>(zevU16(h + 20)) - 4096;
        m_bitsPerSample = zevU16(h + 22);
        m_sampleRate = static_cast<int32_t>(zevU32(h + 24));
    }
    return true;
}

// Returns the offset of the first frame header, -1 when GetData can give no further block, so that
// the caller waits for input, or -2 when kMaxSkip bytes were passed without a header, so that the
// caller gives up the group.
int32_t CZevPrivateStream::FindFrameHeader(CLogicData* data, int32_t position)
{
    const int32_t limit = position + kMaxSkip;
    for (int32_t q = position;; ++q) {
        const uint8_t* f = data->GetData(q, kGroupHeaderSize);
        if (f == nullptr) {
            return -1;
        }
        if (IsFrameHeader(f, m_width, m_height)) {
            return q;
        }
        if (q >= limit) {
            return -2;
        }
    }
}

int CZevPrivateStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_callback = callback;
    const int32_t size = data->GetSize();
    uint32_t window = 0xFFFFFFFFu;
    int32_t consumedEnd = 0;
    int32_t p = 0;
    while (p < size) {
        window = (window << 8) | data->GetByte(p);
        int32_t candidate = p;
        if (window == kMagic4HKH || window == kMagic4MSH || window == kMagicIMKH) {
            const int32_t start = p - 3;
            // With the file header not yet whole, the data is consumed up to its first byte, so
            // the magic is met again on the next call.
            if (start < 0 || !ReadFileHeader(window, data, start)) {
                return data->Consume(std::max(0, start));
            }
            m_headerSeen = true;
            candidate = start + kFileHeaderSize;
        }
        const uint8_t* g = data->GetData(candidate, kGroupHeaderSize);
        if (g == nullptr) {
            return data->Consume(std::min(candidate, size));
        }
        int32_t width = m_width;
        int32_t height = m_height;
        if (!IsGroupHeader(g, &width, &height, m_header4)) {
            ++p;
            continue;
        }
        const uint32_t kind = zevU32(g + 12);
        const int32_t frames = static_cast<int32_t>(zevU32(g + 16) - 4096u);
        // Held apart until the group is known to be whole, so m_group keeps its old content if
        // this one is dropped or put off.
        uint8_t group[kGroupHeaderSize];
        std::memcpy(group, g, kGroupHeaderSize);
        const int32_t savedWidth = m_width;
        const int32_t savedHeight = m_height;
        // The new size must be in place before the walk, as IsFrameHeader limits video lengths by
        // it. The old size comes back if the group proves a chance match.
        if (kind == 0x1000) {
            m_width = width;
            m_height = height;
        }

        // First pass: is the whole group there?
        bool complete = true;
        bool chance = false;
        int32_t q = candidate + kGroupHeaderSize;
        for (int32_t i = 0; i < frames; ++i) {
            const int32_t at = FindFrameHeader(data, q);
            if (at < 0) {
                complete = false;
                chance = at == -2;
                break;
            }
            const uint8_t* f = data->GetData(at, kFrameHeaderSize);
            // Summed in 64 bits, since the length limit of a large picture can exceed int32_t. The
            // frame must also be followed by 28 more bytes, so the last group waits for later
            // input.
            const int64_t end = static_cast<int64_t>(at) + kFrameHeaderSize + zevU32(f + 16);
            if (end + 28 > size) {
                complete = false;
                break;
            }
            q = static_cast<int32_t>(end);
        }
        if (chance) {
            m_width = savedWidth;
            m_height = savedHeight;
            ++p;
            continue;
        }
        if (!complete) {
            // Parsed again when more data has come.
            return data->Consume(candidate);
        }
        std::memcpy(m_group, group, kGroupHeaderSize);

        // Second pass: report.
        q = candidate + kGroupHeaderSize;
        for (int32_t i = 0; i < frames; ++i) {
            // The same walk as in the first pass, with the same size members, finds the headers at
            // the same offsets.
            const int32_t at = FindFrameHeader(data, q);
            if (at < 0) {
                break;
            }
            const uint8_t* f = data->GetData(at, kFrameHeaderSize);
            const int32_t frameLength = kFrameHeaderSize + static_cast<int32_t>(zevU32(f + 16));
            SPFrameInfo info;
            std::memset(&info, 0, sizeof(info));
            if (BuildFrame(data, at, &info)) {
                data->SetFramePos(at + static_cast<int32_t>(info.body - info.frame), at);
                CallBackFrame(&info);
            }
            q = at + frameLength;
        }
        consumedEnd = q;
        p = q;
        // Clearing the window keeps bytes before the group from joining bytes after it into a
        // false magic.
        window = 0xFFFFFFFFu;
    }
    return data->Consume(std::max(0, std::min(consumedEnd - 3, size)));
}

bool CZevPrivateStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    const uint8_t* h = data->GetData(position, kFrameHeaderSize);
    if (h == nullptr) {
        return false;
    }
    const uint16_t kind = zevU16(h);
    if (kind < 0x1001 || kind > 0x1005) {
        return false;
    }
    const uint32_t dataLength = zevU32(h + 16);
    if (dataLength > static_cast<uint32_t>(INT32_MAX - kFrameHeaderSize)) {
        return false;
    }
    const int32_t frameLength = kFrameHeaderSize + static_cast<int32_t>(dataLength);
    // The header is fetched again as part of the full frame, and later reads go through frame,
    // because h may not stay valid over a second GetData.
    const uint8_t* frame = data->GetData(position, frameLength);
    if (frame == nullptr) {
        return false;
    }
    info->streamType = 144;
    info->width = m_width;
    info->height = m_height;
    // The rate is stored with 4096 added: 0x1019 gives 25.
    info->frameRate = static_cast<int32_t>(zevU32(m_group + 28) - 4096u);
    // From the top, the word holds 6 bits of years since 2000, 4 of month, 5 of day, 5 of hour, 6
    // of minute and 6 of second, 32 in all.
    const uint32_t date = zevU32(m_group + 44);
    info->year = (date >> 26) + 2000;
    info->month = (date >> 22) & 0x0F;
    info->day = (date >> 17) & 0x1F;
    info->hour = (date >> 12) & 0x1F;
    info->minute = (date >> 6) & 0x3F;
    info->second = date & 0x3F;
    info->deinterlace = (frame[8] & 0x20) != 0 ? 0 : 2;
    info->frame = frame;
    info->frameLength = frameLength;
    info->body = frame + kFrameHeaderSize;
    info->bodyLength = static_cast<int32_t>(dataLength);
    if (isAudioKind(kind)) {
        info->frameType = SP_FRAME_AUDIO;
        info->encodeType = static_cast<uint32_t>(m_audioEncode);
        info->frameSeq = static_cast<int32_t>(++m_audioCount);
        info->samplesPerSec = m_sampleRate;
        info->bitsPerSample = m_bitsPerSample;
        info->channels = m_channels;
        info->bitsPerSecond = static_cast<uint32_t>(m_bitRate);
    } else {
        info->frameType = SP_FRAME_VIDEO;
        info->frameSubType = kind - 0x1003u;
        info->encodeType = static_cast<uint32_t>(m_videoEncode);
        info->frameSeq = static_cast<int32_t>(++m_videoCount);
        const uint8_t* b = info->body;
        // A body that opens with a start code is handed over without its frame header. For other
        // data, or fewer than four bytes, body covers the whole frame, header included.
        if (!(dataLength >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1)) {
            info->body = frame;
            info->bodyLength = frameLength;
        }
    }
    return true;
}

// Accepts a frame with or without a group header in front. A group header updates the stored rate
// and, for kind 0x1000, the size; both then serve later calls that bring a frame header alone.
// info->frame and info->frameLength stay as given, and body points inside them.
int CZevPrivateStream::ParseFrameInPlace(void* context, SPFrameInfo* info)
{
    if (context == nullptr || info == nullptr || info->frame == nullptr || info->frameLength < kGroupHeaderSize) {
        return SP_ERR_ARGUMENT;
    }
    const uint8_t* p = info->frame;
    int32_t remaining = info->frameLength;
    int32_t width = m_width;
    int32_t height = m_height;
    if (IsGroupHeader(p, &width, &height, m_header4)) {
        std::memcpy(m_group, p, kGroupHeaderSize);
        if (zevU32(p + 12) == 0x1000) {
            m_width = width;
            m_height = height;
        }
        p += kGroupHeaderSize;
        remaining -= kGroupHeaderSize;
    }
    if (remaining < kFrameHeaderSize || !IsFrameHeader(p, m_width, m_height) || !isVideoKind(zevU16(p))) {
        return SP_ERR_ARGUMENT;
    }
    info->frameType = SP_FRAME_VIDEO;
    info->frameSubType = zevU16(p) - 0x1003u;
    info->body = p;
    info->bodyLength = remaining;
    info->width = m_width;
    info->height = m_height;
    info->frameRate = static_cast<int32_t>(zevU32(m_group + 28) - 4096u);
    info->deinterlace = (p[8] & 0x20) != 0 ? 0 : 2;
    info->encodeType = 129;
    info->frameSeq = static_cast<int32_t>(++m_videoCount);
    return SP_OK;
}

}  // namespace StreamParser
}  // namespace Korvex
