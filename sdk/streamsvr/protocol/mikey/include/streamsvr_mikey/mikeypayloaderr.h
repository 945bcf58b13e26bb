#ifndef STREAMSVR_MIKEY_MIKEYPAYLOADERR_H
#define STREAMSVR_MIKEY_MIKEYPAYLOADERR_H

#include "streamsvr_mikey/mikeypayload.h"

namespace Korvex {
namespace StreamSvr {

// Error payload; built only, never parsed.
class CMikeyPayloadERR : public CMikeyPayload {
public:
    explicit CMikeyPayloadERR(int errNo);

    int length() const override { return 4; }
    int write(uint8_t* out, int outLength) const override;

    int errorNo() const { return m_err_no; }

private:
    int m_err_no;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
