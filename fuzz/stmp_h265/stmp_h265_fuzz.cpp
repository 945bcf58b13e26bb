// H.265 readers: emulation prevention removal, the SPS (table entry and full
// reader), the PPS and the slice segment header (type and picture order
// count).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "streamsvr_streamparser/stmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    int32_t len = static_cast<int32_t>(size);
    stmp_buffer unit{};
    if (stmp_remove_emulation_prevention(data, len, &unit) != 0) return 0;
    int32_t w = 0, h = 0;
    stmp_function_table.ParseH265Sps(unit.data, unit.len, &w, &h);
    stmp_h265_sps sps{};
    stmp_h265_pps pps{};
    bool haveSps = stmp_h265_parse_sps(unit.data, unit.len, &sps) == 0;
    bool havePps = stmp_h265_parse_pps(unit.data, unit.len, &pps) == 0;
    int32_t type = unit.len > 0 ? unit.data[0] % 24 : 1;
    stmp_h265_slice_type(unit.data, unit.len, type, havePps ? &pps : nullptr, haveSps ? &sps : nullptr);
    stmp_h265_slice_type(unit.data, unit.len, type, nullptr, nullptr);
    if (haveSps) {
        const int32_t lsb = stmp_h265_slice_poc_lsb(unit.data, unit.len, type, havePps ? &pps : nullptr, &sps);
        if (lsb >= (1 << 16)) std::abort();
    }
    stmp_h265_slice_poc_lsb(unit.data, unit.len, type, nullptr, nullptr);
    std::free(unit.data);
    return 0;
}
