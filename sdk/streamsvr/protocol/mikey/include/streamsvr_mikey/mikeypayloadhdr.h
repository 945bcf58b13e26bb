#ifndef STREAMSVR_MIKEY_MIKEYPAYLOADHDR_H
#define STREAMSVR_MIKEY_MIKEYPAYLOADHDR_H

#include <memory>

#include "streamsvr_mikey/mikeycsidmapsrtp.h"
#include "streamsvr_mikey/mikeypayload.h"

namespace Korvex {
namespace StreamSvr {

// Data types of the common header.
enum {
    HDR_DATA_TYPE_PSK_INIT = 0,
    HDR_DATA_TYPE_PSK_RESP = 1,
    HDR_DATA_TYPE_PK_INIT = 2,
    HDR_DATA_TYPE_PK_RESP = 3,
    HDR_DATA_TYPE_DH_INIT = 4,
    HDR_DATA_TYPE_DH_RESP = 5,
    HDR_DATA_TYPE_ERROR = 6,
    HDR_DATA_TYPE_DHHMAC_INIT = 7,
    HDR_DATA_TYPE_DHHMAC_RESP = 8,
    HDR_DATA_TYPE_RSA_R_INIT = 9,
    HDR_DATA_TYPE_RSA_R_RESP = 10,
};

enum {
    MIKEY_PRF_MIKEY_1 = 0,
    MIKEY_PRF_MIKEY_256 = 1,
    MIKEY_PRF_MIKEY_384 = 2,
    MIKEY_PRF_MIKEY_512 = 3,
};

enum { HDR_CS_ID_MAP_TYPE_SRTP_ID = 0 };

// The common header: 10 bytes and 9 per crypto session.
class CMikeyPayloadHDR : public CMikeyPayload {
public:
    enum { kFixedLength = 10 };

    // Copies the map (none: empty).
    CMikeyPayloadHDR(int dataType, int vFlag, int prfFunc, uint32_t csbId, int nCs, int mapType,
                     const CMikeyCsIdMapSRTP* map);
    // Parses the header at the start of a message; null when the bytes are
    // shorter than 10 + 9 x #CS.
    static std::unique_ptr<CMikeyPayloadHDR> parse(const uint8_t* start, int remaining);

    int length() const override;
    int write(uint8_t* out, int outLength) const override;
    void dump() const override;

    int version() const { return m_version; }
    int dataType() const { return m_data_type; }
    int vFlag() const { return m_v_flag; }
    int prfFunc() const { return m_prf_func; }
    uint32_t csbId() const { return m_csb_id; }
    int nCs() const { return m_n_cs; }
    int csIdMapType() const { return m_cs_id_map_type; }
    CMikeyCsIdMapSRTP csIdMap() const { return m_map; }

private:
    CMikeyPayloadHDR(const uint8_t* start, int extent);

    int m_version;
    int m_data_type;
    int m_v_flag;
    int m_prf_func;
    uint32_t m_csb_id;
    int m_n_cs;
    int m_cs_id_map_type;
    CMikeyCsIdMapSRTP m_map;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
