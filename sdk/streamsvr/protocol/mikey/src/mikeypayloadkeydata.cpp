/*
 * Holds one key, a TGK or TEK, as the payload carried inside a KEMAC. Parsing steps over an
 * attached salt but keeps just the key, and writing emits the key without salt or validity data.
 * The object owns a copy of the key and wipes it on destruction.
 */
#include "streamsvr_mikey/mikeypayloadkeydata.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "mikeyutil.h"

namespace Korvex {
namespace StreamSvr {

using namespace MikeyUtil;

CMikeyPayloadKeyData::CMikeyPayloadKeyData(int keyType, const uint8_t* keyData, int keyDataLength)
    : CMikeyPayload(MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE), m_type(keyType), m_kv_type(0)
{
    if (keyData != nullptr && keyDataLength > 0) {
        m_key_data.assign(keyData, keyData + keyDataLength);
    }
}

// Byte 1 packs two fields: 0x20 gives type 2 and KV type 0. The key starts at offset 4, and its
// length was checked by parse.
CMikeyPayloadKeyData::CMikeyPayloadKeyData(const uint8_t* start, int extent, int keyLength)
    : CMikeyPayload(MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE, start, extent, 0),
      m_type(start[1] >> 4),
      m_kv_type(start[1] & 0x0f),
      m_key_data(start + 4, start + 4 + keyLength)
{
}

// The key is overwritten before its memory is released.
CMikeyPayloadKeyData::~CMikeyPayloadKeyData() { wipe(m_key_data); }

std::unique_ptr<CMikeyPayloadKeyData> CMikeyPayloadKeyData::parse(const uint8_t* start,
                                                                  int remaining)
{
    if (start == nullptr) {
        MIKEY_ERR(nullptr, "CMikeyPayloadKeyData: input param is NULL\n");
        return nullptr;
    }
    if (remaining < 4) {
        MIKEY_ERR(nullptr, "%s:%d,len =%d\n", "mikeypayloadkeydata", __LINE__, remaining);
        return nullptr;
    }
    const int keyLength = getBe16(start + 2);
    int extent = 4 + keyLength;
    if (extent > remaining) {
        return nullptr;
    }
    // Types with a salt carry its length and bytes after the key.
    const int type = start[1] >> 4;
    if (type == KEYDATA_TYPE_TGK_SALT || type == KEYDATA_TYPE_TEK_SALT) {
        if (extent + 2 > remaining) {
            return nullptr;
        }
        // The salt's 16-bit length sits directly after the key. A 16-byte key ends at 20, and a
        // 14-byte salt extends the payload to 20 + 2 + 14 = 36. The salt must be counted even
        // though it is not stored, or the next payload would be read from the wrong place.
        extent += 2 + getBe16(start + extent);
        if (extent > remaining) {
            return nullptr;
        }
    }
    return std::unique_ptr<CMikeyPayloadKeyData>(new CMikeyPayloadKeyData(start, extent, keyLength));
}

// Covers the key alone, so for a parsed payload with a salt it is smaller than the bytes consumed.
int CMikeyPayloadKeyData::length() const { return 4 + keyDataLength(); }

int CMikeyPayloadKeyData::write(uint8_t* out, int outLength) const
{
    const int n = length();
    // The length field has 16 bits, so a key above 65535 bytes is refused rather than truncated.
    if (out == nullptr || outLength < n || keyDataLength() > 0xffff) {
        return -1;
    }
    out[0] = static_cast<uint8_t>(nextPayloadType());
    out[1] = static_cast<uint8_t>((m_type & 0x0f) << 4);  // KV type 0: no validity data
    putBe16(out + 2, static_cast<uint16_t>(keyDataLength()));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!m_key_data.empty()) {
        memcpy(out + 4, m_key_data.data(), m_key_data.size());
    }
    return n;
}

void CMikeyPayloadKeyData::dump() const
{
    std::string text = "MikeyPayloadKeyData: nextPayloadType=<" + std::to_string(nextPayloadType());
    text += "> type=<" + std::to_string(m_type) + ">";
    // Key material never reaches the log: lengths only.
    text += " keyDataPtr=<" + std::to_string(keyDataLength()) + " bytes>";
    text += " saltDataPtr=<0 bytes>";
    text += " kvPtr_type=<NULL> not include kv data,according RFC3830,section 6.13";
    MIKEY_INFO(this, "%s \n", text.c_str());
}

}  // namespace StreamSvr
}  // namespace Korvex
