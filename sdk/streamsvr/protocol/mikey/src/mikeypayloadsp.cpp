/*
 * Holds a MIKEY security policy as a list of type, length and value parameters behind a five-byte
 * header. The parameter list and m_param_length change together in addPolicyParam and
 * deletePolicyParam, and length and write depend on that total matching the list. Received data
 * goes through parse, which checks the whole parameter chain before the constructor walks it again
 * without checks.
 */
#include "streamsvr_mikey/mikeypayloadsp.h"

#include <string.h>

#include <string>

#include "mikeyutil.h"

namespace Korvex {
namespace StreamSvr {

using namespace MikeyUtil;

CMikeyPayloadSP::CMikeyPayloadSP(uint8_t policyNo, uint8_t protType)
    : CMikeyPayload(MIKEYPAYLOAD_SP_PAYLOAD_TYPE),
      m_policy_no(policyNo),
      m_prot_type(protType),
      m_param_length(0)
{
}

CMikeyPayloadSP::CMikeyPayloadSP(const uint8_t* start, int extent)
    : CMikeyPayload(MIKEYPAYLOAD_SP_PAYLOAD_TYPE, start, extent, 0),
      m_policy_no(start[1]),
      m_prot_type(start[2]),
      m_param_length(0)
{
    // Reads the length byte and value without bounds checks, relying on parse having walked the
    // same chain up to the same extent.
    for (int off = 5; off < extent; off += 2 + start[off + 1]) {
        addPolicyParam(start[off], start[off + 1], start + off + 2);
    }
}

std::unique_ptr<CMikeyPayloadSP> CMikeyPayloadSP::parse(const uint8_t* start, int remaining)
{
    if (start == nullptr || remaining < 5) {
        return nullptr;
    }
    const int extent = 5 + getBe16(start + 3);
    if (extent > remaining) {
        return nullptr;
    }
    // Every parameter must lie within the declared parameter length.
    for (int off = 5; off < extent;) {
        // The first test guards the read of the length byte, the second the value. With a declared
        // length of 4, extent is 9, and a parameter at offset 5 with a 2-byte value ends exactly
        // there.
        if (off + 2 > extent || off + 2 + start[off + 1] > extent) {
            return nullptr;
        }
        off += 2 + start[off + 1];
    }
    return std::unique_ptr<CMikeyPayloadSP>(new CMikeyPayloadSP(start, extent));
}

void CMikeyPayloadSP::addPolicyParam(uint8_t type, uint8_t length, const uint8_t* value)
{
    // Keeps each type unique: a repeated type replaces the earlier value and moves to the end of
    // the list, so the last duplicate in a parsed message wins.
    deletePolicyParam(type);
    MikeyPolicyParam param{type, length, {}};
    if (value != nullptr && length > 0) {
        param.value.assign(value, value + length);
    } else {
        // Zero filling keeps value.size() equal to length, which write and dump rely on when they
        // read length bytes.
        param.value.assign(length, 0);
    }
    m_params.push_back(std::move(param));
    m_param_length = static_cast<uint16_t>(m_param_length + 2 + length);
}

void CMikeyPayloadSP::deletePolicyParam(uint8_t type)
{
    for (auto it = m_params.begin(); it != m_params.end(); ++it) {
        if (it->type == type) {
            // Must come before the erase, since it still reads the length through the iterator.
            m_param_length = static_cast<uint16_t>(m_param_length - 2 - it->length);
            m_params.erase(it);
            return;
        }
    }
}

const MikeyPolicyParam* CMikeyPayloadSP::findPolicyParam(uint8_t type) const
{
    for (const MikeyPolicyParam& p : m_params) {
        if (p.type == type) {
            // Points into m_params, so do not hold it across a call that adds or deletes
            // parameters.
            return &p;
        }
    }
    return nullptr;
}

int CMikeyPayloadSP::length() const { return 5 + m_param_length; }

int CMikeyPayloadSP::write(uint8_t* out, int outLength) const
{
    const int n = length();
    if (out == nullptr || outLength < n) {
        return -1;
    }
    out[0] = static_cast<uint8_t>(nextPayloadType());
    out[1] = m_policy_no;
    out[2] = m_prot_type;
    putBe16(out + 3, m_param_length);
    uint8_t* p = out + 5;
    for (const MikeyPolicyParam& param : m_params) {
        p[0] = param.type;
        p[1] = param.length;
        if (param.length > 0) {
            memcpy(p + 2, param.value.data(), param.length);
        }
        p += 2 + param.length;
    }
    return n;
}

void CMikeyPayloadSP::dump() const
{
    std::string text = "MikeyPayloadSP: next_payload<" + std::to_string(nextPayloadType()) + "> ";
    text += "policyNo: <" + std::to_string(m_policy_no) + "> ";
    text += "protType: <" + std::to_string(m_prot_type) + ">\n";
    for (const MikeyPolicyParam& p : m_params) {
        text += "type: <" + std::to_string(p.type) + "> ";
        text += "value: <" + hex(p.value.data(), p.length) + ">\n";
    }
    MIKEY_INFO(this, "\n%s", text.c_str());
}

}  // namespace StreamSvr
}  // namespace Korvex
