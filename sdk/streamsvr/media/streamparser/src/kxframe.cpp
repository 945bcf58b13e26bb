/*
 * Builds and reads KXAV private frames: a fixed header, tagged extension blocks, the body, and a
 * trailer that repeats the total length. A writer clears a KxFrameBuilder with
 * kxframe_build_header, picks the type, fills in fields, calls expand_len for the lengths, places
 * the body behind the header and finishes with kxframe_write_header, which sums that body. The
 * builder carries the state between these calls, so fields that decide which blocks exist must not
 * change after expand_len. The reading functions work on plain buffers; kxframe_parse verifies
 * lengths and sums, while the lighter ones look at a few header bytes.
 */
#include "streamsvr_streamparser/kxframe.h"

#include <string.h>

#include "component/component.h"
#include "infra/byte_reader.h"
#include "infra/byte_writer.h"
#include "infra/error.h"
#include "infra/time.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_streamparser/checksum.h"
#include "streamsvr_streamparser/kxframe_modify.h"

namespace Korvex {
namespace StreamSvr {

namespace {

const uint8_t kMagic[4] = {'K', 'X', 'A', 'V'};
const uint8_t kTrailerMagic[4] = {'k', 'x', 'a', 'v'};
// Extension length is one byte in the header.
const int kExtensionMax = 255;

using Ravud::getLe16;
using Ravud::getLe32;
using Ravud::putLe16;
using Ravud::putLe32;

// Other types go out without blocks 0x81 and 0x82, so kxframe_parse leaves encodeCode at -1 for a
// P frame written here.
bool isVideoWithSize(uint8_t type) { return type == KXFRAME_TYPE_I || type == KXFRAME_TYPE_JPEG; }

// Which blocks a frame carries; expand_len and kxframe_write_header both
// take it from here so that byte 22 always matches what is written.
struct Layout {
    bool video;
    bool compactSize;
    bool audio;
    bool millisecond;
    int modifyLength;  // 0: no 0xB1 block
    bool checksum;
    // Bytes of all chosen blocks together, which becomes header byte 22.
    int extension;
};

Layout layoutOf(const KxFrameBuilder* b)
{
    Layout l = {};
    const uint8_t type = b->header.type;
    l.video = isVideoWithSize(type);
    if (l.video) {
        const uint32_t width = getLe16(b->block82 + 4);
        const uint32_t height = getLe16(b->block82 + 6);
        // The short size block stores each dimension divided by 8 in one byte, so 2040 (255) is
        // the largest that fits and a remainder would be lost. 1920x1080 becomes 240 and 135;
        // 1922x1080 needs the 8-byte block with 16-bit fields.
        l.compactSize = width < 2048 && height < 2048 && width % 8 == 0 && height % 8 == 0;
        l.extension += 4 + (l.compactSize ? 4 : 8);
    }
    l.audio = type == KXFRAME_TYPE_AUDIO;
    if (l.audio) {
        l.extension += 8;
    }
    l.millisecond = b->wantA0 != 0;
    if (l.millisecond) {
        l.extension += 4;
    }
    if (type == KXFRAME_TYPE_I && b->blockB1[1] > 0) {
        l.modifyLength = b->blockB1[1];
        l.extension += l.modifyLength;
    }
    l.checksum = b->noChecksum == 0;
    if (l.checksum) {
        l.extension += 8;
    }
    return l;
}

}  // namespace

// Must run before any setter, because it zeroes the whole builder. The tag bytes set here stay in
// place while the setters fill in the bytes behind them.
void kxframe_build_header(KxFrameBuilder* b)
{
    memset(b, 0, sizeof(*b));
    memcpy(b->header.magic, kMagic, 4);
    b->block81[0] = KXFRAME_TAG_VIDEO;
    b->block82[0] = KXFRAME_TAG_LARGE_SIZE;
    b->block83[0] = KXFRAME_TAG_AUDIO;
    b->block88[0] = KXFRAME_TAG_CHECKSUM;
    b->block96[0] = KXFRAME_TAG_AUDIO_TRACK;
    b->blockA0[0] = KXFRAME_TAG_MILLISECOND;
    b->blockB1[0] = KXFRAME_TAG_MODIFY;
    memcpy(b->trailer, kTrailerMagic, 4);

    // No component is the normal case, so the lookup's failure code must
    // not reach the caller, who may read its own last error after this.
    const uint32_t callerError = Ravud::getLastError();
    {
        Component::TComPtr<IKxframeModify> modify = Component::getComponentInstance<IKxframeModify>(
            Component::ClassID(""), Component::defaultServerInfo());
        if (modify) {
            uint8_t info[3] = {0, 0, 0};
            modify->getModifyInfo(info);
            // The first info byte lands in blockB1[1], which layoutOf reads as the block length;
            // the other two are its payload. Without a component all three stay 0, so neither the
            // 0xB1 nor the 0xA0 block is written.
            memcpy(b->blockB1 + 1, info, 3);
            b->wantA0 = modify->needMillisecond() ? 1 : 0;
        }
    }
    // Restored only after the inner scope has released the component pointer, so an error code set
    // during that release is overwritten too.
    Ravud::setLastError(callerError);
}

void kxframe_set_channel(KxFrameBuilder* b, int channel) { b->header.channel = static_cast<uint8_t>(channel); }

// Accepts the numeric types 1 and 2 as well as letters; both numbers differ from 'I' and 'P' only
// in setting subType to 1. An unknown value gives KXFRAME_TYPE_NONE. Since subType is overwritten
// here, kxframe_set_subtype has to come afterwards.
void kxframe_type_from_frame(KxFrameBuilder* b, int frameType)
{
    uint8_t type = KXFRAME_TYPE_NONE;
    uint8_t subType = 0;
    switch (frameType) {
    case 1:
        type = KXFRAME_TYPE_I;
        subType = 1;
        break;
    case 2:
        type = KXFRAME_TYPE_P;
        subType = 1;
        break;
    case 'A':
        type = KXFRAME_TYPE_AUDIO;
        break;
    case 'B':
        type = KXFRAME_TYPE_B;
        break;
    case 'I':
        type = KXFRAME_TYPE_I;
        break;
    case 'J':
        type = KXFRAME_TYPE_JPEG;
        break;
    case 'P':
        type = KXFRAME_TYPE_P;
        break;
    case 'W':
        type = KXFRAME_TYPE_ASSIST;
        break;
    default:
        break;
    }
    b->header.type = type;
    b->header.subType = subType;
}

void kxframe_set_subtype(KxFrameBuilder* b, int subType) { b->header.subType = static_cast<uint8_t>(subType); }

void kxframe_set_sequence(KxFrameBuilder* b, uint32_t sequence) { b->header.sequence = sequence; }

void kxframe_set_ms_stamp(KxFrameBuilder* b, uint16_t stamp) { b->header.msStamp = stamp; }

// The type decides which block receives the code, so kxframe_type_from_frame must run first;
// called earlier, an audio codec would land in the video block, which an audio frame does not
// write.
void kxframe_set_encode(KxFrameBuilder* b, int encodeCode)
{
    if (b->header.type == KXFRAME_TYPE_AUDIO) {
        b->block83[2] = static_cast<uint8_t>(encodeCode);
    } else {
        b->block81[2] = static_cast<uint8_t>(encodeCode);
    }
}

void kxframe_set_frame_rate(KxFrameBuilder* b, int frameRate) { b->block81[3] = static_cast<uint8_t>(frameRate); }

void kxframe_set_interlace(KxFrameBuilder* b, int interlaced) { b->block82[1] = interlaced ? 1 : 0; }

// Besides storing the size, this decides between the 4-byte and 8-byte size block, so a call after
// expand_len can make the computed lengths stale.
void kxframe_set_size(KxFrameBuilder* b, int width, int height)
{
    putLe16(b->block82 + 4, static_cast<uint32_t>(width));
    putLe16(b->block82 + 6, static_cast<uint32_t>(height));
}

void kxframe_set_audio(KxFrameBuilder* b, int channels, int sampleRateCode)
{
    b->block83[1] = static_cast<uint8_t>(channels);
    b->block83[3] = static_cast<uint8_t>(sampleRateCode);
}

void kxframe_set_audio_track(KxFrameBuilder* b, int trackCount, int trackIndex)
{
    b->block96[1] = static_cast<uint8_t>(trackCount);
    b->block96[2] = static_cast<uint8_t>(trackIndex);
}

// Only stores the value; the block is written when wantA0 is set, which kxframe_build_header takes
// from the component.
void kxframe_set_millisecond(KxFrameBuilder* b, int millisecond)
{
    putLe16(b->blockA0 + 2, static_cast<uint32_t>(millisecond));
}

// Nonzero drops the 8-byte block with the body sum. The one-byte header sum is written either way.
void kxframe_set_no_checksum(KxFrameBuilder* b, int off) { b->noChecksum = off; }

// Packs the date into 32 bits, from the top: 6 for the year since 2000, 4 month, 5 day, 5 hour, 6
// minute, 6 second. 2024-03-05 06:07:08 gives 0x60CA61C8. Six bits hold the years 2000 to 2063;
// 2064 wraps round to 2000.
uint32_t kxframe_pack_time(uint64_t utcSeconds)
{
    const Ravud::CTime t(utcSeconds);
    return (static_cast<uint32_t>(t.year - 2000) & 0x3F) << 26 | (static_cast<uint32_t>(t.month) & 0x0F) << 22 |
           (static_cast<uint32_t>(t.day) & 0x1F) << 17 | (static_cast<uint32_t>(t.hour) & 0x1F) << 12 |
           (static_cast<uint32_t>(t.minute) & 0x3F) << 6 | (static_cast<uint32_t>(t.second) & 0x3F);
}

uint64_t kxframe_unpack_time(uint32_t packed)
{
    const Ravud::CTime t(static_cast<int>(packed >> 26) + 2000, static_cast<int>((packed >> 22) & 0x0F),
                         static_cast<int>((packed >> 17) & 0x1F), static_cast<int>((packed >> 12) & 0x1F),
                         static_cast<int>((packed >> 6) & 0x3F), static_cast<int>(packed & 0x3F));
    return t.makeTime();
}

void kxframe_set_time(KxFrameBuilder* b, uint64_t utcSeconds) { b->header.dateTime = kxframe_pack_time(utcSeconds); }

uint32_t expand_len(KxFrameBuilder* b, int bodyLength, int* headerLength)
{
    if (bodyLength < 0) {
        SVR_ERR("expand_len: body length %d invalid\n", bodyLength);
        if (headerLength != nullptr) {
            *headerLength = 0;
        }
        return 0;
    }
    Layout l = layoutOf(b);
    if (l.extension > kExtensionMax) {
        SVR_ERR("expand_len: %d is too long \n", l.extension);
        // A wrapped byte 22 would point readers into the blocks; the
        // component's block is the one that can make it this long.
        b->blockB1[1] = 0;
        // One retry is enough: without the 0xB1 block the largest layout is 4 + 8 + 4 + 8 = 24
        // bytes, far below 255. The zero stays in the builder, so kxframe_write_header arrives at
        // the same shortened layout.
        l = layoutOf(b);
    }
    const int header = KXFRAME_HEADER_SIZE + l.extension;
    b->header.extLength = static_cast<uint8_t>(l.extension);
    b->header.totalLength = static_cast<uint32_t>(header) + static_cast<uint32_t>(bodyLength) + KXFRAME_TRAILER_SIZE;
    b->bodyLength = bodyLength;
    if (headerLength != nullptr) {
        *headerLength = header;
    }
    return b->header.totalLength;
}

// Writes everything around the body and returns the header length, or -1 with the buffer
// untouched. The body must already lie at that offset, because its sum is computed from the buffer
// here.
int kxframe_write_header(KxFrameBuilder* b, uint8_t* buffer, uint32_t total)
{
    const Layout l = layoutOf(b);
    const int header = KXFRAME_HEADER_SIZE + l.extension;
    // The layout is derived again and compared with what expand_len stored. Switching the checksum
    // off in between, for example, makes the extension 8 bytes shorter than byte 22 says, and the
    // body would no longer start where the caller put it.
    if (buffer == nullptr || l.extension != b->header.extLength || b->bodyLength < 0 ||
        total != b->header.totalLength ||
        total != static_cast<uint32_t>(header) + static_cast<uint32_t>(b->bodyLength) + KXFRAME_TRAILER_SIZE) {
        SVR_ERR("kxframe_write_header: total %u does not match the expanded length %u\n", total,
                b->header.totalLength);
        return -1;
    }
    uint8_t* p = buffer;
    memcpy(p, b->header.magic, 4);
    p[4] = b->header.type;
    p[5] = b->header.subType;
    p[6] = b->header.channel;
    p[7] = b->header.subIndex;
    putLe32(p + 8, b->header.sequence);
    putLe32(p + 12, b->header.totalLength);
    putLe32(p + 16, b->header.dateTime);
    putLe16(p + 20, b->header.msStamp);
    p[22] = b->header.extLength;
    // The sum covers bytes 0 to 22, so it has to follow all of the writes above, the extension
    // length included.
    b->header.checksum = static_cast<uint8_t>(checksum_table[CHECKSUM_BYTE_SUM](p, 23));
    p[23] = b->header.checksum;
    p += KXFRAME_HEADER_SIZE;

    if (l.video) {
        memcpy(p, b->block81, 4);
        p += 4;
        if (l.compactSize) {
            p[0] = KXFRAME_TAG_SIZE;
            p[1] = b->block82[1];
            p[2] = static_cast<uint8_t>(getLe16(b->block82 + 4) / 8);
            p[3] = static_cast<uint8_t>(getLe16(b->block82 + 6) / 8);
            p += 4;
        } else {
            memcpy(p, b->block82, 8);
            p += 8;
        }
    }
    if (l.audio) {
        memcpy(p, b->block83, 4);
        memcpy(p + 4, b->block96, 4);
        p += 8;
    }
    if (l.millisecond) {
        memcpy(p, b->blockA0, 4);
        p += 4;
    }
    if (l.modifyLength > 0) {
        // The block is L bytes: the four held bytes, cut or padded with zeros,
        // so that a short block never spills into the body.
        const int held = l.modifyLength < 4 ? l.modifyLength : 4;
        memcpy(p, b->blockB1, held);
        memset(p + held, 0, l.modifyLength - held);
        p += l.modifyLength;
    }
    uint8_t* body = buffer + header;
    if (l.checksum) {
        // The sum sits unaligned in bytes 1 to 4 of the block. Byte 7 keeps the 0 from
        // kxframe_build_header, which tells kxframe_parse that this is a word sum and not a
        // CRC-32.
        putLe32(b->block88 + 1, checksum_table[CHECKSUM_WORD_SUM](body, static_cast<uint32_t>(b->bodyLength)));
        memcpy(p, b->block88, 8);
        p += 8;
    }
    putLe32(b->trailer + 4, total);
    memcpy(body + b->bodyLength, b->trailer, KXFRAME_TRAILER_SIZE);
    return header;
}

// Finds where the body starts from the magic and byte 22 alone, without checking any sum. Data
// without the magic counts as a bare body: header 0, body the full length. Data with the magic but
// too short for its header and trailer yields 0 for both, so a cut frame is not mistaken for a
// bare one.
int kxframe_header_length(const uint8_t* data, int length, int* bodyLength)
{
    int body = data != nullptr && length > 0 ? length : 0;
    int header = 0;
    if (data != nullptr && length >= 4 && memcmp(data, kMagic, 4) == 0) {
        body = 0;
        if (length >= KXFRAME_HEADER_SIZE) {
            const int candidate = KXFRAME_HEADER_SIZE + data[22];
            if (length >= candidate + KXFRAME_TRAILER_SIZE) {
                header = candidate;
                body = length - candidate - KXFRAME_TRAILER_SIZE;
            }
        }
    }
    if (bodyLength != nullptr) {
        *bodyLength = body;
    }
    return header;
}

// Returns the subtype byte of an assist frame, 0 to 255, so -1 cannot be confused with a valid
// result.
int kxframe_assist_type(const uint8_t* data, int length)
{
    if (data == nullptr || length < KXFRAME_HEADER_SIZE) {
        SVR_ERR("param is error!\n");
        return -1;
    }
    if (memcmp(data, kMagic, 4) != 0) {
        SVR_ERR("this is not KXAV frame! hdr: %c, %c, %c, %c\n", data[0], data[1], data[2], data[3]);
        return -1;
    }
    if (data[4] != KXFRAME_TYPE_ASSIST) {
        SVR_ERR("this is not assist frame!\n");
        return -1;
    }
    return data[5];
}

// Only assist frames look at the subtype: 6 gives 'W', 0 gives 'M'. Types and subtypes without a
// letter, KXFRAME_TYPE_B among them, give 0.
int kxframe_frame_letter(int type, int subType)
{
    switch (type) {
    case KXFRAME_TYPE_AUDIO:
        return 'A';
    case KXFRAME_TYPE_P:
        return 'P';
    case KXFRAME_TYPE_I:
        return 'I';
    case KXFRAME_TYPE_JPEG:
        return 'J';
    case KXFRAME_TYPE_ASSIST:
        return subType == 6 ? 'W' : (subType == 0 ? 'M' : 0);
    default:
        return 0;
    }
}

// Expects exactly one frame in the buffer, since the trailer is looked up from the end of length.
// The checks run from cheap to costly: magic, header sum, lengths, blocks, body sum. After an
// error other than KXFRAME_ERR_ARGUMENT, info holds whatever had been filled in by then.
int kxframe_parse(const uint8_t* data, int length, KxFrameInfo* info)
{
    if (data == nullptr || info == nullptr) {
        return KXFRAME_ERR_ARGUMENT;
    }
    memset(info, 0, sizeof(*info));
    // Zero could be a real value in these three fields, so -1 marks a block that did not occur.
    info->encodeCode = -1;
    info->millisecond = -1;
    info->encryptKind = -1;
    if (length < KXFRAME_HEADER_SIZE) {
        return KXFRAME_ERR_SHORT;
    }
    if (memcmp(data, kMagic, 4) != 0) {
        return KXFRAME_ERR_MAGIC;
    }
    KavFrameHeader& h = info->header;
    memcpy(h.magic, data, 4);
    h.type = data[4];
    h.subType = data[5];
    h.channel = data[6];
    h.subIndex = data[7];
    h.sequence = getLe32(data + 8);
    h.totalLength = getLe32(data + 12);
    h.dateTime = getLe32(data + 16);
    h.msStamp = static_cast<uint16_t>(getLe16(data + 20));
    h.extLength = data[22];
    h.checksum = data[23];
    // Checked before extLength and totalLength are used, so a damaged length byte is normally
    // reported as a bad sum.
    if (checksum_byte_sum(data, 23) != h.checksum) {
        return KXFRAME_ERR_HEADER_SUM;
    }
    const int header = KXFRAME_HEADER_SIZE + h.extLength;
    if (length < header + KXFRAME_TRAILER_SIZE) {
        return KXFRAME_ERR_SHORT;
    }
    const uint8_t* trailer = data + length - KXFRAME_TRAILER_SIZE;
    // The length is held in the header and again in the trailer, and both must equal the buffer
    // length; a cut frame or one with extra bytes behind it fails here.
    if (h.totalLength != static_cast<uint32_t>(length) || memcmp(trailer, kTrailerMagic, 4) != 0 ||
        getLe32(trailer + 4) != h.totalLength) {
        return KXFRAME_ERR_LENGTH;
    }
    info->headerLength = header;
    info->bodyLength = length - header - KXFRAME_TRAILER_SIZE;

    bool crcChecksum = false;
    // Walks the blocks in whatever order they come. The first switch only finds the size; the
    // fields are read after the block is known to end inside the header. Every accepted size is at
    // least 2, so the loop always advances.
    for (int pos = KXFRAME_HEADER_SIZE; pos < header;) {
        const uint8_t* blk = data + pos;
        int size = 0;
        switch (blk[0]) {
        case KXFRAME_TAG_SIZE:
        case KXFRAME_TAG_VIDEO:
        case KXFRAME_TAG_AUDIO:
        case KXFRAME_TAG_AUDIO_TRACK:
        case KXFRAME_TAG_MILLISECOND:
            size = 4;
            break;
        case KXFRAME_TAG_LARGE_SIZE:
        case KXFRAME_TAG_CHECKSUM:
        case KXFRAME_TAG_ENCRYPT:
        case KXFRAME_TAG_KEY_CHECK:
            size = 8;
            break;
        case KXFRAME_TAG_MODIFY:
            // Its second byte is its length; it must at least hold that byte.
            size = pos + 1 < header ? blk[1] : 0;
            if (size < 2) {
                return KXFRAME_ERR_BLOCK;
            }
            break;
        default:
            // Only the 0xB1 block states its own length, so an unknown tag cannot be stepped over
            // and the frame is rejected.
            return KXFRAME_ERR_BLOCK;
        }
        if (pos + size > header) {
            return KXFRAME_ERR_BLOCK;
        }
        switch (blk[0]) {
        case KXFRAME_TAG_SIZE:
            info->interlaced = blk[1];
            // Undoes the division by 8 done when writing: 240 and 135 become 1920x1080.
            info->width = blk[2] * 8;
            info->height = blk[3] * 8;
            break;
        case KXFRAME_TAG_VIDEO:
            info->encodeCode = blk[2];
            info->frameRate = blk[3];
            break;
        case KXFRAME_TAG_ENCRYPT:
            info->encryptKind = blk[1];
            info->encryptStep = static_cast<int>(getLe16(blk + 2));
            info->encryptLength = getLe32(blk + 4);
            break;
        case KXFRAME_TAG_KEY_CHECK:
            info->hasKeyCheck = 1;
            memcpy(info->keyCheck, blk, sizeof(info->keyCheck));
            break;
        case KXFRAME_TAG_LARGE_SIZE:
            info->interlaced = blk[1];
            info->width = static_cast<int>(getLe16(blk + 4));
            info->height = static_cast<int>(getLe16(blk + 6));
            break;
        case KXFRAME_TAG_AUDIO:
            info->audioChannels = blk[1];
            info->encodeCode = blk[2];
            info->sampleRateCode = blk[3];
            break;
        case KXFRAME_TAG_AUDIO_TRACK:
            info->trackCount = blk[1];
            info->trackIndex = blk[2];
            break;
        case KXFRAME_TAG_MILLISECOND:
            info->millisecond = static_cast<int>(getLe16(blk + 2));
            break;
        case KXFRAME_TAG_MODIFY:
            info->modifyLength = size;
            // The length counts the tag and the length byte, so a block of 3 has one payload byte
            // and the second one reads as 0.
            info->modifyBytes[0] = size > 2 ? blk[2] : 0;
            info->modifyBytes[1] = size > 3 ? blk[3] : 0;
            break;
        case KXFRAME_TAG_CHECKSUM:
            info->hasChecksum = 1;
            info->bodyChecksum = getLe32(blk + 1);
            crcChecksum = blk[7] == 2;
            break;
        }
        pos += size;
    }
    // The block's last byte names the sum: 2 a CRC-32, else the word sum.
    const uint32_t bodySum = !info->hasChecksum ? 0
                             : crcChecksum     ? checksum_crc32(data + header, static_cast<uint32_t>(info->bodyLength))
                                               : checksum_word_sum(data + header, static_cast<uint32_t>(info->bodyLength));
    // A frame without a checksum block is accepted with its body unverified; hasChecksum tells the
    // caller which case applied.
    if (info->hasChecksum && bodySum != info->bodyChecksum) {
        return KXFRAME_ERR_BODY_SUM;
    }
    return KXFRAME_OK;
}

}  // namespace StreamSvr
}  // namespace Korvex
