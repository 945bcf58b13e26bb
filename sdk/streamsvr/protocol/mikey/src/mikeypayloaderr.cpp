/*
 * Serialises the MIKEY error payload into four bytes: next type, error number and two zero bytes,
 * returning -1 when the buffer is null or too small.
 */
#include "streamsvr_mikey/mikeypayloaderr.h"

namespace Korvex {
namespace StreamSvr {

CMikeyPayloadERR::CMikeyPayloadERR(int errNo)
    : CMikeyPayload(MIKEYPAYLOAD_ERR_PAYLOAD_TYPE), m_err_no(errNo)
{
}

int CMikeyPayloadERR::write(uint8_t* out, int outLength) const
{
    if (out == nullptr || outLength < length()) {
        return -1;
    }
    out[0] = static_cast<uint8_t>(nextPayloadType());
    out[1] = static_cast<uint8_t>(m_err_no);
    out[2] = 0;
    out[3] = 0;
    return length();
}

}  // namespace StreamSvr
}  // namespace Korvex
