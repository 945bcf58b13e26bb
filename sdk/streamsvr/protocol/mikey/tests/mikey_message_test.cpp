/*
 * Runs whole MIKEY pre-shared-key exchanges in memory: an initiator message is built, turned into
 * bytes, optionally altered, and handed to a responder that parses, authenticates and takes over
 * the offer, in that order. Success is judged by both sides deriving the same traffic key for an
 * SSRC, and refusal by return values and log text. Note that authenticate returns true when it
 * fails. The timestamp window and replay cache are process-wide settings shared by the key
 * agreements, so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "infra/base64.h"
#include "infra/clock.h"
#include "infra/random.h"
#include "testsupport/mikey_test_util.h"
#include "streamsvr_mikey/keyagreement.h"
#include "streamsvr_mikey/mikeymessagepsk.h"
#include "streamsvr_mikey/mikeypayloadhdr.h"
#include "streamsvr_mikey/mikeypayloadkemac.h"
#include "streamsvr_mikey/mikeypayloadrand.h"
#include "streamsvr_mikey/mikeypayloadsp.h"
#include "streamsvr_mikey/mikeypayloadt.h"
#include "streamsvr_mikey/mikeysettings.h"

using namespace Korvex::StreamSvr;
using namespace mikeytest;

namespace {

const uint32_t kServerSsrc = 0x5EED0001;
const uint32_t kClientSsrc = 0xC11E0002;

std::string toBase64(const Bytes& b)
{
    // The encoder counts a terminating NUL in its length and its result, so the buffer has room
    // for it and the resize cuts it off again.
    std::string out(Korvex::Utils::base64EncodeLen(static_cast<int>(b.size())), '\0');
    const int n = Korvex::Utils::base64Encode(&out[0], reinterpret_cast<const char*>(b.data()),
                                              static_cast<int>(b.size()));
    out.resize(n > 0 ? n - 1 : 0);
    return out;
}

// The client side decodes into a fixed 2048-byte buffer, as the facade does.
Bytes fromBase64(const std::string& text)
{
    char buffer[2048];
    // The decoded length is checked first because base64Decode is given no buffer size and could
    // write past the 2048 bytes.
    if (Korvex::Utils::base64DecodeLen(text.c_str()) > static_cast<int>(sizeof(buffer))) {
        return {};
    }
    const int n = Korvex::Utils::base64Decode(buffer, text.c_str());
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes();
}

Bytes rawOf(CMikeyMessage& m)
{
    const uint8_t* raw = m.rawMessageData();
    return Bytes(raw, raw + m.rawMessageSize());
}

// What the client side ended up with. The defaults describe a refusal, so a message that does not
// even parse reads as authFailed with offer -1, and a test need not treat that case apart. The
// parsed message itself is owned by ka.
struct Responder {
    std::unique_ptr<CKeyAgreementPSK> ka;
    bool parsed = false;
    bool authFailed = true;
    int offer = -1;
};

// The client's sequence: parse, hand to the key agreement, authenticate, take
// the offer over.
Responder respond(const Bytes& bytes, const Bytes& psk = testPsk())
{
    Responder r;
    r.ka = CKeyAgreementPSK::create(psk.data(), static_cast<int>(psk.size()));
    // The client starts with a random TGK of its own. If setOffer failed to take over the server's
    // key, the two sides would derive different traffic keys and the comparison in the tests would
    // show it.
    r.ka->setTgk(nullptr, 192);
    r.ka->setCsIdMapType(0);
    std::unique_ptr<CMikeyMessage> m =
        CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
    if (!m) {
        return r;
    }
    r.parsed = true;
    // Ownership moves to the key agreement here, so from this point the message is reached through
    // initiatorMessage() and m is empty.
    r.ka->setInitiatorMessage(std::move(m));
    r.authFailed = r.ka->initiatorMessage()->authenticate(r.ka.get());
    if (!r.authFailed) {
        r.offer = r.ka->initiatorMessage()->setOffer(r.ka.get());
    }
    return r;
}

// Derives the 16-byte traffic key of the session that carries the SSRC, so both ends can be
// compared by SSRC without knowing session numbers. It uses EXPECT because gtest's ASSERT macros
// need a function that returns void.
Bytes tek(const CKeyAgreement& ka, uint32_t ssrc)
{
    Bytes out(16);
    EXPECT_EQ(ka.deriveTek(ka.csIdOfSsrc(ssrc), out.data(), 16), 0);
    return out;
}

// Resets the settings before and after each test, so that a changed window or cache size, or a
// message remembered as seen, cannot decide the outcome of another test.
class MikeyMessageTest : public ::testing::Test {
protected:
    void SetUp() override { resetSettings(); }
    void TearDown() override { resetSettings(); }
    static void resetSettings()
    {
        CMikeySettings::setTimestampWindow(CMikeySettings::kDefaultTimestampWindow);
        CMikeySettings::setReplayCacheSize(CMikeySettings::kDefaultReplayCacheSize);
        CMikeySettings::clearReplayCache();
    }
};

TEST_F(MikeyMessageTest, InitiatorMessageLayout)
{
    Initiator in = makeInitiator(kServerSsrc);
    ASSERT_TRUE(in.message);
    // The total is the sum of the five payload lengths checked below: 28 + 10 + 44 + 18 + 221 =
    // 321. Other tests rely on these fixed offsets when they alter or cut single bytes.
    ASSERT_EQ(in.bytes.size(), 321u);
    EXPECT_EQ(in.message->rawMessageSize(), 321);
    EXPECT_TRUE(in.message->isInitiatorMessage());
    EXPECT_EQ(in.message->keyAgreementType(), 1);

    // HDR 28, T 10, SP 44, RAND 18, KEMAC 221, linked in that order.
    const int kinds[] = {MIKEYPAYLOAD_HDR_PAYLOAD_TYPE, MIKEYPAYLOAD_T_PAYLOAD_TYPE,
                         MIKEYPAYLOAD_SP_PAYLOAD_TYPE, MIKEYPAYLOAD_RAND_PAYLOAD_TYPE,
                         MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE};
    const int lengths[] = {28, 10, 44, 18, 221};
    int i = 0;
    for (const auto& p : in.message->payloads()) {
        ASSERT_LT(i, 5);
        EXPECT_EQ(p->payloadType(), kinds[i]);
        EXPECT_EQ(p->length(), lengths[i]);
        // A payload names the type of the one after it, so the field is filled in while the chain
        // is linked. The last payload, the KEMAC, carries 0 to end the chain.
        EXPECT_EQ(p->nextPayloadType(), i < 4 ? (kinds[i + 1] == -1 ? 0 : kinds[i + 1]) : 0);
        ++i;
    }
    const Bytes& b = in.bytes;
    EXPECT_EQ(b[0], 1);     // version
    EXPECT_EQ(b[1], 0);     // pre-shared key
    EXPECT_EQ(b[2], 5);     // next: T
    EXPECT_EQ(b[3], 0x80);  // V flag, MIKEY-1
    EXPECT_EQ(b[8], 2);     // #CS
    EXPECT_EQ(b[9], 0);     // SRTP-ID
    // The first nine-byte session entry follows the ten fixed header bytes: policy number 0, the
    // SSRC in network byte order, then a rollover counter of 0.
    EXPECT_EQ(toHex(b.data() + 10, 9), "00" + toHex(fromHex("5eed0001").data(), 4) + "00000000");
    EXPECT_NE(in.ka->csbId(), 0u);
    EXPECT_EQ(in.message->csbId(), in.ka->csbId());
    // The KEMAC: AES-CM, 196 bytes of encrypted Key data, HMAC-SHA-1.
    EXPECT_EQ(toHex(b.data() + 100, 4), "000100c4");
    // The MAC algorithm follows the encrypted data: 100 + 4 + 196 = 300. The 196 bytes are a
    // four-byte Key data header and the 192-byte TGK, and the 20-byte MAC fills the rest up to
    // 321.
    EXPECT_EQ(b[300], 1);

    const auto* t = static_cast<const CMikeyPayloadT*>(in.message->findPayload(5));
    EXPECT_EQ(in.ka->sentTimestamp(), t->ts());
    const auto* rand = static_cast<const CMikeyPayloadRAND*>(in.message->findPayload(11));
    EXPECT_EQ(Bytes(in.ka->rand(), in.ka->rand() + 16), Bytes(rand->randData(), rand->randData() + 16));
    // The TGK does not travel in clear.
    const std::string tgk = toHex(in.ka->tgk(), 16);
    EXPECT_EQ(toHex(b).find(tgk), std::string::npos);
}

TEST_F(MikeyMessageTest, ExchangeGivesEqualTrafficKeys)
{
    Initiator server = makeInitiator(kServerSsrc);
    ASSERT_TRUE(server.message);
    const std::string sdpValue = "mikey " + toBase64(server.bytes);

    // Six characters are skipped to drop the "mikey " prefix in front of the base64 text.
    Responder client = respond(fromBase64(sdpValue.substr(6)));
    ASSERT_TRUE(client.parsed);
    ASSERT_FALSE(client.authFailed);
    ASSERT_EQ(client.offer, 0);

    // setOffer took HDR, T, SP and RAND over; the KEMAC stays.
    ASSERT_EQ(client.ka->initiatorMessage()->payloads().size(), 1u);
    EXPECT_EQ(client.ka->initiatorMessage()->payloads().front()->payloadType(),
              MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE);
    EXPECT_EQ(client.ka->csbId(), server.ka->csbId());
    EXPECT_EQ(client.ka->numCs(), 2);
    EXPECT_EQ(client.ka->receivedTimestamp(), server.ka->sentTimestamp());
    EXPECT_EQ(client.ka->verificationRequested(), 1);
    EXPECT_EQ(client.ka->policies().size(), 13u);
    ASSERT_EQ(client.ka->tgkLength(), 192);
    EXPECT_EQ(Bytes(client.ka->tgk(), client.ka->tgk() + 192),
              Bytes(server.ka->tgk(), server.ka->tgk() + 192));
    EXPECT_EQ(tek(*client.ka, kServerSsrc), tek(*server.ka, kServerSsrc));

    // The client's own stream goes into session 2, then the verification message.
    client.ka->setStreamSsrc(kClientSsrc, 2);
    client.ka->setStreamRoc(0, 2);
    std::unique_ptr<CMikeyMessage> reply =
        client.ka->initiatorMessage()->buildResponse(client.ka.get());
    ASSERT_TRUE(reply);
    // buildResponse uses up the authentication key that authenticate left in the key agreement, so
    // code that needs the key must copy it before this call.
    EXPECT_EQ(client.ka->authKeyLength(), 0);
    const Bytes replyBytes = fromBase64(toBase64(rawOf(*reply)));
    // The response is a header with two nine-byte session entries, a ten-byte T, and a V payload
    // of 2 + 20 bytes, which makes 58 in total.
    EXPECT_EQ(replyBytes.size(), 10u + 9 * 2 + 10 + 22);

    std::unique_ptr<CMikeyMessage> received =
        CMikeyMessage::parseMessage(replyBytes.data(), static_cast<int>(replyBytes.size()));
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->isResponderMessage());
    EXPECT_FALSE(received->authenticate(server.ka.get()));
    // A null result is the normal outcome here. The effect is in the server's session map, which
    // now finds the client's SSRC in session 2.
    EXPECT_EQ(received->parseResponse(server.ka.get()), nullptr);
    EXPECT_EQ(server.ka->csIdOfSsrc(kClientSsrc), 2);
    EXPECT_EQ(tek(*client.ka, kClientSsrc), tek(*server.ka, kClientSsrc));
    // Two sessions of one exchange share the TGK but must not share a traffic key, since the
    // session ID goes into the derivation.
    EXPECT_NE(tek(*client.ka, kClientSsrc), tek(*client.ka, kServerSsrc));
}

TEST_F(MikeyMessageTest, VerificationRefusedByAnotherExchange)
{
    Initiator server = makeInitiator(kServerSsrc);
    Responder client = respond(server.bytes);
    ASSERT_EQ(client.offer, 0);
    auto reply = client.ka->initiatorMessage()->buildResponse(client.ka.get());
    ASSERT_TRUE(reply);
    const Bytes bytes = rawOf(*reply);

    LogCapture log;
    Initiator other = makeInitiator(kServerSsrc);  // another CSB ID
    auto received = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_TRUE(received);
    // The CSB ID is compared before the MAC, so a response to another exchange is turned away at
    // this first check. Giving the other agreement the matching ID below lets the same response
    // reach the second check, the V MAC.
    EXPECT_TRUE(received->authenticate(other.ka.get()));
    EXPECT_TRUE(log.contains("CSB ID is not macth!"));

    // Same CSB ID, but a V MAC over another initiator T value.
    other.ka->setCsbId(server.ka->csbId());
    EXPECT_TRUE(received->authenticate(other.ka.get()));
    EXPECT_TRUE(log.contains("VerifyV error !"));
}

// Each row changes one thing of a good initiator message; the client refuses
// them all, and says why.
TEST_F(MikeyMessageTest, TamperedInitiatorMessagesAreRefused)
{
    // Offsets follow the layout test: HDR at 0, T at 28, SP at 38, RAND at 82, KEMAC at 100 with
    // its MAC algorithm at 300. The policy value sits at 38 + 5 + 3 + 2 = 48, after the SP header,
    // the first three-byte parameter, and the type and length of the second. Turning T into a
    // counter shortens it from 10 to 6 bytes, so what follows is read out of place and no RAND is
    // found.
    const struct {
        const char* name;
        void (*tamper)(Bytes&);
        bool parses;
        const char* logLine;
    } cases[] = {
        {"T value byte", [](Bytes& b) { b[37] ^= 0x01; }, true, "VerifyKemac error !"},
        {"T type to COUNTER", [](Bytes& b) { b[29] = 2; }, true, "mikey message no find rand payload!"},
        {"CSB ID byte", [](Bytes& b) { b[7] ^= 0x80; }, true, "VerifyKemac error !"},
        {"SSRC of a session", [](Bytes& b) { b[12] ^= 0x10; }, true, "VerifyKemac error !"},
        {"policy value", [](Bytes& b) { b[38 + 5 + 3 + 2] ^= 1; }, true, "VerifyKemac error !"},
        {"RAND byte", [](Bytes& b) { b[90] ^= 0xFF; }, true, "VerifyKemac error !"},
        {"encrypted key byte", [](Bytes& b) { b[150] ^= 0x04; }, true, "VerifyKemac error !"},
        {"encryption algorithm", [](Bytes& b) { b[101] = 0; }, true, "VerifyKemac error !"},
        {"one MAC byte", [](Bytes& b) { b[320] ^= 0x01; }, true, "verify_mac error"},
        {"MAC algorithm NULL", [](Bytes& b) { b[300] = 0; }, true, "VerifyKemac error !"},
        {"MAC algorithm unknown", [](Bytes& b) { b[300] = 9; }, true, "VerifyKemac error !"},
        {"message cut short", [](Bytes& b) { b.pop_back(); }, true, "VerifyKemac error !"},
        {"data type 2", [](Bytes& b) { b[1] = 2; }, false, "Unimplemented type of message in INVITE"},
        {"data type 6 (error)", [](Bytes& b) { b[1] = 6; }, true, "param is unsupport!"},
        {"data type 1", [](Bytes& b) { b[1] = 1; }, true, "CSB ID is not macth!"},
        {"RAND payload gone", [](Bytes& b) { b[38] = 1; b.erase(b.begin() + 82, b.begin() + 100); },
         true, "mikey message no find rand payload!"},
    };
    for (const auto& c : cases) {
        // A new initiator message per row keeps the rows independent and gives the tampering
        // function an unaltered copy to work on.
        Initiator server = makeInitiator(kServerSsrc);
        ASSERT_EQ(server.bytes.size(), 321u);
        Bytes bytes = server.bytes;
        c.tamper(bytes);
        LogCapture log;
        Responder client = respond(bytes);
        // Parsing and authentication are judged apart, because a damaged chain still gives a
        // message object: the message cut by one byte keeps its header and is refused later. The
        // row with data type 2 yields no object, and respond then reports authFailed from its
        // default.
        EXPECT_EQ(client.parsed, c.parses) << c.name;
        EXPECT_TRUE(client.authFailed) << c.name;
        EXPECT_TRUE(log.contains(c.logLine)) << c.name << "\n" << log.all();
    }
}

TEST_F(MikeyMessageTest, NullMacMessageFailsAuthentication)
{
    auto ka = CKeyAgreementPSK::create(testPsk().data(), static_cast<int>(testPsk().size()));
    ka->setTgk(nullptr, 32);
    // The message is built directly so that the algorithms can be chosen. It is well formed and
    // parses, so the refusal must come from authenticate, which does not accept a KEMAC without a
    // MAC.
    CMikeyMessagePSK built(ka.get(), MIKEY_ENCR_NULL, MIKEY_MAC_NULL);
    const auto* kemac = static_cast<const CMikeyPayloadKEMAC*>(built.findPayload(1));
    ASSERT_NE(kemac, nullptr);
    EXPECT_EQ(kemac->macAlg(), MIKEY_MAC_NULL);
    Responder client = respond(rawOf(built));
    ASSERT_TRUE(client.parsed);
    EXPECT_TRUE(client.authFailed);
}

TEST_F(MikeyMessageTest, UnsupportedAlgorithmsBuildNoMessage)
{
    auto ka = CKeyAgreementPSK::create(testPsk().data(), static_cast<int>(testPsk().size()));
    ka->setTgk(nullptr, 32);
    // A constructor cannot return a failure, so an unsupported encryption algorithm shows up as a
    // message without a KEMAC. createMessage, used below, reports failure as a null pointer
    // instead.
    CMikeyMessagePSK built(ka.get(), 3, MIKEY_MAC_HMAC_SHA1_160);
    EXPECT_EQ(built.findPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE), nullptr);
    ka->setTgk(nullptr, 0);
    EXPECT_EQ(ka->createMessage(), nullptr);
}

TEST_F(MikeyMessageTest, KemacOnlyMacCoversTheKemacAlone)
{
    auto ka = CKeyAgreementPSK::create(testPsk().data(), static_cast<int>(testPsk().size()));
    // The authentication key is derived from the CSB ID and RAND as well as the pre-shared key, so
    // both are set before deriveAuthKey. The header built below has to carry the same CSB ID, 7.
    ka->setCsbId(7);
    const Bytes rand(16, 0x3C);
    ka->setRand(rand.data(), 16);
    uint8_t auth[20];
    ASSERT_EQ(ka->deriveAuthKey(auth, 20), 0);

    CMikeyMessage m;
    m.appendPayload(std::unique_ptr<CMikeyPayload>(
        new CMikeyPayloadHDR(HDR_DATA_TYPE_PSK_INIT, 1, 0, 7, 0, 0, nullptr)));
    m.appendPayload(std::unique_ptr<CMikeyPayload>(new CMikeyPayloadT()));
    // A hand-made Key data payload: next payload 0, type 0, length 2, then the two key bytes. With
    // NULL encryption it travels as it stands, which is why no key or IV is passed.
    const Bytes clear = {0, 0, 0, 2, 0xAB, 0xCD};
    // Encryption algorithm 2 and then MAC algorithm 2 are refused. A refused call must leave the
    // message unchanged, or the KEMAC appended next would not start at byte 20.
    EXPECT_FALSE(m.appendKemac(clear.data(), 6, nullptr, nullptr, auth, 2, 1, true));
    EXPECT_FALSE(m.appendKemac(clear.data(), 6, nullptr, nullptr, auth, 0, 2, true));
    ASSERT_TRUE(m.appendKemac(clear.data(), 6, nullptr, nullptr, auth, MIKEY_ENCR_NULL,
                              MIKEY_MAC_HMAC_SHA1_160, true));
    EXPECT_TRUE(m.VerifyKemac(ka.get(), true));
    // The flag must match the one used when building: with false the MAC is taken over the whole
    // message, header and T included, and gives another value.
    EXPECT_FALSE(m.VerifyKemac(ka.get(), false));

    // The MAC input is the KEMAC with next payload 0, up to its MAC field.
    const Bytes raw = rawOf(m);
    const Bytes kemac(raw.begin() + 20, raw.end());
    // The 31 bytes are a 4-byte KEMAC header, 6 data bytes, the algorithm byte and a 20-byte MAC.
    // The MAC therefore starts at offset 4 + 6 + 1 = 11, and those first 11 bytes are its input.
    ASSERT_EQ(kemac.size(), 6u + 25);
    EXPECT_TRUE(CMikeyPayloads::verify_mac(ka.get(), 1, kemac.data() + 11, kemac.data(), 11));
}

TEST_F(MikeyMessageTest, WrongPreSharedKeyFails)
{
    Initiator server = makeInitiator(kServerSsrc);
    const Bytes otherPsk = {'o', 't', 'h', 'e', 'r'};
    Responder client = respond(server.bytes, otherPsk);
    // Parsing needs no key, so a wrong pre-shared key goes unnoticed until the MAC is checked with
    // a differently derived authentication key.
    EXPECT_TRUE(client.parsed);
    EXPECT_TRUE(client.authFailed);
}

TEST_F(MikeyMessageTest, TrailingBytesAreKeptButNotCovered)
{
    Initiator server = makeInitiator(kServerSsrc);
    Bytes bytes = server.bytes;
    bytes.insert(bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x00});
    auto m = CMikeyMessage::parseMessage(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_TRUE(m);
    // The message size is where the payload chain ended, while the capacity counts the bytes
    // handed in: 321 + 5 = 326. The MAC is checked over the former, so the five extra bytes do not
    // upset authentication.
    EXPECT_EQ(m->rawMessageSize(), 321);
    EXPECT_EQ(m->rawMessageCapacity(), 326);
    EXPECT_EQ(Bytes(m->rawMessageData(), m->rawMessageData() + 326), bytes);
    Responder client = respond(bytes);
    EXPECT_FALSE(client.authFailed);
    EXPECT_EQ(client.offer, 0);
}

TEST_F(MikeyMessageTest, NoVerificationWithoutTheVFlag)
{
    Initiator server = makeInitiator(kServerSsrc);
    Responder client = respond(server.bytes);
    ASSERT_EQ(client.offer, 0);
    // These 20 bytes were left by authenticate for the V MAC of the response. They must be dropped
    // even when no response is asked for, as the last check shows.
    EXPECT_EQ(client.ka->authKeyLength(), 20);
    client.ka->setVerificationRequested(0);
    EXPECT_EQ(client.ka->initiatorMessage()->buildResponse(client.ka.get()), nullptr);
    EXPECT_EQ(client.ka->authKeyLength(), 0);
}

TEST_F(MikeyMessageTest, BaseMessageRefusesExchangeOperations)
{
    LogCapture log;
    CMikeyMessage m;
    auto ka = CKeyAgreementPSK::create(testPsk().data(), 4);
    // The base class cannot judge a message, so it answers true, meaning failed. A message of
    // unknown kind is thereby refused by callers that look at nothing but this result.
    EXPECT_TRUE(m.authenticate(ka.get()));
    EXPECT_EQ(m.setOffer(ka.get()), -1);
    EXPECT_EQ(m.buildResponse(ka.get()), nullptr);
    EXPECT_EQ(m.parseResponse(ka.get()), nullptr);
    EXPECT_EQ(m.keyAgreementType(), -1);
    EXPECT_FALSE(m.isInitiatorMessage());
    EXPECT_TRUE(log.contains("setOffer unsupport!"));
    EXPECT_TRUE(log.contains("param is unsupport!"));
    EXPECT_EQ(CMikeyMessage::parseMessage(nullptr, 10), nullptr);
    // Three bytes cannot hold the ten-byte fixed part of a header, and without a header
    // parseMessage gives no object.
    const uint8_t junk[3] = {0x0b, 0x00, 0x00};
    EXPECT_EQ(CMikeyMessage::parseMessage(junk, 3), nullptr);
    EXPECT_TRUE(log.contains("No header in the payload"));
}

// setOffer reports a missing or unusable part instead of leaving the client
// with its own TGK.
TEST_F(MikeyMessageTest, SetOfferReportsFailure)
{
    // A null logLine marks the row that must succeed. The rows call setOffer on the server's own
    // message object and skip authenticate, which would otherwise refuse the missing RAND or KEMAC
    // first and hide what setOffer reports.
    const struct {
        const char* name;
        void (*change)(CMikeyMessage&);
        const char* logLine;
    } cases[] = {
        {"complete", [](CMikeyMessage&) {}, nullptr},
        {"no header", [](CMikeyMessage& m) { m.removePayload(m.findPayload(-1)); }, "error"},
        {"no T", [](CMikeyMessage& m) { m.removePayload(m.findPayload(5)); }, " error"},
        {"no RAND", [](CMikeyMessage& m) { m.removePayload(m.findPayload(11)); }, "plRand is null"},
        {"no KEMAC", [](CMikeyMessage& m) { m.removePayload(m.findPayload(1)); }, "kemac is null"},
        {"COUNTER T",
         [](CMikeyMessage& m) {
             m.removePayload(m.findPayload(5));
             // The new T goes to the end of the chain. That does no harm, as payloads are looked
             // up by type and not by position.
             m.appendPayload(std::unique_ptr<CMikeyPayload>(new CMikeyPayloadT(T_TYPE_COUNTER, 1)));
         },
         "Cannot compute a time offset with a counter ts"},
        {"old T",
         [](CMikeyMessage& m) {
             m.removePayload(m.findPayload(5));
             m.appendPayload(std::unique_ptr<CMikeyPayload>(
                 new CMikeyPayloadT(T_TYPE_NTP_UTC, ((mikeyNtpNow() >> 32) - 30 * 3600ULL) << 32)));
         },
         "time stamp refused"},
    };
    for (const auto& c : cases) {
        Initiator server = makeInitiator(kServerSsrc);
        c.change(*server.message);
        auto client = CKeyAgreementPSK::create(testPsk().data(), static_cast<int>(testPsk().size()));
        client->setTgk(nullptr, 192);
        LogCapture log;
        const int rc = server.message->setOffer(client.get());
        if (c.logLine == nullptr) {
            EXPECT_EQ(rc, 0) << c.name;
            EXPECT_EQ(Bytes(client->tgk(), client->tgk() + 192),
                      Bytes(server.ka->tgk(), server.ka->tgk() + 192));
        } else {
            EXPECT_EQ(rc, -1) << c.name;
            EXPECT_TRUE(log.contains(c.logLine)) << c.name << "\n" << log.all();
        }
    }
}

// An initiator stamped at now + offset seconds of the wall clock.
Initiator makeInitiatorAt(int64_t offset)
{
    // The shifted clock lives as long as this function. The message is stamped before the clock
    // goes away, and the responder then judges it by the ordinary time.
    Korvex::Ravud::CTestClock clock;
    clock.setWallSeconds(static_cast<int64_t>(time(nullptr)) + offset);
    return makeInitiator(kServerSsrc);
}

TEST_F(MikeyMessageTest, StaleInitiatorMessageIsRefused)
{
    Initiator old = makeInitiatorAt(-2 * 24 * 3600);

    LogCapture log;
    Responder refused = respond(old.bytes);
    EXPECT_TRUE(refused.authFailed);
    EXPECT_TRUE(log.contains("not fresh"));

    // The window is a setting.
    CMikeySettings::setTimestampWindow(3 * 24 * 3600);
    // The same bytes are shown a second time. They pass because a message refused for its age is
    // not remembered as seen, so the replay check does not stop it.
    Responder accepted = respond(old.bytes);
    EXPECT_FALSE(accepted.authFailed);
    EXPECT_EQ(accepted.offer, 0);

    // A peer a day ahead (its zone term) is still inside the default window.
    CMikeySettings::setTimestampWindow(CMikeySettings::kDefaultTimestampWindow);
    Initiator ahead = makeInitiatorAt(25 * 3600);
    EXPECT_FALSE(respond(ahead.bytes).authFailed);
}

TEST_F(MikeyMessageTest, ReplayedInitiatorMessageIsRefused)
{
    Initiator server = makeInitiator(kServerSsrc);
    // Every call of respond makes a new key agreement, so the second refusal can come only from
    // the replay cache they share, not from state in one client.
    EXPECT_FALSE(respond(server.bytes).authFailed);
    LogCapture log;
    EXPECT_TRUE(respond(server.bytes).authFailed);
    EXPECT_TRUE(log.contains("replayed"));
    // A fresh message of the same server passes.
    Initiator again = makeInitiator(kServerSsrc);
    EXPECT_FALSE(respond(again.bytes).authFailed);

    // The replay check is a setting: 0 turns it off.
    CMikeySettings::setReplayCacheSize(0);
    EXPECT_FALSE(respond(server.bytes).authFailed);
    EXPECT_FALSE(respond(server.bytes).authFailed);
}

// A full cache never forgets a message that could still be replayed: it
// refuses the new one until the oldest has left the window.
TEST_F(MikeyMessageTest, FullReplayCacheRefusesRatherThanForgets)
{
    // Timeline in seconds from the start: a is accepted at 0 and b at 10, and each is held for 2 *
    // 3600 = 7200. The clock then moves by 7195 to 7205, where a has expired at 7200 but b stays
    // until 7210. So d takes the free place and e finds the cache full with b and d. At 7215 b has
    // gone and e gets in.
    const int64_t window = 3600;
    CMikeySettings::setTimestampWindow(window);
    CMikeySettings::setReplayCacheSize(2);
    Korvex::Ravud::CTestClock clock;
    clock.setWallSeconds(static_cast<int64_t>(time(nullptr)));
    // Both are stamped at second 0, though b is accepted ten seconds later. The holding time must
    // run from acceptance, as b would otherwise expire together with a and e would be let in too
    // early.
    Initiator a = makeInitiator(1), b = makeInitiator(2);
    EXPECT_FALSE(respond(a.bytes).authFailed);
    clock.advanceMillis(10 * 1000);
    EXPECT_FALSE(respond(b.bytes).authFailed);

    LogCapture log;
    Initiator c = makeInitiator(3);
    EXPECT_TRUE(respond(c.bytes).authFailed);
    EXPECT_TRUE(log.contains("replay cache full of live messages"));
    EXPECT_TRUE(respond(a.bytes).authFailed);  // still remembered
    EXPECT_TRUE(log.contains("replayed"));

    // A message is kept for twice the window (its stamp may lie a window
    // ahead): a's time ends first, then b's.
    clock.advanceMillis(static_cast<uint64_t>(2 * window) * 1000 - 5 * 1000);
    Initiator d = makeInitiator(4);
    EXPECT_FALSE(respond(d.bytes).authFailed);
    // Clears the line logged for c, which would satisfy the check on e below without e having been
    // refused for that reason.
    log.clear();
    Initiator e = makeInitiator(5);
    EXPECT_TRUE(respond(e.bytes).authFailed);
    EXPECT_TRUE(log.contains("replay cache full of live messages")) << "b left the cache before its time";
    clock.advanceMillis(10 * 1000);
    // The same message e is accepted now, so refusing it for lack of room did not put it in the
    // cache. Its stamp is ten seconds old, well inside the window.
    EXPECT_FALSE(respond(e.bytes).authFailed);

    // Shrinking forgets the oldest; a size beyond the cap is cut to it.
    CMikeySettings::setReplayCacheSize(1);
    EXPECT_EQ(1, CMikeySettings::replayCacheSize());
    CMikeySettings::setReplayCacheSize(CMikeySettings::kReplayCacheCap + 1);
    EXPECT_EQ(static_cast<int>(CMikeySettings::kReplayCacheCap), CMikeySettings::replayCacheSize());
}

// Whatever the level, keys and derived keys never show in the log; the dumps
// carry lengths instead.
TEST_F(MikeyMessageTest, KeyMaterialNeverReachesTheLog)
{
    LogCapture log;
    Initiator server = makeInitiator(kServerSsrc);
    for (const auto& p : server.message->payloads()) {
        p->dump();
    }
    Responder client = respond(server.bytes);
    ASSERT_EQ(client.offer, 0);
    const auto* kemac = static_cast<const CMikeyPayloadKEMAC*>(
        client.ka->initiatorMessage()->findPayload(MIKEYPAYLOAD_KEMAC_PAYLOAD_TYPE));
    // The transport keys are derived again as the responder does it, from the algorithms named in
    // the KEMAC and the received timestamp. setOffer must have run before, since it stores that
    // timestamp and the RAND in the key agreement.
    MikeyTransportKeys keys;
    ASSERT_TRUE(deriveTransportKeys(client.ka.get(), kemac->encrAlg(), kemac->macAlg(),
                                    client.ka->receivedTimestamp(), keys));
    // Copied now because buildResponse below clears the authentication key.
    const Bytes authKey(client.ka->authKey(), client.ka->authKey() + 20);
    auto sub = kemac->decodePayloads(MIKEYPAYLOAD_KEYDATA_PAYLOAD_TYPE, keys.encrKey.data(), 16,
                                     keys.iv.data());
    ASSERT_TRUE(sub);
    // The decrypted Key data payload is dumped on purpose: it is the object that holds the TGK in
    // clear, so its dump is the likeliest place for key bytes to appear.
    for (const auto& p : sub->payloads()) {
        p->dump();
    }
    auto reply = client.ka->initiatorMessage()->buildResponse(client.ka.get());
    ASSERT_TRUE(reply);
    for (const auto& p : reply->payloads()) {
        p->dump();
    }
    const std::string text = log.all();
    // These two checks prove that the dumps did reach the log. Without them the searches below
    // would also succeed on an empty text.
    ASSERT_NE(text.find("keyDataPtr=***"), std::string::npos) << text;
    ASSERT_NE(text.find("MikeyPayloadKEMAC"), std::string::npos);
    const Bytes tgk(server.ka->tgk(), server.ka->tgk() + 192);
    const Bytes tekBytes = tek(*server.ka, kServerSsrc);
    const std::string pskText(testPsk().begin(), testPsk().end());
    // The 192 bytes are searched in 32 separate pieces of six bytes, so a dump that prints just a
    // part of the key is found too, provided it covers one whole piece.
    for (size_t off = 0; off + 6 <= tgk.size(); off += 6) {
        EXPECT_EQ(text.find(toHex(tgk.data() + off, 6)), std::string::npos) << off;
    }
    for (const Bytes* secret : std::vector<const Bytes*>{&keys.encrKey, &authKey, &tekBytes}) {
        EXPECT_EQ(text.find(toHex(secret->data(), 6)), std::string::npos);
    }
    EXPECT_EQ(text.find(pskText), std::string::npos);
    EXPECT_EQ(text.find(toHex(testPsk())), std::string::npos);
}

}  // namespace

// Keys, CSB IDs and RAND come only from the system's generator: when it
// fails the initiator is not made, rather than sent with guessable values.
TEST_F(MikeyMessageTest, FailedRandomSourceMakesNoInitiator)
{
    LogCapture log;
    const Bytes& psk = testPsk();
    {
        // The failure lasts as long as this object, so the inner block confines it and the steps
        // after the block draw real random bytes again.
        Korvex::Ravud::CRandomBytesFailure failing;
        CMikeyPayloadRAND rand;
        EXPECT_EQ(0, rand.randLength());

        auto ka = CKeyAgreementPSK::create(psk.data(), static_cast<int>(psk.size()));
        // A failed draw must also leave the length at 0, so that no later step takes a half-filled
        // buffer for a key.
        EXPECT_EQ(-1, ka->setTgk(nullptr, 192));
        EXPECT_EQ(0, ka->tgkLength());
    }
    // A TGK and CSB ID given by the caller: RAND alone fails, then the CSB ID.
    for (const uint32_t csbId : {0x1234u, 0u}) {
        // A CSB ID of 0 stands for none chosen, so createMessage has to draw one. With 0x1234 that
        // draw is skipped and the RAND is the first thing to fail.
        SCOPED_TRACE(csbId);
        auto ka = CKeyAgreementPSK::create(psk.data(), static_cast<int>(psk.size()));
        const Bytes tgk(192, 7);
        ASSERT_EQ(0, ka->setTgk(tgk.data(), 192));
        ka->setCsIdMapType(0);
        const uint8_t policy = ka->addDefaultSrtpPolicy(0);
        ka->addCryptoSession(kServerSsrc, 0, policy, 0);
        ka->setCsbId(csbId);
        // Declared after the setup so that just createMessage meets the failing source, and ended
        // at the close of each pass.
        Korvex::Ravud::CRandomBytesFailure failing;
        EXPECT_EQ(nullptr, ka->createMessage());
    }
    EXPECT_TRUE(log.contains("no RAND: the random source failed"));
    EXPECT_TRUE(log.contains("no CSB ID: the random source failed"));
    // With the source back the same steps work.
    Initiator in = makeInitiator(kServerSsrc);
    EXPECT_TRUE(in.message);
}

namespace {

// An offer whose key data is a TEK (an SRTP master key and salt, as
// GStreamer sends): the responder uses it as the traffic key of every
// stream, not as a key that generates them.
TEST_F(MikeyMessageTest, TekKeyDataIsTheTrafficKey)
{
    const Bytes psk = testPsk();
    auto server = CKeyAgreementPSK::create(psk.data(), static_cast<int>(psk.size()));
    // An SRTP master key of 16 bytes followed by a 14-byte salt. The rising values 0xA0, 0xA1 and
    // so on make a shifted or cut copy visible.
    Bytes masterKeyAndSalt(30);
    for (size_t i = 0; i < masterKeyAndSalt.size(); ++i) masterKeyAndSalt[i] = static_cast<uint8_t>(0xA0 + i);
    server->setTek(masterKeyAndSalt.data(), static_cast<int>(masterKeyAndSalt.size()));
    server->setCsIdMapType(0);
    const uint8_t policy = server->addDefaultSrtpPolicy(0);
    server->addCryptoSession(kServerSsrc, 0, policy, 0);
    // SSRC 0 holds the place of the client's own stream, which is not known when the offer is
    // made.
    server->addCryptoSession(0, 0, policy, 0);
    std::unique_ptr<CMikeyMessage> offer = server->createMessage();
    ASSERT_TRUE(offer);

    Responder client = respond(rawOf(*offer));
    ASSERT_FALSE(client.authFailed);
    ASSERT_EQ(client.offer, 0);
    ASSERT_EQ(client.ka->tekLength(), 30);
    EXPECT_EQ(Bytes(client.ka->tek(), client.ka->tek() + 30), masterKeyAndSalt);
    const Bytes masterKey(masterKeyAndSalt.begin(), masterKeyAndSalt.begin() + 16);
    // With a TEK the key is handed out as it is, so deriveTek returns its first 16 bytes on both
    // sides, whatever TGK the client had made for itself.
    EXPECT_EQ(tek(*client.ka, kServerSsrc), masterKey);
    EXPECT_EQ(tek(*server, kServerSsrc), masterKey);
    // One byte more than the 30 held. The request fails, as a TEK is not stretched to a greater
    // length.
    Bytes tooLong(31);
    EXPECT_EQ(client.ka->deriveTek(1, tooLong.data(), 31), -1);

    // An offer of a TGK forgets a TEK held before: keys are derived again.
    Initiator tgkServer = makeInitiator(kServerSsrc);
    auto other = CKeyAgreementPSK::create(psk.data(), static_cast<int>(psk.size()));
    // The old TEK is set before the offer arrives. If it survived setOffer, it would win over the
    // new TGK and the two sides would disagree.
    other->setTek(masterKeyAndSalt.data(), 16);
    other->setCsIdMapType(0);
    std::unique_ptr<CMikeyMessage> m =
        CMikeyMessage::parseMessage(tgkServer.bytes.data(), static_cast<int>(tgkServer.bytes.size()));
    ASSERT_TRUE(m);
    other->setInitiatorMessage(std::move(m));
    ASSERT_FALSE(other->initiatorMessage()->authenticate(other.get()));
    ASSERT_EQ(other->initiatorMessage()->setOffer(other.get()), 0);
    EXPECT_EQ(other->tekLength(), 0);
    EXPECT_EQ(tek(*other, kServerSsrc), tek(*tgkServer.ka, kServerSsrc));
}

}  // namespace
