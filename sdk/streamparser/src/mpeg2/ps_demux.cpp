/*
 * Splits an MPEG-2 program stream into frames and hands each to the owner. InputData appends bytes
 * to m_input and lets ParsePacket take one packet at a time: pack headers and maps update
 * m_current, and PES packets add their payload to m_frame. Once a frame is complete, Emit turns
 * the gathered bytes and a PacketInfo into m_output and calls the owner. Init must succeed before
 * any data is accepted, and PES payloads count only after a first map has named the stream types.
 * After damage, Resync looks for the next pack header.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "infra/byte_reader.h"
#include "streamparser/mpeg2_stream.h"

namespace Korvex {
namespace StreamParser {

namespace {

constexpr int32_t kMaxMapLength = 1024;
// Emit divides 90000 by the interval, so this bound admits up to 1440000, or 16 seconds per frame.
// The field itself has 23 bits and could hold far more.
constexpr uint32_t kMaxInterval = 1440001;

using Ravud::getBe16;
using Ravud::getBe32;

bool IsLeapYear(int32_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int32_t DaysInMonth(int32_t month, int32_t year)
{
    switch (month) {
    case 2:
        return IsLeapYear(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    default:
        return 31;
    }
}

// Translates a stream type from the program stream map into the encode type reported in m_output;
// an unlisted type gives 0, which Emit treats as unknown and may settle by looking at the data.
int32_t EncodeTypeOf(int32_t streamType)
{
    switch (streamType) {
    case 0x02:
        return 9;
    case 0x03:
    case 0x04:
        return 31;
    case 0x0F:
        return 26;
    case 0x10:
        return 1;
    case 0x1B:
        return 4;
    case 0x24:
        return 12;
    case 0xB0:
        return 129;
    case 0x90:
        return 14;
    case 0x91:
        return 22;
    case 0x92:
        return 34;
    case 0x93:
        return 25;
    case 0x99:
        return 8;
    case 0x81:
        return 49;
    default:
        return 0;
    }
}

bool IsVideoType(int t) { return t == 0x02 || t == 0x10 || t == 0x1B || t == 0x24 || t == 0xB0; }
bool IsAudioType(int t) { return t == 0x03 || t == 0x04 || t == 0x0F || (t >= 0x90 && t <= 0x93) || t == 0x99; }
bool IsPrivateType(int t) { return t == 0xBD || t == 0xBF; }

}  // namespace

CMPEG2PSDemux::CMPEG2PSDemux()
{
    std::memset(&m_output, 0, sizeof(m_output));
}

CMPEG2PSDemux::~CMPEG2PSDemux() = default;

// May be called again: the old buffers are freed first and the fill positions return to zero. If
// either allocation fails both are dropped, so InputData sees the missing buffers and refuses.
int CMPEG2PSDemux::Init()
{
    m_input.reset();
    m_frame.reset();
    m_input.reset(new (std::nothrow) uint8_t[kInputSize]);
    m_frame.reset(new (std::nothrow) uint8_t[kFrameSize]);
    m_readPos = 0;
    m_fill = 0;
    m_frameFill = 0;
    if (!m_input || !m_frame) {
        m_input.reset();
        m_frame.reset();
        return kErrNoRoom;
    }
    return 0;
}

// Null is accepted; frames are then still assembled but delivered to nobody.
int CMPEG2PSDemux::SetOwner(IPSDemuxOwner* owner)
{
    m_owner = owner;
    return 0;
}

// Copies sizeof(m_header) bytes, so the source must hold that many. Emit takes the audio format
// from this copy if any of its first four bytes is nonzero.
int CMPEG2PSDemux::SetStreamHeader(const uint8_t* header40)
{
    if (header40 == nullptr) {
        return kErrArgument;
    }
    std::memcpy(m_header, header40, sizeof(m_header));
    return 0;
}

// Adds 45 kHz ticks to a calendar time, carrying from each unit into the next. 900 ticks are 20
// ms, so 23:59:59.990 becomes 00:00:00.010 of the next day. Ticks short of a full millisecond are
// dropped.
void CMPEG2PSDemux::AdvanceClock(DateTime* c, uint32_t ticks)
{
    int64_t ms = static_cast<int64_t>(c->millisecond) + ticks / 45;
    int64_t second = c->second + ms / 1000;
    c->millisecond = static_cast<int32_t>(ms % 1000);
    int64_t minute = c->minute + second / 60;
    c->second = static_cast<int32_t>(second % 60);
    int64_t hour = c->hour + minute / 60;
    c->minute = static_cast<int32_t>(minute % 60);
    int64_t day = c->day + hour / 24;
    c->hour = static_cast<int32_t>(hour % 24);
    // A month outside 1..12 never rolls over.
    while (c->month >= 1 && c->month <= 12 && day > DaysInMonth(c->month, c->year)) {
        day -= DaysInMonth(c->month, c->year);
        if (++c->month == 13) {
            c->month = 1;
            ++c->year;
        }
    }
    c->day = static_cast<int32_t>(std::min<int64_t>(day, 0x7FFFFFFF));
}

// Keeps the wall clock in step with the time stamps. Kind 3 follows a map, whose descriptors may
// just have set the clock, so it only records the stamp as the new base; kind 1 adds the time
// passed since that base. Other kinds change neither, so a sub-frame carries the clock of the
// picture before it.
void CMPEG2PSDemux::AdvanceFor(PacketInfo* info)
{
    if (info->kind == 1) {
        const uint32_t ts = info->timeStamp;
        const uint32_t diff = ts >= m_lastTimeStamp ? ts - m_lastTimeStamp : (ts - m_lastTimeStamp) + 1;
        AdvanceClock(&info->clock, diff);
        m_lastTimeStamp = ts;
    } else if (info->kind == 3) {
        m_lastTimeStamp = info->timeStamp;
    }
}

// Walks tag, length and data entries and stores the known ones in m_current. An entry that
// overruns the list makes it fail, an empty list passes, and known tags that are too short are
// ignored.
bool CMPEG2PSDemux::ParseDescriptorList(const uint8_t* p, int32_t length)
{
    int32_t at = 0;
    while (at < length) {
        if (length - at < 2) {
            return false;
        }
        const uint8_t* d = p + at;
        const int32_t size = d[1] + 2;
        if (size > length - at) {
            return false;
        }
        switch (d[0]) {
        case 0x40:
            // Date and time are packed without gaps across bytes 6 to 11. For example 18 37 A9 E5
            // 0F A0 (hex) reads as 2024-03-15 10:30:20.500.
            if (size >= 12) {
                DateTime& c = m_current.clock;
                c.year = d[6] + 2000;
                c.month = d[7] >> 4;
                c.day = ((d[7] << 1) & 0x1F) | (d[8] >> 7);
                c.hour = (d[8] >> 2) & 0x1F;
                c.minute = ((d[8] << 4) & 0x3F) | (d[9] >> 4);
                c.second = ((d[9] << 2) & 0x3F) | (d[10] >> 6);
                c.millisecond = ((d[10] << 5) | (d[11] >> 3)) & 0x3FF;
            }
            break;
        case 0x42:
            if (size >= 16) {
                m_current.width = static_cast<int32_t>(getBe16(d + 6));
                m_current.height = static_cast<int32_t>(getBe16(d + 8));
                m_current.interlace = d[10] >> 7;
                m_current.subFrames = (d[10] >> 5) & 3;
                // The frame interval in 90 kHz units: bytes 00 1C 20 (hex) give 28 * 128 + 16 =
                // 3600, which Emit reports as 25 frames per second.
                m_current.interval = (static_cast<uint32_t>(d[13]) << 15) | (static_cast<uint32_t>(d[14]) << 7) |
                                     (d[15] >> 1);
            }
            break;
        case 0x43:
            if (size >= 11) {
                // Both rates are 22-bit values. Bytes 00 7D 00 (hex) give 125 * 64 = 8000 samples
                // per second.
                m_current.sampleRate = ((static_cast<uint32_t>(d[5]) << 14) + (static_cast<uint32_t>(d[6]) << 6)) |
                                       (d[7] >> 2);
                m_current.bitRate = ((static_cast<uint32_t>(d[8]) << 14) + (static_cast<uint32_t>(d[9]) << 6)) |
                                    (d[10] >> 2);
            }
            break;
        default:
            break;
        }
        at += size;
    }
    return true;
}

// Reads a program stream map: descriptors for the whole program, then one entry per elementary
// stream with its own descriptors. Returns the packet size, kNeedMore until the whole map has
// arrived, or kBad if an inner length does not fit.
int32_t CMPEG2PSDemux::ParseMap(const uint8_t* p, int32_t available)
{
    if (available < 6) {
        return kNeedMore;
    }
    const int32_t length = static_cast<int32_t>(getBe16(p + 4));
    if (available < length + 6) {
        return kNeedMore;
    }
    if (length > kMaxMapLength || length < 6) {
        return kBad;
    }
    const int32_t infoLength = static_cast<int32_t>(getBe16(p + 8));
    // The 6 covers two bytes ahead of the descriptor length and the two length fields themselves.
    // Within this limit the second length, read below, still lies inside the map.
    if (infoLength > length - 6 || !ParseDescriptorList(p + 10, infoLength)) {
        return kBad;
    }
    const int32_t esMapLength = static_cast<int32_t>(getBe16(p + 10 + infoLength));
    if (esMapLength > length - infoLength - 6) {
        return kBad;
    }
    int32_t at = 12 + infoLength;
    const int32_t end = at + esMapLength;
    while (at < end) {
        if (end - at < 4) {
            return kBad;
        }
        const int type = p[at];
        const int32_t esInfoLength = static_cast<int32_t>(getBe16(p + at + 2));
        if (esInfoLength > end - at - 4 || !ParseDescriptorList(p + at + 4, esInfoLength)) {
            return kBad;
        }
        // If several entries fall in the same class, the last one wins.
        if (IsVideoType(type)) {
            m_current.videoType = type;
            m_current.present |= 1;
        } else if (IsAudioType(type)) {
            m_current.audioType = type;
            m_current.present |= 2;
        } else if (IsPrivateType(type)) {
            m_current.privateType = type;
            m_current.present |= 4;
        }
        at += 4 + esInfoLength;
    }
    m_current.mapSeen = true;
    // The map comes after the pack header, which set kind 1; raising it to 3 here marks the coming
    // picture as one introduced by a map.
    m_current.kind = 3;
    return length + 6;
}

// Adds one PES payload to the frame being gathered and, at the last packet of a frame, emits it or
// holds it as pending. It waits until the whole packet is buffered, so the header can be read
// without further checks against available.
int32_t CMPEG2PSDemux::ParsePES(const uint8_t* p, int32_t available)
{
    if (available < 6) {
        return kNeedMore;
    }
    const int32_t length = static_cast<int32_t>(getBe16(p + 4)) + 6;
    if (available < length) {
        return kNeedMore;
    }
    if (length < 9) {
        return kBad;
    }
    const uint8_t id = p[3];
    if (id == 0xE0) {
        // With this bit set the kind left by the pack header (1) or map (3) stands; with it clear
        // the picture is a sub-frame, kind 0.
        if ((p[6] & 0x08) == 0) {
            m_current.kind = 0;
        }
    } else if (id == 0xC0) {
        m_current.kind = 4;
    } else if (m_mode != 1) {
        m_current.kind = 5;
    }
    m_current.scrambling = (p[6] >> 4) & 3;
    const int32_t header = 9 + p[8];
    if (header > length) {
        return kBad;
    }
    if ((p[7] >> 6) != 0 && p[8] >= 5) {
        // The 32 most significant bits of the 33-bit PTS (45 kHz).
        const uint64_t pts = (static_cast<uint64_t>((p[9] >> 1) & 7) << 30) | (static_cast<uint64_t>(p[10]) << 22) |
                             (static_cast<uint64_t>(p[11] >> 1) << 15) | (static_cast<uint64_t>(p[12]) << 7) |
                             (p[13] >> 1);
        m_current.timeStamp = static_cast<uint32_t>(pts >> 1);
    }
    // The last header byte holds the frame flags: bit 1 clear means a frame starts here, bit 0 set
    // means more packets follow. With p[8] equal to 0 this is the length byte itself, so both bits
    // are 0 and the packet is a frame of its own.
    const uint8_t flags = p[header - 1];
    if ((flags & 2) == 0 && m_framePending) {
        m_framePending = false;
        // A whole unit may hold several frames (a picture and its sound):
        // each goes out on its own.
        if (m_pending.kind != m_current.kind || m_pending.timeStamp != m_current.timeStamp) {
            Emit(m_pending);
        }
    }
    const int32_t payload = length - header;
    if (payload > 0 && payload <= kFrameSize - m_frameFill) {
        std::memcpy(m_frame.get() + m_frameFill, p + header, static_cast<size_t>(payload));
        m_frameFill += payload;
    }
    if ((flags & 1) != 0) {
        return length;
    }
    // Runs once per finished piece. A second piece with the same stamp adds a difference of 0, so
    // the clock does not move twice for one picture.
    AdvanceFor(&m_current);
    // An H.264 or H.265 picture may arrive in several pieces with equal stamps, so it is held
    // until the next start shows that it is complete. Other frames go out at once unless a whole
    // unit is being parsed.
    if (((m_current.videoType == 0x1B || m_current.videoType == 0x24) &&
         (m_current.kind == 0 || m_current.kind == 1 || m_current.kind == 3)) ||
        m_mode == 1) {
        m_pending = m_current;
        m_framePending = true;
    } else {
        Emit(m_current);
    }
    return length;
}

// Takes one packet at p and returns its size, or kNeedMore, kNoStartCode or kBad. Each packet is
// consumed only when it is complete.
int32_t CMPEG2PSDemux::ParsePacket(const uint8_t* p, int32_t available)
{
    if (available < 4) {
        return kNeedMore;
    }
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
        return kNoStartCode;
    }
    const uint8_t id = p[3];
    if (id == 0xBA) {
        if (available < 14) {
            return kNeedMore;
        }
        // Bits 01 mark an MPEG-2 pack header; the MPEG-1 form is refused.
        if ((p[4] >> 6) != 1) {
            return kBad;
        }
        const int32_t length = 14 + (p[13] & 7);
        if (available < length) {
            return kNeedMore;
        }
        const uint64_t scr = (static_cast<uint64_t>((p[4] >> 3) & 7) << 30) |
                             (static_cast<uint64_t>(p[4] & 3) << 28) | (static_cast<uint64_t>(p[5]) << 20) |
                             (static_cast<uint64_t>(p[6] >> 3) << 15) | (static_cast<uint64_t>(p[6] & 3) << 13) |
                             (static_cast<uint64_t>(p[7]) << 5) | (p[8] >> 3);
        // Dropping the lowest of the 33 bits makes the clock fit 32 bits at 45 kHz, the same unit
        // as timeStamp.
        m_current.scr = static_cast<uint32_t>(scr >> 1);
        // Six stuffing bytes, of which the last four carry the frame number. With any other count
        // the previous number stays in force.
        if (length == 20) {
            m_current.frameNumber = getBe32(p + 16);
        }
        m_current.kind = 1;
        return length;
    }
    if (id == 0xBC) {
        return ParseMap(p, available);
    }
    // Before the first map the stream types are unknown, so these packets fall through and are
    // skipped by their length.
    if ((id == 0xE0 || id == 0xC0 || id == 0xBD || id == 0xBF) && m_current.mapSeen) {
        return ParsePES(p, available);
    }
    if (available < 6) {
        return kNeedMore;
    }
    const int32_t length = static_cast<int32_t>(getBe16(p + 4)) + 6;
    return available < length ? kNeedMore : length;
}

// Moves m_readPos to the next pack header, the one place where parsing can pick up again.
// InputData steps one byte forward first, or the same bad header would be found again.
void CMPEG2PSDemux::Resync()
{
    const uint8_t* d = m_input.get();
    for (int32_t i = m_readPos; i + 4 <= m_fill; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xBA) {
            m_readPos = i;
            return;
        }
    }
    // The last three bytes stay because they may be the beginning of a start code whose rest comes
    // with the next input.
    if (m_fill - m_readPos > 3) {
        m_readPos = m_fill - 3;
    }
}

// Describes the bytes in m_frame by info and passes them to the owner. The pointers refer to the
// shared frame buffer, which is refilled afterwards, so the owner must use or copy the data during
// the call.
int CMPEG2PSDemux::Emit(const PacketInfo& info)
{
    int result = 0;
    std::memset(&m_output, 0, sizeof(m_output));
    m_output.frame = m_frame.get();
    m_output.body = m_frame.get();
    m_output.frameLength = m_frameFill;
    m_output.bodyLength = m_frameFill;
    m_output.frameSeq = static_cast<int32_t>(info.frameNumber);
    m_output.timeStamp = info.timeStamp / 45;
    m_output.year = static_cast<uint32_t>(info.clock.year);
    m_output.month = static_cast<uint32_t>(info.clock.month);
    m_output.day = static_cast<uint32_t>(info.clock.day);
    m_output.hour = static_cast<uint32_t>(info.clock.hour);
    m_output.minute = static_cast<uint32_t>(info.clock.minute);
    m_output.second = static_cast<uint32_t>(info.clock.second);
    m_output.millisecond = static_cast<uint32_t>(info.clock.millisecond);
    m_output.width = info.width;
    m_output.height = info.height;
    m_output.deinterlace = info.interlace == 0 ? 2 : 0;
    m_output.streamType = SP_STREAM_ZEV_PS;
    const int32_t videoEncode = EncodeTypeOf(info.videoType);
    bool video = false;
    switch (info.kind) {
    case 3:
        m_subFrameCounter = 0;
        m_output.frameType = SP_FRAME_VIDEO;
        m_output.frameSubType = 0;
        m_output.encodeType = static_cast<uint32_t>(videoEncode);
        video = true;
        break;
    case 1:
        m_subFrameCounter = 0;
        m_output.frameType = SP_FRAME_VIDEO;
        m_output.frameSubType = 1;
        m_output.encodeType = static_cast<uint32_t>(videoEncode);
        // A nonzero count opens a run of sub-frames. With number 10 and subFrames 2 the picture
        // goes out as 10 and the next two sub-frames as 11 and 12; then the counter returns to 0
        // and a further one is refused until the next kind 1.
        if (info.subFrames != 0) {
            m_subFrameCounter = 1;
        }
        video = true;
        break;
    case 0:
        if (m_subFrameCounter == 0) {
            result = kErrNoSubFrame;
            break;
        }
        m_output.frameType = SP_FRAME_VIDEO;
        m_output.frameSubType = 2;
        m_output.frameSeq = static_cast<int32_t>(info.frameNumber + static_cast<uint32_t>(m_subFrameCounter));
        m_output.encodeType = static_cast<uint32_t>(videoEncode);
        if (++m_subFrameCounter == info.subFrames + 1) {
            m_subFrameCounter = 0;
        }
        video = true;
        break;
    case 4:
        m_subFrameCounter = 0;
        m_output.frameType = SP_FRAME_AUDIO;
        m_output.encodeType = static_cast<uint32_t>(EncodeTypeOf(info.audioType));
        m_output.frameSeq = -1;
        if (m_header[0] != 0 || m_header[1] != 0 || m_header[2] != 0 || m_header[3] != 0) {
            m_output.samplesPerSec = static_cast<int32_t>(m_header[16] | (m_header[17] << 8) | (m_header[18] << 16) |
                                                          (static_cast<uint32_t>(m_header[19]) << 24));
            m_output.bitsPerSample = m_header[15];
            m_output.channels = m_header[14];
        } else {
            m_output.samplesPerSec = static_cast<int32_t>(info.sampleRate);
            // Bits per sample follow from the two rates: 64000 / 8000 = 8. The test avoids
            // dividing by zero when no audio descriptor has set a rate.
            m_output.bitsPerSample = info.sampleRate != 0 ? static_cast<int32_t>(info.bitRate / info.sampleRate) : 0;
            m_output.channels = 1;
        }
        m_output.bitsPerSecond = info.bitRate;
        break;
    case 5:
        m_subFrameCounter = 0;
        m_output.frameType = SP_FRAME_DATA;
        m_output.encodeType = 0;
        m_output.frameSeq = -1;
        break;
    default:
        result = kErrUnknownKind;
        break;
    }
    if (result == 0) {
        if (video) {
            m_videoEncodeType = videoEncode;
        }
        if (m_output.encodeType == 4) {
            m_output.deinterlace = 2;
        }
        if (info.interval != 0 && info.interval < kMaxInterval) {
            m_output.frameRate = static_cast<int32_t>(90000 / info.interval);
        } else if (video) {
            // The parser is created on first need and then kept. A stream without a known type
            // gets one only if its data looks like H.264.
            if (!m_parser) {
                const bool h264 = m_videoEncodeType == 2 || m_videoEncodeType == 4 || m_videoEncodeType == 8;
                if (h264 || (m_videoEncodeType == 0 && DetectVideoEncodeType(m_frame.get(), m_frameFill) == 1)) {
                    if (!h264) {
                        m_videoEncodeType = 2;
                    }
                    m_parser.reset(new (std::nothrow) CH264ESParser);
                }
            }
            if (m_parser) {
                // Parsing goes into a scratch record so that just the frame rate is taken over and
                // the rest of m_output stays as set above.
                SPFrameInfo scratch;
                std::memset(&scratch, 0, sizeof(scratch));
                m_parser->ParseFrame(m_frame.get(), m_frameFill, &scratch);
                m_output.frameRate = scratch.frameRate;
            }
        }
        if (m_owner != nullptr) {
            m_owner->OnDemuxFrame(&m_output);
        }
    }
    // Done for refused frames too, so their bytes cannot end up at the front of the next frame.
    m_frameFill = 0;
    return result;
}

// Mode 1 says data is a whole unit, so everything is flushed at its end; in other modes an
// incomplete packet waits for the next call. Input larger than the free room is refused entirely,
// and results of Emit are not passed back.
int CMPEG2PSDemux::InputData(int mode, const uint8_t* data, int32_t length)
{
    if (!m_input || !m_frame) {
        return kErrNoRoom;
    }
    if (length > kInputSize - m_fill) {
        return kErrNoRoom;
    }
    if (data == nullptr || length <= 0) {
        return kErrArgument;
    }
    std::memcpy(m_input.get() + m_fill, data, static_cast<size_t>(length));
    m_fill += length;
    // Set before the loop because ParsePES reads it to choose the kind and whether to hold a
    // frame.
    m_mode = mode;
    while (true) {
        const int32_t result = ParsePacket(m_input.get() + m_readPos, m_fill - m_readPos);
        if (result > 0) {
            m_readPos += result;
        } else if (result == kNeedMore) {
            break;
        } else {
            // A malformed packet spoils the frame being gathered, so that is dropped; a mere
            // missing start code leaves it in place.
            if (result == kBad) {
                m_framePending = false;
                m_frameFill = 0;
            }
            m_readPos += 1;
            Resync();
        }
    }
    if (mode == 1) {
        if (m_frameFill > 0) {
            Emit(m_current);
        }
        m_framePending = false;
        // A packet cut at the end of a whole unit belongs to no later one.
        m_frameFill = 0;
        m_fill = 0;
        m_readPos = 0;
        return 0;
    }
    // The unread tail moves to the front to make room for the next input; memmove is needed
    // because the two ranges may overlap.
    std::memmove(m_input.get(), m_input.get() + m_readPos, static_cast<size_t>(m_fill - m_readPos));
    m_fill -= m_readPos;
    m_readPos = 0;
    return 0;
}

// Captures the parsed stream information, sub-frame counter, last time stamp and video encode
// type, but no buffered bytes and no pending frame.
CMPEG2PSDemux::UnitState CMPEG2PSDemux::SaveUnitState() const
{
    UnitState s;
    s.current = m_current;
    s.subFrameCounter = m_subFrameCounter;
    s.lastTimeStamp = m_lastTimeStamp;
    s.videoEncodeType = m_videoEncodeType;
    return s;
}

// Puts back what SaveUnitState captured and discards unread input, gathered payload and any
// pending frame, since those belong to data read after the snapshot or apart from it.
void CMPEG2PSDemux::RestoreUnitState(const UnitState& s)
{
    m_current = s.current;
    m_subFrameCounter = s.subFrameCounter;
    m_lastTimeStamp = s.lastTimeStamp;
    m_videoEncodeType = s.videoEncodeType;
    m_pending = PacketInfo();
    m_framePending = false;
    m_frameFill = 0;
    m_fill = 0;
    m_readPos = 0;
}

}  // namespace StreamParser
}  // namespace Korvex
