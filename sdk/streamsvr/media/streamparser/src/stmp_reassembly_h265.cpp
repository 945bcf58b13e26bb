// H.265 over RTP (no DONL fields) back to an Annex B frame.
#include <cstdlib>

#include "stmp_nal.h"
#include "stmp_reassembly_util.h"

namespace {

using stmp::Span;

constexpr int kVps = 32;
constexpr int kSps = 33;
constexpr int kPps = 34;
constexpr int kAp = 48;
constexpr int kFu = 49;
// The type of an aggregation packet that holds no unit or cannot grow.
constexpr int kH265BrokenPacket = 255;
// Bytes of a slice segment header read to find the slice type.
constexpr int32_t kSliceHeadBytes = 20;

// The type is the six bits below the top bit of the first header byte: 0x42 gives 0x21, which is
// 33, an SPS.
int nalType(const uint8_t* unit) { return (unit[0] >> 1) & 0x3F; }

bool isH265Vcl(int type) { return (type >= 0 && type <= 12) || (type >= 19 && type <= 21); }

// Parameter sets seen in this frame, with the values slices need.
struct FrameSets {
    // These spans point into the packets themselves, so they hold only as long as the nodes keep
    // their payloads.
    Span vps, sps, pps;
    // Each flag is set after a successful parse; until then sliceFrameType passes a null pointer
    // in place of the values.
    bool have_sps_values = false;
    bool have_pps_values = false;
    stmp_h265_sps sps_values{};
    stmp_h265_pps pps_values{};
};

// Reads one parameter set's body (after the 2-byte header) without its
// emulation prevention bytes -> 0 or -1.
template <typename Parse>
int32_t parseUnescaped(const uint8_t* unit, int32_t len, Parse parse) {
    // A unit that is nothing but its header fails here, before a buffer is asked for.
    if (len <= 2) return -1;
    stmp_buffer body{};
    if (stmp_remove_emulation_prevention(unit + 2, len - 2, &body) != 0) return -1;
    int32_t r = parse(body.data, body.len);
    // The buffer is released whatever parse returned, so parse must copy out what it needs and
    // keep no pointer into it.
    std::free(body.data);
    return r;
}

// slice: the bytes after the 2-byte NAL header.
uint32_t sliceFrameType(const uint8_t* slice, int32_t len, int type, const FrameSets& sets) {
    uint8_t head[kSliceHeadBytes];
    // The head is unescaped into a stack buffer, since the slice type sits near the start; n is
    // below 20 for a short slice.
    int32_t n = stmp::unescapeHead(slice, len, head, kSliceHeadBytes);
    int32_t r = stmp_h265_slice_type(head, n, type, sets.have_pps_values ? &sets.pps_values : nullptr,
                                     sets.have_sps_values ? &sets.sps_values : nullptr);
    return r >= STMP_FRAME_I && r <= STMP_FRAME_B ? static_cast<uint32_t>(r) : uint32_t(STMP_FRAME_UNDECIDED);
}

// The slice header of the first VCL unit behind a 00 00 01 code.
uint32_t frameTypeFromAnnexB(const uint8_t* p, int32_t len, const FrameSets& sets) {
    // The bound pos + 4 < len keeps both NAL header bytes, at pos + 3 and pos + 4, inside the
    // packet.
    for (int32_t pos = stmp::findStartCode(p, len, 0); pos >= 0 && pos + 4 < len;
         pos = stmp::findStartCode(p, len, pos + 3)) {
        int type = nalType(p + pos + 3);
        if (isH265Vcl(type)) return sliceFrameType(p + pos + 5, len - pos - 5, type, sets);
    }
    return STMP_FRAME_UNDECIDED;
}

// The first set of each kind wins, and what is kept is a pointer, not a copy.
void rememberParamSet(int type, const uint8_t* unit, int32_t len, FrameSets& sets) {
    if (type == kVps && sets.vps.empty()) sets.vps = Span{unit, len};
    if (type == kSps && sets.sps.empty()) sets.sps = Span{unit, len};
    if (type == kPps && sets.pps.empty()) sets.pps = Span{unit, len};
}

bool missingSets(const FrameSets& s) { return s.vps.empty() || s.sps.empty() || s.pps.empty(); }

void findParamSets(stmp_node* head, int32_t count, FrameSets& sets) {
    stmp_node* node = head;
    for (int32_t i = 0; i < count && node && missingSets(sets); ++i, node = node->next) {
        const uint8_t* p = node->rtp_payload;
        int32_t len = stmp::rtpLen(node);
        if (len <= 2) continue;
        int nal = nalType(p);
        if (nal <= 40) {
            rememberParamSet(nal, p, len, sets);
        } else if (nal == kAp) {
            // Pieces come in pairs from appendUnit, the start code at the even index and the unit
            // at the odd one, so k = 1, 3, 5 visits just the units.
            for (int32_t k = 1; k < node->ext_data_count && k < node->ext_data_size && missingSets(sets); k += 2) {
                const extbuf& unit = node->ext_data[k];
                if (!unit.ptr || unit.len <= 0) break;
                rememberParamSet(nalType(unit.ptr), unit.ptr, unit.len, sets);
            }
        } else {
            int type = nal == kFu ? (p[2] & 0x3F) : nal;
            // Types 1 and 19 are ordinary and IDR slice data; skipping them avoids scanning large
            // payloads byte by byte.
            if (type == 1 || type == 19) continue;
            stmp::forEachAnnexBUnit(p, len, [&](const uint8_t* unit, int32_t size) {
                if (size >= 2) rememberParamSet(nalType(unit), unit, size, sets);
                // Returning false once all three sets are known ends the walk early.
                return missingSets(sets);
            });
        }
    }
}

// Writes 4 + set.len bytes at at and moves it on; the caller must have checked that all the sets
// fit.
void appendSet(uint8_t* out, int32_t& at, const Span& set) {
    std::memcpy(out + at, stmp::kStartCode, 4);
    std::memcpy(out + at + 4, set.ptr, static_cast<size_t>(set.len));
    at += 4 + set.len;
}

}  // namespace

// Returns -1 for bad arguments, a packet too short or a parameter set that fails to parse, and -2
// for packet types not handled. Nodes before the failing one have been rewritten by then, so a
// failed frame's output is incomplete.
extern "C" int32_t korvex_stmp_RtpToH265(stmp_node* head, int32_t count, stmp_video_info* info) {
    if (!head || !info || count <= 0) return -1;
    FrameSets sets;
    uint32_t decided = STMP_FRAME_UNDECIDED;
    int last_type = 0;
    stmp_node* node = head;
    for (int32_t i = 0; i < count && node; ++i, node = node->next) {
        stmp::resetNode(node);
        const uint8_t* p = node->rtp_payload;
        int32_t len = stmp::rtpLen(node);
        // One short packet rejects the whole frame. The check also makes p[2], the FU header,
        // readable below.
        if (len <= 2) return -1;
        int nal = nalType(p);
        int type = nal;
        const uint8_t* slice = nullptr;  // slice segment header after the NAL header
        int32_t slice_len = 0;
        const uint8_t* ap_slice = nullptr;
        int32_t ap_slice_len = 0;
        if (nal <= 40) {
            stmp::setStartCodeHeader(node);
            stmp::setPayload(node, 0);
            rememberParamSet(nal, p, len, sets);
            if (nal == kSps) {
                int32_t r = parseUnescaped(p, len, [&](const uint8_t* b, int32_t n) {
                    return stmp_h265_parse_sps(b, n, &sets.sps_values);
                });
                if (r != 0) return -1;
                sets.have_sps_values = true;
                info->width = stmp::clampDimension(sets.sps_values.width);
                info->height = stmp::clampDimension(sets.sps_values.height);
                info->progressive = 1;
            } else if (nal == kPps) {
                int32_t r = parseUnescaped(p, len, [&](const uint8_t* b, int32_t n) {
                    return stmp_h265_parse_pps(b, n, &sets.pps_values);
                });
                if (r != 0) return -1;
                sets.have_pps_values = true;
            }
            // Set for each single unit, but used further down just when the type is a slice type.
            slice = p + 2;
            slice_len = len - 2;
        } else if (nal == kAp) {
            int32_t units = 0;
            int first_vcl = -1;
            int last_unit = kH265BrokenPacket;
            bool broken = false;
            // The smallest packet with a unit is 5 bytes: 2 of payload header, 2 of unit size and
            // 1 of unit.
            if (len >= 5) {
                stmp::forEachAggregatedUnit(p, len, 2, [&](const uint8_t* unit, int32_t size) {
                    if (!stmp::appendUnit(node, units, unit, size)) {
                        broken = true;
                        return false;
                    }
                    ++units;
                    int t = nalType(unit);
                    // The size test leaves at least one byte of slice header after the 2-byte NAL
                    // header.
                    if (first_vcl < 0 && isH265Vcl(t) && size > 2) {
                        first_vcl = t;
                        ap_slice = unit + 2;
                        ap_slice_len = size - 2;
                    }
                    last_unit = t;
                    return true;
                });
            }
            if (units == 0) node->ext_data_count = 0;
            // The units go out through the ext_data pieces, so the plain payload stays empty.
            node->payload = nullptr;
            node->payload_len = 0;
            // The first slice decides the packet's type, otherwise its last unit does. Units 32,
            // 33, 34, 19 give 19, while 32, 33, 34 give 34, which counts as parameter sets.
            type = broken || units == 0 ? kH265BrokenPacket : first_vcl >= 0 ? first_vcl : last_unit;
        } else if (nal == kFu) {
            // Every fragment is read as the standard lays it out; unlike
            // H.264 there is no form that carries Annex B bytes behind its
            // FU header, since no known sender writes one.
            uint8_t fu_header = p[2];
            type = fu_header & 0x3F;
            // Just the fragment with the start bit gets a start code and NAL header; the others
            // continue its bytes.
            if (fu_header & 0x80) {
                stmp::setStartCodeHeader(node);
                // Rebuilds the unit's own first header byte: the outer bits come from the packet
                // and the type from the FU header. With p[0] = 0x62 and type 19 it is 0 | 38 =
                // 0x26.
                node->payload_hdr[4] = static_cast<uint8_t>((p[0] & 0x81) | (type << 1));
                node->payload_hdr[5] = p[1];
                node->payload_hdr_len = 6;
                slice = p + 3;
                slice_len = len - 3;
            }
            stmp::setPayload(node, 3);
        } else {
            return -2;  // PACI and reserved types
        }

        if (decided == STMP_FRAME_UNDECIDED) {
            if (isH265Vcl(type)) {
                // An aggregation packet is read at its first slice, as a single unit would be.
                if (nal == kAp) {
                    slice = ap_slice;
                    slice_len = ap_slice_len;
                }
                // Later fragments of a slice have no slice pointer and are passed over, as their
                // bytes are not a slice header.
                if (slice && slice_len > 0) decided = sliceFrameType(slice, slice_len, type, sets);
            } else if (type != kVps && type != kSps && type != kPps && type != 39 && type != 40) {
                decided = frameTypeFromAnnexB(p, len, sets);
            }
        }
        // Ends up as the last packet's type, which picks the return value when no slice type was
        // found.
        last_type = type;
    }

    if (decided == STMP_FRAME_UNDECIDED) {
        info->frame_type = STMP_FRAME_UNDECIDED;
        if (last_type == 39 || last_type == 40) return STMP_REASSEMBLE_SEI_ONLY;
        if (last_type == kVps || last_type == kSps || last_type == kPps) return STMP_REASSEMBLE_PARAMS_ONLY;
        return STMP_REASSEMBLE_UNDECIDED;
    }

    if (decided == STMP_FRAME_I) {
        if (missingSets(sets)) findParamSets(head, count, sets);
        if (!missingSets(sets)) {
            // The 12 is three 4-byte start codes. The sum is 64-bit so that large lengths cannot
            // wrap before the size test; sets that do not fit leave the stored ones unchanged.
            int64_t total = int64_t(sets.sps.len) + sets.pps.len + sets.vps.len + 12;
            if (total < STMP_PARAM_SETS_MAX) {
                int32_t at = 0;
                // The SPS must come first, because the size lookup at the end reads the stored
                // bytes from offset 4 as an SPS.
                appendSet(info->param_sets, at, sets.sps);
                appendSet(info->param_sets, at, sets.pps);
                appendSet(info->param_sets, at, sets.vps);
                info->param_sets_len = at;
            }
        } else if (info->param_sets_len > 0) {
            int32_t n = info->param_sets_len < STMP_PARAM_SETS_MAX ? info->param_sets_len : STMP_PARAM_SETS_MAX;
            // Reached when this frame lacks at least one set: the stored ones from an earlier call
            // go with the first node instead.
            std::memcpy(head->ext_hdr, info->param_sets, static_cast<size_t>(n));
            head->ext_hdr_len = n;
        }
    }

    info->frame_type = decided;
    if (info->param_sets_len > 0 && info->width == 0) {
        // The stored SPS is the first unit; the removal stops at the next start code.
        int32_t n = info->param_sets_len < STMP_PARAM_SETS_MAX ? info->param_sets_len : STMP_PARAM_SETS_MAX;
        stmp_buffer sps{};
        int32_t r = stmp_remove_emulation_prevention(info->param_sets + 4, n - 4, &sps);
        // A removal error of -1 comes out as -4, distinct from the -1 and -2 above.
        if (r != 0) return r - 3;
        int32_t width = 0, height = 0;
        // A failed parse leaves the size as it was, and the frame is still reported as done.
        if (stmp_function_table.ParseH265Sps(sps.data, sps.len, &width, &height) == 0) {
            info->width = stmp::clampDimension(width);
            info->height = stmp::clampDimension(height);
        }
        std::free(sps.data);
        info->progressive = 1;
    }
    return STMP_REASSEMBLE_DONE;
}
