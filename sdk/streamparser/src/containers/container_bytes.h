// Fixed-width fields of the container formats, read from bytes the caller
// has checked are there.
#ifndef STREAMPARSER_SRC_CONTAINER_BYTES_H
#define STREAMPARSER_SRC_CONTAINER_BYTES_H

#include <cstdint>

namespace Korvex {
namespace StreamParser {
namespace Bin {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be24(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t Be32(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 24) | Be24(p + 1); }
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(Le16(p)) | (static_cast<uint32_t>(Le16(p + 2)) << 16);
}

}  // namespace Bin
}  // namespace StreamParser
}  // namespace Korvex

#endif
