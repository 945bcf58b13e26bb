/*
 * Turns single video and audio frames into program stream bytes. CPsPacket picks a writer by
 * package type, asks it whether the frame is supported and passes it an output area. The writer's
 * packFrame routes the frame to videoPath or audioPath, which record the stream type and move the
 * clocks before a byte is written, because the headers, the map and the PES stamps read those
 * members. Every write goes through one Cursor, whose distance from the start is the result.
 * Clocks, counters and map version carry over between frames, so frames must arrive in stream
 * order.
 */
#include "streampackage_tsps/ps_packager.h"

#include <cstring>
#include <new>

#include "streampackage_base/writer_helpers.h"
#include "streampackage_tsps/ts_packager.h"
#include "streamsvr_streamparser/stmp_mpeg2_write.h"

namespace Korvex {
namespace StreamPackage {

namespace {

// Keeps a piece plus its header fields inside the 16-bit PES length: 61440 + 13 = 61453, below
// 65535.
const uint32_t kMaxPesPayload = 61440;
// Must agree with bytes 10 to 12 of the pack headers, which carry 6150 shifted left by two marker
// bits: 6150 * 4 + 3 = 0x00601B. The SCR calculation uses the same rate.
const uint32_t kMuxRate = 307500;  // bytes per second, 6150 in units of 50
// The length 0x000C counts the 12 bytes after the first six. The last six bytes are two buffer
// bound entries, one for stream 0xE0 and one for 0xC0, the ids used by the PES writers.
const uint8_t kSystemHeader[18] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0xA1, 0x9A, 0xC9,
                                   0x04, 0x21, 0xFF, 0xE0, 0xE0, 0xE6, 0xC0, 0xC0, 0x20};

// The tables below are handed to callers by pointer, so they must stay static. The writers do not
// consult them when packing; videoType and audioType decide there, so a new encode type needs both
// places changed.
const SGEncodeTypeInfo kStdVideo[] = {{4, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {12, 0, 0, 0, {}}, {9, 0, 0, 0, {}}};
const SGEncodeTypeInfo kStdAudio[] = {{26, 0, 0, 0, {}}, {31, 0, 0, 0, {}}};
const SGEncodeTypeInfo kStdVideoPublic[] = {{2, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {5, 0, 0, 0, {}}, {6, 0, 0, 0, {}}};
const SGEncodeTypeInfo kStdAudioPublic[] = {{33, 0, 0, 0, {}}, {38, 0, 0, 0, {}}};
const SGEncodeTypeInfo kKxVideo[] = {
    {4, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {12, 0, 0, 0, {}}, {3, 0, 0, 0, {}}, {9, 0, 0, 0, {}}};
const SGEncodeTypeInfo kKxVideoPublic[] = {
    {2, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {5, 0, 0, 0, {}}, {3, 0, 0, 0, {}}, {6, 0, 0, 0, {}}};
const SGEncodeTypeInfo kRizVideo[] = {{4, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {12, 0, 0, 0, {}}};
// The 8000 in each entry mirrors the sample rate that CRizoRiPacket::isSupported demands.
const SGEncodeTypeInfo kRizAudio[] = {{14, 8000, 0, 1, {}}, {25, 8000, 0, 1, {}}, {8, 8000, 0, 1, {}}};
const SGEncodeTypeInfo kRizVideoPublic[] = {{2, 0, 0, 0, {}}, {1, 0, 0, 0, {}}, {5, 0, 0, 0, {}}};
const SGEncodeTypeInfo kRizAudioPublic[] = {{28, 8000, 0, 1, {}}, {32, 8000, 0, 1, {}}, {22, 8000, 0, 1, {}}};
const SGEncodeTypeInfo kGdVideo[] = {{4, 0, 0, 0, {}}, {1, 0, 0, 0, {}}};
const SGEncodeTypeInfo kGdAudio[] = {{14, 0, 0, 0, {}}, {22, 0, 0, 0, {}}};
const SGEncodeTypeInfo kGdVideoPublic[] = {{2, 0, 0, 0, {}}, {1, 0, 0, 0, {}}};
const SGEncodeTypeInfo kGdAudioPublic[] = {{28, 0, 0, 0, {}}, {31, 0, 0, 0, {}}};

// The array references let the compiler deduce the lengths, so a count follows its table when
// entries are added. A kind other than 0 selects audio; CPsPacket restricts kind to 0 or 1
// beforehand.
template <size_t V, size_t A>
const SGEncodeTypeInfo* pickList(int kind, uint32_t* count, const SGEncodeTypeInfo (&video)[V],
                                 const SGEncodeTypeInfo (&audio)[A])
{
    *count = kind == 0 ? static_cast<uint32_t>(V) : static_cast<uint32_t>(A);
    return kind == 0 ? video : audio;
}

// The start of the first start code at or after from (00 00 01, or 00 00 00
// 01 when fourOnly or when a zero precedes it), or n when there is none.
// *codeEnd receives the position after its 01.
uint32_t findStartCode(const uint8_t* d, uint32_t from, uint32_t n, bool fourOnly, uint32_t* codeEnd)
{
    // The search looks for the 01 byte, which cannot end a code before from + 2, so the look back
    // at two zeros stays inside the range. With 00 00 00 01 at offset 10, the hit is 13, the
    // result 10 and *codeEnd 14.
    uint32_t i = from + 2;
    while (i < n) {
        const void* hit = std::memchr(d + i, 0x01, n - i);
        if (hit == nullptr) {
            return n;
        }
        i = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - d);
        if (d[i - 1] == 0 && d[i - 2] == 0) {
            // The bound stops a zero in front of from, which belongs to the previous unit, from
            // being counted into this code.
            const bool four = i >= from + 3 && d[i - 3] == 0;
            if (four || !fourOnly) {
                *codeEnd = i + 1;
                return four ? i - 3 : i - 2;
            }
        }
        // This 01 ends no wanted code, so the search resumes behind it. With fourOnly that
        // includes the 01 of a three-byte code.
        ++i;
    }
    // *codeEnd is not written on this path; callers stop on the returned n before using it again.
    return n;
}

uint32_t diffMs(uint64_t a, uint64_t b)
{
    // Subtracting the smaller value keeps the unsigned result from wrapping: 100 and 40 give 60 in
    // either order.
    return static_cast<uint32_t>(a > b ? a - b : b - a);
}

}  // namespace

// All or nothing: without room for n bytes the position does not move and nothing is copied.
bool CPSPackaging::Cursor::put(const void* data, uint64_t n)
{
    if (room() < n) {
        return false;
    }
    std::memcpy(p, data, n);
    p += n;
    return true;
}

// Support is derived from the flavour's type functions, where 0 means none. No state changes, so
// it can be asked before packing.
bool CPSPackaging::isSupported(const SGFrameInfo& frame) const
{
    if (frame.frameType == SG_FRAME_VIDEO) {
        return videoType(frame.encodeType) != 0;
    }
    if (frame.frameType == SG_FRAME_AUDIO) {
        return audioType(frame.encodeType) != 0;
    }
    return false;
}

bool CPSPackaging::isKeySubtype(int32_t subtype)
{
    return subtype == SG_SUBTYPE_I || subtype == SG_SUBTYPE_KEY2 || subtype == SG_SUBTYPE_KEY3 ||
           subtype == SG_SUBTYPE_KEY4;
}

// The && chain fixes the order in the stream and stops at the first part that fails. Parts already
// written stay in the area, but packFrame then returns 0 and they are not reported.
bool CPSPackaging::writeVideoPack(const SGFrameInfo& frame, Cursor& out)
{
    if (isKeySubtype(frame.frameSubType)) {
        return writePackHeader(out, m_scr) && writeSystemHeader(out) && writeStreamMap(out) &&
               writeVideoPes(frame, out);
    }
    if (frame.frameSubType == SG_SUBTYPE_P || frame.frameSubType == SG_SUBTYPE_B ||
        frame.frameSubType == SG_SUBTYPE_P2) {
        return writePackHeader(out, m_scr) && writeVideoPes(frame, out);
    }
    return false;
}

// For these types writeVideoPes expects start codes and cuts at them; other types go through as
// one unit.
bool CPSPackaging::isNalCoded(int32_t encodeType)
{
    return encodeType == SG_ENC_H264 || encodeType == SG_ENC_H264_2 || encodeType == SG_ENC_H264_3 ||
           encodeType == SG_ENC_H265;
}

uint64_t CPSPackaging::packFrame(const SGFrameInfo& frame, uint8_t* out, uint64_t capacity)
{
    if (frame.data == nullptr || frame.length == 0 || out == nullptr || capacity == 0) {
        return 0;
    }
    Cursor cursor{out, out + capacity};
    if (frame.frameType == SG_FRAME_AUDIO) {
        // Until a frame has been packed there is no common time, so the first frame supplies it.
        // The other stream's first frame is later measured against it.
        if (m_videoCount == 0 && m_audioCount == 0) {
            m_lastTime = frame.timeStamp;
        }
        // Realignment takes three steps: an audio frame requests it here, the next key frame arms
        // it, and the audio frame after that takes over the common time in the base audioPath.
        if (frame.audioRealign == 1) {
            m_realign = 1;
        }
        if (!audioPath(frame, cursor)) {
            return 0;
        }
        ++m_audioCount;
    } else if (frame.frameType == SG_FRAME_VIDEO) {
        if (isKeySubtype(frame.frameSubType)) {
            m_keySeen = true;
            if (m_realign == 1) {
                m_realign = 2;
            }
        }
        // A decoder cannot start on a dependent picture, so video is dropped until a key frame
        // came. Audio has no such gate.
        if (!m_keySeen) {
            return 0;
        }
        if (m_videoCount == 0 && m_audioCount == 0) {
            m_lastTime = frame.timeStamp;
        }
        if (!videoPath(frame, cursor)) {
            return 0;
        }
        // Counted after success, so a first frame that fails leaves the count at 0 and the next
        // one is again treated as the first.
        ++m_videoCount;
    } else {
        return 0;
    }
    return static_cast<uint64_t>(cursor.p - out);
}

bool CPSPackaging::videoPath(const SGFrameInfo& frame, Cursor& out)
{
    const uint8_t type = videoType(frame.encodeType);
    if (type == 0) {
        return false;
    }
    m_videoType = type;
    // A frame without a rate keeps the last known one, or 25 if there was none. The rate is
    // therefore above zero for the divisions below.
    if (frame.frameRate > 0) {
        m_frameRate = frame.frameRate;
    } else if (m_frameRate <= 0) {
        m_frameRate = 25;
    }
    m_width = frame.width;
    m_height = frame.height;
    // Must follow the frame rate update, which the KXPS descriptor reads, and precede the stream
    // map, which copies the descriptor.
    noteVideo(frame);

    const uint32_t rate = static_cast<uint32_t>(m_frameRate);
    const uint32_t ts = frame.timeStamp;
    // Equal timestamps give no distance, so the sequence numbers do: from 10 to 12 at 25 frames
    // per second adds 2 * 90000 / 25 = 7200. The signed 64-bit product also handles a falling
    // sequence number.
    if (m_videoCount > 0 && ts == m_lastVideoTs) {
        const int64_t steps = static_cast<int64_t>(frame.frameSeq) - static_cast<int64_t>(m_lastSeq);
        m_videoPts += static_cast<uint32_t>(steps * 90000 / rate);
    } else if (m_videoCount > 0) {
        // A timestamp that runs backwards counts as one frame interval. After 5000, a 100 at 25
        // frames per second becomes 5040 and adds 3600 ticks.
        const uint32_t corrected = ts < m_lastVideoTs ? m_lastVideoTs + 1000 / rate : ts;
        m_videoPts += (corrected - m_lastVideoTs) * 90;
    } else {
        // A first timestamp within 127 ms of the common time is used as it is; a more distant one
        // is replaced by the common time. With the common time at 1000, 1100 is kept but 5000
        // becomes 1000. The 90000 offset leaves one second for DTS and SCR to lie below the PTS.
        const uint64_t base = diffMs(ts, m_lastTime) > 127 ? m_lastTime : ts;
        m_videoPts = static_cast<uint32_t>(90000 + 90 * base);
    }
    // Stores the raw value, not the corrected one, so after a jump back the next difference is
    // taken on the new timeline.
    m_lastVideoTs = ts;
    m_lastSeq = frame.frameSeq;
    // DTS lies one frame interval before m_videoPts. The delay is kept apart and added when the
    // PES is written, so it does not accumulate in the clock.
    m_videoDts = m_videoPts - 90000 / rate;
    m_videoShowDelay = frame.presentationDelay * 90;
    // The SCR leads the DTS by the time the frame takes at the mux rate: 30750 bytes give 9000
    // ticks, or 0.1 s. The product needs 64 bits, as 32 would overflow from 47722 bytes on.
    m_scr = m_videoDts - static_cast<uint32_t>(static_cast<uint64_t>(frame.length) * 90000 / kMuxRate);
    // Back to milliseconds without the offset: 180000 gives 1000. Both streams update this common
    // time.
    m_lastTime = static_cast<uint32_t>(m_videoPts - 90000) / 90;

    return writeVideoPack(frame, out);
}

bool CPSPackaging::audioPath(const SGFrameInfo& frame, Cursor& out)
{
    const uint8_t type = audioType(frame.encodeType);
    if (type == 0) {
        return false;
    }
    m_audioType = type;
    noteAudio(frame);
    const uint32_t ts = frame.timeStamp;
    // A zero timestamp counts as absent and the clock moves by the previous frame's duration. A
    // backward one is corrected by that same duration, converted to milliseconds.
    if (m_audioCount > 0) {
        if (ts != 0) {
            const uint32_t corrected = ts < m_lastAudioTs ? m_lastAudioTs + m_audioDuration / 90 : ts;
            m_audioPts += (corrected - m_lastAudioTs) * 90;
        } else {
            m_audioPts += m_audioDuration;
        }
    } else {
        const uint64_t base = diffMs(ts, m_lastTime) > 127 ? m_lastTime : ts;
        m_audioPts = static_cast<uint32_t>(90000 + 90 * base);
    }
    if (m_realign == 2) {
        // Continue from the video clock, which carries the same 90000 offset.
        m_audioPts = static_cast<uint32_t>(90000 + 90 * m_lastTime);
        m_realign = 0;
    }
    m_lastAudioTs = ts;
    m_scr = m_audioPts - static_cast<uint32_t>(static_cast<uint64_t>(frame.length) * 90000 / kMuxRate);
    m_lastTime = static_cast<uint32_t>(m_audioPts - 90000) / 90;

    // The count is still that of earlier frames, so the frames with counts 0, 25, 50 and so on
    // carry a map. An audio-only stream thus gets maps without any key frame.
    const bool ok = writePackHeader(out, m_scr) && (m_audioCount % 25 != 0 || writeStreamMap(out)) &&
                    writeAudioPes(frame, out);
    // Set after the clock step, because the next frame's step needs the length of this one.
    m_audioDuration = audioFrameDuration(&frame) * 90;
    return ok;
}

// Bytes 4 to 9 hold the SCR and 10 to 12 the mux rate. The low three bits of the last byte are the
// stuffing length, here 0.
bool CPSPackaging::writePackHeader(Cursor& out, uint32_t scr) const
{
    uint8_t h[14] = {0x00, 0x00, 0x01, 0xBA};
    stmp_ps_write_scr(h + 4, scr);
    h[10] = 0x00;
    h[11] = 0x60;
    h[12] = 0x1B;
    h[13] = 0xF8;
    return out.put(h, sizeof(h));
}

bool CPSPackaging::writeSystemHeader(Cursor& out) const
{
    return out.put(kSystemHeader, sizeof(kSystemHeader));
}

// The first map keeps version 0, since no types have been announced yet. If a map listed video
// alone and audio has joined since, the version goes up by one; with modulo 4, 3 is followed by 0.
void CPSPackaging::stepMapVersion(uint32_t modulo)
{
    if ((m_videoType != m_mapVideoType || m_audioType != m_mapAudioType) &&
        (m_mapVideoType != 0 || m_mapAudioType != 0)) {
        m_mapVersion = (m_mapVersion + 1) % modulo;
    }
    m_mapVideoType = m_videoType;
    m_mapAudioType = m_audioType;
}

uint32_t CPSPackaging::entryDescriptor(bool, const uint8_t** data) const
{
    *data = nullptr;
    return 0;
}

uint8_t CPSPackaging::versionByte() const
{
    return static_cast<uint8_t>(0xE0 | (m_mapVersion & 0x1F));
}

bool CPSPackaging::writeStreamMap(Cursor& out)
{
    // Having nothing to describe is a success, so that the PES packets still follow.
    if (m_videoType == 0 && m_audioType == 0) {
        return true;
    }
    // Must run before versionByte below, or a changed map would go out under the old number.
    stepMapVersion(versionModulo());
    // Sized for the 12-byte head, two entries of 4 bytes plus a descriptor, and the CRC field. An
    // entryDescriptor override must return at most 255 bytes.
    uint8_t m[12 + 2 * (4 + 255) + 4];
    // Entries are written first, behind the space for the head, because the head holds lengths
    // known only afterwards.
    uint32_t n = 12;
    const struct {
        uint8_t type;
        uint8_t id;
        bool video;
    } entries[2] = {{m_videoType, 0xE0, true}, {m_audioType, 0xC0, false}};
    for (const auto& e : entries) {
        if (e.type == 0) {
            continue;
        }
        const uint8_t* descriptor = nullptr;
        const uint32_t length = entryDescriptor(e.video, &descriptor);
        m[n++] = e.type;
        m[n++] = e.id;
        n += writeU16BE(m + n, static_cast<uint16_t>(length));
        if (length > 0) {
            std::memcpy(m + n, descriptor, length);
            n += length;
        }
    }
    const uint32_t esMapLength = n - 12;
    std::memset(m + n, 0, 4);  // the CRC field is left zero
    n += 4;
    m[0] = 0x00;
    m[1] = 0x00;
    m[2] = 0x01;
    m[3] = 0xBC;
    // The length leaves out the first six bytes. Two entries without descriptors give n = 24, a
    // length of 18 and an entry area of 8; with two 20-byte KXPS descriptors these are 64, 58 and
    // 48.
    writeU16BE(m + 4, static_cast<uint16_t>(n - 6));
    m[6] = versionByte();
    m[7] = 0xFF;
    writeU16BE(m + 8, 0);
    writeU16BE(m + 10, static_cast<uint16_t>(esMapLength));
    return out.put(m, n);
}

bool CPSPackaging::writeVideoPes(const SGFrameInfo& frame, Cursor& out)
{
    const uint8_t* d = frame.data;
    const uint32_t n = frame.length;
    uint32_t start = 0;
    uint32_t codeEnd = 0;
    if (isNalCoded(frame.encodeType)) {
        // Bytes in front of the first start code are not written, and a frame without any start
        // code is refused.
        start = findStartCode(d, 0, n, false, &codeEnd);
        if (start >= n) {
            return false;
        }
    }
    bool first = true;
    // Each pass handles one unit, from its start code up to the next. When no further code exists,
    // next is n and the loop ends after this unit.
    while (start < n) {
        uint32_t next = n;
        if (isNalCoded(frame.encodeType)) {
            uint32_t nextEnd = 0;
            next = findStartCode(d, codeEnd, n, false, &nextEnd);
            codeEnd = nextEnd;
        }
        // A long unit is split: 100000 bytes become pieces of 61440 and 38560.
        for (uint32_t at = start; at < next;) {
            const uint32_t piece = next - at > kMaxPesPayload ? kMaxPesPayload : next - at;
            uint8_t h[19] = {0x00, 0x00, 0x01, 0xE0};
            uint32_t headLength = 9;
            // One PES per frame carries the stamps, even when the frame has many units. The 13 is
            // three header bytes plus two stamps of five bytes each.
            if (first) {
                writeU16BE(h + 4, static_cast<uint16_t>(piece + 13));
                h[6] = 0x80;
                h[7] = 0xC0;
                h[8] = 0x0A;
                stmp_pes_write_time(h + 9, STMP_PES_PTS, m_videoPts + m_videoShowDelay);
                stmp_pes_write_time(h + 14, STMP_PES_DTS, m_videoDts);
                headLength = 19;
                first = false;
            } else {
                writeU16BE(h + 4, static_cast<uint16_t>(piece + 3));
                h[6] = 0x80;
                h[7] = 0x00;
                h[8] = 0x00;
            }
            // Header and piece are checked together, so no header is written without its payload.
            if (out.room() < headLength + static_cast<uint64_t>(piece)) {
                return false;
            }
            out.put(h, headLength);
            out.put(d + at, piece);
            at += piece;
        }
        start = next;
    }
    return true;
}

bool CPSPackaging::writeAudioPes(const SGFrameInfo& frame, Cursor& out)
{
    // The 16-bit length field cannot describe a longer frame.
    if (static_cast<uint64_t>(frame.length) + 8 > 65535) {
        return false;
    }
    // Audio goes out as one unsplit PES. The 8 in its length is three header bytes plus the five
    // of the PTS.
    uint8_t h[14] = {0x00, 0x00, 0x01, 0xC0};
    writeU16BE(h + 4, static_cast<uint16_t>(frame.length + 8));
    h[6] = 0x80;
    h[7] = 0x80;
    h[8] = 0x05;
    stmp_pes_write_time(h + 9, STMP_PES_PTS_ONLY, m_audioPts);
    if (out.room() < sizeof(h) + static_cast<uint64_t>(frame.length)) {
        return false;
    }
    out.put(h, sizeof(h));
    return out.put(frame.data, frame.length);
}

// Standard flavour.

uint8_t CStdsPsPacket::videoType(int32_t encodeType) const
{
    // SG_ENC_H264 and SG_ENC_H264_2 share 0x1B, so a switch between them does not step the map
    // version.
    switch (encodeType) {
    case SG_ENC_MPEG4: return 0x10;
    case SG_ENC_H264:
    case SG_ENC_H264_2: return 0x1B;
    case SG_ENC_MPEG2: return 0x02;
    case SG_ENC_VIDEO_PS80: return 0x80;
    case SG_ENC_H265: return 0x24;
    default: return 0;
    }
}

uint8_t CStdsPsPacket::audioType(int32_t encodeType) const
{
    switch (encodeType) {
    case SG_ENC_AAC: return 0x0F;
    case SG_ENC_MPEG_AUDIO: return 0x04;
    default: return 0;
    }
}

uint8_t CStdsPsPacket::versionByte() const
{
    // The version sits in bits 3 and 4, hence the modulo of 4: version 1 gives 0xE8.
    return static_cast<uint8_t>(0xE0 | ((m_mapVersion & 0x03) << 3));
}

const SGEncodeTypeInfo* CStdsPsPacket::encodeTypes(int kind, uint32_t* count) const
{
    return pickList(kind, count, kStdVideo, kStdAudio);
}

const SGEncodeTypeInfo* CStdsPsPacket::supportedEncodeTypes(int kind, uint32_t* count) const
{
    return pickList(kind, count, kStdVideoPublic, kStdAudioPublic);
}

// KXPS flavour.

CKxPsPacket::CKxPsPacket() : m_start(nowSeconds()), m_videoClock(m_start) {}

uint8_t CKxPsPacket::videoType(int32_t encodeType) const
{
    switch (encodeType) {
    case SG_ENC_MJPEG: return 0xB1;
    case SG_ENC_PRIVATE_VIDEO2: return 0xB0;
    // Falls back to the standard types; the audio types and the version byte are inherited as
    // well.
    default: return CStdsPsPacket::videoType(encodeType);
    }
}

void CKxPsPacket::noteVideo(const SGFrameInfo& frame)
{
    uint16_t code = 0;
    switch (frame.encodeType) {
    case SG_ENC_MPEG4: code = 1; break;
    case SG_ENC_H264: code = 2; break;
    case SG_ENC_MJPEG: code = 5; break;
    case SG_ENC_H264_2: code = 8; break;
    case SG_ENC_MPEG2: code = 9; break;
    case SG_ENC_VIDEO_PS80: code = 11; break;
    case SG_ENC_H265: code = 12; break;
    // Shares code 2 with SG_ENC_H264; the entry's stream type, 0xB0 against 0x1B, tells them
    // apart.
    case SG_ENC_PRIVATE_VIDEO2: code = 2; break;
    default: break;
    }
    // Without a timestamp the clock follows the number of packed frames: 250 at 25 per second is
    // 10 seconds after m_start.
    if (frame.timeStamp == 0 && m_frameRate > 0) {
        m_videoClock = m_start + m_videoCount / static_cast<uint32_t>(m_frameRate);
    } else {
        m_videoClock = m_start + frame.timeStamp / 1000;
    }
    // The frame's own date takes precedence, but m_videoClock is updated regardless because
    // noteAudio falls back to it.
    const int64_t when = frame.dateTime != 0 ? frame.dateTime : m_videoClock;
    uint8_t* d = m_videoDescriptor;
    std::memcpy(d, "KXES", 4);
    writeU16BE(d + 4, 1);
    writeU16BE(d + 6, code);
    // Sizes, and the audio values in noteAudio, are stored with 0x1234 added, which a reader must
    // subtract: 1920 becomes 0x19B4.
    writeU16BE(d + 8, static_cast<uint16_t>(frame.width + 0x1234));
    writeU16BE(d + 10, static_cast<uint16_t>(frame.height + 0x1234));
    writeU16BE(d + 12, static_cast<uint16_t>(m_frameRate * 10));
    writeU16BE(d + 14, 10);
    // The date is little-endian, unlike the fields before it.
    writeU32LE(d + 16, packLocalDateTime(when));
}

void CKxPsPacket::noteAudio(const SGFrameInfo& frame)
{
    const int64_t when = frame.dateTime != 0 ? frame.dateTime : m_videoClock;
    uint8_t* d = m_audioDescriptor;
    std::memcpy(d, "KXES", 4);
    writeU16BE(d + 4, 1);
    // Audio stores the encode type itself, whereas noteVideo translates it to a separate code.
    writeU16BE(d + 6, static_cast<uint16_t>(frame.encodeType));
    writeU32BE(d + 8, static_cast<uint32_t>(frame.samplesPerSec + 0x1234));
    writeU16BE(d + 12, static_cast<uint16_t>(frame.bitsPerSample + 0x1234));
    writeU16BE(d + 14, static_cast<uint16_t>(frame.channels + 0x1234));
    writeU32LE(d + 16, packLocalDateTime(when));
}

uint32_t CKxPsPacket::entryDescriptor(bool video, const uint8_t** data) const
{
    *data = video ? m_videoDescriptor : m_audioDescriptor;
    // Matches the size of both arrays. The pointer refers to members that the note hooks rewrite,
    // so it must be used before the next frame.
    return 20;
}

const SGEncodeTypeInfo* CKxPsPacket::encodeTypes(int kind, uint32_t* count) const
{
    return pickList(kind, count, kKxVideo, kStdAudio);
}

const SGEncodeTypeInfo* CKxPsPacket::supportedEncodeTypes(int kind, uint32_t* count) const
{
    return pickList(kind, count, kKxVideoPublic, kStdAudioPublic);
}

// RIZORI flavour.

uint8_t CRizoRiPacket::videoType(int32_t encodeType) const
{
    switch (encodeType) {
    case SG_ENC_MPEG4: return 0x10;
    case SG_ENC_H264:
    case SG_ENC_H264_2: return 0x1B;
    case SG_ENC_VIDEO_PS80: return 0x80;
    case SG_ENC_H265: return 0x24;
    default: return 0;
    }
}

uint8_t CRizoRiPacket::audioType(int32_t encodeType) const
{
    switch (encodeType) {
    case SG_ENC_AUDIO_PS99: return 0x99;
    case SG_ENC_G711A: return 0x90;
    case SG_ENC_AUDIO_PS93: return 0x93;
    default: return 0;
    }
}

bool CRizoRiPacket::isSupported(const SGFrameInfo& frame) const
{
    // The sample rate is checked here and not in packFrame, so callers must ask before packing, as
    // CPsPacket::pack does.
    return CPSPackaging::isSupported(frame) && (frame.frameType != SG_FRAME_AUDIO || frame.samplesPerSec == 8000);
}

const SGEncodeTypeInfo* CRizoRiPacket::encodeTypes(int kind, uint32_t* count) const
{
    return pickList(kind, count, kRizVideo, kRizAudio);
}

const SGEncodeTypeInfo* CRizoRiPacket::supportedEncodeTypes(int kind, uint32_t* count) const
{
    return pickList(kind, count, kRizVideoPublic, kRizAudioPublic);
}

// RAZA flavour.

uint8_t CGDPsPacket::videoType(int32_t encodeType) const
{
    switch (encodeType) {
    case SG_ENC_MPEG4: return 0x10;
    case SG_ENC_H264:
    case SG_ENC_H264_2: return 0x1B;
    default: return 0;
    }
}

uint8_t CGDPsPacket::audioType(int32_t encodeType) const
{
    // Both G.711 variants map to 0x90, which the fixed map also writes, so the map does not tell
    // them apart.
    return encodeType == SG_ENC_G711A || encodeType == SG_ENC_G711U ? 0x90 : 0;
}

bool CGDPsPacket::videoPath(const SGFrameInfo& frame, Cursor& out)
{
    const uint8_t type = videoType(frame.encodeType);
    if (type == 0) {
        return false;
    }
    m_videoType = type;
    if (frame.frameRate > 0) {
        m_frameRate = frame.frameRate;
    } else if (m_frameRate <= 0) {
        m_frameRate = 25;
    }
    m_width = frame.width;
    m_height = frame.height;
    // Fixed steps: the timestamps are not used.
    m_scr = m_videoPts;
    // The SCR was taken before this step, so it lies one frame interval behind: at 25 frames per
    // second the first frame has SCR 0 and PTS 3600.
    m_videoPts += 90000 / static_cast<uint32_t>(m_frameRate);
    m_videoDts = m_videoPts;
    return writeVideoPack(frame, out);
}

bool CGDPsPacket::audioPath(const SGFrameInfo& frame, Cursor& out)
{
    const uint8_t type = audioType(frame.encodeType);
    if (type == 0) {
        return false;
    }
    m_audioType = type;
    m_scr = m_audioPts;
    // Audio runs on its own clock from 0, without reference to the video clock or the realign
    // state.
    m_audioPts += 3240;  // 36 ms
    return writePackHeader(out, m_scr) && (m_audioCount % 25 != 0 || writeStreamMap(out)) &&
           writeAudioPes(frame, out);
}

bool CGDPsPacket::writePackHeader(Cursor& out, uint32_t scr) const
{
    uint8_t h[16] = {0x00, 0x00, 0x01, 0xBA};
    stmp_ps_write_scr(h + 4, scr);
    h[10] = 0x00;
    h[11] = 0x60;
    h[12] = 0x1B;
    h[13] = 0xFA;  // two stuffing bytes follow
    h[14] = 0xFF;
    h[15] = 0xFF;
    return out.put(h, sizeof(h));
}

bool CGDPsPacket::writeStreamMap(Cursor& out)
{
    stepMapVersion(32);
    uint8_t m[36] = {0x00, 0x00, 0x01, 0xBC, 0x00, 30};
    m[6] = static_cast<uint8_t>(((m_mapVersion & 0x1F) << 1) | 0xE1);
    m[7] = 0xFF;
    m[8] = 0x00;
    m[9] = 0x00;
    m[10] = 0x00;
    // The entry area is 20 bytes: a video entry of 4 plus 12 descriptor bytes, and an audio entry
    // of 4. Both are listed even if one stream has not appeared.
    m[11] = 20;
    m[12] = m_videoType == 0x10 ? 0x10 : 0x1B;
    m[13] = 0xE0;
    m[14] = 0x00;
    m[15] = 12;
    m[16] = 0x2A;
    m[17] = 0x0A;
    m[18] = 0x7F;
    m[19] = 0xFF;
    // Half a frame interval in 90 kHz ticks, 1800 at 25 frames per second. The rate is still 0
    // when audio comes before any video, hence the guard.
    writeU32BE(m + 20, m_frameRate > 0 ? 90000 / (2 * static_cast<uint32_t>(m_frameRate)) : 0);
    m[24] = 0x1F;
    m[25] = 0xFE;
    // Dimensions are stored in units of 8 pixels: 1920 by 1080 gives 240 and 135. One byte holds
    // up to 2047 pixels.
    m[26] = static_cast<uint8_t>(m_width / 8);
    m[27] = static_cast<uint8_t>(m_height / 8);
    m[28] = 0x90;
    m[29] = 0xC0;
    m[30] = 0x00;
    m[31] = 0x00;
    // 32..35: the CRC field, left zero.
    return out.put(m, sizeof(m));
}

bool CGDPsPacket::writeVideoPes(const SGFrameInfo& frame, Cursor& out)
{
    const uint8_t* d = frame.data;
    const uint32_t n = frame.length;
    uint32_t codeEnd = 0;
    // Cuts at four-byte start codes whatever the encode type; three-byte codes stay inside their
    // unit. A frame without a four-byte code is refused.
    uint32_t start = findStartCode(d, 0, n, true, &codeEnd);
    if (start >= n) {
        return false;
    }
    bool first = true;
    while (start < n) {
        uint32_t nextEnd = 0;
        const uint32_t next = findStartCode(d, codeEnd, n, true, &nextEnd);
        codeEnd = nextEnd;
        for (uint32_t at = start; at < next;) {
            const uint32_t piece = next - at > kMaxPesPayload ? kMaxPesPayload : next - at;
            uint8_t h[17] = {0x00, 0x00, 0x01, 0xE0};
            uint32_t headLength;
            if (first) {
                // Pads header plus piece to a multiple of 4: for 101 bytes, 14 + 101 = 115 needs
                // 1. The outer % 4 turns a result of 4 into 0. At most 3 bytes are added, so h[17]
                // suffices.
                const uint32_t stuffing = (4 - (14 + piece) % 4) % 4;
                writeU16BE(h + 4, static_cast<uint16_t>(piece + stuffing + 8));
                h[6] = 0x80;
                h[7] = 0x80;
                // The header data length covers the five PTS bytes and the stuffing, so a reader
                // skips both to reach the payload.
                h[8] = static_cast<uint8_t>(stuffing + 5);
                stmp_pes_write_time(h + 9, STMP_PES_PTS_ONLY, m_videoPts);
                std::memset(h + 14, 0xFF, stuffing);
                headLength = 14 + stuffing;
                first = false;
            } else {
                const uint32_t stuffing = (4 - (9 + piece) % 4) % 4;
                writeU16BE(h + 4, static_cast<uint16_t>(piece + stuffing + 3));
                h[6] = 0x80;
                h[7] = 0x00;
                h[8] = static_cast<uint8_t>(stuffing);
                std::memset(h + 9, 0xFF, stuffing);
                headLength = 9 + stuffing;
            }
            if (out.room() < headLength + static_cast<uint64_t>(piece)) {
                return false;
            }
            out.put(h, headLength);
            out.put(d + at, piece);
            at += piece;
        }
        start = next;
    }
    return true;
}

bool CGDPsPacket::writeAudioPes(const SGFrameInfo& frame, Cursor& out)
{
    // Reducing the length first gives the same remainder without overflowing the sum. 160 bytes
    // need 2 stuffing bytes, making a PES of 176.
    const uint32_t stuffing = (4 - (14 + frame.length % 4) % 4) % 4;
    if (static_cast<uint64_t>(frame.length) + stuffing + 8 > 65535) {
        return false;
    }
    uint8_t h[17] = {0x00, 0x00, 0x01, 0xC0};
    writeU16BE(h + 4, static_cast<uint16_t>(frame.length + stuffing + 8));
    h[6] = 0x80;
    h[7] = 0x80;
    h[8] = static_cast<uint8_t>(stuffing + 5);
    stmp_pes_write_time(h + 9, STMP_PES_PTS_ONLY, m_audioPts);
    std::memset(h + 14, 0xFF, stuffing);
    if (out.room() < 14 + stuffing + static_cast<uint64_t>(frame.length)) {
        return false;
    }
    out.put(h, 14 + stuffing);
    return out.put(frame.data, frame.length);
}

const SGEncodeTypeInfo* CGDPsPacket::encodeTypes(int kind, uint32_t* count) const
{
    return pickList(kind, count, kGdVideo, kGdAudio);
}

const SGEncodeTypeInfo* CGDPsPacket::supportedEncodeTypes(int kind, uint32_t* count) const
{
    return pickList(kind, count, kGdVideoPublic, kGdAudioPublic);
}

// The packager.

CPsPacket::CPsPacket(int packageType, const SGPackageCallbacks* callbacks) : CPackage(packageType, callbacks)
{
    // m_writer stays null for another package type or when memory runs out; isSupported then
    // refuses the frames.
    switch (packageType) {
    case PACKAGE_PS: m_writer = new (std::nothrow) CStdsPsPacket(); break;
    case PACKAGE_KXPS: m_writer = new (std::nothrow) CKxPsPacket(); break;
    case PACKAGE_RIZORI: m_writer = new (std::nothrow) CRizoRiPacket(); break;
    case PACKAGE_RAZA: m_writer = new (std::nothrow) CGDPsPacket(); break;
    default: break;
    }
    m_buffer = static_cast<uint8_t*>(allocate(WORK_BUFFER_SIZE));
}

CPsPacket::~CPsPacket()
{
    delete m_writer;
    // The size must match the one passed to allocate in the constructor.
    release(m_buffer, WORK_BUFFER_SIZE);
}

int CPsPacket::open()
{
    // The writer exists from construction on, so there is nothing to prepare, and opening again
    // does not reset its clocks.
    return SG_OK;
}

int CPsPacket::close()
{
    return SG_OK;
}

int CPsPacket::writeHeader(const SGStreamInfo*, Memory::CPacket*)
{
    // The stream description is ignored: stream types are learned from the frames, and the maps
    // travel with them.
    return SG_OK;
}

int CPsPacket::writeTail(void*, void*)
{
    return SG_OK;
}

int CPsPacket::pack(const SGFrameInfo* frame, uint8_t* out, uint64_t capacity)
{
    // The work buffer must exist even when the output goes to a caller's packet.
    if (frame == nullptr || frame->data == nullptr || frame->length == 0 || m_buffer == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    // Also guards the call below, as a null writer supports nothing.
    if (!isSupported(frame)) {
        return SG_REFUSED;
    }
    const uint64_t n = m_writer->packFrame(*frame, out, capacity);
    if (n == 0) {
        return SG_REFUSED;
    }
    outputBytes(out, static_cast<uint32_t>(n));
    return SG_OK;
}

int CPsPacket::inputFrame(const SGFrameInfo* frame, void*)
{
    // Each frame is packed from the start of the same buffer, overwriting the previous output.
    return pack(frame, m_buffer, WORK_BUFFER_SIZE);
}

int CPsPacket::inputFrameTo(const SGFrameInfo* frame, Memory::CPacket* packet)
{
    if (packet == nullptr || !packet->valid() || packet->getBuffer() == nullptr) {
        return SG_BAD_ARGUMENT;
    }
    return pack(frame, packet->getBuffer(), packet->size());
}

bool CPsPacket::isSupported(const SGFrameInfo* frame)
{
    return frame != nullptr && m_writer != nullptr && m_writer->isSupported(*frame);
}

int CPsPacket::getEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
{
    // The kind has to be checked here because pickList would take any nonzero value as audio.
    if (m_writer == nullptr || list == nullptr || count == nullptr || (kind != 0 && kind != 1)) {
        return SG_BAD_ARGUMENT;
    }
    *list = m_writer->encodeTypes(kind, count);
    return SG_OK;
}

int CPsPacket::getSupportedEncodeTypes(int kind, const SGEncodeTypeInfo** list, uint32_t* count)
{
    if (m_writer == nullptr || list == nullptr || count == nullptr || (kind != 0 && kind != 1)) {
        return SG_BAD_ARGUMENT;
    }
    *list = m_writer->supportedEncodeTypes(kind, count);
    return SG_OK;
}

namespace {

CPackage* makeTs(int packageType, const SGPackageCallbacks* callbacks)
{
    // Yields null when memory runs out, rather than throwing.
    return new (std::nothrow) CTsPacket(packageType, callbacks);
}

CPackage* makePs(int packageType, const SGPackageCallbacks* callbacks)
{
    return new (std::nothrow) CPsPacket(packageType, callbacks);
}

}  // namespace

void registerTsPsPackagers()
{
    // Both creators receive the package type; for PS the constructor selects the flavour from it,
    // so one creator serves all four.
    setPackageCreator(PACKAGER_TS, makeTs);
    setPackageCreator(PACKAGER_PS, makePs);
}

}  // namespace StreamPackage
}  // namespace Korvex
