#ifndef STREAMSVR_MIKEY_MIKEYPAYLOADSP_H
#define STREAMSVR_MIKEY_MIKEYPAYLOADSP_H

#include <list>
#include <memory>
#include <vector>

#include "streamsvr_mikey/mikeypayload.h"

namespace Korvex {
namespace StreamSvr {

enum { MIKEY_PROTO_SRTP = 0 };

struct MikeyPolicyParam {
    uint8_t type;
    uint8_t length;
    std::vector<uint8_t> value;
};

// Security policy: a policy number, a protocol type and typed parameters.
class CMikeyPayloadSP : public CMikeyPayload {
public:
    CMikeyPayloadSP(uint8_t policyNo, uint8_t protType);
    // Null when the payload or one of its parameters does not lie within the
    // bytes.
    static std::unique_ptr<CMikeyPayloadSP> parse(const uint8_t* start, int remaining);

    int length() const override;
    int write(uint8_t* out, int outLength) const override;
    void dump() const override;

    // Replaces a parameter of the same type, else appends.
    void addPolicyParam(uint8_t type, uint8_t length, const uint8_t* value);
    void deletePolicyParam(uint8_t type);
    // The parameter of that type, or null.
    const MikeyPolicyParam* findPolicyParam(uint8_t type) const;

    uint8_t policyNo() const { return m_policy_no; }
    uint8_t protType() const { return m_prot_type; }
    int noOfPolicyParam() const { return static_cast<int>(m_params.size()); }
    uint16_t policyParamLength() const { return m_param_length; }
    const std::list<MikeyPolicyParam>& params() const { return m_params; }

private:
    CMikeyPayloadSP(const uint8_t* start, int extent);

    uint8_t m_policy_no;
    uint8_t m_prot_type;
    uint16_t m_param_length;
    std::list<MikeyPolicyParam> m_params;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
