// MPEG-2 video analyser.
#include <cstddef>
#include <cstdint>

#include "streamsvr_streamparser/stmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs above 1 MiB are skipped, which also keeps the cast to int32_t below from overflowing.
    if (size > (1u << 20)) return 0;
    int32_t w = 0, h = 0, rate = 0, letter = 0;
    stmp_es_mpeg2_analyse(data, static_cast<int32_t>(size), &w, &h, &rate, &letter);
    return 0;
}
