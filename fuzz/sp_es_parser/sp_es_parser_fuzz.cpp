// Input: the bytes of one frame or NAL unit. Each is handed to every parser
// as an exact-size copy, so a read past its end shows; results must stay in
// their documented ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streamparser/es_parser.h"

using namespace Korvex::StreamParser;

namespace {

void Check(bool ok)
{
    if (!ok) {
        abort();
    }
}

void Ask(CESParser& p, const uint8_t* d, int32_t n)
{
    SPFrameInfo info{};
    p.ParseFrame(d, n, &info);
    // Sorenson pictures carry a two-bit type, 3 (reserved) included.
    const int t = p.GetFrameType(d, n);
    Check(t >= -1 && t <= 3);
    p.HasPicture(d, n);
    p.IsNewFrame(d, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16)) {
        return 0;
    }
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t* d = copy.data();
    const int32_t n = static_cast<int32_t>(size);

    CMPEG4ESParser mpeg4;
    CH264ESParser h264;
    CSvacESParser svac;
    CH265ESParser h265;
    CMPEG2ESParser mpeg2;
    CFLV1ESParser flv1;
    Ask(mpeg4, d, n);
    Ask(mpeg2, d, n);
    Ask(flv1, d, n);
    Ask(h265, d, n);
    Ask(svac, d, n);

    // The sequence read first so that the slice reads use what it stored.
    SPSInfo sps{};
    h264.ParseSPS(d, n, &sps);
    Check(sps.interlaced == 0 || sps.interlaced == 1);
    SliceHeaderInfo slice{};
    h264.ParseSliceHeader(d, n, &slice);
    Check(slice.fieldType >= 1 && slice.fieldType <= 3);
    const int field = h264.GetFieldType(d, n);
    Check(field >= 0 && field <= 3);
    Ask(h264, d, n);

    svac.ParseSPS(d, n, &sps);
    SliceHeaderInfo svacSlice{};
    svac.ParseSliceHeader(d, n, &svacSlice);
    Check(svacSlice.fieldType >= 1 && svacSlice.fieldType <= 3);
    int32_t w = 0, h = 0, r = 0;
    ParseSvacSequenceHeader(d, n, &w, &h, &r);
    if (size >= 11) {
        SPFrameInfo info{};
        int found = 0;
        mpeg4.GuessRateFromVol(d + size - 11, &info, &found);
    }
    return 0;
}
