/*
 * Carries the MIKEY verification message: a header of next payload type and MAC algorithm,
 * followed by a MAC only for HMAC-SHA-1. The algorithm fixes the size, so parse, length, write and
 * verData each branch on it. A payload can be built without a MAC and have it filled in later
 * through setMac.
 */
#include "streamsvr_mikey/mikeypayloadv.h"

#include <string.h>

#include "mikeyutil.h"

namespace Korvex {
namespace StreamSvr {

using namespace MikeyUtil;

CMikeyPayloadV::CMikeyPayloadV(int macAlg, const uint8_t* verData)
    : CMikeyPayload(MIKEYPAYLOAD_V_PAYLOAD_TYPE), m_mac_alg(macAlg)
{
    // Clearing first means a null verData leaves zeros in place until setMac supplies the real
    // MAC, and write never copies out uninitialised bytes.
    memset(m_ver_data, 0, sizeof(m_ver_data));
    setMac(verData);
}

CMikeyPayloadV::CMikeyPayloadV(const uint8_t* start, int extent, int macAlg)
    : CMikeyPayload(MIKEYPAYLOAD_V_PAYLOAD_TYPE, start, extent, 0), m_mac_alg(macAlg)
{
    memset(m_ver_data, 0, sizeof(m_ver_data));
    if (m_mac_alg == MIKEY_MAC_HMAC_SHA1_160) {
        memcpy(m_ver_data, start + 2, MIKEY_MAC_LENGTH);
    }
}

std::unique_ptr<CMikeyPayloadV> CMikeyPayloadV::parse(const uint8_t* start, int remaining)
{
    if (start == nullptr) {
        MIKEY_ERR(nullptr, "CMikeyPayloadV::CMikeyPayloadV null pointer\n");
        return nullptr;
    }
    if (remaining < 2) {
        return nullptr;
    }
    const int macAlg = start[1];
    int extent;
    if (macAlg == MIKEY_MAC_NULL) {
        extent = 2;
    } else if (macAlg == MIKEY_MAC_HMAC_SHA1_160) {
        extent = 2 + MIKEY_MAC_LENGTH;
    } else {
        // The payload has no length field, so with an unknown algorithm there is no way to tell
        // where the next payload would start.
        return nullptr;  // unknown extent
    }
    if (extent > remaining) {
        return nullptr;
    }
    return std::unique_ptr<CMikeyPayloadV>(new CMikeyPayloadV(start, extent, macAlg));
}

int CMikeyPayloadV::length() const
{
    return m_mac_alg == MIKEY_MAC_HMAC_SHA1_160 ? 2 + MIKEY_MAC_LENGTH : 2;
}

int CMikeyPayloadV::write(uint8_t* out, int outLength) const
{
    const int n = length();
    if (out == nullptr || outLength < n) {
        return -1;
    }
    out[0] = static_cast<uint8_t>(nextPayloadType());
    out[1] = static_cast<uint8_t>(m_mac_alg);
    if (m_mac_alg == MIKEY_MAC_HMAC_SHA1_160) {
        memcpy(out + 2, m_ver_data, MIKEY_MAC_LENGTH);
    }
    return n;
}

void CMikeyPayloadV::setMac(const uint8_t* mac)
{
    // With the null algorithm, or a null pointer, the call leaves the stored bytes as they were.
    if (m_mac_alg == MIKEY_MAC_HMAC_SHA1_160 && mac != nullptr) {
        memcpy(m_ver_data, mac, MIKEY_MAC_LENGTH);
    }
}

const uint8_t* CMikeyPayloadV::verData() const
{
    // Null tells the caller there is no MAC to compare. Otherwise the pointer refers to this
    // object's own array and must not outlive it.
    return m_mac_alg == MIKEY_MAC_HMAC_SHA1_160 ? m_ver_data : nullptr;
}

void CMikeyPayloadV::dump() const
{
    if (m_mac_alg == MIKEY_MAC_HMAC_SHA1_160) {
        MIKEY_INFO(this, "CMikeyPayloadV m_mac_alg<%d>  m_ver_data<%s>\n", m_mac_alg,
                   hex(m_ver_data, MIKEY_MAC_LENGTH).c_str());
    } else {
        MIKEY_INFO(this, "CMikeyPayloadV m_mac_alg<%d>  m_ver_data<NULL>\n", m_mac_alg);
    }
}

}  // namespace StreamSvr
}  // namespace Korvex
