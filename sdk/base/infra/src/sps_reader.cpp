/*
 * Parses H.264 and H.265 sequence parameter sets from a bit reader into plain structs. Fields are
 * read strictly in bitstream order, so even values nobody keeps must be read or skipped to reach
 * the next one. Running out of data is checked after groups of fields, not after each read.
 * Callers adjust the H.264 parser through a rules struct and can stop the H.265 parser early
 * through its part argument. The size methods then subtract the cropping offsets from the coded
 * size.
 */
#include "infra/sps_reader.h"

#include <cstdint>

namespace Korvex {
namespace Ravud {

namespace {

// Steps over one scaling list; its values only steer the loop.
void skipScalingList(CBitReader& br, int size)
{
    int64_t last = 8;
    int64_t next = 8;
    for (int j = 0; j < size && !br.overrun(); ++j) {
        if (next != 0) {
            const int64_t delta = br.se();
            // Adding 512 keeps the sum positive before the last remainder, since delta % 256 can
            // be as low as -255: last 8 and delta -10 give 510 % 256 = 254, while delta -8 gives 0
            // and ends the list.
            next = (last + delta % 256 + 512) % 256;
        }
        if (next == 0) {
            break;  // the rest of the list repeats the last scale
        }
        last = next;
    }
}

// Tells whether the chroma format, bit depth and scaling fields are present. A wrong answer makes
// the parser read every later field from the wrong position.
bool highProfile(uint32_t profile, const H264SpsRules& rules)
{
    if (rules.fourHighProfilesOnly) {
        return profile == 100 || profile == 110 || profile == 122 || profile == 144;
    }
    return profile >= 100 || profile == 83;
}

void readVui(CBitReader& br, H264Sps& sps)
{
    // The idc is read only if the flag is set, and only the value 255 is followed by an explicit
    // 16-bit width and height.
    if (br.flag() && br.bits(8) == 255) {  // aspect_ratio_info_present_flag, aspect_ratio_idc
        br.skip(32);                       // sar_width, sar_height
    }
    if (br.flag()) {  // overscan_info_present_flag
        br.skip(1);
    }
    if (br.flag()) {  // video_signal_type_present_flag
        br.skip(4);
        if (br.flag()) {  // colour_description_present_flag
            br.skip(24);
        }
    }
    if (br.flag()) {  // chroma_loc_info_present_flag
        br.ue();
        br.ue();
    }
    sps.timing = br.flag();
    if (sps.timing) {
        sps.unitsInTick = br.bits(32);
        sps.timeScale = br.bits(32);
        br.skip(1);  // fixed_frame_rate_flag
    }
}

}  // namespace

// Crop offsets count chroma samples, so a step is 2 luma columns where chroma is halved
// horizontally and 1 otherwise. The offsets are added in 64 bits so that large ones do not wrap;
// the result can be negative if they exceed the coded width.
int64_t H264Sps::width() const
{
    int64_t unit = 2;
    if (chromaFormat == 0 || chromaFormat == 3 || separateColourPlanes) {
        unit = 1;
    }
    return codedWidth() - unit * (int64_t(cropLeft) + cropRight);
}

// Only 4:2:0 halves chroma vertically, so 4:2:2 has a step of 1 here but 2 in width(). For a coded
// height of 1088 in 4:2:0, a bottom offset of 4 gives 1080 with frames only; with field coding the
// step is 4 and an offset of 2 gives the same.
int64_t H264Sps::height() const
{
    int64_t unit = 2;
    if (chromaFormat == 0 || chromaFormat == 2 || chromaFormat == 3 || separateColourPlanes) {
        unit = 1;
    }
    if (!frameMbsOnly) {
        unit *= 2;  // the cropping counts in each field
    }
    return codedHeight() - unit * (int64_t(cropTop) + cropBottom);
}

SpsRead readH264Sps(CBitReader& br, H264Sps& sps, const H264SpsRules& rules)
{
    // Clears what an earlier parse left, so fields that are absent or not reached hold their
    // defaults.
    sps = H264Sps();
    sps.profile = br.bits(8);
    sps.constraints = br.bits(8);
    sps.level = br.bits(8);
    sps.id = br.ue();
    if (highProfile(sps.profile, rules)) {
        sps.chromaFormat = br.ue();
        if (sps.chromaFormat == 3) {
            sps.separateColourPlanes = br.flag();
        }
        sps.bitDepthLumaMinus8 = br.ue();
        sps.bitDepthChromaMinus8 = br.ue();
        br.skip(1);         // qpprime_y_zero_transform_bypass_flag
        if (br.flag()) {    // seq_scaling_matrix_present_flag
            // 6 lists of 16, then 2 of 64, or 6 of 64 with 4:4:4 chroma.
            const int lists = !rules.eightScalingLists && sps.chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists && !br.overrun(); ++i) {
                if (br.flag()) {
                    skipScalingList(br, i < 6 ? 16 : 64);
                }
            }
        }
    }
    sps.log2MaxFrameNumMinus4 = br.ue();
    sps.pocType = br.ue();
    if (sps.pocType == 0) {
        br.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (sps.pocType == 1) {
        br.skip(1);  // delta_pic_order_always_zero_flag
        br.se();     // offset_for_non_ref_pic
        br.se();     // offset_for_top_to_bottom_field
        const uint32_t cycle = br.ue();
        // A negative maxPocCycle turns this limit off; the loop below then still ends once the
        // data runs out.
        if (rules.maxPocCycle >= 0 && cycle > rules.maxPocCycle) {
            return SpsRead::kRefused;
        }
        for (uint32_t i = 0; i < cycle && !br.overrun(); ++i) {
            br.se();
        }
    } else if (sps.pocType > 2) {
        return SpsRead::kRefused;
    }
    sps.maxRefFrames = br.ue();
    br.skip(1);  // gaps_in_frame_num_value_allowed_flag
    sps.widthInMbsMinus1 = br.ue();
    sps.heightInMapUnitsMinus1 = br.ue();
    sps.frameMbsOnly = br.flag();
    if (!sps.frameMbsOnly) {
        br.skip(1);  // mb_adaptive_frame_field_flag
    }
    br.skip(1);  // direct_8x8_inference_flag
    sps.cropping = br.flag();
    if (sps.cropping) {
        sps.cropLeft = br.ue();
        sps.cropRight = br.ue();
        sps.cropTop = br.ue();
        sps.cropBottom = br.ue();
    }
    // Checked before the VUI so that the caller can tell the two cases apart: kCut means the size
    // or cropping fields are incomplete, while kVuiCut means they were read in full and only what
    // follows is short.
    if (br.overrun()) {
        return SpsRead::kCut;
    }
    sps.vui = br.flag();
    if (sps.vui) {
        readVui(br, sps);
    }
    return br.overrun() ? SpsRead::kVuiCut : SpsRead::kWhole;
}

namespace {

bool readProfileTierLevel(CBitReader& br, uint32_t maxSubLayersMinus1, H265ProfileTierLevel& ptl,
                          H265SpsResult& result)
{
    // Set in advance so that the plain early returns report it; the sub-layer checks put a more
    // exact fault in its place, and the end clears it.
    result.fault = H265SpsResult::kPtlCut;
    // 8 bits of profile, 32 of compatibility flags and 48 of constraints.
    if (br.bitsLeft() < 88) {
        return false;
    }
    ptl.profileByte = static_cast<uint8_t>(br.bits(8));
    ptl.compatibility = br.bits(32);
    // A separate statement, because the order of two reads within one expression is not fixed, and
    // the high 16 bits come first.
    const uint64_t high = br.bits(16);
    ptl.constraints = (high << 32) | br.bits(32);
    // Asks for 24 bits: the 8-bit level and the 16 bits of sub-layer flags, even when there are no
    // sub-layers and thus no flags.
    if (br.bitsLeft() <= 23) {
        return false;
    }
    ptl.level = static_cast<uint8_t>(br.bits(8));
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = br.flag();
        levelPresent[i] = br.flag();
    }
    if (maxSubLayersMinus1 > 0) {
        // Fills the flags up to eight pairs: with maxSubLayersMinus1 at 2, two pairs are read and
        // six skipped.
        for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) {
            br.skip(2);  // reserved_zero_2bits
        }
    }
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i]) {
            if (br.bitsLeft() < 88) {
                result.fault = H265SpsResult::kSubLayerProfileCut;
                result.subLayer = static_cast<int>(i);
                return false;
            }
            br.skip(88);
        }
        if (levelPresent[i]) {
            if (br.bitsLeft() < 8) {
                result.fault = H265SpsResult::kSubLayerLevelCut;
                result.subLayer = static_cast<int>(i);
                result.bitsLeft = br.bitsLeft();
                return false;
            }
            br.skip(8);
        }
    }
    if (br.overrun()) {
        return false;
    }
    result.fault = H265SpsResult::kNone;
    return true;
}

}  // namespace

int64_t H265Sps::shownWidth() const
{
    const int64_t unit = !separateColourPlanes && (chromaFormat == 1 || chromaFormat == 2) ? 2 : 1;
    return int64_t(width) - unit * (int64_t(confLeft) + confRight);
}

int64_t H265Sps::shownHeight() const
{
    const int64_t unit = !separateColourPlanes && chromaFormat == 1 ? 2 : 1;
    return int64_t(height) - unit * (int64_t(confTop) + confBottom);
}

H265SpsResult readH265Sps(CBitReader& br, H265Sps& sps, H265SpsPart part)
{
    sps = H265Sps();
    H265SpsResult result;
    sps.vpsId = br.bits(4);
    sps.maxSubLayersMinus1 = br.bits(3);
    if (br.overrun()) {
        result.fault = H265SpsResult::kCut;
        return result;
    }
    // Values up to 6 are accepted, which also bounds the sub-layer loops and keeps them inside
    // their 8-entry arrays.
    if (sps.maxSubLayersMinus1 == 7) {
        result.fault = H265SpsResult::kSubLayers;
        return result;
    }
    br.skip(1);  // sps_temporal_id_nesting_flag
    // Success leaves the fault at kNone, which is what the later returns hand back unless they set
    // another.
    if (!readProfileTierLevel(br, sps.maxSubLayersMinus1, sps.ptl, result)) {
        return result;
    }
    sps.id = br.ue();
    if (sps.id > 31) {
        result.fault = H265SpsResult::kSpsId;
        return result;
    }
    sps.chromaFormat = br.ue();
    if (sps.chromaFormat == 3) {
        sps.separateColourPlanes = br.flag();
    }
    sps.width = br.ue();
    sps.height = br.ue();
    if (br.overrun()) {
        result.fault = H265SpsResult::kCut;
        return result;
    }
    // Keeps both sizes within what a signed 32-bit integer can hold.
    if (sps.width > INT32_MAX || sps.height > INT32_MAX) {
        result.fault = H265SpsResult::kSizeTooLarge;
        return result;
    }
    if (part == H265SpsPart::kSize) {
        return result;
    }
    // An SPS that ends here has no window; a window that is cut short is.
    sps.conformanceWindow = br.flag();
    if (sps.conformanceWindow) {
        sps.confLeft = br.ue();
        sps.confRight = br.ue();
        sps.confTop = br.ue();
        sps.confBottom = br.ue();
        if (br.overrun()) {
            result.fault = H265SpsResult::kCut;
            return result;
        }
    }
    if (part == H265SpsPart::kWindow) {
        return result;
    }
    sps.bitDepthLumaMinus8 = br.ue();
    sps.bitDepthChromaMinus8 = br.ue();
    if (part == H265SpsPart::kBitDepths) {
        if (br.overrun()) {
            result.fault = H265SpsResult::kCut;
        }
        return result;
    }
    sps.log2MaxPocLsbMinus4 = br.ue();
    const bool orderingForAll = br.flag();  // sps_sub_layer_ordering_info_present_flag
    // Without the flag only one set of values is coded, for the highest sub-layer: with
    // maxSubLayersMinus1 at 2 the loop runs once instead of three times.
    for (uint32_t i = orderingForAll ? 0 : sps.maxSubLayersMinus1; i <= sps.maxSubLayersMinus1; ++i) {
        br.ue();  // max_dec_pic_buffering_minus1
        br.ue();  // max_num_reorder_pics
        br.ue();  // max_latency_increase_plus1
    }
    sps.log2MinCbMinus3 = br.ue();
    if (br.overrun()) {
        result.fault = H265SpsResult::kCut;
        return result;
    }
    // Widened first, since adding 3 to a value near the 32-bit limit would wrap to a small number
    // and pass the check.
    if (uint64_t(sps.log2MinCbMinus3) + 3 > 30) {
        result.fault = H265SpsResult::kMinCodingBlock;
        return result;
    }
    sps.log2DiffMaxMinCb = br.ue();
    if (br.overrun()) {
        result.fault = H265SpsResult::kCut;
        return result;
    }
    if (sps.log2DiffMaxMinCb >= 31) {
        result.fault = H265SpsResult::kCodingBlockDifference;
        return result;
    }
    return result;
}

}  // namespace Ravud
}  // namespace Korvex
