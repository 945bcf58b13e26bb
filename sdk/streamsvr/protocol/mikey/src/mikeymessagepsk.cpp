/*
 * Builds and consumes MIKEY messages protected by a pre-shared key, with a CKeyAgreementPSK
 * carrying the state between steps. The sending side constructs the message from its key
 * agreement, which also records the CSB ID, timestamp and RAND that were sent. The receiving side
 * calls authenticate, then setOffer to move the contents into its own key agreement, then
 * buildResponse if an answer was requested. Back at the sender, authenticate checks that answer
 * against the stored state and parseResponse takes what it carries.
 */
#include "streamsvr_mikey/mikeymessagepsk.h"

#include "infra/random.h"
#include "mikeyutil.h"
#include "streamsvr_mikey/keyagreement.h"
#include "streamsvr_mikey/mikeypayloadhdr.h"
#include "streamsvr_mikey/mikeypayloadkemac.h"
#include "streamsvr_mikey/mikeypayloadkeydata.h"
#include "streamsvr_mikey/mikeypayloadrand.h"
#include "streamsvr_mikey/mikeypayloadt.h"
#include "streamsvr_mikey/mikeysettings.h"

namespace Korvex {
namespace StreamSvr {

using namespace MikeyUtil;

namespace {

// The type tag is tested before the cast because static_cast would not detect another kind of key
// agreement. Null input and a wrong type both give null, so callers need a single check.
CKeyAgreementPSK* pskOf(CKeyAgreement* ka)
{
    return ka != nullptr && ka->type() == KEY_AGREEMENT_TYPE_PSK
               ? static_cast<CKeyAgreementPSK*>(ka)
               : nullptr;
}

}  // namespace

CMikeyMessagePSK::CMikeyMessagePSK() = default;

// Payloads are appended in wire order: HDR, T, policies, RAND, KEMAC. Each value that goes into
// the message is also stored in ka, because the response is later checked against it. Failures are
// logged and end construction early, since a constructor has no result to return.
CMikeyMessagePSK::CMikeyMessagePSK(CKeyAgreementPSK* ka, int encrAlg, int macAlg)
{
    if (ka == nullptr) {
        return;
    }
    // A CSB ID of zero means none has been chosen yet. The loop draws again if the random bytes
    // happen to be zero and ends if the source fails, so zero after the loop can only mean
    // failure.
    if (ka->csbId() == 0) {
        uint8_t bytes[4] = {0};
        uint32_t csbId = 0;
        while (csbId == 0 && Ravud::Random::bytes(bytes, sizeof(bytes))) {
            csbId = getBe32(bytes);
        }
        if (csbId == 0) {
            MIKEY_ERR(this, "no CSB ID: the random source failed\n");
            return;
        }
        ka->setCsbId(csbId);
    }
    appendPayload(std::unique_ptr<CMikeyPayload>(
        new CMikeyPayloadHDR(HDR_DATA_TYPE_PSK_INIT, 1, MIKEY_PRF_MIKEY_1, ka->csbId(), ka->numCs(),
                             ka->csIdMapType(), ka->csIdMap())));

    // The raw pointer stays usable after ownership passes to the message, which keeps the object;
    // its timestamp is read back below so that ka holds exactly the value being sent.
    CMikeyPayloadT* t = new CMikeyPayloadT();
    appendPayload(std::unique_ptr<CMikeyPayload>(t));
    appendPolicyPayloads(ka);
    ka->setSentTimestamp(t->ts());

    CMikeyPayloadRAND* rand = new CMikeyPayloadRAND();
    // A zero length is how the payload reports that no random bytes were obtained. It has not been
    // appended yet, so it must be deleted here.
    if (rand->randLength() == 0) {
        delete rand;
        MIKEY_ERR(this, "no RAND: the random source failed\n");
        return;
    }
    appendPayload(std::unique_ptr<CMikeyPayload>(rand));
    ka->setRand(rand->randData(), rand->randLength());

    // Derivation comes after the CSB ID, timestamp and RAND are stored in ka. The receiver derives
    // from the same timestamp, which it reads from the T payload.
    MikeyTransportKeys keys;
    if (!deriveTransportKeys(ka, encrAlg, macAlg, ka->sentTimestamp(), keys)) {
        MIKEY_ERR(this, "no transport keys for encryption %d, MAC %d\n", encrAlg, macAlg);
        return;
    }
    // A key agreement that holds a traffic key sends it as one.
    const bool sendTek = ka->tekLength() > 0;
    if (!sendTek && ka->tgkLength() <= 0) {
        MIKEY_ERR(this, "keydata is null \n");
        return;
    }
    CMikeyPayloadKeyData keyData(sendTek ? KEYDATA_TYPE_TEK : KEYDATA_TYPE_TGK, sendTek ? ka->tek() : ka->tgk(),
                                 sendTek ? ka->tekLength() : ka->tgkLength());
    // The key data payload is serialised in clear first, since the KEMAC carries it as its
    // encrypted content. A 30-byte key gives 4 + 30 = 34 bytes here.
    std::vector<uint8_t> clear(keyData.length());
    keyData.write(clear.data(), static_cast<int>(clear.size()));
    if (!appendKemac(clear.data(), static_cast<int>(clear.size()), keys.encrKey.data(),
                     keys.iv.data(), ka->authKey(), encrAlg, macAlg, false)) {
        MIKEY_ERR(this, "KEMAC could not be made\n");
    }
    // This buffer holds the key in clear and is wiped whether or not the KEMAC was made; keyData
    // wipes its own copy when destroyed.
    wipe(clear);
}

CMikeyMessagePSK::~CMikeyMessagePSK() = default;

// Returns -1 without a header. A type read from the wire is one byte, 0 to 255, so -1 cannot be
// mistaken for a received one.
int CMikeyMessagePSK::dataType() const
{
    const CMikeyPayload* p = findPayload(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE);
    return p == nullptr ? -1 : static_cast<const CMikeyPayloadHDR*>(p)->dataType();
}

bool CMikeyMessagePSK::isInitiatorMessage() const { return dataType() == HDR_DATA_TYPE_PSK_INIT; }

bool CMikeyMessagePSK::isResponderMessage() const { return dataType() == HDR_DATA_TYPE_PSK_RESP; }

int CMikeyMessagePSK::keyAgreementType() const { return KEY_AGREEMENT_TYPE_PSK; }

// Returns true when the message is refused and false when it is accepted. An initiator message
// must pass the KEMAC, the freshness window and the replay check; a response must match the stored
// CSB ID and pass its verification payload. Other data types are refused.
bool CMikeyMessagePSK::authenticate(CKeyAgreement* base)
{
    CKeyAgreementPSK* ka = pskOf(base);
    if (ka == nullptr) {
        return true;
    }
    const CMikeyPayloadRAND* rand =
        static_cast<const CMikeyPayloadRAND*>(findPayload(MIKEYPAYLOAD_RAND_PAYLOAD_TYPE));
    // The message's RAND is adopted only when ka has none. The initiator stored its own while
    // building the offer, so a response, which buildResponse makes without a RAND, can still be
    // checked.
    if (ka->randLength() == 0) {
        if (rand == nullptr) {
            MIKEY_ERR(this, "mikey message no find rand payload!\n");
            return true;
        }
        ka->setRand(rand->randData(), rand->randLength());
    }

    const int type = dataType();
    if (type == HDR_DATA_TYPE_PSK_INIT) {
        const CMikeyPayload* last = lastPayload();
        if (last != nullptr && last->payloadType() != MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE) {
            MIKEY_ERR(this, "payload->Type() = %d invaild!\n", last->payloadType());
        }
        // An offer brings its own CSB ID, so it is stored before the KEMAC is verified. A response
        // must instead match the one already held.
        ka->setCsbId(csbId());
        if (!VerifyKemac(ka, false)) {
            MIKEY_ERR(this, "VerifyKemac error !\n");
            return true;
        }
        // Freshness: a recorded message replayed with its old stream must not
        // pass as live.
        const CMikeyPayloadT* t =
            static_cast<const CMikeyPayloadT*>(findPayload(MIKEYPAYLOAD_T_PAYLOAD_TYPE));
        if (t == nullptr || t->checkOffset(CMikeySettings::timestampWindow())) {
            MIKEY_ERR(this, "initiator message is not fresh\n");
            return true;
        }
        const uint8_t* randData = rand != nullptr ? rand->randData() : ka->rand();
        const int randLength = rand != nullptr ? rand->randLength() : ka->randLength();
        // The replay check comes last, so a message with a bad KEMAC or a stale timestamp does not
        // reach it. A full cache refuses the message rather than accepting one that cannot be
        // tracked.
        const ReplayCheck replay = checkReplay(csbId(), randData, randLength);
        if (replay == ReplayCheck::replayed) {
            MIKEY_ERR(this, "initiator message replayed, CSB ID %u\n", csbId());
            return true;
        }
        if (replay == ReplayCheck::full) {
            MIKEY_ERR(this, "replay cache full of live messages, CSB ID %u refused\n", csbId());
            return true;
        }
        return false;
    }
    if (type == HDR_DATA_TYPE_PSK_RESP) {
        if (ka->csbId() != csbId()) {
            MIKEY_ERR(this, "CSB ID is not macth!\n");
            return true;
        }
        if (!VerifyV(ka)) {
            MIKEY_ERR(this, "VerifyV error !\n");
            return true;
        }
        return false;
    }
    return true;
}

// Moves an initiator's offer into ka and returns 0, or -1 on failure. Payloads are removed as they
// are consumed, and values stored before a failure stay in ka, so a failed call leaves both partly
// changed.
int CMikeyMessagePSK::setOffer(CKeyAgreement* base)
{
    CKeyAgreementPSK* ka = pskOf(base);
    if (ka == nullptr) {
        MIKEY_ERR(this, " error ka == NULL \n");
        return -1;
    }
    CMikeyPayloadHDR* hdr =
        static_cast<CMikeyPayloadHDR*>(findPayload(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE));
    if (hdr == nullptr) {
        MIKEY_ERR(this, "error\n");
        return -1;
    }
    if (hdr->dataType() != HDR_DATA_TYPE_PSK_INIT) {
        MIKEY_ERR(this, " error\n");
        return -1;
    }
    // Everything needed from the header is copied before removePayload, after which hdr must not
    // be used. The same pattern holds for T and RAND below.
    ka->setNumCs(static_cast<uint8_t>(hdr->nCs()));
    ka->setCsbId(hdr->csbId());
    ka->setVerificationRequested(hdr->vFlag());
    if (hdr->csIdMapType() == HDR_CS_ID_MAP_TYPE_SRTP_ID || hdr->csIdMapType() == 7) {
        ka->SetCsIdMap(hdr->csIdMap());
        ka->setCsIdMapType(static_cast<uint8_t>(hdr->csIdMapType()));
    } else {
        MIKEY_ERR(this, " error\n");
        return -1;
    }
    removePayload(hdr);

    CMikeyPayloadT* t = static_cast<CMikeyPayloadT*>(findPayload(MIKEYPAYLOAD_T_PAYLOAD_TYPE));
    if (t == nullptr) {
        MIKEY_ERR(this, " error\n");
        return -1;
    }
    if (t->checkOffset(CMikeySettings::timestampWindow())) {
        MIKEY_ERR(this, "time stamp refused\n");
        return -1;
    }
    // Stored for two later uses: deriving the transport keys below and computing the verification
    // payload in buildResponse.
    ka->setReceivedTimestamp(t->ts());
    removePayload(t);

    takePolicyPayloads(ka);

    CMikeyPayloadRAND* rand =
        static_cast<CMikeyPayloadRAND*>(findPayload(MIKEYPAYLOAD_RAND_PAYLOAD_TYPE));
    if (rand == nullptr) {
        MIKEY_ERR(this, "plRand is null \n");
        return -1;
    }
    ka->setRand(rand->randData(), rand->randLength());
    removePayload(rand);

    const CMikeyPayloadKEMAC* kemac =
        static_cast<const CMikeyPayloadKEMAC*>(findPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE));
    if (kemac == nullptr) {
        MIKEY_ERR(this, "kemac is null \n");
        return -1;
    }
    // Remembered so that buildResponse uses the same MAC algorithm as the offer.
    ka->setMacAlg(kemac->macAlg());
    MikeyTransportKeys keys;
    const bool derived = deriveTransportKeys(ka, kemac->encrAlg(), kemac->macAlg(),
                                             ka->receivedTimestamp(), keys);
    // sub stays null both when derivation fails and when decoding does, so one test below covers
    // both.
    std::unique_ptr<CMikeyPayloads> sub;
    if (derived) {
        sub = kemac->decodePayloads(MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE, keys.encrKey.data(),
                                    static_cast<int>(keys.encrKey.size()), keys.iv.data());
    }
    if (!sub) {
        MIKEY_ERR(this, "subPayloads is null \n");
        return -1;
    }
    const CMikeyPayload* first = sub->payloads().empty() ? nullptr : sub->payloads().front().get();
    if (first == nullptr || first->payloadType() != MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE) {
        MIKEY_ERR(this, "keyData is null \n");
        return -1;
    }
    const CMikeyPayloadKeyData* keyData = static_cast<const CMikeyPayloadKeyData*>(first);
    if (keyData->keyDataLength() <= 0) {
        MIKEY_ERR(this, "keyData is null \n");
        return -1;
    }
    // A TEK is the traffic key itself; only a TGK generates traffic keys.
    if (keyData->type() == KEYDATA_TYPE_TEK || keyData->type() == KEYDATA_TYPE_TEK_SALT) {
        ka->setTek(keyData->keyData(), keyData->keyDataLength());
        return 0;
    }
    // Drops a TEK held from before; the constructor prefers a TEK over a TGK when both are
    // present.
    ka->setTek(nullptr, 0);
    if (ka->setTgk(keyData->keyData(), keyData->keyDataLength()) != 0) {
        return -1;
    }
    return 0;
}

// Needs the verification flag, MAC algorithm and timestamp that setOffer stored. Null means either
// that no answer was requested or that making one failed. Past the type check, each path clears
// the authentication key, so a second call cannot reuse it.
std::unique_ptr<CMikeyMessage> CMikeyMessagePSK::buildResponse(CKeyAgreement* base)
{
    CKeyAgreementPSK* ka = pskOf(base);
    if (ka == nullptr) {
        MIKEY_ERR(this, "param is unsupport!\n");
        return nullptr;
    }
    if (ka->verificationRequested() == 0) {
        ka->setAuthKey(nullptr, 0);
        return nullptr;
    }
    std::unique_ptr<CMikeyMessage> response(new CMikeyMessage);
    response->appendPayload(std::unique_ptr<CMikeyPayload>(
        new CMikeyPayloadHDR(HDR_DATA_TYPE_PSK_RESP, 0, MIKEY_PRF_MIKEY_1, ka->csbId(),
                             ka->numCs(), ka->csIdMapType(), ka->csIdMap())));
    response->appendPayload(std::unique_ptr<CMikeyPayload>(new CMikeyPayloadT()));
    // The verification uses the timestamp received in the offer, not the one in the new T payload.
    // The key is still needed here, so it is cleared only afterwards.
    const bool ok = response->appendVerification(ka->macAlg(), ka->receivedTimestamp(),
                                                 ka->authKey(), ka->authKeyLength());
    ka->setAuthKey(nullptr, 0);
    if (!ok) {
        MIKEY_ERR(this, "verification payload could not be made\n");
        return nullptr;
    }
    return response;
}

// The result goes into ka; the return value is null on every path and so says nothing about
// success.
std::unique_ptr<CMikeyMessage> CMikeyMessagePSK::parseResponse(CKeyAgreement* ka)
{
    CMikeyPayloadHDR* hdr =
        static_cast<CMikeyPayloadHDR*>(findPayload(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE));
    if (hdr == nullptr) {
        MIKEY_ERR(this, "parse response no find hdr!\n");
        return nullptr;
    }
    if (ka == nullptr) {
        return nullptr;
    }
    // Stays default-constructed unless the header declares an SRTP-ID map, so ka does not receive
    // entries of another map type.
    CMikeyCsIdMapSRTP map;
    if (hdr->csIdMapType() == HDR_CS_ID_MAP_TYPE_SRTP_ID) {
        map = hdr->csIdMap();
    }
    MIKEY_ERR(this, " SetCsIdMap\n");
    ka->SetCsIdMap(map);
    removePayload(hdr);
    takePolicyPayloads(ka);
    return nullptr;
}

}  // namespace StreamSvr
}  // namespace Korvex
