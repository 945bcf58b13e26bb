#ifndef STREAMSVR_MIKEY_KEYAGREEMENT_H
#define STREAMSVR_MIKEY_KEYAGREEMENT_H

#include <stdint.h>

#include <list>
#include <memory>
#include <vector>

#include "streamsvr_mikey/mikeycsidmapsrtp.h"

namespace Korvex {
namespace StreamSvr {

class CMikeyMessage;

enum { KEY_AGREEMENT_TYPE_PSK = 1 };

// Kinds of the MIKEY key derivation.
enum {
    MIKEY_KEY_KIND_TEK = 0,
    MIKEY_KEY_KIND_TEK_AUTH = 1,
    MIKEY_KEY_KIND_ENCR = 2,
    MIKEY_KEY_KIND_SALT = 3,
    MIKEY_KEY_KIND_AUTH = 4,
    MIKEY_KEY_KIND_TEK_ENCR = 5,
    MIKEY_KEY_KIND_TEK_SALT = 6,
};

// One parameter of a security policy.
struct MikeyPolicyEntry {
    uint8_t policyNo;
    uint8_t protType;
    uint8_t paramType;
    uint8_t length;
    std::vector<uint8_t> value;
};

// What one MIKEY exchange produces and needs: TGK, RAND, CSB ID, crypto
// sessions and policies. No locks inside: one thread at a time.
class CKeyAgreement {
public:
    virtual ~CKeyAgreement();
    virtual int type() const = 0;
    virtual void setCsbId(uint32_t csbId) { m_csb_id = csbId; }
    virtual const char* typeName() const { return "KeyAgreement"; }
    // A new initiator message for this key agreement, or null when it could not
    // be completed. Caller owns it.
    virtual std::unique_ptr<CMikeyMessage> createMessage() = 0;

    // With bytes, copies them; with none, draws length fresh random bytes.
    // 0, or -1 when the random source failed or the length is negative.
    int setTgk(const uint8_t* tgk, int length);
    const uint8_t* tgk() const { return m_tgk.data(); }
    int tgkLength() const { return static_cast<int>(m_tgk.size()); }

    // A traffic key carried as such (key data of type TEK, e.g. an SRTP
    // master key and salt): used as it stands instead of one derived from the
    // TGK. Null or length 0 forgets it.
    void setTek(const uint8_t* tek, int length);
    const uint8_t* tek() const { return m_tek.data(); }
    int tekLength() const { return static_cast<int>(m_tek.size()); }

    void setRand(const uint8_t* rand, int length);
    const uint8_t* rand() const { return m_rand.data(); }
    int randLength() const { return static_cast<int>(m_rand.size()); }

    uint32_t csbId() const { return m_csb_id; }
    uint8_t numCs() const { return m_n_cs; }
    void setNumCs(uint8_t n) { m_n_cs = n; }
    uint8_t csIdMapType() const { return m_cs_id_map_type; }
    void setCsIdMapType(uint8_t type) { m_cs_id_map_type = type; }

    // Takes ownership.
    void setInitiatorMessage(std::unique_ptr<CMikeyMessage> message);
    CMikeyMessage* initiatorMessage() const { return m_initiator_message.get(); }

    // Crypto sessions.
    const CMikeyCsIdMapSRTP* csIdMap() const { return m_csId_map.get(); }
    void SetCsIdMap(const CMikeyCsIdMapSRTP& map);
    void addCryptoSession(uint32_t ssrc, uint32_t roc, uint8_t policyNo, uint8_t csId = 0);
    // 0 for an unknown SSRC, 255 without a map.
    uint8_t csIdOfSsrc(uint32_t ssrc) const;
    void setStreamSsrc(uint32_t ssrc, uint8_t csId);
    void setStreamRoc(uint32_t roc, uint8_t csId);

    // Security policies.
    uint8_t addDefaultSrtpPolicy(uint8_t protType = 0);
    void setPolicyParam(uint8_t policyNo, uint8_t protType, uint8_t paramType, uint8_t length,
                        const uint8_t* value);
    const MikeyPolicyEntry* findPolicyEntry(uint8_t policyNo, uint8_t protType,
                                            uint8_t paramType) const;
    const std::list<MikeyPolicyEntry>& policies() const { return m_policies; }

    // The MIKEY PRF with HMAC-SHA-1; output zero-filled first. 0, or -1 for an
    // empty in-key or bad arguments.
    static int mikeyPrf(const uint8_t* inKey, int inKeyLength, const uint8_t* label,
                        int labelLength, uint8_t* out, int outLength);
    // blocks x 20 bytes of P_SHA1(piece, label) into out.
    static int prfExpand(const uint8_t* piece, int pieceLength, const uint8_t* label,
                         int labelLength, int blocks, uint8_t* out);

    // Key of the given kind from inKey, label constant || csId || CSB ID || RAND.
    int deriveKey(uint8_t csId, uint32_t csbId, const uint8_t* inKey, int inKeyLength,
                  uint8_t* out, int outLength, int kind) const;
    // The received TEK's first length bytes when there is one (-1 when it is
    // shorter), otherwise the key derived from the TGK.
    int deriveTek(uint8_t csId, uint8_t* out, int length) const;

protected:
    CKeyAgreement();

    std::vector<uint8_t> m_tgk;
    std::vector<uint8_t> m_tek;

private:
    std::list<MikeyPolicyEntry> m_policies;
    std::vector<uint8_t> m_rand;
    uint32_t m_csb_id;
    std::unique_ptr<CMikeyCsIdMapSRTP> m_csId_map;
    uint8_t m_n_cs;
    uint8_t m_cs_id_map_type;
    std::unique_ptr<CMikeyMessage> m_initiator_message;
};

// Pre-shared-key mode. Secrets are wiped when replaced or destroyed.
class CKeyAgreementPSK : public CKeyAgreement {
public:
    // Null for a null or empty key: the derivation needs at least one byte.
    static std::unique_ptr<CKeyAgreementPSK> create(const uint8_t* psk, int pskLength);
    ~CKeyAgreementPSK() override;

    int type() const override { return KEY_AGREEMENT_TYPE_PSK; }
    // Encryption AES-CM-128 and MAC HMAC-SHA-1-160.
    std::unique_ptr<CMikeyMessage> createMessage() override;

    const uint8_t* psk() const { return m_psk.data(); }
    int pskLength() const { return static_cast<int>(m_psk.size()); }
    uint64_t receivedTimestamp() const { return m_received_ts; }
    void setReceivedTimestamp(uint64_t ts) { m_received_ts = ts; }
    uint64_t sentTimestamp() const { return m_sent_ts; }
    void setSentTimestamp(uint64_t ts) { m_sent_ts = ts; }
    const uint8_t* authKey() const { return m_auth_key.empty() ? nullptr : m_auth_key.data(); }
    int authKeyLength() const { return static_cast<int>(m_auth_key.size()); }
    // Replaces (or with null, frees) the authentication key.
    void setAuthKey(const uint8_t* key, int length);
    int macAlg() const { return m_mac_alg; }
    void setMacAlg(int alg) { m_mac_alg = alg; }
    int verificationRequested() const { return m_v_requested; }
    void setVerificationRequested(int v) { m_v_requested = v; }

    // Keys derived from the pre-shared key with csId 255 and this CSB ID.
    int deriveEncrKey(uint8_t* out, int length) const;
    int deriveSaltKey(uint8_t* out, int length) const;
    int deriveAuthKey(uint8_t* out, int length) const;

private:
    CKeyAgreementPSK(const uint8_t* psk, int pskLength);

    uint64_t m_received_ts;
    std::vector<uint8_t> m_auth_key;
    int m_mac_alg;
    std::vector<uint8_t> m_psk;
    int m_v_requested;
    uint64_t m_sent_ts;
};

// Keys that protect a KEMAC, from deriveTransportKeys. Wiped when destroyed.
struct MikeyTransportKeys {
    std::vector<uint8_t> encrKey;
    std::vector<uint8_t> iv;
    bool encrSupported = false;
    bool macSupported = false;
    ~MikeyTransportKeys();
};

// Encryption key and IV for encryption algorithm encrAlg, and the
// authentication key and MAC algorithm stored in ka; true when both
// algorithms are supported (and the derivation worked).
bool deriveTransportKeys(CKeyAgreementPSK* ka, int encrAlg, int macAlg, uint64_t timestamp,
                         MikeyTransportKeys& keys);

}  // namespace StreamSvr
}  // namespace Korvex

#endif
