/*
 * Reads what a media description needs out of raw KXAV frames: picture size, codec, audio format
 * and the place of the codec's parameter sets. The parse functions let checkFrameHeader prove that
 * header and extension area are present, then walk the extension block by block; the tag byte
 * decides what a block means and how far to step. The find functions scan for start codes and
 * return pointers into the caller's buffer. No state is kept between calls. Failure is -1, and
 * output structs may then be partly filled.
 */
#include "rtspsvr_source/frame_info.h"

#include <string.h>

#include "infra/thread_id.h"
#include "streamsvr/sdpparser.h"
#include "streamsvr/svrlog.h"

#define FACTS_ERR(obj, ...)                                                                            \
    svr_log_print_obj(::Korvex::StreamSvr::CSvrLog::instance(), (obj), ::Korvex::Ravud::getCurrentThreadId(), \
                      __FILE__, __LINE__, "", ::Korvex::StreamSvr::SVR_LOG_ERR, __VA_ARGS__)

namespace Korvex {
namespace StreamApp {

namespace {

enum { kTypeAudio = 0xF0, kFirstVideoType = 0xFB, kLastVideoType = 0xFE };

// One extension block as the walks see it; has(n): n bytes from the tag on
// lie within the length that may be read.
struct Block {
    const uint8_t* frame;
    int at;      // offset of the tag
    int length;  // bytes of the frame that may be read
    uint8_t tag() const { return frame[at]; }
    bool has(int n) const { return at + n <= length; }
    uint8_t byte(int i) const { return frame[at + i]; }
};

bool isStartCode3(const uint8_t* b, int i) { return b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1; }

// One found unit: bytes [from, to) of data.
void keepUnit(const uint8_t*& unit, int32_t& unitLength, const uint8_t* data, int from, int to)
{
    // Points into data and copies nothing, so the unit is valid just as long as the caller's
    // buffer.
    unit = data + from;
    unitLength = to - from;
}

}  // namespace

void AudioEncodeInfo::reset()
{
    count = 0;
    for (AudioEncodeEntry& e : entries) {
        e.present = 0;
        e.ready = 0;
        e.channel = -1;
        e.encodeType = 0;
        e.sampleRate = 0;
        e.channels = 0;
    }
}

int checkFrameHeader(const uint8_t* frame, int length, const void* obj)
{
    if (frame == nullptr) {
        FACTS_ERR(obj, "invalid param!\n");
        return -1;
    }
    // Byte 22 holds the length of the extension area and is read only when the frame reaches that
    // far.
    const int ext = length > 22 ? frame[22] : 0;
    // Covers header and extension, not the payload. After this the parse functions read frame[4],
    // frame[22] and each block's tag without a length test of their own.
    if (length < kFrameHeaderLength + ext) {
        FACTS_ERR(obj, "len is to short!,len=%d, frame_head->ext_data_len=%d \n", length, ext);
        return -1;
    }
    if (memcmp(frame, "KXAV", 4) != 0) {
        FACTS_ERR(obj, "invalid kxav tag \n");
        return -1;
    }
    return 0;
}

// Leaves fields without a block as they were, so the caller clears info first, as initVideoInfo
// does. When two blocks give the same field, the later one wins.
int parseVideoInfo(const uint8_t* frame, VideoEncodeInfo* info, const void* obj, int length)
{
    if (info == nullptr || checkFrameHeader(frame, length, obj) < 0) {
        return -1;
    }
    if (frame[4] < kFirstVideoType || frame[4] > kLastVideoType) {
        FACTS_ERR(obj, "parseVideoInfo not supported frame type:%d \n", frame[4]);
        return -1;
    }
    const int ext = frame[22];
    int counted = 0;
    for (int i = 0; i < ext;) {
        const Block b{frame, kFrameHeaderLength + i, length};
        // need: bytes read from the block; least: the smallest step that
        // moves past what the block must hold.
        int need = 1;
        int step = 0;
        int least = 1;
        switch (b.tag()) {
        case 0x80:
        case 0x81:
            need = 4;
            step = 4;
            break;
        case 0x83:
        case 0x94:
        case 0xA0:
            step = 4;
            break;
        case 0x82:
            need = 8;
            step = 8;
            break;
        case 0x84:
            need = 4;
            least = 4;
            break;
        case 0x88:
        case 0x8A:
        case 0x91:
        case 0x92:
        case 0x93:
        case 0x95:
        case 0x9A:
        case 0x9B:
            step = 8;
            break;
        case 0x99:
            need = 3;
            least = 8;
            break;
        case 0xB1:
        case 0xB2:
        case 0xB3:
        case 0xB4:
            need = 2;
            least = 2;
            break;
        // The size of an unknown block is unknown too, so the walk cannot skip it and gives up.
        default:
            FACTS_ERR(obj, "parseVideoInfo error ext_type:0x%x\n", b.tag());
            return -1;
        }
        if (!b.has(need)) {
            FACTS_ERR(obj, "parseVideoInfo error len:%d\n", length);
            return -1;
        }
        switch (b.tag()) {
        case 0x80:
            // Size in units of 8 pixels: bytes 240 and 135 give 1920 x 1080.
            info->width = b.byte(2) * 8;
            info->height = b.byte(3) * 8;
            ++counted;
            break;
        case 0x81:
            info->firstValue = b.byte(1);
            info->encodeType = b.byte(2);
            info->frameRate = b.byte(3);
            ++counted;
            break;
        case 0x82:
            // Low byte first: 0x80 0x07 gives 0x0780, which is 1920.
            info->width = b.byte(4) | (b.byte(5) << 8);
            info->height = b.byte(6) | (b.byte(7) << 8);
            ++counted;
            break;
        case 0x94:
            info->scalable = 1;
            break;
        case 0x84:
            // High byte first: 0x01 0x02 gives a step of 258.
            step = b.byte(2) * 256 + b.byte(3);
            break;
        case 0x99:
            // A head of 8 bytes plus 16 times the product of two bytes: 2 and 3 give 8 + 96 = 104.
            step = 8 + b.byte(2) * b.byte(1) * 16;
            break;
        case 0xB1:
        case 0xB2:
        case 0xB3:
        case 0xB4:
            step = b.byte(1);
            break;
        default:
            break;
        }
        // A block that claims less than itself would hold the walk in place.
        if (step < least) {
            FACTS_ERR(obj, "parseVideoInfo error ext_type:0x%x step:%d\n", b.tag(), step);
            return -1;
        }
        i += step;
    }
    // One size block or one codec block alone stops at 1 and is refused.
    if (counted < 2) {
        FACTS_ERR(obj, "invalid count:%d\n", counted);
        return -1;
    }
    // Folds codec numbers that are handled alike: 3 becomes 1, and 4 and 8 become 2, so the SDP
    // code needs one case for each.
    if (info->encodeType == 3) {
        info->encodeType = 1;
    } else if (info->encodeType == 4 || info->encodeType == 8) {
        info->encodeType = 2;
    }
    if (info->encodeType == 2 && frame[5] == 1) {
        info->h264Flag = 1;
    }
    return 0;
}

namespace {

// One step of the audio walks over the block at b: the step, or -1 (logged)
// for an unknown tag, a block past length or one that would not move on.
// The caller handles 0x96 before.
int audioStep(const Block& b, const void* obj)
{
    // Same scheme as in parseVideoInfo: need guards the reads, least refuses a step that would
    // stay inside the block. 0x83 and 0x8C carry the audio format, and parseAudioInfo reads their
    // bytes relying on this check.
    int need = 1;
    int step = 0;
    int least = 1;
    switch (b.tag()) {
    case 0x82:
    case 0x88:
    case 0x95:
        step = 8;
        break;
    case 0x80:
    case 0x81:
    case 0xA0:
        step = 4;
        break;
    case 0x83:
        need = 4;
        step = 4;
        break;
    case 0x84:
        need = 4;
        least = 4;
        break;
    case 0x8C:
        need = 5;
        least = 5;
        break;
    default:
        FACTS_ERR(obj, "parseAudioInfo error ext_type:0x%x\n", b.tag());
        return -1;
    }
    if (!b.has(need)) {
        FACTS_ERR(obj, "parseAudioInfo error len:%d\n", b.length);
        return -1;
    }
    if (b.tag() == 0x84) {
        step = b.byte(2) * 256 + b.byte(3);
    } else if (b.tag() == 0x8C) {
        step = b.byte(1);
    }
    if (step < least) {
        FACTS_ERR(obj, "parseAudioInfo error ext_type:0x%x step:%d\n", b.tag(), step);
        return -1;
    }
    return step;
}

}  // namespace

// Walks the extension twice. The first walk looks for block 0x96, which names the entry to fill;
// the second reads the formats into that entry. Both stop at 0x96, so a format counts only when it
// stands before that block. Entries are not cleared here; initAudioInfo passes a freshly reset
// struct.
int parseAudioInfo(const uint8_t* frame, const void* obj, int length, AudioEncodeInfo* audio)
{
    if (audio == nullptr || checkFrameHeader(frame, length, obj) < 0) {
        return -1;
    }
    if (frame[4] != kTypeAudio) {
        FACTS_ERR(obj, "frame type:%d is not equal 0xF0(AUDIO)\n", frame[4]);
        return -1;
    }
    audio->count = 0;
    const int ext = frame[22];
    int chosen = -1;
    for (int i = 0; i < ext;) {
        const Block b{frame, kFrameHeaderLength + i, length};
        if (b.tag() == 0x96) {
            if (!b.has(4)) {
                FACTS_ERR(obj, "parseAudioInfo error len:%d\n", length);
                return -1;
            }
            const int index = b.byte(2);
            if (index > kMaxAudioEntries - 1) {
                FACTS_ERR(obj, "parseAudioInfo error channel:%d\n", index);
                return -1;
            }
            audio->count = b.byte(1);
            audio->entries[index].channel = index;
            audio->entries[index].present = 1;
            if (audio->count > 0) {
                chosen = index;
            }
            break;
        }
        const int step = audioStep(b, obj);
        if (step < 0) {
            return -1;
        }
        i += step;
    }
    // No 0x96 block, or one with a channel count of 0: treat the sound as one channel in entry 0.
    if (chosen < 0) {
        audio->count = 1;
        audio->entries[0].channel = 0;
        audio->entries[0].present = 1;
        chosen = 0;
    }
    AudioEncodeEntry& entry = audio->entries[chosen];
    int formats = 0;
    for (int i = 0; i < ext;) {
        const Block b{frame, kFrameHeaderLength + i, length};
        if (b.tag() == 0x96) {
            break;
        }
        const int step = audioStep(b, obj);
        if (step < 0) {
            return -1;
        }
        // audioStep checked that the bytes read here lie within length.
        int code = -1;
        if (b.tag() == 0x83) {
            entry.channels = b.byte(1);
            entry.encodeType = b.byte(2);
            code = b.byte(3);
        } else if (b.tag() == 0x8C) {
            entry.channels = b.byte(2);
            entry.encodeType = b.byte(3);
            code = b.byte(4);
        }
        if (code >= 0) {
            const int rate = StreamSvr::sdp_sample_rate_from_code(code);
            if (rate <= 0) {
                FACTS_ERR(obj, "invalid audio frequency!\n");
                return -1;
            }
            entry.sampleRate = rate;
            entry.ready = 1;
            ++formats;
        }
        i += step;
    }
    return formats > 0 ? 0 : -1;
}

// Cuts the data at 00 00 01 start codes and looks at the low 5 bits of each unit's first byte:
// 0x67 gives 7 (SPS), 0x68 gives 8 (PPS). A unit is judged when the next start code or the end of
// the data is reached, as its length is known only then. The search ends once both are found.
int findH264ParamSets(ParamSets* result, const uint8_t* bytes, const void* obj, int length, uint8_t* scalable)
{
    if (result == nullptr) {
        return -1;
    }
    memset(result, 0, sizeof(*result));
    if (bytes == nullptr || length <= 0) {
        FACTS_ERR(obj, "invalid input para P(%p), len(%d)\n", static_cast<const void*>(bytes), length);
        return -1;
    }
    int unit = -1;  // start of the unit being read
    for (int i = 0; i <= length; ++i) {
        const bool start = i < length - 4 && isStartCode3(bytes, i);
        if (!start && i < length) {
            continue;
        }
        if (unit >= 0 && unit < i) {
            const int type = bytes[unit] & 0x1F;
            if (type == 7) {
                // The unit ends where the next 00 00 01 starts. Before a four-byte code it keeps
                // one extra zero: a code at 20 to 23 is matched at 21, so byte 20 still belongs to
                // the unit. appendUnit trims it.
                keepUnit(result->sps, result->spsLength, bytes, unit, i);
                // A plain SPS turns scalable off, and from then on units of type 15 are passed
                // over; they serve as SPS only while scalable is 1.
                if (scalable != nullptr) {
                    *scalable = 0;
                }
            } else if (type == 15 && scalable != nullptr && *scalable == 1) {
                keepUnit(result->sps, result->spsLength, bytes, unit, i);
            } else if (type == 8) {
                keepUnit(result->pps, result->ppsLength, bytes, unit, i);
            }
            if (result->sps != nullptr && result->pps != nullptr) {
                return 0;
            }
        }
        if (start) {
            unit = i + 3;
            i += 2;
        }
    }
    FACTS_ERR(obj, "cannot find sps(%p) pps(%p) in IDR frame!\n", static_cast<const void*>(result->sps),
              static_cast<const void*>(result->pps));
    return -1;
}

int findH265ParamSets(const uint8_t* frame, ParamSets* result, const void* obj, int length)
{
    if (result == nullptr) {
        return -1;
    }
    memset(result, 0, sizeof(*result));
    if (frame == nullptr || length <= 0) {
        FACTS_ERR(obj, "invalid input para P(%p), len(%d)\n", static_cast<const void*>(frame), length);
        return -1;
    }
    int from = kFrameHeaderLength + (length > 22 ? frame[22] : 0);
    if (from > length) {
        from = length;
    }
    int type = -1;
    int unit = 0;
    // Stores the open unit when it is one of the three sets, then marks that none is open, so a
    // second close in the same gap does nothing.
    auto close = [&](int end) {
        if (type == 32) {
            keepUnit(result->vps, result->vpsLength, frame, unit, end);
        } else if (type == 33) {
            keepUnit(result->sps, result->spsLength, frame, unit, end);
        } else if (type == 34) {
            keepUnit(result->pps, result->ppsLength, frame, unit, end);
        }
        type = -1;
    };
    for (int i = from; i <= length;) {
        if (i == length) {
            close(i);
            break;
        }
        if (i < length - 5 && isStartCode3(frame, i)) {
            close(i);
            // The type is in bits 1 to 6 of the first byte: 0x40 gives 32 (VPS), 0x42 gives 33
            // (SPS), 0x44 gives 34 (PPS).
            type = (frame[i + 3] >> 1) & 0x3F;
            unit = i + 3;
            i += 3;
        } else if (i < length - 3 && frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 0) {
            // Three zeros cannot be part of a unit, so it ends here; the zero that leads a
            // four-byte start code stays out of it.
            close(i);
            ++i;
        } else {
            ++i;
        }
        if (result->sps != nullptr && result->pps != nullptr && result->vps != nullptr) {
            return 0;
        }
    }
    // A set that runs to the end of the data is closed by the i == length branch, which leaves the
    // loop before the test above.
    if (result->sps != nullptr && result->pps != nullptr && result->vps != nullptr) {
        return 0;
    }
    FACTS_ERR(obj, "cannot find sps pps and vps in IDR frame!\n");
    return -1;
}

// MPEG-4 configuration: from 00 00 01 B0 up to the next 00 00 01 B6, where a picture begins, or to
// the end of the data without one. The start code stays in the result, since mpeg4Fmtp checks for
// it. The outputs are written only on success.
int findMpeg4Vos(const uint8_t** position, const uint8_t* bytes, int length, const void* obj, int* vosLength)
{
    if (position == nullptr || vosLength == nullptr || bytes == nullptr) {
        FACTS_ERR(obj, "cannot find vos!\n");
        return -1;
    }
    int at = -1;
    for (int i = 0; i < length - 4; ++i) {
        if (isStartCode3(bytes, i) && bytes[i + 3] == 0xB0) {
            at = i;
            break;
        }
    }
    if (at < 0) {
        FACTS_ERR(obj, "cannot find vos!\n");
        return -1;
    }
    int end = length;
    for (int i = at + 4; i + 3 < length; ++i) {
        if (isStartCode3(bytes, i) && bytes[i + 3] == 0xB6) {
            end = i;
            break;
        }
    }
    const int n = end - at;
    if (n >= 1024) {
        FACTS_ERR(obj, "voslen is too large! len: %d\n", n);
        return -1;
    }
    *position = bytes + at;
    *vosLength = n;
    return 0;
}

int findSvacParamSets(const uint8_t* bytes, int length, ParamSets* result)
{
    if (result == nullptr) {
        return -1;
    }
    memset(result, 0, sizeof(*result));
    if (bytes == nullptr || length <= 0) {
        return -1;
    }
    int type = -1;
    int unit = 0;
    for (int i = 0; i <= length; ++i) {
        const bool start = i < length - 5 && (bytes[i] == 0x00 || bytes[i] == 0x80) && bytes[i + 1] == 0 &&
                           bytes[i + 2] == 0 && bytes[i + 3] == 1;
        if (!start && i < length) {
            continue;
        }
        if (type == 7) {
            keepUnit(result->sps, result->spsLength, bytes, unit, i);
        } else if (type == 8) {
            keepUnit(result->pps, result->ppsLength, bytes, unit, i);
        }
        if (result->sps != nullptr && result->pps != nullptr) {
            return 0;
        }
        if (start) {
            unit = i + 4;
            // Bits 2 to 5 hold the type: 0x1C gives 7 and 0x20 gives 8.
            type = (bytes[unit] >> 2) & 0x0F;
            i += 3;
        }
    }
    return -1;
}

}  // namespace StreamApp
}  // namespace Korvex
