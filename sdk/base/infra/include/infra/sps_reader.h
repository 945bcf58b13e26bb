// The sequence parameter sets of H.264 and H.265, read from their RBSP (the
// bytes after the NAL header, emulation prevention removed or not, as the
// caller chooses) through the bounded bit reader. The one reader under the
// codec headers, the elementary-stream parsers and the MP4 writer; each of
// them keeps its own rules on what counts as a failure and which size it
// reports. No state: any thread.
#ifndef INFRA_SPS_READER_H
#define INFRA_SPS_READER_H

#include <cstddef>
#include <cstdint>

#include "infra/bit_reader.h"

namespace Korvex {
namespace Ravud {

// ---- H.264 ----

// Where readers of the same syntax part ways.
struct H264SpsRules {
    // The chroma format, bit depths and scaling lists follow profile_idc 100,
    // 110, 122 and 144 only, instead of every high profile (>= 100, and 83).
    bool fourHighProfilesOnly = false;
    // Always 8 scaling lists, instead of 12 with 4:4:4 chroma.
    bool eightScalingLists = false;
    // A picture order cycle longer than this is refused; negative: no limit.
    int64_t maxPocCycle = -1;
};

struct H264Sps {
    uint32_t profile = 0;
    uint32_t constraints = 0;  // the 8 bits after profile_idc
    uint32_t level = 0;
    uint32_t id = 0;
    uint32_t chromaFormat = 1;
    bool separateColourPlanes = false;
    uint32_t bitDepthLumaMinus8 = 0;
    uint32_t bitDepthChromaMinus8 = 0;
    uint32_t log2MaxFrameNumMinus4 = 0;
    uint32_t pocType = 0;
    uint32_t maxRefFrames = 0;
    uint32_t widthInMbsMinus1 = 0;
    uint32_t heightInMapUnitsMinus1 = 0;
    bool frameMbsOnly = true;
    bool cropping = false;
    uint32_t cropLeft = 0;
    uint32_t cropRight = 0;
    uint32_t cropTop = 0;
    uint32_t cropBottom = 0;
    bool vui = false;
    bool timing = false;
    uint32_t unitsInTick = 0;
    uint32_t timeScale = 0;

    // The coded frame: macroblocks times 16, both fields of a field-coded
    // sequence (map units count per field).
    int64_t codedWidth() const { return (int64_t(widthInMbsMinus1) + 1) * 16; }
    int64_t codedHeight() const { return (int64_t(heightInMapUnitsMinus1) + 1) * 16 * (frameMbsOnly ? 1 : 2); }
    // The picture shown: the coded frame less the cropping, whose units
    // follow the chroma subsampling and count per field when field coded.
    // May be zero or negative for damaged values.
    int64_t width() const;
    int64_t height() const;
};

enum class SpsRead {
    kRefused,  // a value no reader accepts (poc type above 2, a cycle over the limit): stopped there
    kCut,      // the bytes ended before the cropping was read whole
    kVuiCut,   // whole through the cropping; the VUI is cut short
    kWhole,
};

// Reads from br's position (the byte after the NAL header). Fields past
// where the bytes ended read as zero, as do those after a refusal.
SpsRead readH264Sps(CBitReader& br, H264Sps& sps, const H264SpsRules& rules = H264SpsRules());

// ---- H.265 ----

struct H265ProfileTierLevel {
    uint8_t profileByte = 0;     // profile space, tier, profile
    uint32_t compatibility = 0;  // 32 flags
    uint64_t constraints = 0;    // 48 bits
    uint8_t level = 0;
};

struct H265Sps {
    uint32_t vpsId = 0;
    uint32_t maxSubLayersMinus1 = 0;
    H265ProfileTierLevel ptl;
    uint32_t id = 0;
    uint32_t chromaFormat = 0;
    bool separateColourPlanes = false;
    uint32_t width = 0;  // coded luma samples
    uint32_t height = 0;
    bool conformanceWindow = false;
    uint32_t confLeft = 0;
    uint32_t confRight = 0;
    uint32_t confTop = 0;
    uint32_t confBottom = 0;
    uint32_t bitDepthLumaMinus8 = 0;
    uint32_t bitDepthChromaMinus8 = 0;
    uint32_t log2MaxPocLsbMinus4 = 0;
    uint32_t log2MinCbMinus3 = 0;
    uint32_t log2DiffMaxMinCb = 0;

    // The coded picture less the conformance window, whose offsets count in
    // chroma samples. May be zero or negative for damaged values.
    int64_t shownWidth() const;
    int64_t shownHeight() const;
};

// How far to read: each stage includes the ones before.
enum class H265SpsPart {
    kSize,       // through pic_width/height_in_luma_samples
    kWindow,     // the conformance window
    kBitDepths,  // the two bit depths
    kCodingBlocks,  // the POC length, the sub-layer ordering and the coding block sizes
};

struct H265SpsResult {
    enum Fault {
        kNone,
        kCut,                    // the bytes ended (the reader is overrun)
        kSubLayers,              // max_sub_layers_minus1 is 7
        kPtlCut,                 // the general profile, tier and level are short
        kSubLayerProfileCut,     // a sub-layer's profile is short: subLayer
        kSubLayerLevelCut,       // a sub-layer's level is short: subLayer, bitsLeft
        kSpsId,                  // sps_seq_parameter_set_id above 31
        kSizeTooLarge,           // a picture size above 2^31 - 1
        kMinCodingBlock,         // log2 of the minimum coding block above 30
        kCodingBlockDifference,  // the difference of the coding block sizes 31 or more
    };
    Fault fault = kNone;
    int subLayer = 0;
    size_t bitsLeft = 0;
};

// Reads up to part from br's position (the byte after the two-byte NAL
// header) and stops at the first fault.
H265SpsResult readH265Sps(CBitReader& br, H265Sps& sps, H265SpsPart part);

}  // namespace Ravud
}  // namespace Korvex

#endif
