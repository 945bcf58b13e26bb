#ifndef STREAMSVR_MIKEY_MIKEYPAYLOADRAND_H
#define STREAMSVR_MIKEY_MIKEYPAYLOADRAND_H

#include <memory>
#include <vector>

#include "streamsvr_mikey/mikeypayload.h"

namespace Korvex {
namespace StreamSvr {

// RAND: the exchange's random value, in clear on the wire.
class CMikeyPayloadRAND : public CMikeyPayload {
public:
    enum { kBuiltLength = 16 };

    // 16 bytes from the system's cryptographic generator; none (length 0)
    // when it failed.
    CMikeyPayloadRAND();
    // Null when the payload does not lie within remaining bytes.
    static std::unique_ptr<CMikeyPayloadRAND> parse(const uint8_t* start, int remaining);

    int length() const override;
    int write(uint8_t* out, int outLength) const override;
    void dump() const override;

    const uint8_t* randData() const { return m_rand.data(); }
    int randLength() const { return static_cast<int>(m_rand.size()); }

private:
    CMikeyPayloadRAND(const uint8_t* start, int extent);

    std::vector<uint8_t> m_rand;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
