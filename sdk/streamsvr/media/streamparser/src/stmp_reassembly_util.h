// Helpers shared by the RTP reassembly routines.
#ifndef STREAMSVR_STREAMPARSER_STMP_REASSEMBLY_UTIL_H
#define STREAMSVR_STREAMPARSER_STMP_REASSEMBLY_UTIL_H

#include <climits>
#include <cstdint>
#include <cstring>

#include "infra/byte_reader.h"
#include "stmp_routines.h"
#include "streamsvr_streamparser/stmp_reassembly.h"

namespace stmp {

// The one start code that node pieces point to.
extern const uint8_t kStartCode[4];

inline void resetNode(stmp_node* node) { stmp_function_table.NodeReset(node); }

// The node's output is its received payload from offset on (nothing when the
// payload is shorter).
inline void setPayload(stmp_node* node, int32_t offset) {
    if (!node->rtp_payload || node->rtp_payload_len <= offset) {
        node->payload = nullptr;
        node->payload_len = 0;
        return;
    }
    node->payload = node->rtp_payload + offset;
    node->payload_len = node->rtp_payload_len - offset;
}

// The received payload's length, 0 for a node without one.
inline int32_t rtpLen(const stmp_node* node) {
    return node->rtp_payload && node->rtp_payload_len > 0 ? node->rtp_payload_len : 0;
}

inline void setStartCodeHeader(stmp_node* node) {
    std::memcpy(node->payload_hdr, kStartCode, 4);
    node->payload_hdr_len = 4;
}

using Korvex::Ravud::getBe16;

inline bool startsWithStartCode4(const uint8_t* p, int32_t len) {
    return len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// Appends one aggregated unit (start code, then the unit) to the node's
// pieces. False when the array cannot grow; the node keeps what it had.
inline bool appendUnit(stmp_node* node, int32_t index, const uint8_t* unit, int32_t size) {
    if (index > (INT32_MAX - 2) / 2) return false;
    if (stmp_function_table.NodeReserveFragments(node, 2 * index + 2) != 0) return false;
    node->ext_data[2 * index] = extbuf{kStartCode, 4};
    node->ext_data[2 * index + 1] = extbuf{unit, size};
    node->ext_data_count = 2 * index + 2;
    return true;
}

// Calls fn(unit, size) for each unit of an aggregation packet's body (16-bit
// size, then the unit) until fn returns false. The walk stops before a unit
// that would pass the end, and at an empty unit: an empty piece would end
// the node's serialised form early.
template <typename Fn>
void forEachAggregatedUnit(const uint8_t* p, int32_t len, int32_t from, Fn fn) {
    int32_t off = from;
    while (off + 2 <= len) {
        int32_t size = getBe16(p + off);
        if (size == 0 || size > len - off - 2) break;
        if (!fn(p + off + 2, size)) break;
        off += 2 + size;
    }
}

// A byte range inside a packet.
struct Span {
    const uint8_t* ptr = nullptr;
    int32_t len = 0;
    bool empty() const { return !ptr || len <= 0; }
};

// Calls fn(unit, size) for each NAL unit found behind a 00 00 01 code in an
// Annex B byte run; each unit runs to the next code (a 4-byte code's leading
// zero excluded) or the end. Stops when fn returns false.
template <typename Fn>
void forEachAnnexBUnit(const uint8_t* p, int32_t len, Fn fn) {
    int32_t i = 0;
    int32_t start = -1;
    while (i + 2 < len) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (start >= 0) {
                int32_t end = i;
                if (end > start && p[end - 1] == 0) --end;
                if (end > start && !fn(p + start, end - start)) return;
            }
            start = i + 3;
            i += 3;
            continue;
        }
        ++i;
    }
    if (start >= 0 && start < len) fn(p + start, len - start);
}

// Copies the first max bytes of a NAL unit's body with 00 00 03 turned into
// 00 00, into out (max bytes) -> bytes written. Without allocation, for the
// short reads of slice headers.
inline int32_t unescapeHead(const uint8_t* p, int32_t len, uint8_t* out, int32_t max) {
    int32_t n = 0;
    int32_t zeros = 0;
    for (int32_t i = 0; i < len && n < max; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out[n++] = p[i];
    }
    return n;
}

inline int16_t clampDimension(int64_t v) {
    if (v < 0) return 0;
    return static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : v);
}

}  // namespace stmp

#endif
