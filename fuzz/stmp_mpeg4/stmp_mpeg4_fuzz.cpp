// MPEG-4 Visual readers: the configuration header and the analysers.
#include <cstddef>
#include <cstdint>

#include "streamsvr_streamparser/stmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    int32_t len = static_cast<int32_t>(size);
    int32_t w = 0, h = 0, res = 0;
    stmp_function_table.ParseMpeg4Header(data, len, &w, &h, &res);
    // Repeats the parse with a null last output, so the same bytes run both with and without a
    // place to store that result.
    stmp_function_table.ParseMpeg4Header(data, len, &w, &h, nullptr);
    stmp_es_mpeg4_frame_letter(data, len);
    stmp_es_mpeg4_size(data, len, &w, &h, &res);
    return 0;
}
