#ifndef STREAMSVR_MIKEY_MIKEYPAYLOADKEYDATA_H
#define STREAMSVR_MIKEY_MIKEYPAYLOADKEYDATA_H

#include <memory>
#include <vector>

#include "streamsvr_mikey/mikeypayload.h"

namespace Korvex {
namespace StreamSvr {

// Key data types: a generating key, or a traffic key used as it stands
// (with salt: the salt travels in its own field, which is not read).
enum { KEYDATA_TYPE_TGK = 0, KEYDATA_TYPE_TGK_SALT = 1, KEYDATA_TYPE_TEK = 2, KEYDATA_TYPE_TEK_SALT = 3 };

// Key data (only inside a KEMAC): key type, KV type and the key. Salt and
// key-validity data are not carried. The key is wiped when destroyed.
class CMikeyPayloadKeyData : public CMikeyPayload {
public:
    CMikeyPayloadKeyData(int keyType, const uint8_t* keyData, int keyDataLength);
    ~CMikeyPayloadKeyData() override;
    // Null when the payload does not lie within remaining bytes.
    static std::unique_ptr<CMikeyPayloadKeyData> parse(const uint8_t* start, int remaining);

    int length() const override;
    int write(uint8_t* out, int outLength) const override;
    void dump() const override;

    int type() const { return m_type; }
    int kvType() const { return m_kv_type; }
    const uint8_t* keyData() const { return m_key_data.data(); }
    int keyDataLength() const { return static_cast<int>(m_key_data.size()); }

private:
    CMikeyPayloadKeyData(const uint8_t* start, int extent, int keyLength);

    int m_type;
    int m_kv_type;
    std::vector<uint8_t> m_key_data;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
