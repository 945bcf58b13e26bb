/*
 * Builds, parses and serialises the MIKEY payload that carries a random value, laid out as next
 * payload type, one length byte, then the bytes. A new object draws its bytes from the random
 * source and ends up empty if that fails. For received data, parse checks the bounds first,
 * because the copying constructor does no checks of its own.
 */
#include "streamsvr_mikey/mikeypayloadrand.h"

#include <string.h>

#include "infra/random.h"
#include "mikeyutil.h"

namespace Korvex {
namespace StreamSvr {

using namespace MikeyUtil;

CMikeyPayloadRAND::CMikeyPayloadRAND()
    : CMikeyPayload(MIKEYPAYLOAD_RAND_PAYLOAD_TYPE), m_rand(kBuiltLength, 0)
{
    if (!Ravud::Random::bytes(m_rand.data(), m_rand.size())) {
        m_rand.clear();  // never a guessable value
    }
}

CMikeyPayloadRAND::CMikeyPayloadRAND(const uint8_t* start, int extent)
    : CMikeyPayload(MIKEYPAYLOAD_RAND_PAYLOAD_TYPE, start, extent, 0),
      m_rand(start + 2, start + extent)
{
}

std::unique_ptr<CMikeyPayloadRAND> CMikeyPayloadRAND::parse(const uint8_t* start, int remaining)
{
    if (start == nullptr) {
        MIKEY_ERR(nullptr, "CMikeyPayloadRAND: input param is NULL \n");
        return nullptr;
    }
    // The order matters: start[1] may be read only once two bytes are known to exist. A length
    // byte of 16 needs 18 bytes remaining.
    if (remaining < 2 || 2 + start[1] > remaining) {
        return nullptr;
    }
    return std::unique_ptr<CMikeyPayloadRAND>(new CMikeyPayloadRAND(start, 2 + start[1]));
}

int CMikeyPayloadRAND::length() const { return 2 + randLength(); }

int CMikeyPayloadRAND::write(uint8_t* out, int outLength) const
{
    const int n = length();
    // The length field is a single byte, so a longer value is refused before out is touched.
    if (out == nullptr || outLength < n || randLength() > 255) {
        return -1;
    }
    out[0] = static_cast<uint8_t>(nextPayloadType());
    out[1] = static_cast<uint8_t>(randLength());
    if (!m_rand.empty()) {
        memcpy(out + 2, m_rand.data(), m_rand.size());
    }
    return n;
}

void CMikeyPayloadRAND::dump() const
{
    MIKEY_INFO(this, "MikeyPayloadRAND: nextPayloadType=<%d> randLengthValue=<%d> randDataPtr=<%s>\n",
               nextPayloadType(), randLength(), hex(m_rand.data(), randLength()).c_str());
}

}  // namespace StreamSvr
}  // namespace Korvex
