// Start code search shared by the elementary-stream readers.
#ifndef STREAMSVR_STREAMPARSER_STMP_NAL_H
#define STREAMSVR_STREAMPARSER_STMP_NAL_H

#include <cstdint>

namespace stmp {

// Position of the next 00 00 01 at or after from, or -1.
inline int32_t findStartCode(const uint8_t* buf, int32_t len, int32_t from) {
    for (int32_t i = from < 0 ? 0 : from; i + 2 < len; ++i) {
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) return i;
    }
    return -1;
}

}  // namespace stmp

#endif
