// Bit-reading helpers of the elementary-stream parsers.
#ifndef STREAMPARSER_SRC_ES_BITS_H
#define STREAMPARSER_SRC_ES_BITS_H

#include <cstdint>

#include "streamparser/parser_helpers.h"

namespace Korvex {
namespace StreamParser {

// Skips any number of bits. Past the end every bit reads as zero, so a
// count taken from damaged data (up to 2^32) stops there instead of
// stepping through it.
inline void SkipBits(CSPBitReader& br, int64_t n)
{
    while (n > 0 && br.BitsRead() <= static_cast<int64_t>(br.Length()) * 8) {
        const int step = n > 32 ? 32 : static_cast<int>(n);
        br.Skip(step);
        n -= step;
    }
}

// Reads n bits for any n: 0 for n <= 0; for n > 32 the last 32 bits.
inline uint32_t ReadBits(CSPBitReader& br, int64_t n)
{
    if (n <= 0) {
        return 0;
    }
    if (n > 32) {
        SkipBits(br, n - 32);
        n = 32;
    }
    return br.Read(static_cast<int>(n));
}

}  // namespace StreamParser
}  // namespace Korvex

#endif
