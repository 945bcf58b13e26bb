#ifndef STREAMSVR_MIKEY_MIKEYPAYLOADV_H
#define STREAMSVR_MIKEY_MIKEYPAYLOADV_H

#include <memory>

#include "streamsvr_mikey/mikeypayload.h"

namespace Korvex {
namespace StreamSvr {

// Verification: the responder's MAC.
class CMikeyPayloadV : public CMikeyPayload {
public:
    // The MAC (null: zeros) is kept only for HMAC-SHA-1-160.
    CMikeyPayloadV(int macAlg, const uint8_t* verData);
    // Null when the payload does not lie within remaining bytes or its MAC
    // algorithm is unknown.
    static std::unique_ptr<CMikeyPayloadV> parse(const uint8_t* start, int remaining);

    int length() const override;
    int write(uint8_t* out, int outLength) const override;
    void dump() const override;

    void setMac(const uint8_t* mac);
    int macAlg() const { return m_mac_alg; }
    // Null unless the MAC algorithm is HMAC-SHA-1-160.
    const uint8_t* verData() const;

private:
    CMikeyPayloadV(const uint8_t* start, int extent, int macAlg);

    int m_mac_alg;
    uint8_t m_ver_data[MIKEY_MAC_LENGTH];
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
