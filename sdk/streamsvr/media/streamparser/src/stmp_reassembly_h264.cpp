// H.264 over RTP (non-interleaved mode) back to an Annex B frame.
#include <cstdio>

#include "streamsvr/svrlog.h"
#include "stmp_nal.h"
#include "stmp_reassembly_util.h"

namespace {

using stmp::Span;

constexpr int kStapA = 24;
constexpr int kFuA = 28;
// The type of an aggregation packet whose fragment array could not grow.
constexpr int kBrokenPacket = 255;

// Values 5 to 9 repeat 0 to 4 for pictures whose slices all share one type. SP counts as P, and SI
// falls to the default with I.
uint32_t frameTypeOfSlice(int32_t slice_type) {
    if (slice_type < 0) return STMP_FRAME_UNDECIDED;  // header cut short
    switch (slice_type) {
        case 0: case 3: case 5: case 8: return STMP_FRAME_P;
        case 1: case 6: return STMP_FRAME_B;
        default: return STMP_FRAME_I;
    }
}

uint32_t sliceFrameType(const uint8_t* slice, int32_t len) {
    return frameTypeOfSlice(stmp_function_table.GetH264SliceType(slice, len));
}

// The first IDR or non-IDR slice behind a 00 00 01 code decides.
uint32_t frameTypeFromAnnexB(const uint8_t* p, int32_t len) {
    for (int32_t pos = stmp::findStartCode(p, len, 0); pos >= 0 && pos + 3 < len;
         pos = stmp::findStartCode(p, len, pos + 3)) {
        int type = p[pos + 3] & 0x1F;
        if (type == 5) return STMP_FRAME_I;
        if (type == 1) {
            // Too few bytes behind the code to read a slice header, so the type stays open for a
            // later packet.
            if (len - pos < 7) return STMP_FRAME_UNDECIDED;
            return sliceFrameType(p + pos + 4, len - pos - 4);
        }
    }
    return STMP_FRAME_UNDECIDED;
}

// Type 15 is the subset SPS of scalable streams and counts only when svc is set.
bool isSpsType(int type, int32_t svc) { return type == 7 || (svc && type == 15); }

// The first set of each kind wins. The spans point into the packet memory and copy nothing, so
// they last no longer than the packets.
void rememberParamSet(int type, const uint8_t* unit, int32_t len, int32_t svc, Span& sps, Span& pps) {
    if (isSpsType(type, svc) && sps.empty()) sps = Span{unit, len};
    if (type == 8 && pps.empty()) pps = Span{unit, len};
}

// The parameter sets of a key frame that did not carry them as single NAL
// units: aggregated units, and units behind start codes in other packets.
void findParamSets(stmp_node* head, int32_t count, int32_t svc, Span& sps, Span& pps) {
    stmp_node* node = head;
    for (int32_t i = 0; i < count && node && (sps.empty() || pps.empty()); ++i, node = node->next) {
        const uint8_t* p = node->rtp_payload;
        int32_t len = stmp::rtpLen(node);
        if (len < 2) continue;
        int nal = p[0] & 0x1F;
        if (nal >= 1 && nal <= 23) {
            rememberParamSet(nal, p, len, svc, sps, pps);
        } else if (nal == kStapA) {
            // The units stand at the odd indexes of the fragment array, so the walk goes 1, 3, 5.
            for (int32_t k = 1; k < node->ext_data_count && (sps.empty() || pps.empty()); k += 2) {
                if (!node->ext_data || k >= node->ext_data_size || !node->ext_data[k].ptr) {
                    SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_WARN, "stream error:ext_data_index:%d, ext_data_count:%d, no unit\n", k,
                                    node->ext_data_count);
                    break;
                }
                const extbuf& unit = node->ext_data[k];
                if (unit.len <= 0) break;
                int type = unit.ptr[0] & 0x1F;
                if (type == 15) {
                    SVR_LOG_LIMITED(::Korvex::StreamSvr::SVR_LOG_WARN, "naltype = %d for svc is not supported\n", type);
                    continue;
                }
                if (type == 7 || type == 8) rememberParamSet(type, unit.ptr, unit.len, 0, sps, pps);
            }
        } else {
            int type = nal == kFuA ? (p[1] & 0x1F) : nal;
            // Slice data holds no parameter sets, so the search for start codes is spared.
            if (type == 1 || type == 5 || type == 20) continue;
            // The callback asks for more units only while one of the two sets is missing.
            stmp::forEachAnnexBUnit(p, len, [&](const uint8_t* unit, int32_t size) {
                int t = unit[0] & 0x1F;
                if (t == 7 || t == 8) rememberParamSet(t, unit, size, 0, sps, pps);
                return sps.empty() || pps.empty();
            });
        }
    }
}

// The frame's first slice start, for field_pic_flag.
bool firstSliceHeader(stmp_node* head, int32_t count, const uint8_t** slice, int32_t* len) {
    // The slice is returned without its NAL header: one byte for a single unit, two for a fragment
    // with indicator and FU header. Aggregation packets are passed over.
    stmp_node* node = head;
    for (int32_t i = 0; i < count && node; ++i, node = node->next) {
        const uint8_t* p = node->rtp_payload;
        int32_t n = stmp::rtpLen(node);
        if (n < 2) continue;
        int nal = p[0] & 0x1F;
        if (nal == 1 || nal == 5) {
            *slice = p + 1;
            *len = n - 1;
            return true;
        }
        if (nal == kFuA) {
            if (!(p[1] & 0x80)) continue;  // only a start fragment holds the header
            *slice = p + 2;
            *len = n - 2;
            return true;
        }
    }
    return false;
}

}  // namespace

// Turns each packet's node into Annex B pieces in place and settles the frame type on the way;
// parameter sets and picture size follow once the type is known. Returns a STMP_REASSEMBLE code,
// -1 for bad arguments or a packet under two bytes, and -2 for an unsupported packet type. After
// an error the nodes before the bad packet are already rewritten.
extern "C" int32_t korvex_stmp_RtpToH264(stmp_node* head, int32_t count, stmp_video_info* info, int32_t svc) {
    if (!head || !info || count <= 0) return -1;
    Span sps, pps;
    uint32_t decided = STMP_FRAME_UNDECIDED;
    int last_type = 0;
    stmp_node* node = head;
    for (int32_t i = 0; i < count && node; ++i, node = node->next) {
        stmp::resetNode(node);
        const uint8_t* p = node->rtp_payload;
        int32_t len = stmp::rtpLen(node);
        if (len < 2) return -1;
        int nal = p[0] & 0x1F;
        int type = nal;
        bool fu_start = false;
        if (nal == 0) {
            // Annex B bytes as they are.
            stmp::setPayload(node, 0);
            // Bytes that already open with a four-byte start code must not get a second one.
            if (!stmp::startsWithStartCode4(p, len)) stmp::setStartCodeHeader(node);
        } else if (nal <= 23) {
            stmp::setStartCodeHeader(node);
            stmp::setPayload(node, 0);
            rememberParamSet(nal, p, len, svc, sps, pps);
        } else if (nal == kStapA) {
            int32_t units = 0;
            int first_slice = -1;
            int last_unit = 0;
            bool broken = false;
            // Begins at offset 1, behind the aggregation packet's own NAL header.
            stmp::forEachAggregatedUnit(p, len, 1, [&](const uint8_t* unit, int32_t size) {
                if (!stmp::appendUnit(node, units, unit, size)) {
                    broken = true;
                    return false;
                }
                ++units;
                int t = unit[0] & 0x1F;
                // The first slice stands for the whole packet, even when parameter sets or SEI
                // come before it; without a slice the last unit does.
                if (first_slice < 0 && (t == 5 || t == 1)) first_slice = t;
                last_unit = t;
                return true;
            });
            // korvex_stmp_NodeReset clears the fragments but keeps their count, so a packet
            // without units sets it to zero here.
            if (units == 0) node->ext_data_count = 0;
            // The units go out through ext_data. korvex_stmp_NodeCopy also writes the payload,
            // which would add the raw packet behind them.
            node->payload = nullptr;
            node->payload_len = 0;
            // kBrokenPacket matches no NAL type tested below, so a failed packet cannot pass for
            // SEI or parameter sets.
            type = broken ? kBrokenPacket : first_slice >= 0 ? first_slice : units > 0 ? last_unit : 0;
        } else if (nal == kFuA) {
            uint8_t fu_header = p[1];
            type = fu_header & 0x1F;
            if (len >= 6 && fu_header == 0x80 && p[2] == 0 && p[3] == 0 && p[4] == 1) {
                // A fragment that carries Annex B bytes behind its FU header
                // (start bit and type 0, which no standard stream uses).
                stmp::setStartCodeHeader(node);
                // Skips the two FU bytes and the three-byte start code, which the four-byte one in
                // the header replaces.
                stmp::setPayload(node, 5);
            } else {
                if (fu_header & 0x80) {
                    fu_start = true;
                    stmp::setStartCodeHeader(node);
                    // Rebuilds the NAL header that fragmentation split up: the top three bits come
                    // from the indicator, the type from the FU header. 0x7C and 0x85 give 0x65, an
                    // IDR slice.
                    node->payload_hdr[4] = static_cast<uint8_t>((p[0] & 0xE0) | (fu_header & 0x1F));
                    node->payload_hdr_len = 5;
                }
                // Middle and end fragments have no start code and simply continue the unit before
                // them.
                stmp::setPayload(node, 2);
            }
        } else {
            return -2;  // interleaved-mode and MTAP packets
        }

        // The first packet that gives a type decides for the frame; later ones are still rewritten
        // but no longer examined.
        if (decided == STMP_FRAME_UNDECIDED) {
            if (type == 5) {
                decided = STMP_FRAME_I;
            } else if (type == 1) {
                if (nal == kFuA) {
                    // Only the start fragment holds the slice header; without it the type stays
                    // open.
                    if (fu_start) decided = sliceFrameType(p + 2, len - 2);
                } else if (nal == kStapA) {
                    decided = STMP_FRAME_P;
                } else {
                    decided = sliceFrameType(p + 1, len - 1);
                }
            } else if (svc && type == 20) {
                if (len >= 3 && (p[2] & 0x80)) decided = (p[2] & 0x40) ? STMP_FRAME_I : STMP_FRAME_P;
            } else {
                decided = frameTypeFromAnnexB(p, len);
            }
        }
        last_type = type;
    }

    if (decided == STMP_FRAME_UNDECIDED) {
        info->frame_type = STMP_FRAME_UNDECIDED;
        // last_type comes from the last packet, so a frame of parameter sets followed by SEI is
        // reported as SEI only.
        if (last_type == 6) return STMP_REASSEMBLE_SEI_ONLY;
        if (last_type == 7 || last_type == 8) return STMP_REASSEMBLE_PARAMS_ONLY;
        return STMP_REASSEMBLE_UNDECIDED;
    }

    if (decided == STMP_FRAME_I) {
        // The loop above collects only sets sent as single units; the wider search runs just for
        // key frames that lack one.
        if (sps.empty() || pps.empty()) findParamSets(head, count, svc, sps, pps);
        if (!sps.empty() && !pps.empty()) {
            // The 8 bytes are the two start codes. Sets that reach STMP_PARAM_SETS_MAX are not
            // stored, and the earlier ones stay in place.
            int64_t total = int64_t(sps.len) + pps.len + 8;
            if (total < STMP_PARAM_SETS_MAX) {
                uint8_t* out = info->param_sets;
                std::memcpy(out, stmp::kStartCode, 4);
                std::memcpy(out + 4, sps.ptr, static_cast<size_t>(sps.len));
                std::memcpy(out + 4 + sps.len, stmp::kStartCode, 4);
                std::memcpy(out + 8 + sps.len, pps.ptr, static_cast<size_t>(pps.len));
                info->param_sets_len = static_cast<int32_t>(total);
            }
        } else if (info->param_sets_len > 0) {
            // The key frame goes out behind the last known SPS and PPS.
            int32_t n = info->param_sets_len < STMP_PARAM_SETS_MAX ? info->param_sets_len : STMP_PARAM_SETS_MAX;
            // ext_hdr is what korvex_stmp_NodeCopy writes first, so the stored sets land ahead of
            // the frame's first start code.
            std::memcpy(head->ext_hdr, info->param_sets, static_cast<size_t>(n));
            head->ext_hdr_len = n;
        }
    }

    info->frame_type = decided;
    // Without a new SPS the stored one is parsed only while the width is still 0; otherwise the
    // known size stands.
    if (sps.empty() && (info->param_sets_len <= 0 || info->width != 0)) return STMP_REASSEMBLE_DONE;
    if (info->param_sets_len <= 4) return STMP_REASSEMBLE_DONE;

    int32_t width = 0, height = 0, reserved = 0, frame_mbs_only = 1;
    int32_t sps_len = info->param_sets_len < STMP_PARAM_SETS_MAX ? info->param_sets_len : STMP_PARAM_SETS_MAX;
    // Starts behind the four-byte start code. The result is needed below, because frame_num
    // precedes field_pic_flag in the slice header and has this many bits.
    int32_t log2_max_frame_num = stmp_function_table.ParseH264Sps(info->param_sets + 4, sps_len - 4, &width,
                                                                  &height, &reserved, &frame_mbs_only);
    // The frame itself is complete, so an unreadable SPS only leaves the previous size in place.
    if (log2_max_frame_num < 0) return STMP_REASSEMBLE_DONE;
    info->width = stmp::clampDimension(width);
    info->height = stmp::clampDimension(height);
    info->progressive = frame_mbs_only;
    // An SPS with frame_mbs_only 0 merely allows field coding, so the slice has to tell whether
    // this picture uses it.
    if (decided == STMP_FRAME_I && frame_mbs_only == 0) {
        const uint8_t* slice = nullptr;
        int32_t slice_len = 0;
        if (firstSliceHeader(head, count, &slice, &slice_len)) {
            int32_t field = stmp_function_table.GetH264FieldPicFlag(slice, slice_len, log2_max_frame_num);
            // The SPS's height already counts both fields.
            if (field == 1) {
                info->progressive = 0;
            } else if (field == 0) {
                info->progressive = 1;
            }
        }
    }
    return STMP_REASSEMBLE_DONE;
}
