// RTP payload cutting per codec: one node per RTP packet, pointing into the
// frame and carrying the codec's payload header. No frame byte is copied,
// except that L16 samples are turned to network order in place.
#include <cstdio>
#include <cstring>

#include "infra/byte_reader.h"
#include "streamsvr/svrlog.h"
#include "stmp_routines.h"

namespace {

enum {
    kMaxPayload = 1440,
    // 1440 less the FU indicator and FU header bytes.
    kFuAPiece = 1438,
    // 1440 less the two-byte payload header and the FU header.
    kH265FuPiece = 1437,
    kMpaPiece = 1436,
    kJpegMainHeader = 8,
    // 1440 less the main header (8), restart header (4), quantization header (4) and two tables
    // (128). The restart bytes are set aside even when that header is not sent.
    kJpegFirstScan = 1296,
    kJpegScan = 1428,
    // The largest side that fits the main header's size byte, which counts units of 8 pixels: 255
    // * 8.
    kJpegMaxSide = 2040,
    kCutAssistHeader = 8,
    kCutAdtsHeader = 7,
    kAuSizeMax = 8191,  // 13-bit AU size
};

// Fills one node and moves to the next, growing the list when the node is
// the last; null when the list cannot grow.
struct Cutter {
    // The next node to fill; null once growing the list has failed, after which begin() must not
    // be called.
    stmp_node* node;
    int32_t packets;

    explicit Cutter(stmp_node* head) : node(head), packets(0) {}

    // The node to fill: reset.
    stmp_node* begin()
    {
        korvex_stmp_NodeReset(node);
        node->ext_data_count = 0;
        return node;
    }
    // Grows the list even behind the last packet of a frame, so a finished list ends with one node
    // that was not filled. Readers therefore need the returned count to know where the packets
    // stop.
    bool commit()
    {
        ++packets;
        if (node->next == nullptr && korvex_stmp_NodeListGrow(node) != 0) {
            node = nullptr;
            return false;
        }
        node = node->next;
        return true;
    }
    // One packet: an optional payload header and a payload.
    bool add(const uint8_t* header, int32_t headerLength, const uint8_t* payload, int32_t length)
    {
        stmp_node* n = begin();
        if (headerLength > 0) {
            // The header is copied because callers build it in a local array that is gone after
            // the call; the payload is only pointed to.
            std::memcpy(n->payload_hdr, header, static_cast<size_t>(headerLength));
            n->payload_hdr_len = headerLength;
        }
        n->payload = payload;
        n->payload_len = length;
        return commit();
    }
};

// Cuts data into runs of max bytes with a shorter last one: 3000 bytes at 1440 give 1440, 1440 and
// 120. max must be at least 1 or the loop would not advance; a len of 0 adds nothing and succeeds.
int32_t cutGeneric(Cutter& c, const uint8_t* data, int32_t len, int32_t max)
{
    for (int32_t at = 0; at < len; at += max) {
        const int32_t n = len - at < max ? len - at : max;
        if (!c.add(nullptr, 0, data + at, n)) return -1;
    }
    return 0;
}

// Bounds the size from above only; the callers have already refused values below 1.
int32_t clampMax(int32_t max)
{
    if (max > kMaxPayload) {
        SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_WARN, "maxPackLen = %d is too big\n", max);
        return kMaxPayload;
    }
    return max;
}

// Start of the next 00 00 01 at or after from, scanning up to 4 bytes
// before the end; -1 when none.
int32_t nextStartCode(const uint8_t* p, int32_t len, int32_t from)
{
    // Stopping 4 bytes before the end guarantees a byte behind the code, so cutAnnexB can read the
    // unit's first byte without a check of its own.
    for (int32_t i = from; i + 4 <= len; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    }
    return -1;
}

// One H.264 unit: a single NAL unit packet, or FU-A pieces. Packets added.
int32_t cutH264Unit(Cutter& c, const uint8_t* unit, int32_t len)
{
    // Two start codes in a row leave an empty unit, which produces no packet.
    if (len <= 0) return 0;
    if (len <= kMaxPayload) return c.add(nullptr, 0, unit, len) ? 1 : 0;
    const uint8_t nal = unit[0];
    int32_t added = 0;
    for (int32_t at = 1; at < len; at += kFuAPiece) {
        const int32_t n = len - at < kFuAPiece ? len - at : kFuAPiece;
        // The NAL header byte is not sent itself, which is why the loop starts at 1; its top three
        // bits go into the indicator with type 28, its type into the FU header. For 0x65 the
        // indicator is 0x7C and the FU header is 0x85 on the first piece, 0x05 in the middle and
        // 0x45 on the last. Units that get here exceed 1440 bytes, so start and end bits never
        // meet in one piece.
        uint8_t fu[2] = {static_cast<uint8_t>((nal & 0xE0) | 28), static_cast<uint8_t>(nal & 0x1F)};
        if (at == 1) fu[1] |= 0x80;
        if (at + n >= len) fu[1] |= 0x40;
        if (!c.add(fu, 2, unit + at, n)) return added;
        ++added;
    }
    return added;
}

int32_t cutH265Unit(Cutter& c, const uint8_t* unit, int32_t len)
{
    if (len <= 0) return 0;
    if (len <= kMaxPayload) return c.add(nullptr, 0, unit, len) ? 1 : 0;
    if (len < 3) {
        SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_ERR, "[RtpCutH265] h265_cut_slice_fu: len = %d\n", len);
        return 0;
    }
    const uint8_t type = (unit[0] >> 1) & 0x3F;
    int32_t added = 0;
    for (int32_t at = 2; at < len; at += kH265FuPiece) {
        const int32_t n = len - at < kH265FuPiece ? len - at : kH265FuPiece;
        // 0x62 is type 49 (fragmentation unit) shifted into place; the mask 0x81 keeps the bits
        // around the type, and the second header byte goes unchanged. A unit starting with 0x26
        // has type 19, so its FU header is 0x93 first, 0x13 in between and 0x53 last.
        uint8_t fu[3] = {static_cast<uint8_t>((unit[0] & 0x81) | 0x62), unit[1], type};
        if (at == 2) fu[2] |= 0x80;
        if (at + n >= len) fu[2] |= 0x40;
        if (!c.add(fu, 3, unit + at, n)) return added;
        ++added;
    }
    return added;
}

// The common scan of H.264 and H.265 frames: units before the first picture
// unit go alone; the first picture unit takes the rest of the frame.
template <class IsPicture, class CutUnit>
int32_t cutAnnexB(stmp_node* head, const uint8_t* frame, int32_t len, IsPicture isPicture, CutUnit cutUnit)
{
    Cutter c(head);
    int32_t packets = 0;
    // Offset of the open unit's first byte, -1 until a start code is found. Bytes in front of the
    // first code are dropped, and a frame without any code gives 0 packets.
    int32_t unit = -1;
    for (int32_t code = nextStartCode(frame, len, 0); code >= 0; code = nextStartCode(frame, len, code + 3)) {
        if (unit >= 0) {
            // Zero bytes in front of the code (the first byte of a 4-byte
            // code, trailing_zero_8bits) are no part of the unit: a NAL unit
            // never ends with 00.
            int32_t end = code;
            while (end > unit && frame[end - 1] == 0) --end;
            packets += cutUnit(c, frame + unit, end - unit);
            // A null node means the list could not grow; the count reached so far is returned, not
            // -1.
            if (c.node == nullptr) return packets;
        }
        unit = code + 3;
        if (isPicture(frame[unit])) {
            return packets + cutUnit(c, frame + unit, len - unit);
        }
    }
    // Reached when no picture unit was met: the last open unit runs to the end of the frame.
    if (unit >= 0) packets += cutUnit(c, frame + unit, len - unit);
    return packets;
}

using Korvex::Ravud::getBe16;

// The first bytes of a picture that could not be parsed, in one log line.
void dumpJpeg(const uint8_t* frame, int32_t len)
{
    const int32_t shown = len < 32 ? len : 32;
    char hex[3 * 32 + 1] = {0};
    for (int32_t i = 0; i < shown; ++i) {
        // Each byte takes three characters and the terminator is overwritten by the next one; the
        // last of 32 starts at 93 and has exactly the 4 bytes it needs.
        std::snprintf(hex + 3 * i, sizeof(hex) - 3 * static_cast<size_t>(i), "%02X ", frame[i]);
    }
    SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_ERR, "parse jpeg failed, first %d bytes: %s\n", shown, hex);
}

}  // namespace

extern "C" {

int32_t korvex_stmp_RtpCutFrame(stmp_node* head, const uint8_t* frame, int32_t len, int32_t max_payload)
{
    if (!head || !frame || len < 1 || max_payload < 1) return -1;
    Cutter c(head);
    if (cutGeneric(c, frame, len, clampMax(max_payload)) != 0) return -1;
    return c.packets;
}

int32_t korvex_stmp_RtpCutMpeg4(stmp_node* head, const uint8_t* frame, int32_t len, int32_t max_payload)
{
    if (!head || !frame || len < 1 || max_payload < 1) return -1;
    const int32_t max = clampMax(max_payload);
    int32_t vop = -1;
    for (int32_t i = 0; i + 4 <= len; ++i) {
        // 00 00 01 B6 starts a video object plane; what lies in front of the first one is
        // configuration.
        if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 && frame[i + 3] == 0xB6) {
            vop = i;
            break;
        }
    }
    Cutter c(head);
    // With no plane (-1) or one at offset 0 the frame is cut in one run. With the plane at 30 in a
    // frame of 3000 and a maximum of 1440, the packets hold 30, 1440, 1440 and 90 bytes.
    if (vop > 0) {
        // The configuration headers go alone (RFC 6416); a header longer
        // than a packet is cut like the rest.
        if (cutGeneric(c, frame, vop, max) != 0) return -1;
        frame += vop;
        len -= vop;
    }
    if (cutGeneric(c, frame, len, max) != 0) return -1;
    return c.packets;
}

int32_t korvex_stmp_RtpCutH264(stmp_node* head, const uint8_t* frame, int32_t len, char /*frame_type*/, int32_t svc)
{
    if (!head || !frame || len < 1) return -1;
    // Too short for a start code and a unit byte: 0 packets, not an error, unlike the H.265
    // routine.
    if (len < 4) return 0;
    return cutAnnexB(
        head, frame, len,
        [svc](uint8_t b) {
            const int type = b & 0x1F;
            // Slices without partitioning (1) and IDR slices (5); type 20, the extension slice,
            // counts only when the caller asks for svc.
            return type == 1 || type == 5 || (svc && type == 20);
        },
        cutH264Unit);
}

int32_t korvex_stmp_RtpCutH265(stmp_node* head, const uint8_t* frame, int32_t len)
{
    if (!head || !frame || len < 4) {
        SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_ERR, "[RtpCutH265] invalid parameter, size = %d\n", len);
        return -1;
    }
    return cutAnnexB(
        head, frame, len,
        [](uint8_t b) {
            const int type = (b >> 1) & 0x3F;
            // Parameter sets have types 32 to 34 and so fail this test, which makes them travel in
            // packets of their own.
            return type <= 12 || (type >= 19 && type <= 21);
        },
        cutH265Unit);
}

int32_t korvex_stmp_RtpCutAac(stmp_node* head, const uint8_t* frame, int32_t len)
{
    if (!head || !frame || len < 1) return -1;
    if (len < kCutAdtsHeader || frame[0] != 0xFF || (frame[1] & 0xF0) != 0xF0) return -1;
    // protection_absent 0: a 2-byte CRC follows the header.
    const int32_t header = (frame[1] & 0x01) ? kCutAdtsHeader : kCutAdtsHeader + 2;
    // The unit length comes from len and not from the ADTS length field, so the caller must pass
    // exactly one ADTS frame. The ADTS header itself is not sent.
    const int32_t au = len - header;
    if (au < 0 || au > kAuSizeMax) return -1;
    Cutter c(head);
    // A headers length of 16 bits, then the 13-bit unit size over a 3-bit index of 0. A unit of
    // 300 bytes gives 0x0960. Each fragment carries the size of the whole unit, which lets a
    // receiver tell when it is complete.
    const uint8_t auHeader[4] = {0x00, 0x10, static_cast<uint8_t>((au << 3) >> 8), static_cast<uint8_t>(au << 3)};
    for (int32_t at = 0; at < au; at += kMaxPayload) {
        const int32_t n = au - at < kMaxPayload ? au - at : kMaxPayload;
        if (!c.add(auHeader, 4, frame + header + at, n)) return -1;
    }
    return c.packets;
}

int32_t korvex_stmp_RtpCutMpa(stmp_node* head, const uint8_t* frame, int32_t len)
{
    if (!head || !frame || len < 1) return -1;
    Cutter c(head);
    for (int32_t at = 0; at < len; at += kMpaPiece) {
        const int32_t n = len - at < kMpaPiece ? len - at : kMpaPiece;
        // The last two bytes are the fragment's offset in the frame, high byte first; the second
        // packet has 1436, or 05 9C.
        const uint8_t header[4] = {0, 0, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)};
        if (!c.add(header, 4, frame + at, n)) return -1;
    }
    return c.packets;
}

int32_t korvex_stmp_RtpCutL16(stmp_node* head, uint8_t* samples, int32_t len, char frame_type)
{
    if (!head || !samples || len <= 0 || (len & 1) != 0 || frame_type != 'A') return -1;
    // The caller's buffer stays swapped after the call, so cutting the same buffer twice would
    // restore the old order. The even length checked above keeps i + 1 in range, and 1440 is even,
    // so no sample is split between packets.
    for (int32_t i = 0; i < len; i += 2) {
        const uint8_t b = samples[i];
        samples[i] = samples[i + 1];
        samples[i + 1] = b;
    }
    Cutter c(head);
    if (cutGeneric(c, samples, len, kMaxPayload) != 0) return -1;
    return c.packets;
}

int32_t korvex_stmp_RtaCutAssistFrame(stmp_node* head, const uint8_t* frame, int32_t len, const uint8_t* assist_hdr)
{
    if (!head || !frame || !assist_hdr || len < 1) {
        SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_ERR, "[RtpCutAssistFrame] invalid parameter, size = %d\n", len);
        return -1;
    }
    Cutter c(head);
    int32_t at = 0;
    {
        stmp_node* n = c.begin();
        if (korvex_stmp_NodeReserveFragments(n, 1) != 0) {
            SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_ERR, "alloc memory failed.\n");
            return -1;
        }
        // Kept as a pointer, so the 8 header bytes must live as long as the list, just like the
        // frame.
        n->ext_data[0].ptr = assist_hdr;
        n->ext_data[0].len = kCutAssistHeader;
        n->ext_data_count = 1;
        // The header uses up 8 bytes of the first packet only: 3000 bytes are cut into 1432, 1440
        // and 128.
        at = len < kMaxPayload - kCutAssistHeader ? len : kMaxPayload - kCutAssistHeader;
        n->payload = frame;
        n->payload_len = at;
        if (!c.commit()) return -1;
    }
    if (cutGeneric(c, frame + at, len - at, kMaxPayload) != 0) return -1;
    return c.packets;
}

int32_t korvex_stmp_RtpCutJpeg(stmp_node* head, const uint8_t* frame, int32_t len)
{
    if (!head || !frame || len < 4) {
        SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_ERR, "INVALID PARAMETER.\n");
        return -1;
    }
    // Type-specific byte, 24-bit fragment offset, type 1, Q 255, width and height in units of 8. Q
    // 255 announces that the quantization tables are sent in the first packet.
    uint8_t main[kJpegMainHeader] = {0, 0, 0, 0, 1, 255, 0, 0};
    // The interval is filled in from the DRI segment; the FF FF behind it says that the packets
    // are not aligned to restart intervals and the whole frame has to be reassembled first.
    uint8_t restart[4] = {0, 0, 0xFF, 0xFF};
    bool hasRestart = false;
    const uint8_t* tables[2] = {nullptr, nullptr};
    const uint8_t* sof = nullptr;
    int32_t sofLength = 0;  // the segment's length field
    bool extension = false;
    int32_t scan = -1;
    int32_t at = 0;
    bool ok = true;
    while (ok && at < len) {
        if (frame[at] != 0xFF) {
            SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_WARN, "jpeg[%d] != 0xFF.\n", at);
            ok = false;
            break;
        }
        if (at + 1 >= len) {
            ok = false;
            break;
        }
        const uint8_t marker = frame[at + 1];
        // Step by one byte only: the second FF may itself be the start of the marker.
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        if (marker == 0xD8) {
            at += 2;
            continue;
        }
        if (at + 4 > len) {
            ok = false;
            break;
        }
        const int32_t seg = getBe16(frame + at + 2);
        // The length counts its own two bytes but not the marker, so values below 2 are impossible
        // and the segment has to end within the frame.
        if (seg < 2 || seg > len - at - 2) {
            SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_WARN, "seg_len:%d, len:%d, offset:%d.\n", seg, len, at);
            ok = false;
            break;
        }
        const uint8_t* body = frame + at + 4;
        const int32_t bodyLength = seg - 2;
        switch (marker) {
        case 0xC0: {
            if (bodyLength < 6) {
                ok = false;
                break;
            }
            const int32_t height = getBe16(body + 1);
            const int32_t width = getBe16(body + 3);
            const int32_t components = body[5];
            // Sizes that do not fit leave both size bytes at 0 and are carried by the SOF0
            // extension instead; 1920x1080 fits and gives 240 and 135.
            if (width > kJpegMaxSide || height > kJpegMaxSide) {
                extension = true;
                if (components > 4) {
                    SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_WARN, "error sof->component %d is too large\n", components);
                    ok = false;
                    break;
                }
                if (bodyLength < 6 + 3 * components) {
                    ok = false;
                    break;
                }
                sof = frame + at;
                sofLength = 8 + 3 * components;  // marker and length field excluded from the field's value
            } else {
                main[6] = static_cast<uint8_t>(width / 8);
                main[7] = static_cast<uint8_t>(height / 8);
            }
            break;
        }
        case 0xDB:
            // One table makes a segment length of 67 (2 + 1 + 64), two make 132. The id byte picks
            // the slot for a single table; with two, body + 66 skips the first table and the
            // second id byte.
            if (seg < 68) {
                if (bodyLength < 65) {
                    ok = false;
                    break;
                }
                tables[body[0] != 0 ? 1 : 0] = body + 1;
            } else {
                if (bodyLength < 130) {
                    ok = false;
                    break;
                }
                tables[0] = body + 1;
                tables[1] = body + 66;
            }
            break;
        case 0xDD:
            if (bodyLength < 2) {
                ok = false;
                break;
            }
            restart[0] = body[0];
            restart[1] = body[1];
            hasRestart = getBe16(body) != 0;
            break;
        default:
            break;
        }
        at += 2 + seg;
        // Tested after the position has moved past the SOS segment, so scan is the first byte of
        // coded data.
        if (marker == 0xDA) {
            scan = at;
            break;
        }
    }
    // One table (a picture whose components share it) goes alone with a
    // table length of 64; a header saying 128 would promise bytes not sent.
    if (ok && tables[0] == nullptr && tables[1] != nullptr) {
        tables[0] = tables[1];
        tables[1] = nullptr;
    }
    if (ok && (scan < 0 || scan >= len || tables[0] == nullptr)) {
        ok = false;
    }
    if (!ok) {
        dumpJpeg(frame, len);
        return -1;
    }
    // Types 64 to 127 are the ones that have a restart header behind the main header.
    if (hasRestart) main[4] |= 0x40;

    // The SOF0 segment as a header extension, for pictures too large for the
    // main header's size bytes.
    uint8_t ext[4 + 2 + 8 + 3 * 4 + 4];
    int32_t extLength = 0;
    if (extension) {
        const int32_t bytes = sofLength + 2;
        // Rounds the marker and segment up to 32-bit words. Three components give a sofLength of
        // 17, 19 bytes and 5 words, so one byte of FF padding; the 4 components allowed above need
        // 28 bytes of ext.
        const int32_t words = (sofLength + 5) / 4;
        ext[0] = 0xFF;
        ext[1] = 0xFF;
        ext[2] = static_cast<uint8_t>(words >> 8);
        ext[3] = static_cast<uint8_t>(words);
        std::memcpy(ext + 4, sof, static_cast<size_t>(bytes));
        // The SOF0 length field as the trimmed segment has it.
        ext[6] = static_cast<uint8_t>(sofLength >> 8);
        ext[7] = static_cast<uint8_t>(sofLength);
        extLength = 4 + words * 4;
        for (int32_t i = 4 + bytes; i < extLength; ++i) ext[i] = 0xFF;
    }

    const int32_t tableCount = tables[1] != nullptr ? 2 : 1;
    const uint8_t quantHeader[4] = {0, 0, 0, static_cast<uint8_t>(64 * tableCount)};
    Cutter c(head);
    int32_t offset = 0;
    const int32_t scanLength = len - scan;
    while (offset < scanLength) {
        const bool first = offset == 0;
        stmp_node* n = c.begin();
        if (extLength > 0) {
            std::memcpy(n->ext_hdr, ext, static_cast<size_t>(extLength));
            // The first packet's extension is marked FF D8 and the others keep FF FF.
            if (first) n->ext_hdr[1] = 0xD8;
            n->ext_hdr_len = extLength;
        }
        main[1] = static_cast<uint8_t>(offset >> 16);
        main[2] = static_cast<uint8_t>(offset >> 8);
        main[3] = static_cast<uint8_t>(offset);
        std::memcpy(n->payload_hdr, main, kJpegMainHeader);
        n->payload_hdr_len = kJpegMainHeader;
        if (hasRestart) {
            std::memcpy(n->payload_hdr + n->payload_hdr_len, restart, 4);
            n->payload_hdr_len += 4;
        }
        if (first) {
            std::memcpy(n->payload_hdr + n->payload_hdr_len, quantHeader, 4);
            n->payload_hdr_len += 4;
            if (korvex_stmp_NodeReserveFragments(n, 2) != 0) return -1;
            for (int32_t t = 0; t < tableCount; ++t) {
                n->ext_data[t].ptr = tables[t];
                n->ext_data[t].len = 64;
            }
            n->ext_data_count = tableCount;
        }
        // A missing second table gives its 64 bytes to the scan. With two tables a scan of 5000
        // bytes is cut into 1296, 1428, 1428 and 848.
        const int32_t room = first ? kJpegFirstScan + 64 * (2 - tableCount) : kJpegScan;
        const int32_t count = scanLength - offset < room ? scanLength - offset : room;
        n->payload = frame + scan + offset;
        n->payload_len = count;
        offset += count;
        if (!c.commit()) return -1;
    }
    return c.packets;
}

}  // extern "C"
