// H.265 sequence and picture parameter set readers and the slice segment
// header reader that gives a frame's type.
#include <climits>
#include <cstdio>
#include <cstring>

#include "infra/bit_reader.h"
#include "infra/sps_reader.h"
#include "stmp_routines.h"
#include "streamsvr/svrlog.h"

namespace {

// Exp-Golomb that reports codes reading as zero; they yield 0.
uint32_t ue(Korvex::Ravud::CBitReader& br) {
    // The value alone cannot show the fault, since the valid one-bit code also reads as 0; the
    // reader's counter can.
    unsigned before = br.zeroCodes();
    uint32_t v = br.ue();
    if (br.zeroCodes() != before) SVR_WARN("parse error for H265_get_bits_long(%u)\n", 32u);
    return v;
}

// Reads the SPS up to part and says in the log what stopped it; false then.
// Zero codes are logged as the reader met them.
bool readSps(Korvex::Ravud::CBitReader& br, Korvex::Ravud::H265Sps& sps, Korvex::Ravud::H265SpsPart part) {
    using Result = Korvex::Ravud::H265SpsResult;
    // The counter runs over the reader's whole life, so only the difference belongs to this call.
    const unsigned before = br.zeroCodes();
    const Result r = Korvex::Ravud::readH265Sps(br, sps, part);
    for (unsigned n = br.zeroCodes() - before; n > 0; --n) {
        SVR_WARN("parse error for H265_get_bits_long(%u)\n", 32u);
    }
    switch (r.fault) {
        case Result::kNone:
            return true;
        case Result::kSubLayers:
            SVR_ERR("sps max_sub_layers_minus1(%d) out of range. \n", static_cast<int>(sps.maxSubLayersMinus1));
            return false;
        // The three cases that break, this one, the next and kPtlCut, share the closing message
        // about the profile and level block; the others return at once.
        case Result::kSubLayerProfileCut:
            SVR_ERR("PTL information for sublayer %i too short\n", r.subLayer);
            break;
        case Result::kSubLayerLevelCut:
            SVR_ERR("PTL information for getting sublayer level is too short: %d\n", static_cast<int>(r.bitsLeft));
            break;
        case Result::kPtlCut:
            break;
        case Result::kMinCodingBlock:
            SVR_ERR("parse failed for log2_min_luma_coding_block_size(%d)\n",
                    static_cast<int>(sps.log2MinCbMinus3 + 3));
            return false;
        case Result::kCodingBlockDifference:
            SVR_ERR("parse failed for log2_diff_max_min_coding_block_size(%d)\n",
                    static_cast<int>(sps.log2DiffMaxMinCb));
            return false;
        default:
            return false;
    }
    SVR_ERR("parse ptl failed for max_sub_layers_minus1(%d)\n", static_cast<int>(sps.maxSubLayersMinus1));
    return false;
}

// Compared as unsigned 64-bit, so a large coded value ends at INT32_MAX instead of turning
// negative.
int32_t clampInt32(uint64_t v) { return static_cast<int32_t>(v > INT32_MAX ? uint64_t(INT32_MAX) : v); }

// Smallest n with 2^n >= v: 1 gives 0, 510 and 512 give 9, 513 gives 10. The shift needs v to be
// at most 2^63; a product of two positive int32 values stays below that.
int ceilLog2(uint64_t v) {
    int n = 0;
    while ((uint64_t(1) << n) < v) ++n;
    return n;
}

bool isVcl(int32_t type) { return (type >= 0 && type <= 12) || (type >= 19 && type <= 21); }

}  // namespace

extern "C" {

// Expects the SPS with its two-byte NAL header, which it skips; stmp_h265_parse_sps wants the
// bytes after that header. A picture coded as 1920x1088 with 8 rows cut off by the window gives
// 1920x1080.
int32_t korvex_stmp_ParseH265Sps(const uint8_t* sps, int32_t len, int32_t* width, int32_t* height) {
    if (!sps || len <= 2 || !width || !height) return -1;
    Korvex::Ravud::CBitReader br(sps + 2, static_cast<size_t>(len - 2));
    Korvex::Ravud::H265Sps values;
    if (!readSps(br, values, Korvex::Ravud::H265SpsPart::kWindow)) return -1;
    // The picture shown is the coded one less the conformance window
    // (stmp_h265_parse_sps keeps the coded size).
    const int64_t w = values.shownWidth(), h = values.shownHeight();
    if (values.conformanceWindow && (w <= 0 || h <= 0)) return -1;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return 0;
}

// Fills out only once the whole read has succeeded, so a failure leaves the earlier contents as
// they were.
int32_t stmp_h265_parse_sps(const uint8_t* sps, int32_t len, stmp_h265_sps* out) {
    if (!sps || len <= 0 || !out) return -1;
    Korvex::Ravud::CBitReader br(sps, static_cast<size_t>(len));
    Korvex::Ravud::H265Sps values;
    if (!readSps(br, values, Korvex::Ravud::H265SpsPart::kCodingBlocks)) return -1;
    // A coded 0 means blocks of 2^3 = 8 samples; with a difference of 3 the tree block is 2^6 =
    // 64. The shift relies on readSps having refused sizes out of range.
    const uint64_t log2_min_cb = uint64_t(values.log2MinCbMinus3) + 3;
    const uint64_t log2_ctb = log2_min_cb + values.log2DiffMaxMinCb;
    const uint64_t ctb = uint64_t(1) << log2_ctb;
    out->chroma_format_idc = clampInt32(values.chromaFormat);
    out->bit_depth_luma = clampInt32(uint64_t(values.bitDepthLumaMinus8) + 8);
    out->log2_max_pic_order_cnt_lsb = clampInt32(uint64_t(values.log2MaxPocLsbMinus4) + 4);
    out->max_sub_layers = static_cast<int32_t>(values.maxSubLayersMinus1) + 1;
    out->log2_min_luma_coding_block_size = static_cast<int32_t>(log2_min_cb);
    out->log2_diff_max_min_luma_coding_block_size = static_cast<int32_t>(values.log2DiffMaxMinCb);
    out->log2_ctb_size = static_cast<int32_t>(log2_ctb);
    out->width = static_cast<int32_t>(values.width);
    out->height = static_cast<int32_t>(values.height);
    // Rounded up, as a partly covered tree block at the edge still counts: with 64-sample blocks,
    // 1920x1080 gives 30 by 17.
    out->pic_width_in_ctbs = static_cast<int32_t>((values.width + ctb - 1) >> log2_ctb);
    out->pic_height_in_ctbs = static_cast<int32_t>((values.height + ctb - 1) >> log2_ctb);
    return 0;
}

// Starts after the NAL header and reads just far enough for the two fields the slice header
// depends on. They wait in locals until the overrun check, so a cut PPS changes nothing in out.
int32_t stmp_h265_parse_pps(const uint8_t* pps, int32_t len, stmp_h265_pps* out) {
    if (!pps || len <= 0 || !out) return -1;
    Korvex::Ravud::CBitReader br(pps, static_cast<size_t>(len));
    ue(br);  // pps_pic_parameter_set_id
    ue(br);  // pps_seq_parameter_set_id
    int32_t dependent = static_cast<int32_t>(br.bit());
    br.skip(1);  // output_flag_present_flag
    int32_t extra_bits = static_cast<int32_t>(br.bits(3));
    if (br.overrun()) return -1;
    out->dependent_slice_segments_enabled_flag = dependent;
    out->num_extra_slice_header_bits = extra_bits;
    return 0;
}

// Returns 1 for I, 2 for P, 3 for B and 0 when the type cannot be told. The slice starts after its
// two-byte NAL header, and pps and sps must be the ones in force, as they set the width of the
// fields before slice_type.
int32_t stmp_h265_slice_type(const uint8_t* slice, int32_t len, int32_t nal_type, const stmp_h265_pps* pps,
                             const stmp_h265_sps* sps) {
    if (!slice || len <= 0 || !isVcl(nal_type)) return 0;
    Korvex::Ravud::CBitReader br(slice, static_cast<size_t>(len));
    bool first_slice_segment = br.flag();
    // Random access pictures carry this extra bit; left unread, it would shift each field after
    // it.
    if (nal_type >= 16 && nal_type <= 23) br.skip(1);  // no_output_of_prior_pics_flag
    if (ue(br) >= 256) return 0;                        // slice_pic_parameter_set_id
    if (!first_slice_segment) {
        bool dependent = false;
        // This flag stands before the address in the stream, so it has to be read first even
        // though it is used last.
        if (pps && pps->dependent_slice_segments_enabled_flag) dependent = br.flag();
        int64_t w = sps ? sps->pic_width_in_ctbs : 0;
        int64_t h = sps ? sps->pic_height_in_ctbs : 0;
        // The address is as wide as the picture's block count demands, so without an SPS nothing
        // behind it can be found.
        if (w < 1 || h < 1) return 0;
        uint64_t pic_size = uint64_t(w) * uint64_t(h);
        // 30 by 17 blocks are 510 addresses, which take 9 bits; an address of 510 or 511 then
        // fails the range check.
        int bits = ceilLog2(pic_size);
        if (bits > 32) return 0;
        uint32_t address = br.bits(static_cast<unsigned>(bits));
        if (br.overrun() || address >= pic_size) return 0;
        // A dependent segment has no slice_type of its own; it shares that of the slice it
        // continues.
        if (dependent) return 0;
    }
    // Without a PPS the count is taken as 0.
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

}  // extern "C"
