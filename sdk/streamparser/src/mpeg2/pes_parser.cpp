/*
 * Reads single PES packets out of a caller's buffer and guesses the video codec of raw bytes.
 * GetPTS and GetPayloadWithParse test the marker bits in byte 6 to choose between the MPEG-2
 * header layout and the older MPEG-1 one, which Mpeg1Header walks. Nothing is kept between calls,
 * and the payload pointer handed out points into the input. GetPayloadWithParse and SkipPESPacket
 * return 4, the size of a start code, when they fail, so a caller that adds the result still moves
 * forward.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "infra/byte_reader.h"
#include "mpeg2_common.h"
#include "mpeg2_log.h"
#include "streamparser/mpeg2_stream.h"

namespace Korvex {
namespace StreamParser {

namespace {

using Ravud::getBe16;

// An MPEG-1 packet header (ISO/IEC 11172-1): stuffing, optional STD buffer
// size, then the time stamps. Its length, or -1 when malformed.
int32_t Mpeg1Header(const uint8_t* p, int32_t available, bool* hasPts, uint64_t* pts)
{
    int32_t k = 6;
    // At most 16 stuffing bytes are skipped; one more FF matches none of the patterns below, so
    // the header is rejected.
    while (k < available && p[k] == 0xFF && k < 6 + 16) {
        ++k;
    }
    if (k >= available) {
        return -1;
    }
    // Leading bits 01 open the two-byte STD buffer field, which must be stepped over to reach the
    // time stamps.
    if ((p[k] & 0xC0) == 0x40) {
        k += 2;
        if (k >= available) {
            return -1;
        }
    }
    *hasPts = false;
    if ((p[k] & 0xE0) == 0x20) {
        // Bit 0x10 says that a DTS follows the PTS: 0x21 takes 5 bytes, 0x31 takes 10. Only the
        // PTS is decoded.
        const int32_t n = (p[k] & 0x10) != 0 ? 10 : 5;
        if (k + n > available) {
            return -1;
        }
        *hasPts = true;
        *pts = ReadPts(p + k);
        return k + n;
    }
    if (p[k] == 0x0F) {
        return k + 1;
    }
    return -1;
}

inline bool IsMpeg2Header(const uint8_t* p) { return (p[6] & 0xC0) == 0x80; }

}  // namespace

// Returns true only if the packet carries a PTS that lies whole in the buffer; pts may be null
// when the caller just wants to know that.
bool CPESParser::GetPTS(const uint8_t* p, int32_t available, uint64_t* pts)
{
    if (p == nullptr || available < 9) {
        SP_MPEG2_LOG(2, "PES header must more than %d bytes, actual:%d.\n", 9, available);
        return false;
    }
    if (!IsMpeg2Header(p)) {
        bool has = false;
        uint64_t v = 0;
        if (Mpeg1Header(p, available, &has, &v) < 0 || !has) {
            return false;
        }
        if (pts != nullptr) {
            *pts = v;
        }
        return true;
    }
    const int flags = p[7] >> 6;
    // 2 means a PTS alone and 3 a PTS with a DTS; in both cases the PTS comes first, at byte 9.
    if (flags != 2 && flags != 3) {
        return false;
    }
    const int headerDataLength = p[8];
    if (headerDataLength < 5 || headerDataLength + 9 > available) {
        SP_MPEG2_LOG(2, "PES header is not enough to get PTS, need:%d, actual:%d, PTS-DTS.\n", headerDataLength + 9,
                     available);
        return false;
    }
    if (pts != nullptr) {
        *pts = ReadPts(p + 9);
    }
    return true;
}

// Fills out and returns the size of the whole packet, header included. On failure out is left
// untouched.
int32_t CPESParser::GetPayloadWithParse(const uint8_t* p, int32_t available, SPPesPayload* out)
{
    if (p == nullptr || available < 9 || out == nullptr) {
        SP_MPEG2_LOG(2, "PES header must more than %d bytes, actual:%d.\n", 9, available);
        return 4;
    }
    if (!IsMpeg2Header(p)) {
        bool has = false;
        uint64_t v = 0;
        const int32_t header = Mpeg1Header(p, available, &has, &v);
        if (header < 0 || header >= available) {
            return 4;
        }
        int32_t total = static_cast<int32_t>(getBe16(p + 4)) + 6;
        if (available < total) {
            total = FindNextStartCode(p, available, 6);
        }
        if (total < header) {
            return 4;
        }
        out->priority = 0;
        out->frameFlags = 0;
        out->reserved[0] = out->reserved[1] = 0;
        out->payload = p + header;
        out->length = total - header;
        return total;
    }
    const int32_t headerDataLength = p[8];
    if (headerDataLength + 9 >= available) {
        SP_MPEG2_LOG(2, "Get PayLoad from PES fail, pes_len: %d, pes_header_data_len: %d.\n", available,
                     headerDataLength);
        return 4;
    }
    int32_t length = static_cast<int32_t>(getBe16(p + 4));
    // When the stated length runs past the buffer, the packet is taken to end at the next PES
    // start code, or at the end of the buffer if there is none.
    if (available < length + 6) {
        length = FindNextStartCode(p, available, 6) - 6;
    }
    const int flags = p[7] >> 6;
    // A flag byte exists only if the header has room beyond its time stamps (0, 5 or 10 bytes).
    // With a PTS alone and a header length of 6, the PTS fills bytes 9 to 13, the flags sit in
    // byte 14 and the payload starts at 15.
    const bool hasFlags = (flags == 0 && headerDataLength >= 1) || (flags == 2 && headerDataLength > 5) ||
                          (flags == 3 && headerDataLength > 10);
    const int32_t total = length + 6;
    if (total < headerDataLength + 9) {
        SP_MPEG2_LOG(2, "Get PayLoad from PES fail, pes_len: %d, pes_header_data_len: %d.\n", available,
                     headerDataLength);
        return 4;
    }
    out->priority = static_cast<uint8_t>((p[6] >> 3) & 1);
    out->frameFlags = hasFlags ? static_cast<uint8_t>(0x80 | (p[8 + headerDataLength] & 3)) : 0;
    out->reserved[0] = out->reserved[1] = 0;
    out->payload = p + headerDataLength + 9;
    out->length = total - (headerDataLength + 9);
    return total;
}

int32_t SkipPESPacket(const uint8_t* p, int32_t available)
{
    if (p == nullptr || available < 6) {
        return 4;
    }
    const int32_t total = static_cast<int32_t>(getBe16(p + 4)) + 6;
    return total <= available ? total : 4;
}

int32_t FindNextStartCode(const uint8_t* p, int32_t available, int32_t from)
{
    if (p == nullptr || from < 0) {
        return available;
    }
    // Searching for the 01 lets memchr do the work; after a false hit the next search begins just
    // behind that byte.
    for (int32_t i = from; i + 4 <= available;) {
        // The 01 of a start code sits at i + 2 or later and needs its id byte after it.
        const void* hit = std::memchr(p + i + 2, 1, static_cast<size_t>(available - i - 3));
        if (hit == nullptr) {
            break;
        }
        const int32_t at = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - p) - 2;
        if (p[at] == 0 && p[at + 1] == 0 && IsPESStreamId(0x100u | p[at + 3])) {
            return at;
        }
        i = at + 1;
    }
    return available;
}

// The first start code with a telling id byte decides; others are passed over, and -1 means none
// was found. The result uses its own numbering, not that of EncodeTypeOf: H.264 is 1 here but 4
// there.
int DetectVideoEncodeType(const uint8_t* data, int32_t length)
{
    if (data == nullptr || length < 4) {
        return -1;
    }
    for (int32_t i = 0; i + 4 <= length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        const uint8_t b = data[i + 3];
        if (b == 0xB0 || b == 0xB6) {
            return 0;
        }
        if (b == 0xB8 || b == 0xB3 || b == 0xB5) {
            return 3;
        }
        if ((b & 0x1F) == 7 || (b & 0x1F) == 1) {
            return 1;
        }
        const int t = (b >> 1) & 0x3F;
        // The six type bits of an H.265 NAL header: 0x40, 0x42 and 0x44 give 32, 33 and 34, the
        // VPS, SPS and PPS.
        if (b < 0x80 && (t == 32 || t == 33 || t == 34)) {
            return 2;
        }
    }
    return -1;
}

}  // namespace StreamParser
}  // namespace Korvex
