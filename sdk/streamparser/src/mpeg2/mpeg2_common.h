// What the MPEG-2 readers share: the start-code scan, the 33-bit time stamp
// field and the frame analysis parser for an encode type.
#ifndef STREAMPARSER_SRC_MPEG2_COMMON_H
#define STREAMPARSER_SRC_MPEG2_COMMON_H

#include <cstdint>
#include <cstring>
#include <new>

#include "streamparser/es_parser.h"

namespace Korvex {
namespace StreamParser {

// Position of the next 00 00 01 at or after from, or -1.
inline int32_t FindStartCode(const uint8_t* d, int32_t n, int32_t from)
{
    for (int32_t i = from; i + 3 <= n;) {
        const void* hit = std::memchr(d + i + 2, 1, static_cast<size_t>(n - i - 2));
        if (hit == nullptr) {
            return -1;
        }
        const int32_t s = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - d) - 2;
        if (d[s] == 0 && d[s + 1] == 0) {
            return s;
        }
        i = s + 1;
    }
    return -1;
}

// The 33-bit time stamp of a five-byte PTS or DTS field.
inline uint64_t ReadPts(const uint8_t* t)
{
    uint64_t v = static_cast<uint64_t>((t[0] >> 1) & 7) << 30;
    v |= static_cast<uint64_t>(t[1]) << 22;
    v |= static_cast<uint64_t>(t[2] >> 1) << 15;
    v |= static_cast<uint64_t>(t[3]) << 7;
    v |= static_cast<uint64_t>(t[4] >> 1);
    return v;
}

// A new parser for MPEG-4, H.264, H.265, MPEG-2 or SVAC video; null for
// another type or when memory runs out.
inline CESParser* NewESParser(int encodeType)
{
    switch (encodeType) {
    case SP_ENCODE_MPEG4:
        return new (std::nothrow) CMPEG4ESParser;
    case SP_ENCODE_H264:
        return new (std::nothrow) CH264ESParser;
    case SP_ENCODE_H265:
        return new (std::nothrow) CH265ESParser;
    case SP_ENCODE_MPEG2:
        return new (std::nothrow) CMPEG2ESParser;
    case SP_ENCODE_SVAC:
        return new (std::nothrow) CSvacESParser;
    default:
        return nullptr;
    }
}

}  // namespace StreamParser
}  // namespace Korvex

#endif
