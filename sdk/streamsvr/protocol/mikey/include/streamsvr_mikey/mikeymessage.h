#ifndef STREAMSVR_MIKEY_MIKEYMESSAGE_H
#define STREAMSVR_MIKEY_MIKEYMESSAGE_H

#include <stdint.h>

#include <memory>
#include <vector>

#include "streamsvr_mikey/mikeypayload.h"

namespace Korvex {
namespace StreamSvr {

class CKeyAgreement;
class CKeyAgreementPSK;

// An ordered list of owned payloads and their encoded form. One thread at a
// time.
class CMikeyPayloads {
public:
    CMikeyPayloads();
    // Takes the bytes as the current encoded form and parses the payloads in
    // them, the first of kind firstKind.
    CMikeyPayloads(int firstKind, std::vector<uint8_t> bytes);
    virtual ~CMikeyPayloads();
    CMikeyPayloads(const CMikeyPayloads&) = delete;
    CMikeyPayloads& operator=(const CMikeyPayloads&) = delete;

    // Takes ownership; links the previous last payload to it (not for a header).
    void appendPayload(std::unique_ptr<CMikeyPayload> payload);
    // The encoded message; re-encoded while stale. A message made from
    // received bytes gives them as received (possibly with trailing bytes).
    const uint8_t* rawMessageData();
    // Sum of the payloads' lengths.
    int rawMessageSize() const;
    // Bytes held by the encoded form (at least rawMessageSize once current).
    int rawMessageCapacity() const { return static_cast<int>(m_raw.size()); }
    void adoptRawMessage(std::vector<uint8_t> bytes);

    CMikeyPayload* findPayload(int kind) const;
    void removePayload(CMikeyPayload* payload);
    CMikeyPayload* lastPayload() const;
    const CMikeyPayloadList& payloads() const { return m_payloads; }
    // CSB ID of the first payload when it is a header, else 0.
    uint32_t csbId() const;

    // Appends a KEMAC over clear data (encrypted with AES-CM when encrAlg is
    // 1) and computes its MAC over the message, or over the KEMAC alone with
    // kemacOnly. False for algorithms other than 0 and 1 or a crypto failure.
    bool appendKemac(const uint8_t* data, int length, const uint8_t* encrKey, const uint8_t* iv,
                     const uint8_t* authKey, int encrAlg, int macAlg, bool kemacOnly);
    // Appends a V payload whose MAC covers the message and the initiator's T.
    bool appendVerification(int macAlg, uint64_t initiatorTs, const uint8_t* authKey,
                            int authKeyLength);
    // True when the MACs check out (note: the opposite sense of authenticate).
    bool VerifyKemac(CKeyAgreementPSK* ka, bool kemacOnly);
    bool VerifyV(CKeyAgreementPSK* ka);
    // True when mac is the HMAC-SHA-1 of data under ka's authentication key;
    // any other MAC algorithm fails.
    static bool verify_mac(CKeyAgreementPSK* ka, int macAlg, const uint8_t* mac,
                           const uint8_t* data, int length);
    void appendPolicyPayloads(CKeyAgreement* ka);
    void takePolicyPayloads(CKeyAgreement* ka);

protected:
    // Takes a parsed payload list whose payloads lie in the encoded form.
    void adoptPayloads(CMikeyPayloadList&& payloads);

private:
    CMikeyPayloadList m_payloads;
    bool m_raw_current;
    std::vector<uint8_t> m_raw;
};

// A MIKEY message. The base class is the verification message a responder
// builds and a received error message; it refuses every exchange operation.
class CMikeyMessage : public CMikeyPayloads {
public:
    CMikeyMessage();
    ~CMikeyMessage() override;

    // A message from received bytes (copied), or null when they hold no header
    // or a message type this system does not handle.
    static std::unique_ptr<CMikeyMessage> parseMessage(const uint8_t* bytes, int length);

    virtual std::unique_ptr<CMikeyMessage> parseResponse(CKeyAgreement* ka);
    // Takes the initiator's values over into ka; 0, or -1 when a mandatory
    // part is missing, unsupported or stale (ka then must not be used).
    virtual int setOffer(CKeyAgreement* ka);
    virtual std::unique_ptr<CMikeyMessage> buildResponse(CKeyAgreement* ka);
    // True when the message FAILS authentication.
    virtual bool authenticate(CKeyAgreement* ka);
    virtual bool isInitiatorMessage() const { return false; }
    virtual bool isResponderMessage() const { return false; }
    virtual int keyAgreementType() const;
};

}  // namespace StreamSvr
}  // namespace Korvex

#endif
