// How much of a picture the H.264 and H.265 frame analysis needs: its
// parameter sets and first slice header lie before the end of the first
// slice's first bytes; the rest is slice data the analysis only walks over.
#ifndef STREAMPARSER_SRC_ANALYSIS_PREFIX_H
#define STREAMPARSER_SRC_ANALYSIS_PREFIX_H

#include <cstdint>
#include <cstring>

#include "streamparser/es_parser.h"

namespace Korvex {
namespace StreamParser {

inline int32_t AnalysisPrefix(int encodeType, const uint8_t* d, int32_t n)
{
    constexpr int32_t kSliceHeaderBytes = 96;
    if (d == nullptr || (encodeType != SP_ENCODE_H264 && encodeType != SP_ENCODE_H265)) {
        return n;
    }
    for (int32_t i = 0; i + 4 <= n;) {
        const void* hit = std::memchr(d + i + 2, 1, static_cast<size_t>(n - i - 3));
        if (hit == nullptr) {
            break;
        }
        const int32_t s = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - d) - 2;
        if (d[s] == 0 && d[s + 1] == 0) {
            const uint8_t h = d[s + 3];
            const bool slice = encodeType == SP_ENCODE_H264 ? ((h & 0x1F) == 1 || (h & 0x1F) == 5)
                                                           : CH265ESParser::IsVclNalType((h >> 1) & 0x3F);
            if (slice) {
                return n - s > kSliceHeaderBytes ? s + kSliceHeaderBytes : n;
            }
        }
        i = s + 1;
    }
    return n;
}

}  // namespace StreamParser
}  // namespace Korvex

#endif
