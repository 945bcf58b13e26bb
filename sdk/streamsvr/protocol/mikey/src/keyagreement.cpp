/*
 * Holds the secrets and session data of one key exchange and derives keys from them. deriveKey
 * builds a label from key kind, CS ID, CSB ID and RAND, and mikeyPrf expands a secret under that
 * label with HMAC-SHA-1. CSB ID and RAND must therefore be in place, and equal at both ends,
 * before a key is derived. CKeyAgreementPSK adds the pre-shared key, and deriveTransportKeys turns
 * it into the encryption key, IV and authentication key of a message.
 */
#include "streamsvr_mikey/keyagreement.h"

#include <openssl/crypto.h>
#include <string.h>

#include "infra/random.h"
#include "mikeyutil.h"
#include "streamsvr_mikey/mikeymessagepsk.h"
#include "streamsvr_mikey/mikeypayload.h"

namespace Korvex {
namespace StreamSvr {

using namespace MikeyUtil;

namespace {

// Indexed by key kind, so the row order has to follow the MIKEY_KEY_KIND_ values. These bytes open
// the label and keep keys of different kinds apart when secret and IDs are equal.
const uint8_t kKeyKindConstants[7][4] = {
    {0x2A, 0xD0, 0x1C, 0x64},  // TEK
    {0x39, 0xA2, 0xC1, 0x4B},  // TEK authentication
    {0x15, 0x05, 0x33, 0xE1},  // KEMAC encryption
    {0x29, 0xB8, 0x89, 0x16},  // KEMAC salt
    {0x2D, 0x22, 0xAC, 0x75},  // authentication
    {0x15, 0x79, 0x8C, 0xEF},  // TEK encryption
    {0x1B, 0x5C, 0x79, 0x73},  // TEK salt
};

// Takes the place of a stream's CS ID in the label, since keys made from the pre-shared key
// protect the message and not one stream.
const uint8_t kPskCsId = 255;

// SRTP policy parameters of the default policy: type and one-byte value.
const uint8_t kDefaultSrtpPolicy[13][2] = {
    {0, 1},   // encryption algorithm: AES-CM
    {1, 16},  // session encryption key length
    {2, 1},   // authentication algorithm: HMAC-SHA-1
    {3, 20},  // session authentication key length
    {4, 14},  // session salt key length
    {5, 0},   // SRTP pseudo-random function: AES-CM
    {6, 0},   // key derivation rate
    {7, 1},   // SRTP encryption on
    {8, 1},   // SRTCP encryption on
    {9, 0},   // sender's FEC order
    {10, 1},  // SRTP authentication on
    {11, 10}, // authentication tag length
    {12, 0},  // SRTP prefix length
};

}  // namespace

CKeyAgreement::CKeyAgreement() : m_csb_id(0), m_n_cs(0), m_cs_id_map_type(0) {}

CKeyAgreement::~CKeyAgreement()
{
    wipe(m_tgk);
    wipe(m_tek);
}

void CKeyAgreement::setTek(const uint8_t* tek, int length)
{
    wipe(m_tek);
    if (tek != nullptr && length > 0) {
        m_tek.assign(tek, tek + length);
    }
}

// Copies the given key, or with a null tgk makes one of length random bytes. The old key is wiped
// first, so it is lost even when the call fails.
int CKeyAgreement::setTgk(const uint8_t* tgk, int length)
{
    wipe(m_tgk);
    if (length < 0) {
        return -1;
    }
    if (tgk != nullptr) {
        m_tgk.assign(tgk, tgk + length);
        return 0;
    }
    m_tgk.assign(length, 0);
    if (!Ravud::Random::bytes(m_tgk.data(), m_tgk.size())) {
        wipe(m_tgk);
        return -1;
    }
    return 0;
}

void CKeyAgreement::setRand(const uint8_t* rand, int length)
{
    m_rand.clear();
    if (rand != nullptr && length > 0) {
        m_rand.assign(rand, rand + length);
    }
}

void CKeyAgreement::setInitiatorMessage(std::unique_ptr<CMikeyMessage> message)
{
    m_initiator_message = std::move(message);
}

void CKeyAgreement::SetCsIdMap(const CMikeyCsIdMapSRTP& map)
{
    m_csId_map.reset(new CMikeyCsIdMapSRTP(map));
}

// CS ID 0 appends a stream, so only that case raises the session count; another value can only
// rewrite an existing entry.
void CKeyAgreement::addCryptoSession(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t csId)
{
    if (!m_csId_map) {
        m_csId_map.reset(new CMikeyCsIdMapSRTP);
    }
    m_csId_map->addStream(ssrc, roc, policyNo, csId);
    if (csId == 0) {
        ++m_n_cs;
    }
}

// There are two different misses: 255 when there is no map at all, 0 when the map has no stream
// with this SSRC.
uint8_t CKeyAgreement::csIdOfSsrc(uint32_t ssrc) const
{
    if (!m_csId_map) {
        MIKEY_ERR(this, "m_csId_map is NULL\n");
        return 255;
    }
    return m_csId_map->findCsId(ssrc);
}

void CKeyAgreement::setStreamSsrc(uint32_t ssrc, uint8_t csId)
{
    if (!m_csId_map) {
        MIKEY_ERR(this, "m_csId_map is NULL\n");
        return;
    }
    m_csId_map->setSsrc(ssrc, csId);
}

void CKeyAgreement::setStreamRoc(uint32_t roc, uint8_t csId)
{
    if (!m_csId_map) {
        MIKEY_ERR(this, "m_csId_map is NULL\n");
        return;
    }
    m_csId_map->setRoc(roc, csId);
}

// Stores the default SRTP parameters under the lowest free policy number. A protocol type other
// than 0 still gets a number back, but no entries are added.
uint8_t CKeyAgreement::addDefaultSrtpPolicy(uint8_t protType)
{
    int policyNo = 0;
    for (auto it = m_policies.begin(); it != m_policies.end();) {
        if (it->policyNo == policyNo) {
            ++policyNo;
            // Entries are not sorted by number, so each hit restarts the search. With policies 0
            // and 1 stored, one pass stops at 0, the next at 1, and the third finds no 2, which is
            // the result.
            it = m_policies.begin();
        } else {
            ++it;
        }
    }
    if (protType != 0) {
        MIKEY_ERR(this, "not support proto type : %d\n", protType);
        return static_cast<uint8_t>(policyNo);
    }
    for (const auto& param : kDefaultSrtpPolicy) {
        m_policies.push_back(
            MikeyPolicyEntry{static_cast<uint8_t>(policyNo), protType, param[0], 1, {param[1]}});
    }
    return static_cast<uint8_t>(policyNo);
}

// A matching entry is erased and the new one goes to the end of the list, so setting a parameter
// twice leaves the later value. Without a value it is filled with zeros to match length.
void CKeyAgreement::setPolicyParam(uint8_t policyNo, uint8_t protType, uint8_t paramType,
                                   uint8_t length, const uint8_t* value)
{
    for (auto it = m_policies.begin(); it != m_policies.end(); ++it) {
        if (it->policyNo == policyNo && it->protType == protType && it->paramType == paramType) {
            m_policies.erase(it);
            break;
        }
    }
    MikeyPolicyEntry entry{policyNo, protType, paramType, length, {}};
    if (value != nullptr && length > 0) {
        entry.value.assign(value, value + length);
    } else {
        entry.value.assign(length, 0);
    }
    m_policies.push_back(std::move(entry));
}

const MikeyPolicyEntry* CKeyAgreement::findPolicyEntry(uint8_t policyNo, uint8_t protType,
                                                       uint8_t paramType) const
{
    for (const MikeyPolicyEntry& e : m_policies) {
        if (e.policyNo == policyNo && e.protType == protType && e.paramType == paramType) {
            return &e;
        }
    }
    return nullptr;
}

// Writes 20 * blocks bytes, so the caller has to size out for that. The label stays in place
// behind the first 20 bytes of input, which each round overwrites with the current A.
int CKeyAgreement::prfExpand(const uint8_t* piece, int pieceLength, const uint8_t* label,
                             int labelLength, int blocks, uint8_t* out)
{
    if (pieceLength < 0 || labelLength < 0 || blocks < 0 || out == nullptr ||
        (label == nullptr && labelLength > 0) || (piece == nullptr && pieceLength > 0)) {
        return -1;
    }
    // A_i || label, with A_0 = label: A_1 = HMAC(s, label), A_i = HMAC(s, A_{i-1}),
    // block i = HMAC(s, A_i || label).
    std::vector<uint8_t> input(20 + static_cast<size_t>(labelLength));
    if (labelLength > 0) {
        memcpy(input.data() + 20, label, labelLength);
    }
    uint8_t a[20];
    int rc = 0;
    if (!hmacSha1(piece, pieceLength, label, labelLength, a)) {
        rc = -1;
    }
    for (int i = 0; rc == 0 && i < blocks; ++i) {
        // The same buffer is input and output, so hmacSha1 has to finish reading before it writes.
        // Round 0 skips this because a already holds A_1.
        if (i > 0 && !hmacSha1(piece, pieceLength, a, sizeof(a), a)) {
            rc = -1;
            break;
        }
        memcpy(input.data(), a, 20);
        if (!hmacSha1(piece, pieceLength, input.data(), input.size(), out + 20 * i)) {
            rc = -1;
        }
    }
    OPENSSL_cleanse(a, sizeof(a));
    OPENSSL_cleanse(input.data(), input.size());
    return rc;
}

// Splits the key into 32-byte pieces, expands each under the same label and XORs the results. A
// 16-byte key and a 30-byte output give n = 1 and m = 2: one piece is expanded to 40 bytes, of
// which the first 30 are used.
int CKeyAgreement::mikeyPrf(const uint8_t* inKey, int inKeyLength, const uint8_t* label,
                            int labelLength, uint8_t* out, int outLength)
{
    if (out == nullptr || outLength < 0) {
        return -1;
    }
    // The XOR below needs a zeroed start.
    memset(out, 0, outLength);
    if (inKey == nullptr || inKeyLength <= 0) {
        return -1;
    }
    const int n = (inKeyLength + 31) / 32;
    const int m = (outLength + 19) / 20;
    // The extra byte keeps the vector from being empty when outLength is 0, since prfExpand
    // refuses a null out.
    std::vector<uint8_t> expanded(static_cast<size_t>(m) * 20 + 1);
    int rc = 0;
    for (int i = 1; i <= n && rc == 0; ++i) {
        int pieceLength = 32;
        if (i == n) {
            // A key of exactly 32 bytes is one full piece; any other key ends
            // with its length mod 32, which for a multiple of 32 is an empty
            // piece. Both ends of an exchange derive this way.
            pieceLength = inKeyLength == 32 ? 32 : inKeyLength % 32;
        }
        rc = prfExpand(inKey + 32 * (i - 1), pieceLength, label, labelLength, m, expanded.data());
        for (int j = 0; rc == 0 && j < outLength; ++j) {
            out[j] ^= expanded[j];
        }
    }
    OPENSSL_cleanse(expanded.data(), expanded.size());
    if (rc != 0) {
        OPENSSL_cleanse(out, outLength);
    }
    return rc;
}

// The label is the constant (4 bytes), CS ID (1), CSB ID (4, big-endian) and RAND, so a 16-byte
// RAND gives 25 bytes.
int CKeyAgreement::deriveKey(uint8_t csId, uint32_t csbId, const uint8_t* inKey, int inKeyLength,
                             uint8_t* out, int outLength, int kind) const
{
    if (kind < 0 || kind > MIKEY_KEY_KIND_TEK_SALT) {
        return -1;
    }
    std::vector<uint8_t> label(9 + m_rand.size());
    memcpy(label.data(), kKeyKindConstants[kind], 4);
    label[4] = csId;
    putBe32(label.data() + 5, csbId);
    if (!m_rand.empty()) {
        memcpy(label.data() + 9, m_rand.data(), m_rand.size());
    }
    return mikeyPrf(inKey, inKeyLength, label.data(), static_cast<int>(label.size()), out,
                    outLength);
}

// A TEK that was set takes precedence over the TGK and is copied as it stands, so csId then has no
// effect. Asking for more bytes than it holds fails; nothing is padded.
int CKeyAgreement::deriveTek(uint8_t csId, uint8_t* out, int length) const
{
    if (!m_tek.empty()) {
        if (out == nullptr || length <= 0 || length > tekLength()) {
            return -1;
        }
        memcpy(out, m_tek.data(), static_cast<size_t>(length));
        return 0;
    }
    return deriveKey(csId, m_csb_id, m_tgk.data(), tgkLength(), out, length, MIKEY_KEY_KIND_TEK);
}

// ---------------------------------------------------------------------------

CKeyAgreementPSK::CKeyAgreementPSK(const uint8_t* psk, int pskLength)
    : m_received_ts(0),
      m_mac_alg(MIKEY_MAC_NULL),
      m_psk(psk, psk + pskLength),
      m_v_requested(0),
      m_sent_ts(0)
{
}

// The key is checked here because the constructor copies pskLength bytes without a test of its
// own.
std::unique_ptr<CKeyAgreementPSK> CKeyAgreementPSK::create(const uint8_t* psk, int pskLength)
{
    if (psk == nullptr || pskLength <= 0) {
        MIKEY_ERR(nullptr, "empty pre-shared key refused\n");
        return nullptr;
    }
    return std::unique_ptr<CKeyAgreementPSK>(new CKeyAgreementPSK(psk, pskLength));
}

CKeyAgreementPSK::~CKeyAgreementPSK()
{
    wipe(m_psk);
    wipe(m_auth_key);
}

std::unique_ptr<CMikeyMessage> CKeyAgreementPSK::createMessage()
{
    std::unique_ptr<CMikeyMessage> message(
        new CMikeyMessagePSK(this, MIKEY_ENCR_AES_CM_128, MIKEY_MAC_HMAC_SHA1_160));
    if (message->findPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE) == nullptr) {
        MIKEY_ERR(this, "initiator message has no KEMAC\n");
        return nullptr;
    }
    return message;
}

void CKeyAgreementPSK::setAuthKey(const uint8_t* key, int length)
{
    wipe(m_auth_key);
    if (key != nullptr && length > 0) {
        m_auth_key.assign(key, key + length);
    }
}

// This and the next two methods differ only in the key kind, which is what separates the
// encryption, salt and authentication keys.
int CKeyAgreementPSK::deriveEncrKey(uint8_t* out, int length) const
{
    return deriveKey(kPskCsId, csbId(), m_psk.data(), pskLength(), out, length,
                     MIKEY_KEY_KIND_ENCR);
}

int CKeyAgreementPSK::deriveSaltKey(uint8_t* out, int length) const
{
    return deriveKey(kPskCsId, csbId(), m_psk.data(), pskLength(), out, length,
                     MIKEY_KEY_KIND_SALT);
}

int CKeyAgreementPSK::deriveAuthKey(uint8_t* out, int length) const
{
    return deriveKey(kPskCsId, csbId(), m_psk.data(), pskLength(), out, length,
                     MIKEY_KEY_KIND_AUTH);
}

MikeyTransportKeys::~MikeyTransportKeys()
{
    wipe(encrKey);
    wipe(iv);
}

// Fills keys and also stores the MAC algorithm and authentication key in ka. The two supported
// flags tell an unknown algorithm from a failed derivation, as both return false; the key and IV
// are not to be used then.
bool deriveTransportKeys(CKeyAgreementPSK* ka, int encrAlg, int macAlg, uint64_t timestamp,
                         MikeyTransportKeys& keys)
{
    wipe(keys.encrKey);
    wipe(keys.iv);
    keys.encrSupported = false;
    keys.macSupported = false;
    if (ka == nullptr) {
        return false;
    }
    bool ok = true;
    if (encrAlg == MIKEY_ENCR_NULL) {
        keys.encrSupported = true;
    } else if (encrAlg == MIKEY_ENCR_AES_CM_128) {
        keys.encrSupported = true;
        keys.encrKey.assign(16, 0);
        std::vector<uint8_t> salt(14, 0);
        if (ka->deriveEncrKey(keys.encrKey.data(), 16) != 0 ||
            ka->deriveSaltKey(salt.data(), 14) != 0) {
            ok = false;
        }
        // IV = salt XOR (0x0000 || CSB ID || T), then two zero bytes.
        keys.iv.assign(16, 0);
        // The CSB ID goes to bytes 2 to 5 and the timestamp to bytes 6 to 13. CAesCm::keystream
        // counts blocks in the two bytes after them.
        uint8_t mask[14] = {0};
        putBe32(mask + 2, ka->csbId());
        putBe64(mask + 6, timestamp);
        for (int i = 0; i < 14; ++i) {
            keys.iv[i] = salt[i] ^ mask[i];
        }
        wipe(salt);
    }

    uint8_t auth[20];
    bool haveAuth = false;
    if (macAlg == MIKEY_MAC_NULL) {
        keys.macSupported = true;
    } else if (macAlg == MIKEY_MAC_HMAC_SHA1_160) {
        keys.macSupported = true;
        haveAuth = ka->deriveAuthKey(auth, sizeof(auth)) == 0;
        ok = ok && haveAuth;
    }
    ka->setMacAlg(macAlg);
    // With the NULL MAC or a failed derivation this drops the stored key, so one from an earlier
    // message does not linger.
    ka->setAuthKey(haveAuth ? auth : nullptr, haveAuth ? 20 : 0);
    OPENSSL_cleanse(auth, sizeof(auth));
    return ok && keys.encrSupported && keys.macSupported;
}

}  // namespace StreamSvr
}  // namespace Korvex
