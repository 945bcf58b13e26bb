#ifndef STREAMSVR_MIKEY_MIKEYMESSAGEPSK_H
#define STREAMSVR_MIKEY_MIKEYMESSAGEPSK_H

#include "streamsvr_mikey/mikeymessage.h"

namespace Korvex {
namespace StreamSvr {

// A pre-shared-key message: the initiator message and its verification
// message. The key agreement passed in must be a CKeyAgreementPSK.
class CMikeyMessagePSK : public CMikeyMessage {
public:
    // For parsed messages.
    CMikeyMessagePSK();
    // Builds the initiator message for ka. Without a KEMAC when the algorithms
    // are not supported or a key could not be made.
    CMikeyMessagePSK(CKeyAgreementPSK* ka, int encrAlg, int macAlg);
    ~CMikeyMessagePSK() override;

    std::unique_ptr<CMikeyMessage> parseResponse(CKeyAgreement* ka) override;
    int setOffer(CKeyAgreement* ka) override;
    std::unique_ptr<CMikeyMessage> buildResponse(CKeyAgreement* ka) override;
    bool authenticate(CKeyAgreement* ka) override;
    bool isInitiatorMessage() const override;
    bool isResponderMessage() const override;
    int keyAgreementType() const override;

private:
    int dataType() const;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
