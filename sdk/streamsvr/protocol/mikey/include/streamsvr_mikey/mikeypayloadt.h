#ifndef STREAMSVR_MIKEY_MIKEYPAYLOADT_H
#define STREAMSVR_MIKEY_MIKEYPAYLOADT_H

#include <memory>

#include "streamsvr_mikey/mikeypayload.h"

namespace Korvex {
namespace StreamSvr {

enum {
    T_TYPE_NTP_UTC = 0,
    T_TYPE_NTP = 1,
    T_TYPE_COUNTER = 2,
};

// Timestamp: 8 bytes of NTP time, or a 4-byte counter.
class CMikeyPayloadT : public CMikeyPayload {
public:
    // The current time as NTP-UTC (see mikeyNtpNow).
    CMikeyPayloadT();
    CMikeyPayloadT(int tsType, uint64_t ts);
    // Null when the payload does not lie within remaining bytes.
    static std::unique_ptr<CMikeyPayloadT> parse(const uint8_t* start, int remaining);

    int length() const override;
    int write(uint8_t* out, int outLength) const override;
    void dump() const override;

    // True when the timestamp is refused: a counter or unknown type, or an NTP
    // time further than maxOffsetSeconds from mikeyNtpNow().
    bool checkOffset(uint64_t maxOffsetSeconds) const;

    uint64_t ts() const { return m_ts; }
    int tsType() const { return m_ts_type; }

private:
    CMikeyPayloadT(const uint8_t* start, int extent, int tsType, uint64_t ts);

    int m_ts_type;
    uint64_t m_ts;
};

// The current time in the form this system stamps: NTP seconds of UTC plus the
// local zone's offset west of UTC, and a 32-bit fraction. Any thread.
uint64_t mikeyNtpNow();

}  // namespace StreamSvr
}  // namespace Korvex

#endif
