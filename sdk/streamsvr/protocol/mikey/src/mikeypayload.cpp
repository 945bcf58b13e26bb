/*
 * Holds the state common to MIKEY payloads and turns a byte buffer into a list of them.
 * parsePayloadChain walks the buffer, using each payload's next-type field to choose the parser
 * that parsePayload calls for the following bytes. It relies on each parsed payload to report
 * where it ended.
 */
#include "streamsvr_mikey/mikeypayload.h"

#include "mikeyutil.h"
#include "streamsvr_mikey/mikeypayloadhdr.h"
#include "streamsvr_mikey/mikeypayloadkemac.h"
#include "streamsvr_mikey/mikeypayloadkeydata.h"
#include "streamsvr_mikey/mikeypayloadrand.h"
#include "streamsvr_mikey/mikeypayloadsp.h"
#include "streamsvr_mikey/mikeypayloadt.h"
#include "streamsvr_mikey/mikeypayloadv.h"

namespace Korvex {
namespace StreamSvr {

// For payloads built locally: there is no source buffer, and the payload counts as the last one
// until a next type is set.
CMikeyPayload::CMikeyPayload(int payloadType)
    : m_parsed(false),
      m_start(nullptr),
      m_end(nullptr),
      m_next_payload_type(MIKEYPAYLOAD_LAST_PAYLOAD),
      m_payload_type(payloadType)
{
}

// For parsed payloads. The start and end pointers refer into the caller's buffer and do not own
// it. nextOffset locates the next-type byte, which is at 2 in HDR but 0 in KEMAC and key data, and
// must lie within the checked bytes.
CMikeyPayload::CMikeyPayload(int payloadType, const uint8_t* start, int extent, int nextOffset)
    : m_parsed(true),
      m_start(start),
      m_end(start + extent),
      m_next_payload_type(start[nextOffset]),
      m_payload_type(payloadType)
{
}

CMikeyPayload::~CMikeyPayload() = default;

void CMikeyPayload::dump() const {}

int CMikeyPayload::nextPayloadType() const
{
    if (m_next_payload_type == -1) {
        MIKEY_ERR(this, "Next payload type in payload was not initialized!\n");
        return -1;
    }
    return m_next_payload_type;
}

// Returns null for an unknown kind as well as for malformed bytes; without a parser the payload's
// extent is unknown, so the chain cannot continue past it.
std::unique_ptr<CMikeyPayload> parsePayload(int kind, const uint8_t* start, int remaining)
{
    switch (kind) {
    case MIKEYPAYLOAD_HDR_PAYLOAD_TYPE:
        return CMikeyPayloadHDR::parse(start, remaining);
    case MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE:
        return CMikeyPayloadKEMAC::parse(start, remaining);
    case MIKEYPAYLOAD_T_PAYLOAD_TYPE:
        return CMikeyPayloadT::parse(start, remaining);
    case MIKEYPAYLOAD_V_PAYLOAD_TYPE:
        return CMikeyPayloadV::parse(start, remaining);
    case MIKEYPAYLOAD_SP_PAYLOAD_TYPE:
        return CMikeyPayloadSP::parse(start, remaining);
    case MIKEYPAYLOAD_RAND_PAYLOAD_TYPE:
        return CMikeyPayloadRAND::parse(start, remaining);
    case MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE:
        return CMikeyPayloadKeyData::parse(start, remaining);
    case MIKEYPAYLOAD_LAST_PAYLOAD:
        MIKEY_ERR(nullptr, "MIKEYPAYLOAD_LAST_PAYLOAD:!!\n");
        return nullptr;
    default:
        MIKEY_ERR(nullptr, "PlayType not support!!!\n");
        return nullptr;
    }
}

// Appends to list and reports no status. If a later payload fails to parse, those before it remain
// in the list.
void parsePayloadChain(int firstKind, const uint8_t* bytes, int length, CMikeyPayloadList& list)
{
    if (bytes == nullptr || length <= 0) {
        MIKEY_ERR(nullptr, "hdr is NULL \n");
        return;
    }
    const uint8_t* const end = bytes + length;
    std::unique_ptr<CMikeyPayload> payload = parsePayload(firstKind, bytes, length);
    if (!payload) {
        MIKEY_ERR(nullptr, "hdr is NULL \n");
        return;
    }
    // Each parse checked that the payload lies within the bytes, so parseEnd
    // never passes end; the remainder is measured from it rather than from
    // the encoded length, which a payload may compute differently.
    const uint8_t* pos = payload->parseEnd();
    int next = payload->nextPayloadType();
    list.push_back(std::move(payload));
    // Stops at the end of the bytes or at the last-payload marker, whichever comes first. With 100
    // bytes and a first payload of 40, the second parser is given 60.
    while (pos < end && next != MIKEYPAYLOAD_LAST_PAYLOAD) {
        payload = parsePayload(next, pos, static_cast<int>(end - pos));
        if (!payload) {
            MIKEY_ERR(nullptr, "payload is NULL \n");
            return;
        }
        // Both values are read before the move below, which leaves payload null.
        next = payload->nextPayloadType();
        pos = payload->parseEnd();
        list.push_back(std::move(payload));
    }
}

}  // namespace StreamSvr
}  // namespace Korvex
