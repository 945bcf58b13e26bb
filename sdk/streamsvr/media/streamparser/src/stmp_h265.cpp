// H.265 sequence and picture parameter set readers and the slice segment
// header reader that gives a frame's type.
#include <climits>
#include <cstdio>
#include <cstring>

#include "infra/bit_reader.h"
#include "stmp_routines.h"
#include "streamsvr/svrlog.h"

namespace {

// Exp-Golomb that reports codes reading as zero; they yield 0.
uint32_t ue(Korvex::Ravud::CBitReader& br) {
    unsigned before = br.zeroCodes();
    uint32_t v = br.ue();
    if (br.zeroCodes() != before) SVR_WARN("parse error for H265_get_bits_long(%u)\n", 32u);
    return v;
}

bool parseProfileTierLevel(Korvex::Ravud::CBitReader& br, int max_sub_layers_minus1) {
    if (br.bitsLeft() < 88) return false;
    br.skip(88);  // general profile space, tier, profile, compatibility and constraint flags
    if (br.bitsLeft() <= 23) return false;
    br.skip(8);  // general_level_idc
    bool profile_present[8] = {};
    bool level_present[8] = {};
    for (int i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = br.flag();
        level_present[i] = br.flag();
    }
    if (max_sub_layers_minus1 > 0) {
        for (int i = max_sub_layers_minus1; i < 8; ++i) br.skip(2);  // reserved_zero_2bits
    }
    for (int i = 0; i < max_sub_layers_minus1; ++i) {
        if (profile_present[i]) {
            if (br.bitsLeft() < 88) {
                SVR_ERR("PTL information for sublayer %i too short\n", i);
                return false;
            }
            br.skip(88);
        }
        if (level_present[i]) {
            if (br.bitsLeft() < 8) {
                SVR_ERR("PTL information for getting sublayer level is too short: %d\n",
                            static_cast<int>(br.bitsLeft()));
                return false;
            }
            br.skip(8);
        }
    }
    return !br.overrun();
}

struct SpsHead {
    int32_t max_sub_layers_minus1 = 0;
    int32_t chroma_format_idc = 0;
    bool separate_colour_planes = false;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The part of the SPS up to the picture size, from just after the NAL header.
bool parseSpsHead(Korvex::Ravud::CBitReader& br, SpsHead& head) {
    br.skip(4);  // sps_video_parameter_set_id
    head.max_sub_layers_minus1 = static_cast<int32_t>(br.bits(3));
    if (br.overrun()) return false;
    if (head.max_sub_layers_minus1 == 7) {
        SVR_ERR("sps max_sub_layers_minus1(%d) out of range. \n", head.max_sub_layers_minus1);
        return false;
    }
    br.skip(1);  // sps_temporal_id_nesting_flag
    if (!parseProfileTierLevel(br, head.max_sub_layers_minus1)) {
        SVR_ERR("parse ptl failed for max_sub_layers_minus1(%d)\n", head.max_sub_layers_minus1);
        return false;
    }
    if (ue(br) > 31) return false;  // sps_seq_parameter_set_id
    uint32_t chroma = ue(br);
    if (chroma == 3) head.separate_colour_planes = br.flag();
    head.chroma_format_idc = static_cast<int32_t>(chroma > INT32_MAX ? INT32_MAX : chroma);
    head.width = ue(br);
    head.height = ue(br);
    return !br.overrun() && head.width <= INT32_MAX && head.height <= INT32_MAX;
}

int ceilLog2(uint64_t v) {
    int n = 0;
    while ((uint64_t(1) << n) < v) ++n;
    return n;
}

bool isVcl(int32_t type) { return (type >= 0 && type <= 12) || (type >= 19 && type <= 21); }

}  // namespace

extern "C" {

int32_t korvex_stmp_ParseH265Sps(const uint8_t* sps, int32_t len, int32_t* width, int32_t* height) {
    if (!sps || len <= 2 || !width || !height) return -1;
    Korvex::Ravud::CBitReader br(sps + 2, static_cast<size_t>(len - 2));
    SpsHead head;
    if (!parseSpsHead(br, head)) return -1;
    // The picture shown is the coded one less the conformance window, whose
    // offsets count in chroma samples (stmp_h265_parse_sps keeps the coded size).
    int64_t w = head.width, h = head.height;
    if (br.flag()) {  // conformance_window_flag
        const int64_t left = ue(br), right = ue(br), top = ue(br), bottom = ue(br);
        int64_t unit_x = 1, unit_y = 1;
        if (!head.separate_colour_planes && (head.chroma_format_idc == 1 || head.chroma_format_idc == 2)) {
            unit_x = 2;
            unit_y = head.chroma_format_idc == 1 ? 2 : 1;
        }
        w -= unit_x * (left + right);
        h -= unit_y * (top + bottom);
        if (br.overrun() || w <= 0 || h <= 0) return -1;
    }
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return 0;
}

int32_t stmp_h265_parse_sps(const uint8_t* sps, int32_t len, stmp_h265_sps* out) {
    if (!sps || len <= 0 || !out) return -1;
    Korvex::Ravud::CBitReader br(sps, static_cast<size_t>(len));
    SpsHead head;
    if (!parseSpsHead(br, head)) return -1;
    if (br.flag()) {  // conformance_window_flag
        for (int i = 0; i < 4; ++i) ue(br);
    }
    uint64_t bit_depth_luma = uint64_t(ue(br)) + 8;
    ue(br);  // bit_depth_chroma_minus8
    uint64_t log2_max_poc_lsb = uint64_t(ue(br)) + 4;
    bool ordering_all = br.flag();  // sps_sub_layer_ordering_info_present_flag
    for (int i = ordering_all ? 0 : head.max_sub_layers_minus1; i <= head.max_sub_layers_minus1; ++i) {
        ue(br);  // max_dec_pic_buffering_minus1
        ue(br);  // max_num_reorder_pics
        ue(br);  // max_latency_increase_plus1
    }
    uint64_t log2_min_cb = uint64_t(ue(br)) + 3;
    if (br.overrun()) return -1;
    if (log2_min_cb > 30) {
        SVR_ERR("parse failed for log2_min_luma_coding_block_size(%d)\n", static_cast<int>(log2_min_cb));
        return -1;
    }
    uint32_t log2_diff = ue(br);
    if (br.overrun()) return -1;
    if (log2_diff >= 31) {
        SVR_ERR("parse failed for log2_diff_max_min_coding_block_size(%d)\n", static_cast<int>(log2_diff));
        return -1;
    }
    uint64_t log2_ctb = log2_min_cb + log2_diff;
    uint64_t ctb = uint64_t(1) << log2_ctb;
    out->chroma_format_idc = head.chroma_format_idc;
    out->bit_depth_luma = static_cast<int32_t>(bit_depth_luma > INT32_MAX ? uint64_t(INT32_MAX) : bit_depth_luma);
    out->log2_max_pic_order_cnt_lsb =
        static_cast<int32_t>(log2_max_poc_lsb > INT32_MAX ? uint64_t(INT32_MAX) : log2_max_poc_lsb);
    out->max_sub_layers = head.max_sub_layers_minus1 + 1;
    out->log2_min_luma_coding_block_size = static_cast<int32_t>(log2_min_cb);
    out->log2_diff_max_min_luma_coding_block_size = static_cast<int32_t>(log2_diff);
    out->log2_ctb_size = static_cast<int32_t>(log2_ctb);
    out->width = static_cast<int32_t>(head.width);
    out->height = static_cast<int32_t>(head.height);
    out->pic_width_in_ctbs = static_cast<int32_t>((head.width + ctb - 1) >> log2_ctb);
    out->pic_height_in_ctbs = static_cast<int32_t>((head.height + ctb - 1) >> log2_ctb);
    out->separate_colour_plane_flag = head.separate_colour_planes ? 1 : 0;
    return 0;
}

int32_t stmp_h265_parse_pps(const uint8_t* pps, int32_t len, stmp_h265_pps* out) {
    if (!pps || len <= 0 || !out) return -1;
    Korvex::Ravud::CBitReader br(pps, static_cast<size_t>(len));
    ue(br);  // pps_pic_parameter_set_id
    ue(br);  // pps_seq_parameter_set_id
    int32_t dependent = static_cast<int32_t>(br.bit());
    int32_t output_flag = static_cast<int32_t>(br.bit());
    int32_t extra_bits = static_cast<int32_t>(br.bits(3));
    if (br.overrun()) return -1;
    out->dependent_slice_segments_enabled_flag = dependent;
    out->output_flag_present_flag = output_flag;
    out->num_extra_slice_header_bits = extra_bits;
    return 0;
}

int32_t stmp_h265_slice_type(const uint8_t* slice, int32_t len, int32_t nal_type, const stmp_h265_pps* pps,
                             const stmp_h265_sps* sps) {
    if (!slice || len <= 0 || !isVcl(nal_type)) return 0;
    Korvex::Ravud::CBitReader br(slice, static_cast<size_t>(len));
    bool first_slice_segment = br.flag();
    if (nal_type >= 16 && nal_type <= 23) br.skip(1);  // no_output_of_prior_pics_flag
    if (ue(br) >= 256) return 0;                        // slice_pic_parameter_set_id
    if (!first_slice_segment) {
        bool dependent = false;
        if (pps && pps->dependent_slice_segments_enabled_flag) dependent = br.flag();
        int64_t w = sps ? sps->pic_width_in_ctbs : 0;
        int64_t h = sps ? sps->pic_height_in_ctbs : 0;
        if (w < 1 || h < 1) return 0;
        uint64_t pic_size = uint64_t(w) * uint64_t(h);
        int bits = ceilLog2(pic_size);
        if (bits > 32) return 0;
        uint32_t address = br.bits(static_cast<unsigned>(bits));
        if (br.overrun() || address >= pic_size) return 0;
        if (dependent) return 0;
    }
    int32_t extra = pps ? pps->num_extra_slice_header_bits : 0;
    if (extra > 0) br.skip(static_cast<uint64_t>(extra));  // slice_reserved_flag
    uint32_t slice_type = ue(br);
    if (br.overrun()) return 0;
    switch (slice_type) {
        case 2: return 1;
        case 1: return 2;
        case 0: return 3;
        default: return 0;
    }
}

int32_t stmp_h265_slice_poc_lsb(const uint8_t* slice, int32_t len, int32_t nal_type, const stmp_h265_pps* pps,
                                const stmp_h265_sps* sps) {
    if (!slice || len <= 0 || !isVcl(nal_type) || !sps) return -1;
    if (nal_type == 19 || nal_type == 20) return 0;  // IDR: the count starts at 0
    const int32_t bits = sps->log2_max_pic_order_cnt_lsb;
    if (bits < 4 || bits > 16) return -1;
    Korvex::Ravud::CBitReader br(slice, static_cast<size_t>(len));
    if (!br.flag()) return -1;                          // first_slice_segment_in_pic_flag
    if (nal_type >= 16 && nal_type <= 23) br.skip(1);  // no_output_of_prior_pics_flag
    if (ue(br) >= 64) return -1;                        // slice_pic_parameter_set_id
    int32_t extra = pps ? pps->num_extra_slice_header_bits : 0;
    if (extra > 0) br.skip(static_cast<uint64_t>(extra));
    if (ue(br) > 2) return -1;  // slice_type
    if (pps && pps->output_flag_present_flag) br.skip(1);
    if (sps->separate_colour_plane_flag) br.skip(2);
    const uint32_t lsb = br.bits(static_cast<unsigned>(bits));
    return br.overrun() ? -1 : static_cast<int32_t>(lsb);
}

}  // extern "C"
