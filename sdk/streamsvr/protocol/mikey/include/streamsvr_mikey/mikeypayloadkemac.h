#ifndef STREAMSVR_MIKEY_MIKEYPAYLOADKEMAC_H
#define STREAMSVR_MIKEY_MIKEYPAYLOADKEMAC_H

#include <memory>
#include <vector>

#include "streamsvr_mikey/mikeypayload.h"

namespace Korvex {
namespace StreamSvr {

class CMikeyPayloads;

// Key data transport: encrypted sub-payloads and an optional 20-byte MAC.
class CMikeyPayloadKEMAC : public CMikeyPayload {
public:
    // Copies the data; the MAC only for MAC algorithm 1 (null: zeros).
    CMikeyPayloadKEMAC(int encrAlg, int encrDataLength, const uint8_t* encrData, int macAlg,
                       const uint8_t* macData);
    // Null when the payload does not lie within remaining bytes or its MAC
    // algorithm is unknown (its extent is then unknown).
    static std::unique_ptr<CMikeyPayloadKEMAC> parse(const uint8_t* start, int remaining);

    int length() const override;
    int write(uint8_t* out, int outLength) const override;
    void dump() const override;

    // Replaces the 20-byte MAC when the MAC algorithm is HMAC-SHA-1-160.
    void setMac(const uint8_t* mac);

    int encrAlg() const { return m_encr_alg; }
    int encrDataLength() const { return m_encr_data_length; }
    const uint8_t* encrData() const { return m_encr_data.data(); }
    int macAlg() const { return m_mac_alg; }
    // Null unless the MAC algorithm is HMAC-SHA-1-160.
    const uint8_t* macData() const;

    // The clear sub-payloads, first of the given kind, under the given key and
    // IV; null for an unknown encryption algorithm. Caller owns the result.
    std::unique_ptr<CMikeyPayloads> decodePayloads(int firstKind, const uint8_t* encrKey,
                                                   int keyLength, const uint8_t* iv) const;

private:
    CMikeyPayloadKEMAC(const uint8_t* start, int extent, int encrAlg, int n, int macAlg);

    int m_encr_alg;
    int m_encr_data_length;
    std::vector<uint8_t> m_encr_data;
    int m_mac_alg;
    uint8_t m_mac_data[MIKEY_MAC_LENGTH];
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
