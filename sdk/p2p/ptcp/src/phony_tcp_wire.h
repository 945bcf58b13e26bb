// Byte order and clock helpers of the engine's two sources.
#ifndef P2P_PTCP_PHONY_TCP_WIRE_H
#define P2P_PTCP_PHONY_TCP_WIRE_H

#include <cstdint>

#include "infra/clock.h"

namespace Korvex {
namespace Nyx {
namespace wire {

inline uint32_t readBe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline uint16_t readBe16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t readLe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

inline void writeBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void writeBe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void writeLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The engine's clock: the low 32 bits of the monotonic milliseconds.
inline uint32_t now()
{
    return static_cast<uint32_t>(Ravud::Clock::monotonicMillis());
}

// Time stamps where 0 means "not set" take 1 instead of a real 0.
inline uint32_t stamp(uint32_t t)
{
    return t != 0 ? t : 1;
}

inline bool before(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) < 0;
}

inline bool notAfter(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) <= 0;
}

}  // namespace wire
}  // namespace Nyx
}  // namespace Korvex

#endif
