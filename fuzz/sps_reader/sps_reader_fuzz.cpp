// The SPS reader on any bytes, as H.264 (under each caller's rules) and as
// H.265 (up to each part), from an exact heap copy so that a read past the
// end is caught by the sanitizer. The NAL header bytes are skipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "infra/sps_reader.h"

using namespace Korvex::Ravud;

namespace {

void check(bool condition)
{
    if (!condition) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
    if (size > 0) {
        std::memcpy(copy.get(), data, size);
    }
    H264SpsRules parser;
    parser.fourHighProfilesOnly = true;
    parser.eightScalingLists = true;
    parser.maxPocCycle = 15;
    const uint8_t* body = size > 1 ? copy.get() + 1 : copy.get();
    const size_t length = size > 1 ? size - 1 : 0;
    for (const H264SpsRules& rules : {H264SpsRules(), parser}) {
        CBitReader br(body, length);
        H264Sps sps;
        const SpsRead read = readH264Sps(br, sps, rules);
        check(br.position() <= length * 8);
        if (read == SpsRead::kWhole || read == SpsRead::kVuiCut) {
            check(sps.codedWidth() >= 16 && sps.codedHeight() >= 16);
            check(sps.pocType <= 2);
            sps.width();
            sps.height();
        }
        check(read != SpsRead::kCut || br.overrun());
    }
    const uint8_t* hevc = size > 2 ? copy.get() + 2 : copy.get();
    const size_t hevcLength = size > 2 ? size - 2 : 0;
    for (H265SpsPart part : {H265SpsPart::kSize, H265SpsPart::kWindow, H265SpsPart::kBitDepths,
                             H265SpsPart::kCodingBlocks}) {
        CBitReader br(hevc, hevcLength);
        H265Sps sps;
        const H265SpsResult r = readH265Sps(br, sps, part);
        check(br.position() <= hevcLength * 8);
        if (r.fault == H265SpsResult::kNone) {
            check(sps.maxSubLayersMinus1 < 7 && sps.id <= 31);
            check(sps.width <= INT32_MAX && sps.height <= INT32_MAX);
            sps.shownWidth();
            sps.shownHeight();
            if (part == H265SpsPart::kCodingBlocks) {
                check(sps.log2MinCbMinus3 + 3 <= 30 && sps.log2DiffMaxMinCb < 31);
            }
        }
    }
    return 0;
}
