#ifndef STREAMSVR_MIKEY_SRC_MIKEYUTIL_H
#define STREAMSVR_MIKEY_SRC_MIKEYUTIL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "infra/byte_reader.h"
#include "infra/byte_writer.h"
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

using Ravud::getBe16;
using Ravud::getBe32;
using Ravud::getBe64;
using Ravud::putBe16;
using Ravud::putBe32;
using Ravud::putBe64;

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
