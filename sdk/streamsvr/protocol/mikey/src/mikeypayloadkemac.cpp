/*
 * Carries encrypted key data together with the MAC that closes a MIKEY message. The wire layout is
 * next type, encryption algorithm, a 16-bit length, the data, the MAC algorithm and then a MAC
 * whose size depends on that algorithm. parse, length and write must agree on this layout. The
 * class stores and copies the bytes; it neither encrypts nor computes the MAC itself.
 */
#include "streamsvr_mikey/mikeypayloadkemac.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "mikeyutil.h"

namespace Korvex {
namespace StreamSvr {

using namespace MikeyUtil;

// A negative length is treated as zero. With null data the buffer is filled with zeros to the
// stated length, so write always has that many bytes to copy.
CMikeyPayloadKEMAC::CMikeyPayloadKEMAC(int encrAlg, int encrDataLength, const uint8_t* encrData,
                                       int macAlg, const uint8_t* macData)
    : CMikeyPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE),
      m_encr_alg(encrAlg),
      m_encr_data_length(encrDataLength < 0 ? 0 : encrDataLength),
      m_mac_alg(macAlg)
{
    if (encrData != nullptr && m_encr_data_length > 0) {
        m_encr_data.assign(encrData, encrData + m_encr_data_length);
    } else {
        m_encr_data.assign(m_encr_data_length, 0);
    }
    memset(m_mac_data, 0, sizeof(m_mac_data));
    // The MAC may be left null here and supplied later through setMac; until then it is all zeros.
    if (m_mac_alg == MIKEY_MAC_HMAC_SHA1_160 && macData != nullptr) {
        memcpy(m_mac_data, macData, MIKEY_MAC_LENGTH);
    }
    MIKEY_INFO(this, "CMikeyPayloadKEMAC[%p] m_encr_data_length=%d\n", static_cast<void*>(this),
               m_encr_data_length);
}

// Expects offsets already checked by parse: data starts at 4, the MAC algorithm is at 4 + n, and
// the MAC starts at 5 + n.
CMikeyPayloadKEMAC::CMikeyPayloadKEMAC(const uint8_t* start, int extent, int encrAlg, int n,
                                       int macAlg)
    : CMikeyPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE, start, extent, 0),
      m_encr_alg(encrAlg),
      m_encr_data_length(n),
      m_encr_data(start + 4, start + 4 + n),
      m_mac_alg(macAlg)
{
    memset(m_mac_data, 0, sizeof(m_mac_data));
    if (m_mac_alg == MIKEY_MAC_HMAC_SHA1_160) {
        memcpy(m_mac_data, start + 5 + n, MIKEY_MAC_LENGTH);
    }
}

std::unique_ptr<CMikeyPayloadKEMAC> CMikeyPayloadKEMAC::parse(const uint8_t* start, int remaining)
{
    if (start == nullptr || remaining < 5) {
        return nullptr;
    }
    const int n = getBe16(start + 2);
    // The MAC algorithm byte sits after the variable data, so this check must pass before it can
    // be read. The MAC itself is checked separately, once its size is known. For n = 34 with a
    // 20-byte SHA-1 MAC, 39 bytes are needed first and 59 in total.
    if (4 + n + 1 > remaining) {
        return nullptr;
    }
    const int macAlg = start[4 + n];
    int extent;
    if (macAlg == MIKEY_MAC_NULL) {
        extent = n + 5;
    } else if (macAlg == MIKEY_MAC_HMAC_SHA1_160) {
        extent = n + 5 + MIKEY_MAC_LENGTH;
    } else {
        return nullptr;  // unknown extent
    }
    if (extent > remaining) {
        return nullptr;
    }
    return std::unique_ptr<CMikeyPayloadKEMAC>(
        new CMikeyPayloadKEMAC(start, extent, start[1], n, macAlg));
}

int CMikeyPayloadKEMAC::length() const
{
    return m_encr_data_length + 5 + (m_mac_alg == MIKEY_MAC_HMAC_SHA1_160 ? MIKEY_MAC_LENGTH : 0);
}

int CMikeyPayloadKEMAC::write(uint8_t* out, int outLength) const
{
    const int n = length();
    if (out == nullptr || outLength < n) {
        return -1;
    }
    out[0] = static_cast<uint8_t>(nextPayloadType());
    out[1] = static_cast<uint8_t>(m_encr_alg);
    putBe16(out + 2, static_cast<uint16_t>(m_encr_data_length));
    if (m_encr_data_length > 0) {
        memcpy(out + 4, m_encr_data.data(), m_encr_data_length);
    }
    out[4 + m_encr_data_length] = static_cast<uint8_t>(m_mac_alg);
    if (m_mac_alg == MIKEY_MAC_HMAC_SHA1_160) {
        memcpy(out + 5 + m_encr_data_length, m_mac_data, MIKEY_MAC_LENGTH);
    }
    return n;
}

// Replaces the MAC in place without changing length(), so a payload can be laid out before its MAC
// is known. Does nothing for a null pointer or another MAC algorithm.
void CMikeyPayloadKEMAC::setMac(const uint8_t* mac)
{
    if (m_mac_alg == MIKEY_MAC_HMAC_SHA1_160 && mac != nullptr) {
        memcpy(m_mac_data, mac, MIKEY_MAC_LENGTH);
    }
}

// Null for algorithms without a MAC, so that the zeroed buffer is not taken for a real one.
const uint8_t* CMikeyPayloadKEMAC::macData() const
{
    return m_mac_alg == MIKEY_MAC_HMAC_SHA1_160 ? m_mac_data : nullptr;
}

void CMikeyPayloadKEMAC::dump() const
{
    std::string text = "MikeyPayloadKEMAC: encrAlgValue=<" + std::to_string(m_encr_alg) + ">";
    text += " encrDataLengthValue=<" + std::to_string(m_encr_data_length) + ">";
    // Unencrypted key data is a secret in clear: its length only.
    if (m_encr_alg == MIKEY_ENCR_NULL) {
        text += " encrDataPtr=<" + std::to_string(m_encr_data_length) + " bytes>";
    } else {
        text += " encrDataPtr=<" + hex(m_encr_data.data(), m_encr_data_length) + ">";
    }
    text += " macAlgValue=<" + std::to_string(m_mac_alg) + ">";
    text += " macDataPtr=<";
    if (m_mac_alg == MIKEY_MAC_HMAC_SHA1_160) {
        text += hex(m_mac_data, MIKEY_MAC_LENGTH);
    }
    text += ">";
    MIKEY_INFO(this, "%s\n", text.c_str());
}

}  // namespace StreamSvr
}  // namespace Korvex
