/*
 * Cuts a buffered MPEG program stream into packs and turns each finished pack into one frame for a
 * callback. ParseData looks for pack heads; the bytes between two heads go to ParsePack, which
 * reads the stream map, joins the payloads of the E0 and C0 packets and fills in the frame's
 * description. The stream map supplies picture size, sound format and a start date, and that state
 * stays in the object for later packs. Dates then move on by timestamp differences. A pack is
 * delivered once the next head is seen, so ParseEnd is needed for the last one.
 */
#include "streamparser/kxps_stream.h"

#include <algorithm>
#include <cstring>

#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

// The descriptor fields so marked are sent with this added.
constexpr int32_t PskFieldOffset = 0x1234;
constexpr int32_t PskDescriptorLength = 20;

const uint8_t PskPackHead[4] = {0x00, 0x00, 0x01, 0xBA};

int32_t Psbe16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

uint32_t Psbe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint32_t Psle32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool PsIsLeapYear(int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t PsMonthLength(int32_t year, int32_t month)
{
    switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    case 2:
        return PsIsLeapYear(year) ? 29 : 28;
    default:
        return 31;
    }
}

void PsSetDate(const SPDateTime& d, SPFrameInfo* info)
{
    info->year = static_cast<uint32_t>(d.year);
    info->month = static_cast<uint32_t>(d.month);
    info->day = static_cast<uint32_t>(d.day);
    info->hour = static_cast<uint32_t>(d.hour);
    info->minute = static_cast<uint32_t>(d.minute);
    info->second = static_cast<uint32_t>(d.second);
    info->millisecond = static_cast<uint32_t>(d.millisecond);
}

// PTS / 2 from the optional PES header; false when the packet carries none.
// A part whose marker bit is clear counts as 0.
bool PsReadPesTimestamp(const uint8_t* pes, int32_t length, uint32_t* value)
{
    if (length < 9) {
        return false;
    }
    const int flags = pes[7] >> 6;
    const int headerLength = pes[8];
    // Flags 2 means a PTS alone, 5 bytes; flags 3 means PTS and DTS, 10 bytes. The PTS takes bytes
    // 9 to 13, hence the second length test of 14.
    if (!((flags == 2 && headerLength > 4) || (flags == 3 && headerLength >= 10)) || length < 14) {
        return false;
    }
    const uint8_t* b = pes + 9;
    // The 33-bit PTS is spread over five bytes; each part lands one bit lower than in the full
    // value, so the result fits 32 bits and counts at 45 kHz. For PTS 90000 the bytes are 21 00 05
    // BF 21: BF gives 12224, 05 gives 32768 and the last 21 gives 8, together 45000.
    uint32_t v = static_cast<uint32_t>(b[1]) << 21 | static_cast<uint32_t>(b[3]) << 6;
    if (b[0] & 1) {
        v |= static_cast<uint32_t>(b[0] & 0x0E) << 28;
    }
    if (b[2] & 1) {
        v |= static_cast<uint32_t>(b[2] >> 1) << 14;
    }
    if (b[4] & 1) {
        v |= static_cast<uint32_t>(b[4] >> 2);
    }
    *value = v;
    return true;
}

}  // namespace

CKXPSStream::CKXPSStream() = default;

int32_t CKXPSStream::MapVideoStreamType(int32_t type)
{
    switch (type) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 5:
        return 3;
    case 8:
        return 4;
    case 11:
        return 11;
    case 12:
        return 12;
    default:
        return 0;
    }
}

// Carries run from the smallest unit upwards, so that the next unit sees the overflow of the one
// before. 2023-12-31 23:59:59.990 plus 40 ms has 1030 ms, then second 60, minute 60, hour 24 and
// day 32, and ends as 2024-01-01 00:00:00.030.
void CKXPSStream::NormalizeClock(SPDateTime* c)
{
    if (c->millisecond >= 1000) {
        c->second += c->millisecond / 1000;
        c->millisecond %= 1000;
    }
    if (c->second >= 60) {
        c->minute += c->second / 60;
        c->second %= 60;
    }
    if (c->minute >= 60) {
        c->hour += c->minute / 60;
        c->minute %= 60;
    }
    if (c->hour >= 24) {
        c->day += c->hour / 24;
        c->hour %= 24;
    }
    for (int32_t length = PsMonthLength(c->year, c->month); c->day > length; length = PsMonthLength(c->year, c->month)) {
        c->day -= length;
        if (++c->month > 12) {
            c->month = 1;
            ++c->year;
        }
    }
}

// Moves the date on by the time since the previous frame of the same stream. An intra frame first
// sets last to current, so its difference is 0 and the date from the stream map stands as read. 45
// ticks make a millisecond: a step of 1800 adds 40 ms.
void CKXPSStream::AdvanceClock(SPDateTime* clock, uint32_t* last, uint32_t current, bool intra)
{
    if (intra) {
        *last = current;
    }
    uint32_t difference = current - *last;
    if (current < *last) {
        ++difference;
    }
    clock->millisecond += static_cast<int32_t>(difference / 45);
    NormalizeClock(clock);
    *last = current;
}

void CKXPSStream::ReadStreamMap(const uint8_t* map, int32_t length)
{
    // Set before the length checks, so even a map too short to read marks the next video pack as
    // intra.
    m_nextVideoIsI = true;
    if (length < 12) {
        return;
    }
    const int32_t infoLength = Psbe16(map + 8);
    // The program descriptors start at byte 10 and the two-byte length of the entry list follows
    // them. With infoLength 0 that length is at 10 and the first entry at 12.
    const int32_t mapAt = 10 + infoLength;
    if (mapAt + 2 > length) {
        return;
    }
    const int32_t end = std::min(length, mapAt + 2 + Psbe16(map + mapAt));
    for (int32_t e = mapAt + 2; e + 4 <= end;) {
        const uint8_t id = map[e + 1];
        const int32_t entryInfo = Psbe16(map + e + 2);
        if (e + 4 + entryInfo > end) {
            break;
        }
        const uint8_t* d = map + e + 4;
        if (entryInfo >= PskDescriptorLength && id == 0xE0) {
            m_video.streamType = Psbe16(d + 6);
            // A stored 0x19B4 becomes 0x0780, a width of 1920.
            m_video.width = Psbe16(d + 8) - PskFieldOffset;
            m_video.height = Psbe16(d + 10) - PskFieldOffset;
            m_video.rateNumerator = Psbe16(d + 12);
            m_video.rateDenominator = Psbe16(d + 14);
            m_videoClock = UnpackKavDateTime(Psle32(d + 16));
        } else if (entryInfo >= PskDescriptorLength && id == 0xC0) {
            m_audio.encodeType = Psbe16(d + 6);
            m_audio.sampleRate = static_cast<int32_t>(Psbe32(d + 8) - PskFieldOffset);
            m_audio.bitsPerSample = Psbe16(d + 12) - PskFieldOffset;
            m_audio.channels = Psbe16(d + 14) - PskFieldOffset;
            m_audioClock = UnpackKavDateTime(Psle32(d + 16));
        }
        e += 4 + entryInfo;
    }
}

void CKXPSStream::GatherPes(const uint8_t* pes, int32_t length, uint32_t* pts)
{
    if (length < 9) {
        return;
    }
    uint32_t value = 0;
    if (PsReadPesTimestamp(pes, length, &value)) {
        *pts = value;
    }
    const int32_t headerLength = pes[8];
    // The packet length counts the three bytes after it and the optional header as well as the
    // payload: 1003 with header length 5 leaves 995 bytes from offset 14. A length of 0 gives a
    // negative count, and nothing is added.
    const int32_t start = 9 + headerLength;
    // A payload that claims more than the pack holds is cut at the pack.
    const int32_t count = std::min(Psbe16(pes + 4) - headerLength - 3, length - start);
    if (count > 0) {
        m_payload.insert(m_payload.end(), pes + start, pes + start + count);
    }
}

// Payloads of the pack's E0 and C0 packets are joined in order into one frame, and the last of
// them decides whether it is video or sound. The caller must zero info first, as frameType is read
// even when no such packet set it.
int CKXPSStream::ParsePack(const uint8_t* pack, int32_t length, SPFrameInfo* info)
{
    if (pack == nullptr || length <= 0 || info == nullptr) {
        return -1;
    }
    m_payload.clear();
    for (int32_t k = 0; k + 4 <= length;) {
        if (pack[k] != 0 || pack[k + 1] != 0 || pack[k + 2] != 1) {
            ++k;
            continue;
        }
        const uint8_t code = pack[k + 3];
        const bool sized = code == 0xBB || code == 0xBC || code == 0xBD || code == 0xBE || code == 0xBF ||
                           code == 0xE0 || code == 0xC0;
        if (!sized) {
            ++k;
            continue;
        }
        if (k + 6 > length) {
            break;
        }
        // The length field leaves out the first six bytes of the packet, so even a length of 0
        // moves k on. The step uses the claimed length, while the readers get no more than the
        // pack holds.
        const int32_t packet = Psbe16(pack + k + 4) + 6;
        const int32_t held = std::min(packet, length - k);
        if (code == 0xBC) {
            ReadStreamMap(pack + k, held);
        } else if (code == 0xE0) {
            info->frameType = SP_FRAME_VIDEO;
            GatherPes(pack + k, held, &m_videoPts);
        } else if (code == 0xC0) {
            info->frameType = SP_FRAME_AUDIO;
            // Sound after a stream map uses up the intra mark, so a video pack that follows it
            // without a new map is not intra.
            m_nextVideoIsI = false;
            GatherPes(pack + k, held, &m_audioPts);
        }
        k += packet;
    }
    info->streamType = 31;
    if (info->frameType == SP_FRAME_VIDEO) {
        info->encodeType = static_cast<uint32_t>(MapVideoStreamType(m_video.streamType));
        info->frameSeq = static_cast<int32_t>(++m_videoCount);
        info->deinterlace = 2;
        const bool intra = m_nextVideoIsI;
        info->frameSubType = intra ? 0 : 1;
        m_nextVideoIsI = false;
        info->width = m_video.width;
        info->height = m_video.height;
        info->frameRate = m_video.rateDenominator == 0 ? 25 : m_video.rateNumerator / m_video.rateDenominator;
        info->timeStamp = m_videoPts / 45;
        AdvanceClock(&m_videoClock, &m_lastVideoPts, m_videoPts, intra);
        PsSetDate(m_videoClock, info);
        FillVideoInfo(info);
    } else if (info->frameType == SP_FRAME_AUDIO) {
        info->encodeType = static_cast<uint32_t>(m_audio.encodeType);
        info->samplesPerSec = m_audio.sampleRate;
        info->bitsPerSample = m_audio.bitsPerSample;
        info->channels = m_audio.channels;
        info->frameSeq = static_cast<int32_t>(++m_audioCount);
        info->timeStamp = m_audioPts / 45;
        AdvanceClock(&m_audioClock, &m_lastAudioPts, m_audioPts, false);
        PsSetDate(m_audioClock, info);
    }
    const int32_t size = static_cast<int32_t>(m_payload.size());
    const uint8_t* copy = m_copies.CopyFrame(m_payload.data(), size);
    info->frame = copy;
    info->body = copy;
    info->frameLength = copy != nullptr ? size : 0;
    info->bodyLength = info->frameLength;
    return 0;
}

int CKXPSStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // Frame pointers handed out in the previous pass must not be used after this point.
    m_copies.FreeAll();
    m_callback = callback;
    const int32_t size = data->GetSize();
    // Asking for the whole range makes the saved tail and the new block contiguous. The Consume
    // calls below copy what they keep.
    const uint8_t* bytes = size > 0 ? data->GetData(0, size) : nullptr;
    if (bytes == nullptr) {
        return data->Consume(0);
    }
    bool inPack = false;
    int32_t packStart = 0;
    // Pack headers are found by their 01 byte.
    for (int32_t from = 2; from < size - 1;) {
        const void* hit = std::memchr(bytes + from, 1, static_cast<size_t>(size - 1 - from));
        if (hit == nullptr) {
            break;
        }
        const int32_t one = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - bytes);
        from = one + 1;
        // The search starts at 2 and stops one byte before the end, so one - 2 and one + 1 lie
        // inside the buffer.
        if (bytes[one - 1] != 0 || bytes[one - 2] != 0 || bytes[one + 1] != 0xBA) {
            continue;
        }
        const int32_t e = one - 2;
        if (inPack) {
            SPFrameInfo info;
            std::memset(&info, 0, sizeof(info));
            if (ParsePack(bytes + packStart, e - packStart, &info) == 0) {
                data->SetFramePos(packStart, packStart);
                CallBackFrame(&info);
            }
        }
        inPack = true;
        packStart = e;
        // The next head starts after this one's four bytes.
        from = e + 6;
    }
    if (inPack) {
        // The open pack is kept from its head, and the next call scans it again with more data
        // behind it.
        return data->Consume(packStart);
    }
    // No head was found, but the last three bytes may be the start of one split between blocks.
    return data->Consume(std::max(size - 3, 0));
}

int CKXPSStream::ParseEnd(CLogicData* data, IFrameCallBack* callback)
{
    if (data == nullptr || callback == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    // A bare pack head as the last block closes the pack still open, so ParseData delivers it. The
    // head itself then counts as an open pack, and the second Consume drops it by replacing the
    // tail ParseData kept.
    if (data->Attach(PskPackHead, 4) == SP_OK) {
        ParseData(data, callback);
        data->Consume(data->GetSize());
    }
    return SP_OK;
}

}  // namespace StreamParser
}  // namespace Korvex
