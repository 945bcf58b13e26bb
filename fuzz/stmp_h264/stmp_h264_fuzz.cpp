// H.264 readers: SPS, slice header fields and the elementary-stream analysers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "streamsvr_streamparser/stmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const stmp_function_table_t& t = stmp_function_table;
    int32_t len = static_cast<int32_t>(size);
    int32_t w = 0, h = 0, reserved = 0, flag = 0;
    int32_t log2 = t.ParseH264Sps(data, len, &w, &h, &reserved, &flag);
    // Runs the same input again with the last two outputs null.
    t.ParseH264Sps(data, len, &w, &h, nullptr, nullptr);
    t.GetH264SliceType(data, len);
    // Uses the SPS result when it is not negative; otherwise the first byte picks 0 to 19 (45
    // gives 5), and empty input gives 4.
    t.GetH264FieldPicFlag(data, len, log2 >= 0 ? log2 : (size ? data[0] % 20 : 4));
    stmp_es_h264_frame_letter(data, len);
    stmp_es_h264_size(data, len, &w, &h, &flag);
    return 0;
}
