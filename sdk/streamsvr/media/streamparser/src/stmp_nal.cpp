// Emulation prevention removal for the readers that need unescaped NAL units.
#include <cstdlib>

#include "stmp_routines.h"

// On success the caller owns out->data and releases it with free; on failure out is untouched. The
// result can't outgrow the input, so len bytes suffice.
extern "C" int32_t stmp_remove_emulation_prevention(const uint8_t* buf, int32_t len, stmp_buffer* out) {
    if (!buf || len <= 0 || !out) return -1;
    auto* dst = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(len)));
    if (!dst) return -2;
    int32_t n = 0;
    int32_t i = 0;
    bool ended = false;
    while (i + 2 < len) {
        if (buf[i] == 0 && buf[i + 1] == 0) {
            // A start code ends the unit.
            if (buf[i + 2] == 1 || (buf[i + 2] == 0 && i + 3 < len && buf[i + 3] == 1)) {
                ended = true;
                break;
            }
            // Drops the 3 and starts counting zeros afresh: 65 00 00 03 01 becomes 65 00 00 01.
            if (buf[i + 2] == 3) {
                dst[n++] = 0;
                dst[n++] = 0;
                i += 3;
                continue;
            }
        }
        dst[n++] = buf[i++];
    }
    // The last bytes are too few for a three-byte pattern and are copied as they are.
    if (!ended) {
        while (i < len) dst[n++] = buf[i++];
    }
    out->data = dst;
    out->len = n;
    return 0;
}
