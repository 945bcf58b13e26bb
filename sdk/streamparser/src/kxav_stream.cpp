/*
 * Cuts a byte stream into video, audio and data frames that open with one magic, close with
 * another and carry tagged extension blocks behind a fixed header. IsFrameHead notes which magic
 * was met, BuildFrame checks the header and fills the frame record, and CheckFrame tests sequence,
 * trailer and checksums. WalkExtensions leaves its findings in m_walk, which BuildFrame and
 * CheckFrame both read, so the two must handle the same frame in that order. m_template carries
 * video settings from one frame to later ones, and m_copies owns every copied byte range until the
 * next ParseData call.
 */
#include "streamparser/kxav_stream.h"

#include <algorithm>
#include <cstring>

#include "streamparser/parser_helpers.h"
#include "streamparser/sp_result.h"

namespace Korvex {
namespace StreamParser {

namespace {

// Little-endian, whatever the host order or alignment: bytes 34 12 give 0x1234.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Big-endian, unlike u32: the first byte in the stream lands in the top eight bits, which is the
// layout the magics and the picture tags are compared in.
uint32_t window32(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Adds up bytes 0 to 22 and stops before byte 23, which holds the expected sum. The extension
// length in byte 22 is therefore covered by the check.
uint8_t headerSum(const uint8_t* h) { return ByteSum8(h, 23); }

// Swaps the meaning of the two known codes, 1 to 1 and 2 to 0; any other code, 0 included, becomes
// 2.
uint32_t deinterlaceOf(uint8_t code) { return code == 1 ? 1 : (code == 2 ? 0 : 2); }

// Translates the codec code of a 0x81 or 0x8A block. Codes 9 to 14 leave mediaFlag as the record
// already had it; an unlisted code resets encodeType to 0 and sets mediaFlag to 15.
void videoEncode(uint8_t code, SPFrameInfo* info)
{
    switch (code) {
    case 1:
    case 3:
        info->encodeType = 1;
        info->mediaFlag = 0;
        break;
    case 2:
        info->encodeType = 2;
        info->mediaFlag = 2;
        break;
    case 5:
        info->encodeType = 3;
        info->mediaFlag = 5;
        break;
    case 8:
        info->encodeType = 4;
        info->mediaFlag = 1;
        break;
    case 9:
    case 10:
    case 11:
    case 12:
        info->encodeType = code;
        break;
    case 13:
        info->encodeType = 35;
        break;
    case 14:
        info->encodeType = 129;
        break;
    default:
        info->encodeType = 0;
        info->mediaFlag = 15;
        break;
    }
}

// Code 10 is reported as 22 and other codes pass through unchanged. Only codes 7 and 48 count as
// 8-bit samples.
void audioEncode(uint8_t code, uint8_t rateIndex, SPFrameInfo* info)
{
    info->encodeType = code == 10 ? 22 : code;
    info->bitsPerSample = (code == 7 || code == 48) ? 8 : 16;
    info->samplesPerSec = SampleRateFromIndex(rateIndex);
}

// The step of a block by its tag; b holds avail (>= 2) bytes of the block.
// ZLAV frames size their B0 and B3 blocks by the length byte alone and do
// not know B4.
int32_t blockStep(const uint8_t* b, int32_t avail, bool zlav)
{
    const uint8_t tag = b[0];
    if (zlav && (tag == 0xB0 || tag == 0xB3 || tag == 0xB4)) {
        return b[1] == 0 ? 4 : b[1];
    }
    switch (tag) {
    case 0x82:
    case 0x88:
    case 0x8A:
    case 0x8C:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x95:
    case 0x9A:
    case 0x9B:
        return 8;
    case 0x99:
        // The fixed eight bytes are followed by a table of 16 bytes per cell: 2 across and 3 down
        // give 8 + 96 = 104. With too few bytes to read the counts, 8 is returned, which is more
        // than avail and so ends the walk.
        return avail >= 3 ? 8 + b[1] * b[2] * 16 : 8;
    case 0x9C:
        // The payload length sits in bytes 4 and 5, so a value of 64 gives a step of 72. When
        // those bytes are not there, the 8 returned exceeds avail and the caller stops.
        return avail >= 6 ? 8 + u16(b + 4) : 8;
    case 0xB0:
    case 0xB1:
    case 0xB3:
    case 0xB4:
        // The length byte counts the tag and itself, so 2 or less means no payload, and the block
        // then takes the four-byte minimum.
        return b[1] > 2 ? b[1] : 4;
    case 0xB2:
        return b[1] == 0 ? 4 : b[1];
    default:
        // Tags above 0xB4 are unknown here but carry their own length, so they can be stepped
        // over. Lower unknown tags take four bytes.
        if (tag > 0xB4) {
            return b[1] == 0 ? 4 : b[1];
        }
        return 4;
    }
}

}  // namespace

CKXAVStream::CKXAVStream() : CKXAVStream(false) {}

// The flag picks both magics at once and also changes how blocks are sized and trailers are
// checked. One object therefore reads one of the two formats for its whole life.
CKXAVStream::CKXAVStream(bool zlav)
    : m_headMagic(zlav ? kZlavHeadMagic : kHeadMagic), m_trailMagic(zlav ? kZlavTrailMagic : kTrailMagic), m_zlav(zlav)
{
    // A dependent video frame may arrive before any frame has filled the template; it then finds
    // zeros there rather than stray bytes.
    std::memset(&m_template, 0, sizeof(m_template));
    std::memset(&m_walk, 0, sizeof(m_walk));
}

int CKXAVStream::ParseData(CLogicData* data, IFrameCallBack* callback)
{
    // The engine drops the frames of the previous input before this call,
    // so their copies go too.
    m_copies.FreeAll();
    return CStreamParseBase::ParseData(data, callback);
}

// Key type 1 is the only one accepted. Without a key set, DecryptFrame refuses and frames keep
// their encrypted bytes.
int CKXAVStream::SetKey(int keyType, const uint8_t* key, int keyLength)
{
    if (keyType != 1) {
        return SP_ERR_ARGUMENT;
    }
    return m_aes.SetKey(key, keyLength) ? SP_OK : SP_ERR_ARGUMENT;
}

// Keeps the matched magic in m_magic, because BuildFrame gets no window and must still tell a head
// from a trailer. IsSyncCode makes the same comparison but leaves that state alone.
bool CKXAVStream::IsFrameHead(uint32_t window)
{
    if (window == m_headMagic || window == m_trailMagic) {
        m_magic = window;
        return true;
    }
    return false;
}

bool CKXAVStream::IsSyncCode(uint32_t window) { return window == m_headMagic || window == m_trailMagic; }

void CKXAVStream::SetFrameLength(int32_t start, uint32_t window, int32_t syncEnd, SPFrameInfo* info)
{
    if (window == m_trailMagic) {
        // Up to the end of that trailer: its magic and the length word.
        info->frameLength = syncEnd - 3 + kTrailerSize - start;
        return;
    }
    CStreamParseBase::SetFrameLength(start, window, syncEnd, info);
}

bool CKXAVStream::SearchNextFrame(CLogicData*, int32_t, SPFrameInfo*) { return true; }

// Turns the type and subtype bytes of the header into the engine's numbering. The video subtypes
// chosen here decide in ApplyTemplate whether a frame fills the template or inherits from it, so
// the two must be changed together.
void CKXAVStream::MapFrameType(uint8_t type, uint8_t subType, SPFrameInfo* info)
{
    // Indexed by the stream's subtype, for example 0 gives 15 and 8 gives 13. The bound of 14 at
    // the lookup has to follow the size of this table.
    static const uint32_t kDataSubTypes[15] = {15, 0, 0, 0, 0, 7, 0, 0, 13, 12, 10, 9, 17, 14, 11};
    switch (type) {
    case 0xFD:
        info->frameType = SP_FRAME_VIDEO;
        info->frameSubType = subType == 1 ? 18 : (subType == 2 ? 20 : 0);
        break;
    case 0xFC:
        info->frameType = SP_FRAME_VIDEO;
        info->frameSubType = subType == 1 ? 19 : 1;
        break;
    case 0xFE:
        info->frameType = SP_FRAME_VIDEO;
        info->frameSubType = 2;
        break;
    case 0xFB:
        info->frameType = SP_FRAME_VIDEO;
        info->frameSubType = 8;
        break;
    case 0xF0:
        info->frameType = SP_FRAME_AUDIO;
        info->frameSubType = 0;
        break;
    case 0xF1:
        info->frameType = SP_FRAME_DATA;
        info->frameSubType = subType <= 14 ? kDataSubTypes[subType] : 0;
        break;
    case 0x55:
        info->frameType = SP_FRAME_DATA;
        // Subtype 0 is reported as 256; the others go through as they are.
        info->frameSubType = subType == 0 ? 256 : subType;
        break;
    default:
        info->frameType = SP_FRAME_UNKNOWN;
        info->frameSubType = 0;
        break;
    }
}

// Steps through the tagged blocks and writes their values to info, so with two blocks setting one
// field the later wins. frameOffset is where the area starts within the frame and turns block
// positions into frame offsets. frameSeq must be set beforehand, since the 0xB2 block is relative
// to it.
void CKXAVStream::WalkExtensions(const uint8_t* ext, int32_t length, int32_t frameOffset, SPFrameInfo* info)
{
    // Flags of the previous frame must not linger, or that frame's checksum or encryption block
    // would be applied to this one.
    std::memset(&m_walk, 0, sizeof(m_walk));
    int32_t off = 0;
    while (off < length) {
        const uint8_t* b = ext + off;
        const int32_t avail = length - off;
        // blockStep reads the byte after the tag, so a single leftover byte cannot be examined.
        if (avail < 2) {
            break;
        }
        const int32_t step = blockStep(b, avail, m_zlav);
        // A block that does not fit ends the walk; so does one whose fields
        // would be read past the area.
        if (step <= 0 || step > avail) {
            break;
        }
        const uint8_t tag = b[0];
        // Some blocks take their step from a length byte that may be below 8, so a step that fits
        // does not prove that eight bytes can be read.
        const bool head8 = avail >= 8;
        switch (tag) {
        case 0x80:
            // One byte per side in units of 8 pixels: 88 stands for 704. The 0x82 block carries
            // full 16-bit sizes instead.
            info->width = b[2] * 8;
            info->height = b[3] * 8;
            info->deinterlace = deinterlaceOf(b[1]);
            break;
        case 0x81:
            info->frameRate = b[3];
            videoEncode(b[2], info);
            break;
        case 0x82:
            info->deinterlace = deinterlaceOf(b[1]);
            info->width = u16(b + 4);
            info->height = u16(b + 6);
            break;
        case 0x83:
            info->channels = b[1];
            audioEncode(b[2], b[3], info);
            break;
        case 0x85:
            info->customChangeType = b[1];
            info->customChangeLength = b[2];
            info->customChangeValue = b[3];
            break;
        case 0x88:
            m_walk.has88 = true;
            // Kept whole because the body is not located yet; CheckFrame compares the checksum
            // later.
            std::memcpy(m_walk.block88, b, 8);
            break;
        case 0x89: {
            // The stored value is one below the reported type, so 0 becomes 1. Anything past the
            // known range becomes 0, which the rest of the code treats as not encrypted.
            const int t = b[1] + 1;
            info->encryptType = t > 3 ? 0 : static_cast<uint32_t>(t);
            m_walk.has89 = true;
            break;
        }
        case 0x8A:
            videoEncode(b[2], info);
            info->rateValue = u16(b + 4);
            info->rateDenominator = u16(b + 6);
            break;
        case 0x8B:
            info->rotationAngle = b[1];
            break;
        case 0x8C:
            info->channels = b[2];
            audioEncode(b[3], b[4], info);
            info->bitsPerSecond = b[5] == 1 ? 16000 : (b[5] == 2 ? 32000 : 0);
            break;
        case 0x91:
            info->fisheyeGain = b[1];
            info->fisheyeDenoiseLevel = b[2];
            info->fisheyeInstallStyle = b[3];
            break;
        case 0x92:
            info->tpCompanyType = u16(b + 2);
            info->tpStreamHeaderLength = u16(b + 4);
            break;
        case 0x93:
            info->fogPresent = 1;
            for (int i = 0; i < 4; ++i) {
                info->fogValues[i] = b[1 + i];
            }
            break;
        case 0x94:
            info->svcLevels = b[1];
            info->svcLevelOrder = b[2];
            m_walk.has94 = true;
            break;
        case 0x95: {
            // Same shift by one as in 0x89, with a wider range: 0 becomes type 1, the only type
            // DecryptFrame handles, and values above 6 become 0.
            const int t = b[1] + 1;
            info->encryptType = t > 7 ? 0 : static_cast<uint32_t>(t);
            info->encryptLength = static_cast<int32_t>(u32(b + 4));
            info->encryptOffset = u16(b + 2);
            m_walk.has95 = true;
            break;
        }
        case 0x96:
            info->maTotalChannels = b[1];
            info->maCurrentChannel = b[2];
            break;
        case 0x99:
            info->slicesAcross = b[1];
            info->slicesDown = b[2];
            info->wholeWidth = u16(b + 3);
            info->wholeHeight = u16(b + 5);
            // Counted from the start of the frame, past the eight fixed bytes of the block. The
            // extension area is at most 255 bytes and the step has been checked against it, so the
            // 16-bit casts here and below lose nothing.
            info->blockTableOffset = static_cast<uint16_t>(frameOffset + off + 8);
            info->blockTableLength = static_cast<uint16_t>(b[1] * b[2] * 16);
            break;
        case 0x9A:
            info->fisheyeCorrectMode = b[1];
            info->fisheyeCircleX = u16(b + 2);
            info->fisheyeCircleY = u16(b + 4);
            info->fisheyeRadius = u16(b + 6);
            break;
        case 0x9B:
            for (int i = 0; i < 4; ++i) {
                info->ratio[i] = b[1 + i];
            }
            break;
        case 0x9C: {
            // A 24-bit little-endian number. The payload at b + 8 is known to lie inside the area
            // because the step already included its length.
            info->signatureSampleLength = static_cast<uint32_t>(b[1] | (b[2] << 8) | (b[3] << 16));
            info->signatureDataLength = u16(b + 4);
            info->digestAlgorithm = b[6] == 0 ? 1 : 0;
            info->encryptAlgorithm = b[7] == 0 ? 1 : 0;
            // Each frame gets its own copy: frames of one input may sit in
            // the engine's queue together.
            info->signatureData = m_copies.CopyAndKeep(b + 8, info->signatureDataLength);
            break;
        }
        case 0xA0:
            if (!m_zlav) {
                info->millisecond = u16(b + 2);
            }
            break;
        case 0xB0:
            // The step comes from b[1] but the payload length from b[7], so the payload needs its
            // own check against the area.
            if ((m_zlav || b[1] > 2) && head8 && 8 + b[7] <= avail) {
                info->aux1Length = b[7];
                info->aux1Word = static_cast<int16_t>(u16(b + 2));
                info->aux1 = m_copies.CopyAndKeep(b + 8, b[7]);
            }
            break;
        case 0xB1:
            if (b[1] > 2) {
                // The length byte includes tag and length: a value of 10 means 8 payload bytes.
                info->aux2Length = static_cast<uint8_t>(b[1] - 2);
                info->aux2 = m_copies.CopyAndKeep(b + 2, b[1] - 2);
            }
            break;
        case 0xB2:
            if (avail >= 4) {
                // The block holds how far back the other frame lies: sequence 1000 and a value of
                // 3 give 997. Unsigned arithmetic lets the subtraction wrap instead of
                // overflowing.
                info->sequenceDistance = static_cast<int32_t>(static_cast<uint32_t>(info->frameSeq) - u16(b + 2));
            }
            break;
        case 0xB3:
            if ((m_zlav || b[1] > 2) && head8) {
                // The two halves are not adjacent: bytes 6 and 7 are the high half, bytes 2 and 3
                // the low half, and the two between them are stored separately.
                info->aux3Value = (static_cast<uint32_t>(u16(b + 6)) << 16) | u16(b + 2);
                info->aux3Bytes[0] = b[4];
                info->aux3Bytes[1] = b[5];
            }
            break;
        case 0xB4:
            if (!m_zlav && b[1] > 2 && avail >= 4) {
                info->aux4CountA = b[2];
                info->aux4CountB = b[3];
                info->aux4TableOffset = static_cast<uint16_t>(frameOffset + off + 4);
                info->aux4TableLength = static_cast<uint16_t>(b[2] * 8 * b[3]);
            }
            break;
        default:
            break;
        }
        off += step;
    }
    // Runs after the walk because it overrides whatever a 0x80 or 0x82 block said, wherever the
    // codec block stood among them.
    if (info->encodeType == 1 || info->encodeType == 2) {
        info->deinterlace = 2;
    }
}

// Subtypes 0, 18 and 20 replace the template; 1, 19 and 2 take settings from it, with frame rate
// and rotation overwritten even if the frame's own blocks gave them. Other video subtypes neither
// fill nor use it. It must run after WalkExtensions, or the template would miss the block values.
void CKXAVStream::ApplyTemplate(SPFrameInfo* info)
{
    if (info->frameType != SP_FRAME_VIDEO) {
        return;
    }
    const uint32_t s = info->frameSubType;
    if (s == 0 || s == 18 || s == 20) {
        m_template = *info;
    } else if (s == 1 || s == 19 || s == 2) {
        InheritVideoTemplate(m_template, info);
        info->rateValue = m_template.rateValue;
        info->rateDenominator = m_template.rateDenominator;
        info->rotationAngle = m_template.rotationAngle;
    }
}

// Returns false, with info untouched, while the frame's bytes cannot be had. Returns true for a
// complete frame and also for a damaged or trailer-only one, which info->valid then tells apart.
bool CKXAVStream::BuildFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    if (m_magic == m_trailMagic) {
        // A trailer met by the scan: the stream began inside a frame.
        const uint8_t* bytes = data->GetData(position, 4);
        info->valid = SP_VALID_TRAILER_ONLY;
        info->frame = bytes;
        info->body = bytes;
        info->frameLength = 4;
        info->bodyLength = bytes != nullptr ? 4 : 0;
        return true;
    }
    if (m_magic != m_headMagic) {
        return false;
    }
    if (data->GetSize() - position < 48) {
        return false;
    }
    const uint8_t* h = data->GetData(position, kHeaderSize);
    if (h == nullptr) {
        return false;
    }
    const int32_t total = static_cast<int32_t>(u32(h + 12));
    const int32_t extLength = h[22];
    // A total too short for header, extensions and trailer would put the
    // trailer before the frame and make the body length negative.
    if (headerSum(h) != h[23] || total <= 0 || total >= kMaxTotal ||
        total < kHeaderSize + extLength + kTrailerSize) {
        info->valid = SP_VALID_DAMAGED;
        // Claims just the four magic bytes, since the length in a failed header cannot tell where
        // the frame ends.
        info->frameLength = 4;
        return true;
    }
    if (data->GetSize() - position < total) {
        return false;
    }
    // Fetched again at full length, because h was requested for the header alone.
    const uint8_t* frame = data->GetData(position, total);
    if (frame == nullptr) {
        return false;
    }
    // ZLAV frames are taken on their header; CheckFrame looks at the trailer.
    const uint8_t* trailer = frame + total - kTrailerSize;
    if (!m_zlav && (window32(trailer) != m_trailMagic || static_cast<int32_t>(u32(trailer + 4)) != total)) {
        info->valid = SP_VALID_DAMAGED;
        info->frameLength = 4;
        return true;
    }
    MapFrameType(frame[4], frame[5], info);
    info->frameSeq = static_cast<int32_t>(u32(frame + 8));
    info->timeStamp = u16(frame + 20);
    const SPDateTime date = UnpackKavDateTime(u32(frame + 16));
    info->year = static_cast<uint32_t>(date.year);
    info->month = static_cast<uint32_t>(date.month);
    info->day = static_cast<uint32_t>(date.day);
    info->hour = static_cast<uint32_t>(date.hour);
    info->minute = static_cast<uint32_t>(date.minute);
    info->second = static_cast<uint32_t>(date.second);
    // The packed date has no milliseconds; a 0xA0 block may fill them in during the walk, so the
    // reset has to come first.
    info->millisecond = 0;
    WalkExtensions(frame + kHeaderSize, extLength, kHeaderSize, info);

    // A 0x94 block decides the stream type for both formats; only without it does the ZLAV flag
    // matter.
    info->streamType = m_walk.has94 ? 13 : (m_zlav ? 150 : 8);
    info->frame = frame;
    info->frameLength = total;
    info->body = frame + kHeaderSize + extLength;
    info->bodyLength = total - extLength - kHeaderSize - kTrailerSize;
    ApplyTemplate(info);
    // A 0x89 block carries no range and means the whole body, whose length was unknown during the
    // walk.
    if (m_walk.has89) {
        info->encryptLength = info->bodyLength;
    }
    // Decryption needs the explicit range of a 0x95 block; a frame with 0x89 alone is passed on
    // still encrypted. The result is ignored because a failure leaves the record pointing at the
    // original bytes.
    if (m_walk.has95 && info->encryptType == 1 && info->encryptLength != 0) {
        DecryptFrame(info);
    }
    return true;
}

// Runs the checks from the outside in and stops at the first failure, so valid names the first
// problem found. Head and trailer are read from the stream buffer, while info->body may already
// point to a decrypted copy. It relies on m_walk still describing this frame.
void CKXAVStream::CheckFrame(CLogicData* data, int32_t position, SPFrameInfo* info)
{
    if (info->frameType == SP_FRAME_VIDEO && info->maTotalChannels == 0) {
        const int64_t seq = info->frameSeq;
        // No gap is reported for the first video frame or for a repeated number. The 64-bit values
        // keep the + 1 from overflowing at the largest sequence number.
        if (m_lastVideoSeq != -1 && seq != static_cast<int64_t>(m_lastVideoSeq) + 1 && seq != m_lastVideoSeq) {
            SPFrameInfo gap;
            std::memset(&gap, 0, sizeof(gap));
            gap.frameType = info->frameType;
            // One record stands for the whole gap and carries the number just before the current
            // frame: after 10, a frame 14 reports 13. The unsigned subtraction wraps at the
            // smallest value.
            gap.frameSeq = static_cast<int32_t>(static_cast<uint32_t>(info->frameSeq) - 1u);
            gap.valid = SP_VALID_FRAMES_LOST;
            CallBackFrame(&gap);
        }
        if (info->frameSeq != m_lastVideoSeq) {
            m_lastVideoSeq = info->frameSeq;
        }
    }
    const uint8_t* h = data->GetData(position, kHeaderSize);
    if (h == nullptr || info->frameLength < kHeaderSize + kTrailerSize) {
        return;
    }
    const uint8_t* trailer = data->GetData(position + info->frameLength - kTrailerSize, kTrailerSize);
    if (trailer == nullptr || window32(trailer) != m_trailMagic) {
        info->valid = SP_VALID_DAMAGED;
        return;
    }
    if (headerSum(h) != h[23]) {
        info->valid = SP_VALID_HEADER_CHECKSUM;
        return;
    }
    if (static_cast<int32_t>(u32(trailer + 4)) != info->frameLength) {
        info->valid = SP_VALID_TRAILER_MISMATCH;
        return;
    }
    // Skipped for any encrypted type, even when the body has been decrypted, since decryption
    // leaves encryptType set.
    if (m_walk.has88 && info->encryptType == 0) {
        const uint32_t n = static_cast<uint32_t>(info->bodyLength);
        uint32_t sum = 0;
        // Byte 7 of the block selects the method and bytes 1 to 4 hold the expected value. With an
        // unknown method sum stays 0, so only a stored 0 passes.
        switch (m_walk.block88[7]) {
        case 0:
            sum = WordSum32(info->body, n);
            break;
        case 1:
            sum = ByteXor8(info->body, n);
            break;
        case 2:
            sum = Crc32(info->body, n);
            break;
        default:
            break;
        }
        if (sum != u32(m_walk.block88 + 1)) {
            info->valid = SP_VALID_BODY_CHECKSUM;
            return;
        }
    }
    if (h[5] == 6) {
        // A picture: a 12-byte sub-header (tag, CRC-32, length) before it.
        if (info->bodyLength < 12) {
            info->valid = SP_VALID_PICTURE_CHECKSUM;
            return;
        }
        const uint8_t* sub = info->body;
        const uint32_t tag = window32(sub);
        if (tag == 0x424D5020u) {  // "BMP "
            info->frameSubType = 6;
        } else if (tag == 0x4A504547u) {  // "JPEG"
            info->frameSubType = 5;
        } else if (tag == 0x54455854u) {  // "TEXT"
            info->frameSubType = 4;
        }
        const uint32_t crc = u32(sub + 4);
        const int32_t pictureLength = static_cast<int32_t>(u32(sub + 8));
        const int32_t outer = info->bodyLength;
        info->body = sub + 12;
        // The frame bytes end at the trailer: a larger picture length is
        // kept to what is there.
        info->bodyLength = std::max(0, std::min(pictureLength, outer - 12));
        // The length comparison must come first: only when it holds does body + pictureLength
        // point at the trailer and the CRC range stay inside the frame. A shorter picture length
        // is therefore also marked, though its body is still handed out.
        const bool sound = outer - 12 == pictureLength && window32(info->body + pictureLength) == m_trailMagic &&
                           Crc32(info->body, static_cast<uint32_t>(pictureLength)) == crc;
        if (!sound) {
            info->valid = SP_VALID_PICTURE_CHECKSUM;
        }
    }
}

// Decrypts the marked range in place and returns false, with the body unchanged, when there is
// nothing it can decrypt. The caller must own a writable body.
bool DecryptKavBody(CSPAes& aes, const SPFrameInfo& info, uint8_t* body, int32_t bodyLength)
{
    if (info.encryptType != 1 || !aes.HasKey() || body == nullptr || info.encryptLength <= 0 || bodyLength <= 0) {
        return false;
    }
    // The range is kept inside the body: an offset or length from the
    // stream must not reach the trailer or beyond.
    if (info.encryptOffset >= bodyLength) {
        return false;
    }
    const int32_t length = std::min<int32_t>(info.encryptLength, bodyLength - info.encryptOffset);
    // Only whole 16-byte blocks are decrypted. A length of 100 at offset 10 in a 90-byte body is
    // cut to 80, five blocks; with 90 bytes left, the last 10 would stay as they are.
    const int32_t whole = length / 16 * 16;
    if (whole == 0) {
        return false;
    }
    uint8_t* range = body + info.encryptOffset;
    int capacity = whole;
    return aes.Decrypt(range, whole, range, &capacity);
}

// Works on a copy of the whole frame and moves frame and body to it, leaving the input buffer
// unchanged. The trailer is copied too, as CheckFrame reads past the end of a picture body. The
// new pointers hold only until the next ParseData call frees m_copies.
bool CKXAVStream::DecryptFrame(SPFrameInfo* info)
{
    if (info == nullptr || info->frame == nullptr || info->body == nullptr) {
        return false;
    }
    // Kept as an offset so the body can be found again in the copy. This needs body to point into
    // frame, which the next check tests.
    const int64_t bodyOffset = info->body - info->frame;
    if (bodyOffset < 0 || info->bodyLength < 0 || bodyOffset + info->bodyLength > info->frameLength) {
        return false;
    }
    // Checked on a scratch record first, so that nothing is copied for a
    // frame that would stay as it is.
    if (info->encryptType != 1 || !m_aes.HasKey() || info->encryptLength <= 0 ||
        info->encryptOffset >= info->bodyLength ||
        std::min<int32_t>(info->encryptLength, info->bodyLength - info->encryptOffset) < 16) {
        return false;
    }
    uint8_t* copy = m_copies.CopyAndKeep(info->frame, info->frameLength);
    if (copy == nullptr) {
        return false;
    }
    if (!DecryptKavBody(m_aes, *info, copy + bodyOffset, info->bodyLength)) {
        return false;
    }
    info->frame = copy;
    info->body = copy + bodyOffset;
    return true;
}

// Fills type, block values and body for one frame the caller already holds, without testing
// checksums or the trailer. It rewrites m_walk, so a call between BuildFrame and CheckFrame would
// make the latter use the wrong blocks.
int CKXAVStream::ParseFrameInfo(void* context, SPFrameInfo* info)
{
    if (context == nullptr || info == nullptr || info->frame == nullptr || info->frameLength < kHeaderSize) {
        return SP_ERR_ARGUMENT;
    }
    const uint8_t* frame = info->frame;
    if (window32(frame) != m_headMagic) {
        return SP_ERR_ARGUMENT;
    }
    const int32_t extLength = frame[22];
    const int32_t rest = info->frameLength - kHeaderSize;
    if (rest < extLength) {
        return SP_ERR_ARGUMENT;
    }
    MapFrameType(frame[4], frame[5], info);
    WalkExtensions(frame + kHeaderSize, extLength, kHeaderSize, info);
    const int32_t total = static_cast<int32_t>(u32(frame + 12));
    const int32_t afterExt = rest - extLength;
    int64_t bodyLength;
    if (total == info->frameLength) {
        // The buffer holds the complete frame, trailer included, so the trailer is taken off.
        bodyLength = afterExt - kTrailerSize;
    } else {
        // The header's total is outside input: any value, negative included.
        bodyLength = static_cast<int64_t>(total) - extLength - kHeaderSize - kTrailerSize;
    }
    info->body = frame + kHeaderSize + extLength;
    // Bounded by the bytes behind the extensions: with 500 there, a header claiming 700 gives 500,
    // and a negative result gives 0.
    info->bodyLength = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(bodyLength, afterExt)));
    return SP_OK;
}

}  // namespace StreamParser
}  // namespace Korvex
