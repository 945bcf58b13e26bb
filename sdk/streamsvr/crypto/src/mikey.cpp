/*
 * Runs either side of a MIKEY pre-shared-key exchange on top of a key agreement object, which
 * holds the keys, the crypto sessions and the peer's message. Creating the initiator's message or
 * authenticating one as responder starts a fresh agreement; the later calls work on that same
 * agreement, so they must follow it. The role records which side this object plays and decides how
 * the senders are entered into the agreement. The public calls that use the agreement take the
 * lock, and the private helpers rely on their caller holding it.
 */
#include "streamsvr_crypto/mikey.h"

#include <openssl/crypto.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "infra/base64.h"
#include "infra/mutex.h"
#include "streamsvr/svrlog.h"
#include "streamsvr_mikey/keyagreement.h"
#include "streamsvr_mikey/mikeymessage.h"

namespace Korvex {
namespace StreamSvr {

namespace {

// The responder moves on to kRoleAuthenticated once the peer's message has passed; the initiator
// stays at kRoleInitiator through key generation.
enum { kRoleNone = 0, kRoleInitiator = 1, kRoleResponder = 2, kRoleAuthenticated = 3 };
// Bytes of traffic-generating key drawn for an exchange.
const int kTgkLength = 192;

// Base64 of the message into text when it fits (NUL included); the text
// length, or -1.
int encodeMessage(CMikeyMessage& message, char* text, int size)
{
    const int n = message.rawMessageSize();
    // The size is checked before encoding, so a text buffer that is too small is refused with
    // nothing written to it.
    if (n <= 0 || text == nullptr || Utils::base64EncodeLen(n) > size) {
        return -1;
    }
    const int written = Utils::base64Encode(text, reinterpret_cast<const char*>(message.rawMessageData()), n);
    // The encoder's count includes the closing NUL, which the reported text length leaves out.
    return written > 0 ? written - 1 : -1;
}

// Bytes that the leading Base64 characters of text decode to.
int decodedSize(const std::string& text)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Counting stops at the first character outside the alphabet, which includes '=' padding and a
    // NUL. "TWE=" counts 3 characters and gives 3 * 3 / 4 = 2 bytes.
    const size_t count = text.find_first_not_of(kAlphabet);
    const size_t n = count == std::string::npos ? text.size() : count;
    return static_cast<int>(n * 3 / 4);
}

}  // namespace

struct MikeyState {
    std::unique_ptr<CKeyAgreementPSK> ka;
    int role = kRoleNone;
    int exchangeType = Mikey::kExchangeNone;
    char psk[Mikey::kMaxKeyLength] = {0};
    std::set<uint32_t> senders;
    Ravud::CMutex lock;

    // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
    // optimised away.
    ~MikeyState() { OPENSSL_cleanse(psk, sizeof(psk)); }
};

Mikey::Mikey() : m_state(new MikeyState) {}

Mikey::~Mikey()
{
    delete m_state;
}

int Mikey::SetMikeyConfig(int exchangeType, const char* key, int length)
{
    MikeyState& st = *m_state;
    st.exchangeType = exchangeType;
    if (key == nullptr || length < 0) {
        SVR_ERR("SetMikeyConfig fail.\n");
        return -1;
    }
    if (exchangeType != kExchangePsk) {
        SVR_ERR("Unsupport Key Exchange Type\n");
        return -1;
    }
    // The longest key is 1023 bytes, which leaves room for the NUL that createKeyAgreement needs
    // to measure the key with strlen.
    if (length >= kMaxKeyLength) {
        SVR_ERR("SetMikeyConfig fail.\n");
        return -1;
    }
    // The whole buffer is wiped first, so no tail of a longer earlier key stays behind a shorter
    // new one.
    OPENSSL_cleanse(st.psk, sizeof(st.psk));
    memcpy(st.psk, key, length);
    st.psk[length] = '\0';
    return 0;
}

int Mikey::AddSender(uint32_t ssrc)
{
    Ravud::CGuard guard(m_state->lock);
    // A set, so adding an SSRC twice has no further effect, and the senders are later walked in
    // ascending order, not in the order they were added.
    m_state->senders.insert(ssrc);
    return 0;
}

// Replaces the current agreement with a new one made from the stored key. The caller sets the role
// beforehand, because it decides whether the senders are entered here. On failure after the old
// agreement is dropped, none is left, and the calls that need one refuse.
int Mikey::createKeyAgreement()
{
    MikeyState& st = *m_state;
    if (st.exchangeType != kExchangePsk) {
        SVR_ERR("UNKOWN ExchageKeyType\n");
        return -1;
    }
    st.ka.reset();
    st.ka = CKeyAgreementPSK::create(reinterpret_cast<const uint8_t*>(st.psk),
                                     static_cast<int>(strlen(st.psk)));
    if (!st.ka || st.ka->setTgk(nullptr, kTgkLength) != 0) {
        st.ka.reset();
        return -1;
    }
    // The initiator's sessions must be in the agreement before its message is created. The
    // responder enters its senders later, in ResponderCreateMessage.
    if (st.role == kRoleInitiator) {
        addSenderToKa();
    }
    return 0;
}

void Mikey::addSenderToKa()
{
    MikeyState& st = *m_state;
    if (!st.ka) {
        SVR_ERR("addSenderToKa failed, ka is null \n");
        return;
    }
    st.ka->setCsIdMapType(0);
    int i = 1;
    for (uint32_t ssrc : st.senders) {
        // The initiator adds two sessions per sender, one with its SSRC and one with SSRC 0, under
        // one shared policy. Senders 10 and 20 give the sequence 10, 0, 20, 0.
        if (st.role == kRoleInitiator) {
            const uint8_t policy = st.ka->addDefaultSrtpPolicy(0);
            st.ka->addCryptoSession(ssrc, 0, policy, 0);
            st.ka->addCryptoSession(0, 0, policy, 0);
        } else {
            // The responder adds no sessions of its own but sets the SSRC and a zero rollover
            // counter at the even ids: its first sender goes to 2, its second to 4.
            st.ka->setStreamSsrc(ssrc, static_cast<uint8_t>(2 * i));
            st.ka->setStreamRoc(0, static_cast<uint8_t>(2 * i));
        }
        ++i;
    }
}

int Mikey::InitiatorCreateMessage(char* text, int* length)
{
    MikeyState& st = *m_state;
    Ravud::CGuard guard(st.lock);
    st.role = kRoleInitiator;
    // createKeyAgreement stands last in the condition, so a call with bad arguments or no senders
    // does not throw away an existing agreement.
    if (text == nullptr || length == nullptr || st.senders.empty() ||
        st.exchangeType == kExchangeNone || createKeyAgreement() != 0) {
        SVR_ERR("InitiatorCreateMessage Fail.\n");
        return -1;
    }
    std::unique_ptr<CMikeyMessage> message = st.ka->createMessage();
    if (!message) {
        SVR_ERR("initiatormessage is NULL \n");
        return -1;
    }
    // On entry *length is the size of the text buffer; it is overwritten with the text length only
    // on success.
    const int written = encodeMessage(*message, text, *length);
    if (written < 0) {
        SVR_ERR("Mikey Message length error.\n");
        return -1;
    }
    *length = written;
    return 0;
}

int Mikey::ResponderAuthenticate(const char* text, int length)
{
    MikeyState& st = *m_state;
    Ravud::CGuard guard(st.lock);
    st.role = kRoleResponder;
    if (text == nullptr || length < 0 || st.exchangeType == kExchangeNone ||
        createKeyAgreement() != 0) {
        SVR_ERR("ResponderAuthenticate  MikeyMessage Error!\n");
        return 0;
    }
    // The text need not end with a NUL; the decoded size is known before
    // anything is decoded.
    const std::string copy(text, static_cast<size_t>(length));
    const int decodedLength = decodedSize(copy);
    // Bounds the allocation below. 2730 Base64 characters count as 2047 bytes and pass, while 2731
    // count as 2048 and are refused.
    if (decodedLength > kMaxMessageLength) {
        SVR_ERR("decodelen:%d is too long !\n", decodedLength);
        return 0;
    }
    std::vector<char> bytes(static_cast<size_t>(Utils::base64DecodeLen(copy.c_str())));
    const int decoded = Utils::base64Decode(bytes.data(), copy.c_str());
    std::unique_ptr<CMikeyMessage> message =
        decoded > 0 ? CMikeyMessage::parseMessage(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  decoded)
                    : nullptr;
    if (!message) {
        SVR_ERR("Responder Parse Initiator MIKEYMessage Fail.\n");
        return 0;
    }
    // The agreement takes ownership of the message here, so the pointer fetched next is valid only
    // as long as the agreement keeps it. ResponderCreateMessage fetches the same message again to
    // build its answer.
    st.ka->setInitiatorMessage(std::move(message));
    CMikeyMessage* initiator = st.ka->initiatorMessage();
    // authenticate answers true when the message fails.
    if (initiator->authenticate(st.ka.get())) {
        SVR_ERR("ResponderAuthenticate fail.\n");
        return 0;
    }
    // The offer is read only after authentication, so nothing from an unauthenticated message is
    // taken over by setOffer.
    st.role = kRoleAuthenticated;
    if (initiator->setOffer(st.ka.get()) != 0) {
        SVR_ERR("%s:%d ResponderAuthenticate Fail\n", __FILE__, __LINE__);
        return 0;
    }
    return 1;
}

int Mikey::ResponderCreateMessage(char* text, int* length)
{
    MikeyState& st = *m_state;
    Ravud::CGuard guard(st.lock);
    if (st.exchangeType == kExchangeNone || !st.ka || text == nullptr || length == nullptr) {
        SVR_ERR("ResponderCreateMessage Fail.\n");
        return -1;
    }
    CMikeyMessage* initiator = st.ka->initiatorMessage();
    if (initiator == nullptr) {
        SVR_ERR("Build ResponderMessage Fail .No initData\n");
        return -1;
    }
    // The responder's SSRCs have to be set before the response is built from the agreement.
    addSenderToKa();
    std::unique_ptr<CMikeyMessage> response = initiator->buildResponse(st.ka.get());
    if (!response) {
        SVR_ERR("Build ResponderMessage Fail\n");
        return -1;
    }
    const int written = encodeMessage(*response, text, *length);
    if (written < 0) {
        SVR_ERR("ResponderCreateMessage Fali.\n");
        return -1;
    }
    *length = written;
    return 0;
}

int Mikey::GenerateTEK(uint32_t ssrc, unsigned char* tek, int* length)
{
    MikeyState& st = *m_state;
    Ravud::CGuard guard(st.lock);
    if (st.exchangeType == kExchangeNone || !st.ka || st.role == kRoleNone || tek == nullptr ||
        length == nullptr) {
        SVR_ERR("GenerateTEK Error,exchange_type=%d, ka=%p, state=%d\n", st.exchangeType,
                static_cast<void*>(st.ka.get()), st.role);
        return -1;
    }
    // The key belongs to a crypto session, not to an SSRC directly, so the SSRC is first mapped to
    // its session id. *length is not read as a buffer size; tek must have room for 16 bytes.
    const uint8_t csId = st.ka->csIdOfSsrc(ssrc);
    if (st.ka->deriveTek(csId, tek, kTekLength) != 0) {
        SVR_ERR("GenerateTEK Error,exchange_type=%d, ka=%p, state=%d\n", st.exchangeType,
                static_cast<void*>(st.ka.get()), st.role);
        return -1;
    }
    *length = kTekLength;
    return 0;
}

}  // namespace StreamSvr
}  // namespace Korvex
