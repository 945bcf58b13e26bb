/*
 * Builds, parses and checks MIKEY messages as chains of payloads. CMikeyPayloads owns the payload
 * list and a byte form, m_raw, which rawMessageData rebuilds from the list when m_raw_current is
 * false. For a received message m_raw holds the bytes as they arrived, so a MAC is checked over
 * those and not over a new encoding. appendKemac and appendVerification append a payload without
 * its MAC, compute the MAC and then fill it in; VerifyKemac and VerifyV build the same input
 * again. parseMessage picks the message class from the header.
 */
#include "streamsvr_mikey/mikeymessage.h"

#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <utility>

#include "mikeyutil.h"
#include "streamsvr_mikey/aescm.h"
#include "streamsvr_mikey/keyagreement.h"
#include "streamsvr_mikey/mikeymessagepsk.h"
#include "streamsvr_mikey/mikeypayloadhdr.h"
#include "streamsvr_mikey/mikeypayloadkemac.h"
#include "streamsvr_mikey/mikeypayloadsp.h"
#include "streamsvr_mikey/mikeypayloadv.h"

namespace Korvex {
namespace StreamSvr {

using namespace MikeyUtil;

namespace {

// The KEMAC alone, as if it were the last payload: the MAC input of a
// KEMAC-only MAC.
std::vector<uint8_t> kemacOnlyInput(const CMikeyPayloadKEMAC& kemac)
{
    // Byte 0 is the next-payload type; setting it to last makes the input independent of what
    // follows the KEMAC. Sender and verifier both build it here. The MAC field is still at the
    // end, and the callers leave it out.
    std::vector<uint8_t> bytes(kemac.length());
    kemac.write(bytes.data(), static_cast<int>(bytes.size()));
    bytes[0] = MIKEYPAYLOAD_LAST_PAYLOAD;
    return bytes;
}

}  // namespace

CMikeyPayloads::CMikeyPayloads() : m_raw_current(false) {}

CMikeyPayloads::CMikeyPayloads(int firstKind, std::vector<uint8_t> bytes)
    : m_raw_current(true), m_raw(std::move(bytes))
{
    parsePayloadChain(firstKind, m_raw.data(), static_cast<int>(m_raw.size()), m_payloads);
}

CMikeyPayloads::~CMikeyPayloads()
{
    m_payloads.clear();
    wipe(m_raw);  // may hold decrypted key data
}

// Takes ownership and links the previous payload to this one, so the order of calls is the order
// on the wire. A header opens a chain, so nothing is linked to it.
void CMikeyPayloads::appendPayload(std::unique_ptr<CMikeyPayload> payload)
{
    if (!payload) {
        return;
    }
    if (payload->payloadType() != MIKEYPAYLOAD_HDR_PAYLOAD_TYPE && !m_payloads.empty()) {
        m_payloads.back()->setNextPayloadType(payload->payloadType());
    }
    m_payloads.push_back(std::move(payload));
    m_raw_current = false;
}

// The pointer belongs to this object and holds until the bytes are rebuilt or replaced; null when
// there are none.
const uint8_t* CMikeyPayloads::rawMessageData()
{
    if (!m_raw_current) {
        const int size = rawMessageSize();
        std::vector<uint8_t> raw(static_cast<size_t>(size));
        int offset = 0;
        for (const auto& p : m_payloads) {
            const int n = p->write(raw.data() + offset, size - offset);
            if (n < 0) {
                break;
            }
            offset += n;
        }
        wipe(m_raw);
        m_raw = std::move(raw);
        m_raw_current = true;
    }
    return m_raw.empty() ? nullptr : m_raw.data();
}

int CMikeyPayloads::rawMessageSize() const
{
    int size = 0;
    for (const auto& p : m_payloads) {
        size += p->length();
    }
    return size;
}

// The bytes count as current until a change clears the flag. The payload list has to come from the
// same bytes, because rawMessageSize adds up the payloads and does not look at the buffer.
void CMikeyPayloads::adoptRawMessage(std::vector<uint8_t> bytes)
{
    wipe(m_raw);
    m_raw = std::move(bytes);
    m_raw_current = true;
}

void CMikeyPayloads::adoptPayloads(CMikeyPayloadList&& payloads) { m_payloads = std::move(payloads); }

CMikeyPayload* CMikeyPayloads::findPayload(int kind) const
{
    for (const auto& p : m_payloads) {
        if (p->payloadType() == kind) {
            return p.get();
        }
    }
    return nullptr;
}

void CMikeyPayloads::removePayload(CMikeyPayload* payload)
{
    for (auto it = m_payloads.begin(); it != m_payloads.end(); ++it) {
        if (it->get() == payload) {
            m_payloads.erase(it);
            return;
        }
    }
}

CMikeyPayload* CMikeyPayloads::lastPayload() const
{
    return m_payloads.empty() ? nullptr : m_payloads.back().get();
}

// Gives 0 when the first payload is not a header, which a caller cannot tell from a header that
// carries 0.
uint32_t CMikeyPayloads::csbId() const
{
    if (m_payloads.empty() || m_payloads.front()->payloadType() != MIKEYPAYLOAD_HDR_PAYLOAD_TYPE) {
        return 0;
    }
    return static_cast<const CMikeyPayloadHDR*>(m_payloads.front().get())->csbId();
}

// encrKey must hold 16 bytes and authKey MIKEY_MAC_LENGTH bytes. With kemacOnly the MAC covers
// just this payload, otherwise the whole message up to the MAC field, so payloads it is to cover
// have to be appended first.
bool CMikeyPayloads::appendKemac(const uint8_t* data, int length, const uint8_t* encrKey,
                                 const uint8_t* iv, const uint8_t* authKey, int encrAlg,
                                 int macAlg, bool kemacOnly)
{
    if ((data == nullptr && length > 0) || length < 0 || length > 0xffff) {
        return false;
    }
    if ((encrAlg != MIKEY_ENCR_NULL && encrAlg != MIKEY_ENCR_AES_CM_128) ||
        (macAlg != MIKEY_MAC_NULL && macAlg != MIKEY_MAC_HMAC_SHA1_160)) {
        MIKEY_ERR(this, "unsupported KEMAC algorithms: encryption %d, MAC %d\n", encrAlg, macAlg);
        return false;
    }
    std::vector<uint8_t> encrypted(data, data + length);
    if (encrAlg == MIKEY_ENCR_AES_CM_128) {
        if (encrKey == nullptr || iv == nullptr) {
            return false;
        }
        CAesCm aes(encrKey, 16);
        if (aes.process(data, length, encrypted.data(), iv) != 0) {
            return false;
        }
    }
    if (macAlg == MIKEY_MAC_HMAC_SHA1_160 && authKey == nullptr) {
        return false;
    }
    CMikeyPayloadKEMAC* kemac =
        new CMikeyPayloadKEMAC(encrAlg, length, encrypted.data(), macAlg, nullptr);
    wipe(encrypted);
    // Appending comes before the MAC because it sets the previous payload's next-payload type,
    // which a MAC over the whole message covers. The list now owns kemac, and the pointer stays
    // usable.
    appendPayload(std::unique_ptr<CMikeyPayload>(kemac));
    if (macAlg == MIKEY_MAC_HMAC_SHA1_160) {
        std::vector<uint8_t> input;
        if (kemacOnly) {
            input = kemacOnlyInput(*kemac);
        } else {
            const uint8_t* raw = rawMessageData();
            input.assign(raw, raw + rawMessageSize());
        }
        uint8_t mac[MIKEY_MAC_LENGTH];
        const bool ok = hmacSha1(authKey, MIKEY_MAC_LENGTH, input.data(),
                                 input.size() - MIKEY_MAC_LENGTH, mac);
        if (!ok) {
            removePayload(kemac);
            return false;
        }
        kemac->setMac(mac);
    }
    // The cached bytes may date from before the MAC was set, so they have to be rebuilt.
    m_raw_current = false;
    return true;
}

// The MAC covers the message up to the MAC field, followed by the initiator's timestamp, which
// ties the answer to its request. A 60-byte message with a 20-byte MAC gives 40 covered bytes and
// an input of 48.
bool CMikeyPayloads::appendVerification(int macAlg, uint64_t initiatorTs, const uint8_t* authKey,
                                        int authKeyLength)
{
    if (macAlg == MIKEY_MAC_NULL) {
        appendPayload(std::unique_ptr<CMikeyPayload>(new CMikeyPayloadV(macAlg, nullptr)));
        return true;
    }
    if (macAlg != MIKEY_MAC_HMAC_SHA1_160 || authKey == nullptr || authKeyLength <= 0) {
        return false;
    }
    CMikeyPayloadV* v = new CMikeyPayloadV(macAlg, nullptr);
    appendPayload(std::unique_ptr<CMikeyPayload>(v));
    const int covered = rawMessageSize() - MIKEY_MAC_LENGTH;
    const uint8_t* raw = rawMessageData();
    std::vector<uint8_t> input(raw, raw + covered);
    input.resize(covered + 8);
    putBe64(input.data() + covered, initiatorTs);
    uint8_t mac[MIKEY_MAC_LENGTH];
    if (!hmacSha1(authKey, authKeyLength, input.data(), input.size(), mac)) {
        removePayload(v);
        return false;
    }
    v->setMac(mac);
    m_raw_current = false;
    return true;
}

// Takes the last MIKEY_MAC_LENGTH bytes of the input to be the MAC field, so for a MAC over the
// whole message the KEMAC has to be the last payload.
bool CMikeyPayloads::VerifyKemac(CKeyAgreementPSK* ka, bool kemacOnly)
{
    const CMikeyPayloadKEMAC* kemac =
        static_cast<const CMikeyPayloadKEMAC*>(findPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE));
    if (kemac == nullptr || ka == nullptr) {
        return false;
    }
    std::vector<uint8_t> data;
    if (kemacOnly) {
        data = kemacOnlyInput(*kemac);
    } else {
        const uint8_t* raw = rawMessageData();
        const int size = rawMessageSize();
        // The size is the sum of the payload lengths, while raw may be the received bytes, so the
        // two are compared before the copy.
        if (raw == nullptr || size > rawMessageCapacity()) {
            MIKEY_ERR(this, "rawMessageData is null !\n");
            return false;
        }
        data.assign(raw, raw + size);
    }
    if (data.size() < MIKEY_MAC_LENGTH) {
        return false;
    }
    return verify_mac(ka, kemac->macAlg(), kemac->macData(), data.data(),
                      static_cast<int>(data.size()) - MIKEY_MAC_LENGTH);
}

// Counterpart of appendVerification: the timestamp comes from ka and has to be the one the
// initiator sent, in the same 8-byte big-endian form.
bool CMikeyPayloads::VerifyV(CKeyAgreementPSK* ka)
{
    const CMikeyPayloadV* v =
        static_cast<const CMikeyPayloadV*>(findPayload(MIKEYPAYLOAD_V_PAYLOAD_TYPE));
    if (v == nullptr || ka == nullptr) {
        return false;
    }
    const uint8_t* raw = rawMessageData();
    const int size = rawMessageSize();
    if (raw == nullptr || size > rawMessageCapacity()) {
        MIKEY_ERR(this, "rawMessageData is null !\n");
        return false;
    }
    if (size < MIKEY_MAC_LENGTH) {
        return false;
    }
    const int covered = size - MIKEY_MAC_LENGTH;
    std::vector<uint8_t> data(raw, raw + covered);
    data.resize(covered + 8);
    putBe64(data.data() + covered, ka->sentTimestamp());
    return verify_mac(ka, v->macAlg(), v->verData(), data.data(), static_cast<int>(data.size()));
}

// The authentication key is derived afresh, so ka must already hold the CSB ID and RAND that the
// sender used.
bool CMikeyPayloads::verify_mac(CKeyAgreementPSK* ka, int macAlg, const uint8_t* mac,
                                const uint8_t* data, int length)
{
    // A pre-shared-key message is accepted only with a MAC.
    if (macAlg != MIKEY_MAC_HMAC_SHA1_160 || mac == nullptr || ka == nullptr || length < 0) {
        return false;
    }
    uint8_t authKey[MIKEY_MAC_LENGTH];
    uint8_t expected[MIKEY_MAC_LENGTH];
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a MAC matched.
    bool ok = ka->deriveAuthKey(authKey, sizeof(authKey)) == 0 &&
              hmacSha1(authKey, sizeof(authKey), data, static_cast<size_t>(length), expected) &&
              CRYPTO_memcmp(expected, mac, MIKEY_MAC_LENGTH) == 0;
    OPENSSL_cleanse(authKey, sizeof(authKey));
    if (!ok) {
        MIKEY_ERR(nullptr, "CMikeyPayloads::verify_mac error \n");
    }
    return ok;
}

// Groups the entries into one SP payload per policy number and protocol type; the 13 entries of
// the default policy become one payload with 13 parameters.
void CMikeyPayloads::appendPolicyPayloads(CKeyAgreement* ka)
{
    if (ka == nullptr) {
        return;
    }
    std::map<std::pair<uint8_t, uint8_t>, CMikeyPayloadSP*> made;
    for (const MikeyPolicyEntry& e : ka->policies()) {
        CMikeyPayloadSP*& sp = made[std::make_pair(e.policyNo, e.protType)];
        if (sp == nullptr) {
            sp = new CMikeyPayloadSP(e.policyNo, e.protType);
            appendPayload(std::unique_ptr<CMikeyPayload>(sp));
        }
        sp->addPolicyParam(e.paramType, e.length, e.value.data());
    }
    m_raw_current = false;
}

// Moves the policies into ka and removes their payloads. A MAC over the whole message has to be
// verified before this: removal shrinks rawMessageSize while the received bytes stay, so the two
// no longer match.
void CMikeyPayloads::takePolicyPayloads(CKeyAgreement* ka)
{
    if (ka == nullptr) {
        return;
    }
    while (CMikeyPayload* p = findPayload(MIKEYPAYLOAD_SP_PAYLOAD_TYPE)) {
        const CMikeyPayloadSP* sp = static_cast<const CMikeyPayloadSP*>(p);
        int found = 0;
        // An int lets the loop end after 255, where a byte would wrap to 0. Counting the
        // parameters found ends the search early.
        for (int type = 0; type <= 255 && found < sp->noOfPolicyParam(); ++type) {
            const MikeyPolicyParam* param = sp->findPolicyParam(static_cast<uint8_t>(type));
            if (param != nullptr) {
                ka->setPolicyParam(sp->policyNo(), sp->protType(), param->type, param->length,
                                   param->value.data());
                ++found;
            }
        }
        // Removal is what ends the outer loop, as findPayload returns the first SP each time.
        removePayload(p);
    }
}

// ---------------------------------------------------------------------------

std::unique_ptr<CMikeyPayloads> CMikeyPayloadKEMAC::decodePayloads(int firstKind,
                                                                   const uint8_t* encrKey,
                                                                   int keyLength,
                                                                   const uint8_t* iv) const
{
    // With NULL encryption this copy is already the clear data. AES-CM decrypts with the same XOR
    // that encrypts, so key and IV have to equal the sender's.
    std::vector<uint8_t> clear(m_encr_data);
    if (m_encr_alg == MIKEY_ENCR_AES_CM_128) {
        CAesCm aes(encrKey, keyLength);
        if (aes.process(m_encr_data.data(), m_encr_data_length, clear.data(), iv) != 0) {
            return nullptr;
        }
    } else if (m_encr_alg != MIKEY_ENCR_NULL) {
        MIKEY_ERR(this, " Error !!Unknown encryption algorithm\n");
        return nullptr;
    }
    return std::unique_ptr<CMikeyPayloads>(new CMikeyPayloads(firstKind, std::move(clear)));
}

// ---------------------------------------------------------------------------

CMikeyMessage::CMikeyMessage() = default;
CMikeyMessage::~CMikeyMessage() = default;

// The first payload has to be a header, whose data type picks the class. Empty input, a missing
// header or another data type gives null. The input is copied, so the caller may free its buffer
// afterwards.
std::unique_ptr<CMikeyMessage> CMikeyMessage::parseMessage(const uint8_t* bytes, int length)
{
    if (bytes == nullptr || length <= 0) {
        MIKEY_INFO(nullptr, "No payloads\n");
        MIKEY_ERR(nullptr, "No header in the payload\n");
        return nullptr;
    }
    // The payloads point into this buffer while they are parsed; moving the
    // vector keeps its storage.
    std::vector<uint8_t> raw(bytes, bytes + length);
    CMikeyPayloadList list;
    parsePayloadChain(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE, raw.data(), length, list);
    if (list.empty()) {
        MIKEY_INFO(nullptr, "No payloads\n");
    }
    if (list.empty() || list.front()->payloadType() != MIKEYPAYLOAD_HDR_PAYLOAD_TYPE) {
        MIKEY_ERR(nullptr, "No header in the payload\n");
        return nullptr;
    }
    std::unique_ptr<CMikeyMessage> message;
    switch (static_cast<const CMikeyPayloadHDR*>(list.front().get())->dataType()) {
    case HDR_DATA_TYPE_PSK_INIT:
    case HDR_DATA_TYPE_PSK_RESP:
        message.reset(new CMikeyMessagePSK);
        break;
    case HDR_DATA_TYPE_ERROR:
        message.reset(new CMikeyMessage);
        break;
    default:
        MIKEY_ERR(nullptr, "Unimplemented type of message in INVITE\n");
        return nullptr;
    }
    message->adoptRawMessage(std::move(raw));
    message->adoptPayloads(std::move(list));
    return message;
}

// parseMessage creates this base class for an error message, which carries no key agreement to
// continue, so the result is null.
std::unique_ptr<CMikeyMessage> CMikeyMessage::parseResponse(CKeyAgreement*)
{
    MIKEY_ERR(this, "param is unsupport!\n");
    return nullptr;
}

int CMikeyMessage::setOffer(CKeyAgreement*)
{
    MIKEY_ERR(this, "setOffer unsupport!\n");
    return -1;
}

std::unique_ptr<CMikeyMessage> CMikeyMessage::buildResponse(CKeyAgreement*)
{
    MIKEY_ERR(this, "param is unsupport!\n");
    return nullptr;
}

bool CMikeyMessage::authenticate(CKeyAgreement*)
{
    MIKEY_ERR(this, "param is unsupport!\n");
    return true;
}

int CMikeyMessage::keyAgreementType() const
{
    MIKEY_ERR(this, "param is unsupport!\n");
    return -1;
}

}  // namespace StreamSvr
}  // namespace Korvex
