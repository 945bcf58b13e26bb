/*
 * Creates, parses, writes and checks the MIKEY timestamp payload, which holds either a 32-bit
 * counter or a 64-bit NTP value. The type decides the size, 6 or 10 bytes, and parse, length and
 * write must agree on that. New stamps and the freshness check both take the time from
 * mikeyNtpNow, so they share the same zone adjustment.
 */
#include "streamsvr_mikey/mikeypayloadt.h"

#include <string.h>
#include <time.h>

#include <mutex>

#include "mikeyutil.h"

namespace Korvex {
namespace StreamSvr {

using namespace MikeyUtil;

namespace {

const uint64_t kNtpEpochOffset = 2208988800ULL;  // 1900-01-01 to 1970-01-01

long zoneOffsetWest()
{
    static std::once_flag once;
    static long offset = 0;
    // The zone is read once per process, so a later change of time zone does not alter the offset.
    // tzset must run first because it sets timezone.
    std::call_once(once, [] {
        tzset();
        offset = timezone;
    });
    return offset;
}

}  // namespace

uint64_t mikeyNtpNow()
{
    int64_t seconds = 0;
    int64_t micros = 0;
    wallClock(seconds, micros);
    // Peers stamp local time this way (UTC plus the zone's offset west), so we
    // do the same for them to compare.
    const uint32_t ntpSeconds =
        static_cast<uint32_t>(static_cast<uint64_t>(seconds + zoneOffsetWest()) + kNtpEpochOffset);
    // Scales microseconds to units of 1/2^32 second, the factor being 2^32 / 10^6. Half a second,
    // 500000, becomes 2147483648, and the largest input, 999999, still fits in 32 bits.
    const uint32_t fraction = static_cast<uint32_t>(static_cast<double>(micros) * 4294.967296);
    return static_cast<uint64_t>(ntpSeconds) << 32 | fraction;
}

CMikeyPayloadT::CMikeyPayloadT()
    : CMikeyPayload(MIKEYPAYLOAD_T_PAYLOAD_TYPE), m_ts_type(T_TYPE_NTP_UTC), m_ts(mikeyNtpNow())
{
}

CMikeyPayloadT::CMikeyPayloadT(int tsType, uint64_t ts)
    : CMikeyPayload(MIKEYPAYLOAD_T_PAYLOAD_TYPE), m_ts_type(tsType), m_ts(ts)
{
}

CMikeyPayloadT::CMikeyPayloadT(const uint8_t* start, int extent, int tsType, uint64_t ts)
    : CMikeyPayload(MIKEYPAYLOAD_T_PAYLOAD_TYPE, start, extent, 0), m_ts_type(tsType), m_ts(ts)
{
}

std::unique_ptr<CMikeyPayloadT> CMikeyPayloadT::parse(const uint8_t* start, int remaining)
{
    if (start == nullptr) {
        MIKEY_ERR(nullptr, "construction input param is null\n");
        return nullptr;
    }
    if (remaining < 2) {
        return nullptr;
    }
    const int type = start[1];
    if (type == T_TYPE_COUNTER) {
        if (remaining < 6) {
            return nullptr;
        }
        return std::unique_ptr<CMikeyPayloadT>(new CMikeyPayloadT(start, 6, type, getBe32(start + 2)));
    }
    // An unknown type is only logged here and is then read as a ten-byte payload, matching
    // length(). checkOffset later returns true for it.
    if (type != T_TYPE_NTP_UTC && type != T_TYPE_NTP) {
        MIKEY_ERR(nullptr, "error type: %d\n", type);
    }
    if (remaining < 10) {
        return nullptr;
    }
    return std::unique_ptr<CMikeyPayloadT>(new CMikeyPayloadT(start, 10, type, getBe64(start + 2)));
}

int CMikeyPayloadT::length() const { return m_ts_type == T_TYPE_COUNTER ? 6 : 10; }

int CMikeyPayloadT::write(uint8_t* out, int outLength) const
{
    const int n = length();
    if (out == nullptr || outLength < n) {
        return -1;
    }
    memset(out, 0, n);
    out[0] = static_cast<uint8_t>(nextPayloadType());
    out[1] = static_cast<uint8_t>(m_ts_type);
    if (m_ts_type == T_TYPE_COUNTER) {
        putBe32(out + 2, static_cast<uint32_t>(m_ts));
    } else {
        putBe64(out + 2, m_ts);
    }
    return n;
}

// Returns true when the stamp must not be accepted, false when it is close enough to now. Counters
// and unknown types cannot be compared, so they return true as well. Only whole seconds count; the
// fraction is ignored.
bool CMikeyPayloadT::checkOffset(uint64_t maxOffsetSeconds) const
{
    if (m_ts_type == T_TYPE_COUNTER) {
        MIKEY_WARN(this, "Cannot compute a time offset with a counter ts\n");
        return true;
    }
    if (m_ts_type != T_TYPE_NTP_UTC && m_ts_type != T_TYPE_NTP) {
        MIKEY_WARN(this, "Unknown type of time stamp in T payload\n");
        return true;
    }
    // NTP seconds wrap every 136 years; the signed 32-bit difference is right
    // across the wrap.
    const uint32_t nowSeconds = static_cast<uint32_t>(mikeyNtpNow() >> 32);
    // With now at 5 and a stamp of 0xFFFFFFFB, the unsigned subtraction gives 10, the true
    // distance across the wrap. Widening to 64 bits lets the next line negate even the lowest
    // 32-bit value without overflow.
    const int64_t diff = static_cast<int32_t>(nowSeconds - static_cast<uint32_t>(m_ts >> 32));
    const uint64_t distance = static_cast<uint64_t>(diff < 0 ? -diff : diff);
    if (distance > maxOffsetSeconds) {
        MIKEY_WARN(this, "time stamp %lld s away from now, allowed %llu s\n",
                   static_cast<long long>(diff), static_cast<unsigned long long>(maxOffsetSeconds));
        return true;
    }
    return false;
}

void CMikeyPayloadT::dump() const
{
    MIKEY_INFO(this, "CMikeyPayloadT: NextPayloadType=<%d> m_ts_type type=<%d> m_ts=<%llu>\n",
               nextPayloadType(), m_ts_type, static_cast<unsigned long long>(m_ts));
}

}  // namespace StreamSvr
}  // namespace Korvex
