// Big-endian fields of ISO media boxes held in memory, and the box search
// the readers use. The callers check the bytes are there before reading.
#ifndef STREAMPARSER_SRC_MP4_BYTES_H
#define STREAMPARSER_SRC_MP4_BYTES_H

#include <cstdint>

#include "infra/print_log.h"
#include "infra/thread_id.h"

#define SP_MP4_LOG(level, format, ...)                                                                          \
    ::Korvex::Ravud::logModule((level), "Unknown", __FILE__, __func__, __LINE__, "Unknown",                   \
                               "[%s:%d] tid:%d, " format, ::Korvex::Ravud::sourceBaseName(__FILE__), __LINE__, \
                               ::Korvex::Ravud::getCurrentThreadId(), ##__VA_ARGS__)

namespace Korvex {
namespace StreamParser {
namespace Mp4 {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return (static_cast<uint64_t>(Be32(p)) << 32) | Be32(p + 4); }
constexpr uint32_t FourCC(char a, char b, char c, char d)
{
    return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint8_t>(d);
}

// A box found in a buffer: its start and its size bounded by the buffer.
struct BoxSpan {
    const uint8_t* start;
    int64_t size;
};

// The first box whose type bytes occur anywhere in bytes (the box starts 4
// bytes before them; a start before the buffer does not count). Its size
// field bounded by the bytes left; a size below 8 counts as the rest.
// start null when none.
BoxSpan FindBox(uint32_t type, const uint8_t* bytes, int64_t length);

}  // namespace Mp4
}  // namespace StreamParser
}  // namespace Korvex

#endif
