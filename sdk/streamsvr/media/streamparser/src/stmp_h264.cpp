// H.264 sequence parameter set and slice header readers, and the
// elementary-stream analysers built on them.
#include <climits>
#include <cstdint>

#include "infra/bit_reader.h"
#include "infra/sps_reader.h"
#include "stmp_nal.h"
#include "stmp_routines.h"

namespace {

// Zero and negative values fail too, so a picture size must be positive as well as fit the 32-bit
// out parameter.
bool fitsInt32(int64_t v) { return v > 0 && v <= INT32_MAX; }

}  // namespace

extern "C" {

// Returns log2_max_frame_num, not 0, on success: korvex_stmp_GetH264FieldPicFlag needs it as the
// width of frame_num. A coded log2_max_frame_num_minus4 of 4 returns 8.
int32_t korvex_stmp_ParseH264Sps(const uint8_t* sps, int32_t len, int32_t* width, int32_t* height,
                                 int32_t* /*reserved*/, int32_t* frame_mbs_only_flag) {
    // Set before the checks, so a failed call reads as progressive; width and height are then left
    // untouched.
    if (frame_mbs_only_flag) *frame_mbs_only_flag = 1;
    if (!sps || len <= 0 || !width || !height) return -1;
    // The bytes are read as they stand: no emulation prevention removal.
    Korvex::Ravud::CBitReader br(sps, static_cast<size_t>(len));
    br.skip(8);  // NAL header
    Korvex::Ravud::H264Sps values;
    const Korvex::Ravud::SpsRead read = Korvex::Ravud::readH264Sps(br, values);
    if (read == Korvex::Ravud::SpsRead::kRefused || read == Korvex::Ravud::SpsRead::kCut) return -1;
    const int64_t w = values.width();
    const int64_t h = values.height();
    const int64_t log2_max_frame_num = int64_t(values.log2MaxFrameNumMinus4) + 4;
    if (!fitsInt32(w) || !fitsInt32(h) || log2_max_frame_num > INT32_MAX) return -1;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    if (frame_mbs_only_flag) *frame_mbs_only_flag = values.frameMbsOnly ? 1 : 0;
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

// Meaningful only if the SPS had frame_mbs_only_flag 0; otherwise the stream carries no such flag
// and the bit read belongs to another field.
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

// The first slice decides: 0x65 gives type 5 and 'I', 0x41 gives type 1 and 'P'. Other NAL units
// are passed over.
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
        // Steps over 00 00 01 to the NAL header, which also lets the next search go on behind this
        // code.
        pos += 3;
        if (pos >= len) break;
        if ((buf[pos] & 0x1F) == 7) {
            int32_t reserved = 0;
            // The parser gets all the remaining bytes, not just this NAL unit. Only the first SPS
            // is tried; its failure is the result.
            return stmp_function_table.ParseH264Sps(buf + pos, len - pos, width, height, &reserved,
                                                    frame_mbs_only_flag);
        }
    }
    return -1;
}

}  // extern "C"
