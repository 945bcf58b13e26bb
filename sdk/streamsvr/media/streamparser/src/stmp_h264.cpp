// H.264 sequence parameter set and slice header readers, and the
// elementary-stream analysers built on them.
#include <climits>
#include <cstdint>

#include "infra/bit_reader.h"
#include "stmp_nal.h"
#include "stmp_routines.h"

namespace {

void skipScalingList(Korvex::Ravud::CBitReader& br, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && !br.overrun(); ++j) {
        if (next != 0) {
            int delta = br.se();
            // Kept in 0..255 whatever the delta: the value only steers the loop.
            next = static_cast<int>((int64_t(last) + delta % 256 + 512) % 256);
        }
        if (next == 0) break;  // the rest of the list repeats the last scale
        last = next;
    }
}

bool fitsInt32(int64_t v) { return v > 0 && v <= INT32_MAX; }

}  // namespace

extern "C" {

int32_t korvex_stmp_ParseH264Sps(const uint8_t* sps, int32_t len, int32_t* width, int32_t* height,
                                 int32_t* /*reserved*/, int32_t* frame_mbs_only_flag) {
    if (frame_mbs_only_flag) *frame_mbs_only_flag = 1;
    if (!sps || len <= 0 || !width || !height) return -1;
    // The bytes are read as they stand: no emulation prevention removal.
    Korvex::Ravud::CBitReader br(sps, static_cast<size_t>(len));
    br.skip(8);  // NAL header
    uint32_t profile_idc = br.bits(8);
    br.skip(16);  // constraint flags, level_idc
    br.ue();      // seq_parameter_set_id
    uint32_t chroma_format_idc = 1;
    bool separate_colour_planes = false;
    if (profile_idc >= 100 || profile_idc == 83) {
        chroma_format_idc = br.ue();
        if (chroma_format_idc == 3) separate_colour_planes = br.flag();
        br.ue();                       // bit_depth_luma_minus8
        br.ue();                       // bit_depth_chroma_minus8
        br.skip(1);                    // qpprime_y_zero_transform_bypass_flag
        if (br.flag()) {               // seq_scaling_matrix_present_flag
            // 6 lists of 16, then 2 of 64, or 6 of 64 with 4:4:4 chroma.
            const int lists = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists && !br.overrun(); ++i) {
                if (br.flag()) skipScalingList(br, i < 6 ? 16 : 64);
            }
        }
    }
    int64_t log2_max_frame_num = int64_t(br.ue()) + 4;
    uint32_t poc_type = br.ue();
    if (poc_type == 0) {
        br.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        br.skip(1);  // delta_pic_order_always_zero_flag
        br.se();     // offset_for_non_ref_pic
        br.se();     // offset_for_top_to_bottom_field
        uint32_t cycle = br.ue();
        for (uint32_t i = 0; i < cycle && !br.overrun(); ++i) br.se();
    } else if (poc_type > 2) {
        return -1;
    }
    br.ue();     // max_num_ref_frames
    br.skip(1);  // gaps_in_frame_num_value_allowed_flag
    int64_t w = (int64_t(br.ue()) + 1) * 16;
    int64_t h = (int64_t(br.ue()) + 1) * 16;
    uint32_t frame_mbs_only = br.bit();
    if (!frame_mbs_only) br.skip(1);  // mb_adaptive_frame_field_flag
    br.skip(1);                       // direct_8x8_inference_flag
    if (br.flag()) {                  // frame_cropping_flag
        int64_t left = br.ue(), right = br.ue(), top = br.ue(), bottom = br.ue();
        // Crop units follow the chroma subsampling: 2 x 2 for 4:2:0 (in each
        // field when interlaced, hence the doubling below), 2 x 1 for 4:2:2,
        // 1 x 1 without subsampled chroma.
        int64_t unit_x = 2, unit_y = 2;
        if (chroma_format_idc == 0 || chroma_format_idc == 3 || separate_colour_planes) {
            unit_x = unit_y = 1;
        } else if (chroma_format_idc == 2) {
            unit_y = 1;
        }
        w -= unit_x * (left + right);
        h -= unit_y * (top + bottom);
    }
    if (!frame_mbs_only) h *= 2;
    if (br.overrun() || !fitsInt32(w) || !fitsInt32(h) || log2_max_frame_num > INT32_MAX) return -1;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    if (frame_mbs_only_flag) *frame_mbs_only_flag = static_cast<int32_t>(frame_mbs_only);
    return static_cast<int32_t>(log2_max_frame_num);
}

int32_t korvex_stmp_GetH264SliceType(const uint8_t* slice, int32_t len) {
    if (!slice || len <= 0) return -1;
    Korvex::Ravud::CBitReader br(slice, static_cast<size_t>(len));
    br.ue();  // first_mb_in_slice
    uint32_t slice_type = br.ue();
    if (br.overrun() || slice_type > INT32_MAX) return -1;
    return static_cast<int32_t>(slice_type);
}

int32_t korvex_stmp_GetH264FieldPicFlag(const uint8_t* slice, int32_t len, int32_t log2_max_frame_num) {
    if (!slice || len <= 0 || log2_max_frame_num < 0) return -1;
    Korvex::Ravud::CBitReader br(slice, static_cast<size_t>(len));
    br.ue();  // first_mb_in_slice
    br.ue();  // slice_type
    br.ue();  // pic_parameter_set_id
    br.skip(static_cast<uint64_t>(log2_max_frame_num));  // frame_num
    uint32_t field_pic_flag = br.bit();
    return br.overrun() ? -1 : static_cast<int32_t>(field_pic_flag);
}

int32_t stmp_es_h264_frame_letter(const uint8_t* buf, int32_t len) {
    if (!buf || len <= 0) return 'P';
    // Both 3- and 4-byte start codes count: encoders put IDR slices behind a
    // 3-byte code after an access unit delimiter or SEI.
    for (int32_t pos = 0; (pos = stmp::findStartCode(buf, len, pos)) >= 0;) {
        pos += 3;
        if (pos >= len) break;
        int type = buf[pos] & 0x1F;
        if (type == 5) return 'I';
        if (type == 1) return 'P';
    }
    return 'P';
}

int32_t stmp_es_h264_size(const uint8_t* buf, int32_t len, int32_t* width, int32_t* height,
                          int32_t* frame_mbs_only_flag) {
    if (!buf || len <= 64) return -1;
    for (int32_t pos = 0; (pos = stmp::findStartCode(buf, len, pos)) >= 0;) {
        pos += 3;
        if (pos >= len) break;
        if ((buf[pos] & 0x1F) == 7) {
            int32_t reserved = 0;
            return stmp_function_table.ParseH264Sps(buf + pos, len - pos, width, height, &reserved,
                                                    frame_mbs_only_flag);
        }
    }
    return -1;
}

}  // extern "C"
