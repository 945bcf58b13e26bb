/*
 * Converts the MIKEY common header between its wire form and fields. A fixed part holds version,
 * data type, next payload, flags, CSB ID and session count, and a crypto session map follows it.
 * parse checks the size before the private-layout constructor reads anything, while length and
 * write work from the stored fields and map.
 */
#include "streamsvr_mikey/mikeypayloadhdr.h"

#include <string.h>

#include <string>

#include "mikeyutil.h"

namespace Korvex {
namespace StreamSvr {

using namespace MikeyUtil;

namespace {

// Indexed by the data type value, so the order matters; dump bounds the index by
// HDR_DATA_TYPE_RSA_R_RESP, which must remain the last entry. kPrfNames is tied to
// MIKEY_PRF_MIKEY_512 in the same way.
const char* const kDataTypeNames[] = {
    "<Pre-shared>", "<PS ver msg>", "<Public key>", "<PK ver msg>", "<D-H init>",   "<D-H resp>",
    "<Error>",      "<DHMAC init>", "<DHMAC resp>", "<RSA-R I_MSG>", "<RSA-R R_MSG>",
};
const char* const kPrfNames[] = {"<MIKEY-1>", "<MIKEY-256>", "<MIKEY-384>", "<MIKEY-512>"};

}  // namespace

// The map is copied, so the caller keeps its own; a null map leaves m_map default-constructed.
CMikeyPayloadHDR::CMikeyPayloadHDR(int dataType, int vFlag, int prfFunc, uint32_t csbId, int nCs,
                                   int mapType, const CMikeyCsIdMapSRTP* map)
    : CMikeyPayload(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE),
      m_version(1),
      m_data_type(dataType),
      m_v_flag(vFlag),
      m_prf_func(prfFunc),
      m_csb_id(csbId),
      m_n_cs(nCs),
      m_cs_id_map_type(mapType)
{
    if (map != nullptr) {
        m_map = *map;
    }
}

// Performs no bounds checks and depends on parse having made them. Byte 3 holds two fields: 0x81
// splits into V flag 1 and PRF function 1.
CMikeyPayloadHDR::CMikeyPayloadHDR(const uint8_t* start, int extent)
    : CMikeyPayload(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE, start, extent, 2),
      m_version(start[0]),
      m_data_type(start[1]),
      m_v_flag(start[3] >> 7),
      m_prf_func(start[3] & 0x7f),
      m_csb_id(getBe32(start + 4)),
      m_n_cs(start[8]),
      m_cs_id_map_type(start[9]),
      // The entries are read as SRTP-ID entries whatever the map type says.
      m_map(start + kFixedLength, extent - kFixedLength)
{
}

std::unique_ptr<CMikeyPayloadHDR> CMikeyPayloadHDR::parse(const uint8_t* start, int remaining)
{
    if (start == nullptr || remaining < kFixedLength) {
        return nullptr;
    }
    // The session count in byte 8 sets how many fixed-size map entries follow the fixed part, so
    // the full extent is known before any entry is read.
    const int extent = kFixedLength + CMikeyCsIdMapSRTP::kEntrySize * start[8];
    if (extent > remaining) {
        return nullptr;
    }
    return std::unique_ptr<CMikeyPayloadHDR>(new CMikeyPayloadHDR(start, extent));
}

// The size comes from the entries in m_map, not from m_n_cs. The two must agree, because a reader
// works out the extent from the written count.
int CMikeyPayloadHDR::length() const { return kFixedLength + m_map.length(); }

int CMikeyPayloadHDR::write(uint8_t* out, int outLength) const
{
    const int n = length();
    if (out == nullptr || outLength < n) {
        return -1;
    }
    memset(out, 0, n);
    out[0] = static_cast<uint8_t>(m_version);
    out[1] = static_cast<uint8_t>(m_data_type);
    out[2] = static_cast<uint8_t>(nextPayloadType());
    out[3] = static_cast<uint8_t>((m_v_flag & 0x01) << 7 | (m_prf_func & 0x7f));
    putBe32(out + 4, m_csb_id);
    out[8] = static_cast<uint8_t>(m_n_cs);
    out[9] = static_cast<uint8_t>(m_cs_id_map_type);
    m_map.write(out + kFixedLength, n - kFixedLength);
    return n;
}

void CMikeyPayloadHDR::dump() const
{
    std::string text = "MikeyPayloadHDR: version=<" + std::to_string(m_version) + "> datatype=";
    // A parsed type can be any byte value, so the range test keeps the table lookup in bounds; an
    // unknown type prints no name.
    if (m_data_type >= 0 && m_data_type <= HDR_DATA_TYPE_RSA_R_RESP) {
        text += kDataTypeNames[m_data_type];
    }
    text += " next_payload=" + std::to_string(nextPayloadType());
    text += " V=" + std::to_string(m_v_flag);
    text += " PRF_func=";
    if (m_prf_func >= 0 && m_prf_func <= MIKEY_PRF_MIKEY_512) {
        text += kPrfNames[m_prf_func];
    }
    text += " CSB_id=<" + std::to_string(m_csb_id) + ">";
    text += " #CS=<" + std::to_string(m_n_cs);
    text += " CS ID map type=";
    if (m_cs_id_map_type == HDR_CS_ID_MAP_TYPE_SRTP_ID) {
        text += "<SRTP-ID>";
    } else {
        text += "<unknown (" + std::to_string(m_cs_id_map_type) + ")>";
    }
    text += "\n\n";
    MIKEY_INFO(this, "%s\n", text.c_str());
    m_map.dump();
}

}  // namespace StreamSvr
}  // namespace Korvex
