#ifndef STREAMSVR_MIKEY_SRC_MIKEYUTIL_H
#define STREAMSVR_MIKEY_SRC_MIKEYUTIL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "infra/thread_id.h"
#include "streamsvr/svrlog.h"

// Every MIKEY log line goes through here (toolkit log, empty module name; the
// source unit is the file name).
#define MIKEY_LOG(obj, level, ...)                                                                   \
    svr_log_print_obj(::Korvex::StreamSvr::CSvrLog::instance(), (obj),                              \
                      ::Korvex::Ravud::getCurrentThreadId(), __FILE__, __LINE__, "", (level),        \
                      __VA_ARGS__)
#define MIKEY_ERR(obj, ...) MIKEY_LOG(obj, ::Korvex::StreamSvr::SVR_LOG_ERR, __VA_ARGS__)
#define MIKEY_WARN(obj, ...) MIKEY_LOG(obj, ::Korvex::StreamSvr::SVR_LOG_WARN, __VA_ARGS__)
#define MIKEY_INFO(obj, ...) MIKEY_LOG(obj, ::Korvex::StreamSvr::SVR_LOG_INFO, __VA_ARGS__)

namespace Korvex {
namespace StreamSvr {
namespace MikeyUtil {

inline uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t getBe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t getBe64(const uint8_t* p)
{
    return static_cast<uint64_t>(getBe32(p)) << 32 | getBe32(p + 4);
}
inline void putBe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void putBe64(uint8_t* p, uint64_t v)
{
    putBe32(p, static_cast<uint32_t>(v >> 32));
    putBe32(p + 4, static_cast<uint32_t>(v));
}

// Lowercase hex, two digits per byte.
std::string hex(const uint8_t* data, int length);

// HMAC-SHA-1 (20 bytes into out); false on failure.
bool hmacSha1(const uint8_t* key, int keyLength, const uint8_t* data, size_t dataLength,
              uint8_t* out);

// Overwrites and empties a buffer that held key material.
void wipe(std::vector<uint8_t>& bytes);

// Whether the initiator message (CSB ID, RAND) was accepted before; remembers
// it otherwise. full: every remembered message is still inside the window and
// the cache holds as many as it may, so the new one cannot be remembered and
// is refused. Always fresh while the cache is off.
enum class ReplayCheck { fresh, replayed, full };
ReplayCheck checkReplay(uint32_t csbId, const uint8_t* rand, int randLength);

// The kit's wall clock (seconds and microseconds since 1970).
void wallClock(int64_t& seconds, int64_t& micros);

}  // namespace MikeyUtil
}  // namespace StreamSvr
}  // namespace Korvex

#endif
