/*
 * Checks the STUN message class in both directions: messages it builds are flattened with gather()
 * and compared with the expected bytes, and messages put together by hand or taken from the RFC
 * samples are parsed and queried. The parsing tests share one path: parse() accepts or refuses the
 * datagram, then the attribute lookups or the CSCLink readers are asked what was recorded. Some
 * calls answer 0 or -1 and others true or false, which is why the expectations differ in form.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "infra/random.h"
#include "p2p_nat/sc_link.h"
#include "p2p_nat/stun_msg.h"
#include "stun_test_util.h"

using namespace Korvex::Nyx;

namespace {

TEST(StunMsg, SoftwareLengthsAndPadding)
{
    // One text length with what must come of it. A text of 15 is padded to 16, so the datagram has
    // 20 + 4 + 16 = 40 bytes while the attribute's length field still says 15. 763 is the longest
    // text accepted; 764 is refused and leaves the bare 20-byte header.
    struct Case {
        size_t textLength;
        int result;
        size_t datagram;
        uint16_t lengthField;
    };
    const Case cases[] = {
        {16, 0, 40, 16}, {15, 0, 40, 15}, {0, 0, 24, 0}, {763, 0, 20 + 4 + 764, 763}, {764, -1, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textLength);
        const std::string text(c.textLength, 'k');
        CStunMSG msg;
        ASSERT_EQ(0, msg.createMsg(stunBindingRequest));
        EXPECT_EQ(c.result, msg.addSoftware(text.data(), text.size()));
        const std::vector<uint8_t> bytes = gather(msg);
        ASSERT_EQ(c.datagram, bytes.size());
        EXPECT_EQ(0x0001, read16At(bytes, 0));
        // The header's length counts everything after the 20 header bytes, padding included: 20
        // for the text of 15.
        EXPECT_EQ(c.datagram - 20, read16At(bytes, 2));
        // The magic cookie is read as two halves and joined, high half first.
        EXPECT_EQ(0x2112A442u, (uint32_t(read16At(bytes, 4)) << 16) | read16At(bytes, 6));
        if (c.result == 0) {
            EXPECT_EQ(0x8022, read16At(bytes, 20));
            EXPECT_EQ(c.lengthField, read16At(bytes, 22));
            EXPECT_EQ(0, std::memcmp(&bytes[24], text.data(), text.size()));
            // Only 15 and 763 leave a byte to look at here, one each; the other accepted lengths
            // are multiples of four.
            for (size_t i = 24 + text.size(); i < bytes.size(); ++i) {
                EXPECT_EQ(0, bytes[i]) << "padding at " << i;
            }
        }
    }
}

TEST(StunMsg, TransactionIdsAreFreshAndNeverFF)
{
    std::set<std::vector<uint8_t>> seen;
    // 2000 ids are 24000 bytes. If 0xFF were allowed, evenly spread bytes would show it about 94
    // times, so the check inside the loop would hardly miss it.
    for (int i = 0; i < 2000; ++i) {
        CStunMSG msg;
        ASSERT_EQ(0, msg.createMsg(stunBindingRequest));
        std::vector<uint8_t> id(12);
        ASSERT_EQ(0, msg.getMessageId(id.data()));
        for (uint8_t b : id) {
            ASSERT_NE(0xFF, b);
        }
        seen.insert(id);
    }
    EXPECT_EQ(2000u, seen.size());

    uint8_t ice[8];
    // A message that was neither created nor parsed has no id to give.
    EXPECT_FALSE(CStunMSG().getMessageId(ice) == 0);
    // Random bytes fail while this object lives, so it is declared only after the ids above were
    // drawn. Without them createMsg() must fail and leave nothing that could be sent.
    Korvex::Ravud::CRandomBytesFailure failing;
    CStunMSG msg;
    EXPECT_EQ(-1, msg.createMsg(stunBindingRequest));
    const iovec* pieces = nullptr;
    int count = 0;
    EXPECT_FALSE(msg.toIOVec(&pieces, &count));
}

TEST(StunMsg, ResponseEchoesIdAndCarriesIceAttributes)
{
    const uint8_t id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const uint8_t value[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    CStunMSG msg;
    ASSERT_EQ(0, msg.createBindingResponse(id));
    ASSERT_EQ(0, msg.addIceControlled(value, 8));
    // The ICE attributes take exactly 8 bytes, so 7 are refused. The size check further down shows
    // that the refused calls added nothing.
    EXPECT_EQ(-1, msg.addIceControlling(value, 7));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(40000);
    inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
    ASSERT_EQ(0, msg.addAddress(stunSourceAddress, reinterpret_cast<sockaddr*>(&to)));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // Only the family is set: an IPv6 address is refused here because the address attribute is
    // written for IPv4.
    EXPECT_EQ(-1, msg.addAddress(stunSourceAddress, reinterpret_cast<sockaddr*>(&v6)));

    const std::vector<uint8_t> bytes = gather(msg);
    // Header, then ICE-CONTROLLED and the source address, each with 4 bytes of attribute header
    // and 8 of value.
    ASSERT_EQ(20u + 12 + 12, bytes.size());
    auto heap = std::make_unique<uint8_t[]>(bytes.size());
    std::memcpy(heap.get(), bytes.data(), bytes.size());
    CStunMSG parsed;
    ASSERT_EQ(0, parsed.parse(heap.get(), bytes.size()));
    EXPECT_EQ(0x0101, parsed.getType());
    // Type 0x0101 is method 1 with the success class bit 0x0100, so the method is the same as that
    // of a request.
    EXPECT_EQ(1, parsed.getMethod());
    uint8_t back[12];
    ASSERT_EQ(0, parsed.getMessageId(back));
    EXPECT_EQ(0, std::memcmp(back, id, 12));
    const uint8_t* v = nullptr;
    uint16_t len = 0;
    ASSERT_TRUE(parsed.getAttribute(stunIceControlled, &v, &len));
    EXPECT_EQ(8, len);
    EXPECT_EQ(0, std::memcmp(v, value, 8));
    Korvex::Nyx::Address seen;
    // The address that addAddress() stored as stunSourceAddress comes back through getLocalAddr(),
    // with the port in host order.
    ASSERT_EQ(0, CSCLink::getLocalAddr(parsed, seen));
    EXPECT_STREQ("127.0.0.2", seen.getIp());
    EXPECT_EQ(40000, seen.getPort());
}

// The samples of RFC 5769, typed from it.
TEST(StunMsg, Rfc5769SamplesParse)
{
    const uint8_t rfcId[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    // A sample with its message type, the attributes that must be found in it and some that must
    // not.
    struct Case {
        const std::vector<uint8_t>* bytes;
        uint16_t type;
        std::vector<uint16_t> present;
        std::vector<uint16_t> absent;
    };
    const Case cases[] = {
        {&kRfcRequest, 0x0001, {stunSoftware, stunIceControlled, stunUsername, stunMessageIntegrity, stunFingerprint},
         {stunIceControlling, stunMappedAddress}},
        {&kRfcResponseV4, 0x0101, {stunSoftware, stunXorMappedAddress, stunMessageIntegrity, stunFingerprint},
         {stunMappedAddress}},
        {&kRfcResponseV6, 0x0101, {stunSoftware, stunXorMappedAddress, stunMessageIntegrity, stunFingerprint},
         {stunMappedAddress}},
        {&kRfcLongTermRequest, 0x0001, {stunUsername, stunNonce, stunRealm, stunMessageIntegrity},
         {stunFingerprint, stunSoftware}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Exactly sized on the heap: a read past the end is caught.
        auto heap = std::make_unique<uint8_t[]>(c.bytes->size());
        std::memcpy(heap.get(), c.bytes->data(), c.bytes->size());
        CStunMSG msg;
        ASSERT_EQ(0, msg.parse(heap.get(), c.bytes->size()));
        EXPECT_EQ(c.type, msg.getType());
        EXPECT_EQ(1, msg.getMethod());
        uint8_t id[12];
        ASSERT_EQ(0, msg.getMessageId(id));
        // The long-term sample has a transaction id of its own; the other three share rfcId.
        if (c.bytes != &kRfcLongTermRequest) {
            EXPECT_EQ(0, std::memcmp(id, rfcId, 12));
        }
        const uint8_t* v = nullptr;
        uint16_t len = 0;
        for (uint16_t t : c.present) {
            EXPECT_TRUE(msg.getAttribute(t, &v, &len)) << std::hex << t;
        }
        for (uint16_t t : c.absent) {
            EXPECT_FALSE(msg.getAttribute(t, &v, &len)) << std::hex << t;
        }
    }

    CStunMSG req;
    ASSERT_EQ(0, req.parse(kRfcRequest.data(), kRfcRequest.size()));
    const uint8_t* v = nullptr;
    uint16_t len = 0;
    ASSERT_TRUE(req.getAttribute(stunSoftware, &v, &len));
    EXPECT_EQ("STUN test client", std::string(reinterpret_cast<const char*>(v), len));
    ASSERT_TRUE(req.getAttribute(stunUsername, &v, &len));
    // The sample pads this name from 9 to 12 bytes with spaces, so a length that included the
    // padding would show up as trailing blanks.
    EXPECT_EQ("evtj:h6vY", std::string(reinterpret_cast<const char*>(v), len));
    ASSERT_TRUE(req.getAttribute(stunIceControlled, &v, &len));
    const uint8_t tie[8] = {0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36};
    EXPECT_EQ(0, std::memcmp(v, tie, 8));

    // The mapped addresses of the two responses.
    struct Mapped {
        const std::vector<uint8_t>* bytes;
        int family;
        std::string text;
    };
    for (const Mapped& m : {Mapped{&kRfcResponseV4, AF_INET, "192.0.2.1"},
                            Mapped{&kRfcResponseV6, AF_INET6, "2001:db8:1234:5678:11:2233:4455:6677"}}) {
        CStunMSG msg;
        ASSERT_EQ(0, msg.parse(m.bytes->data(), m.bytes->size()));
        ASSERT_TRUE(msg.getAttribute(stunXorMappedAddress, &v, &len));
        sockaddr_storage addr;
        // For IPv4 the port 0xa147 ^ 0x2112 = 0x8055 is 32853, and 0xe112a643 ^ 0x2112a442 =
        // 0xc0000201 is 192.0.2.1. For IPv6 the cookie covers only the first four address bytes
        // and the transaction id the other twelve, which is why the id is passed in.
        ASSERT_TRUE(stunReadXorAddress(v, len, rfcId, &addr));
        ASSERT_EQ(m.family, addr.ss_family);
        char text[INET6_ADDRSTRLEN];
        // The address sits at a different offset in the two structures, so inet_ntop() needs the
        // pointer that fits the family.
        const void* raw = m.family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr);
        inet_ntop(m.family, raw, text, sizeof(text));
        EXPECT_EQ(m.text, text);
        const uint16_t port = m.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                                  : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port;
        EXPECT_EQ(32853, ntohs(port));
    }
}

// Every cut of every sample: refused, or parsed inside the bytes given.
TEST(StunMsg, TruncatedSamplesNeverReadPastTheEnd)
{
    for (const std::vector<uint8_t>* sample : {&kRfcRequest, &kRfcResponseV4, &kRfcResponseV6, &kRfcLongTermRequest}) {
        // The length n stops one short of the whole sample, so each cut is incomplete. The request
        // of 108 bytes announces 88 after its header and must still be refused at 107.
        for (size_t n = 0; n < sample->size(); ++n) {
            // One byte more than n, so that the buffer is not empty when n is 0.
            auto heap = std::make_unique<uint8_t[]>(n + 1);
            std::memcpy(heap.get(), sample->data(), n);
            CStunMSG msg;
            // Shorter than the length field says: refused.
            EXPECT_EQ(-1, msg.parse(heap.get(), n)) << n;
            const uint8_t* v = nullptr;
            uint16_t len = 0;
            // A refused message offers no attributes, even when the cut still contains the whole
            // SOFTWARE attribute, as it does in the first sample from 40 bytes on.
            EXPECT_FALSE(msg.getAttribute(stunSoftware, &v, &len));
        }
    }
}

TEST(StunMsg, MalformedHeadersAreRefused)
{
    std::vector<uint8_t> odd = kRfcResponseV4;
    // The 80 bytes given would hold 20 + 58, so the datagram is not too short; only the rule about
    // multiples of four can refuse it.
    odd[3] = 0x3a;  // 58: not a multiple of four
    CStunMSG msg;
    EXPECT_EQ(-1, msg.parse(odd.data(), odd.size()));
    // A refused message reports type 0 and not the one found in its header.
    EXPECT_EQ(0, msg.getType());
    // One byte less than a header.
    EXPECT_EQ(-1, msg.parse(kRfcResponseV4.data(), 19));
    EXPECT_EQ(-1, msg.parse(nullptr, 0));

    // An attribute longer than what is left ends the walk; what came
    // before it stays.
    std::vector<uint8_t> longAttr = kRfcResponseV4;
    // 0x010b is 267 bytes, but only 56 are left after this attribute's own header. The message is
    // still accepted; as SOFTWARE comes first, nothing is recorded, and the address behind it is
    // not reached either.
    longAttr[22] = 0x01;  // SOFTWARE length 0x010b
    ASSERT_EQ(0, msg.parse(longAttr.data(), longAttr.size()));
    const uint8_t* v = nullptr;
    uint16_t len = 0;
    EXPECT_FALSE(msg.getAttribute(stunSoftware, &v, &len));
    EXPECT_FALSE(msg.getAttribute(stunXorMappedAddress, &v, &len));
}

TEST(StunMsg, IntegrityAndFingerprintEndTheWalk)
{
    // The attributes in the order they are written, those that must be found after parsing and
    // those that must not.
    struct Case {
        std::vector<uint16_t> order;
        std::vector<uint16_t> recorded;
        std::vector<uint16_t> ignored;
    };
    const Case cases[] = {
        // Only a fingerprint may follow the integrity; nothing follows it.
        {{stunSoftware, stunMessageIntegrity, stunFingerprint, stunIceControlled},
         {stunSoftware, stunMessageIntegrity, stunFingerprint},
         {stunIceControlled}},
        {{stunSoftware, stunMessageIntegrity, stunIceControlling, stunFingerprint},
         {stunSoftware, stunMessageIntegrity},
         {stunIceControlling, stunFingerprint}},
        {{stunFingerprint, stunSoftware}, {stunFingerprint}, {stunSoftware}},
    };
    for (const Case& c : cases) {
        MessageBuilder b(0x0101);
        for (uint16_t t : c.order) {
            // MESSAGE-INTEGRITY gets its 20 bytes and the others 8. The values are filler, since
            // only the order matters here.
            b.attribute(t, std::vector<uint8_t>(t == stunMessageIntegrity ? 20 : 8, 1));
        }
        const std::vector<uint8_t> bytes = b.bytes();
        CStunMSG msg;
        ASSERT_EQ(0, msg.parse(bytes.data(), bytes.size()));
        const uint8_t* v = nullptr;
        uint16_t len = 0;
        for (uint16_t t : c.recorded) {
            EXPECT_TRUE(msg.getAttribute(t, &v, &len)) << std::hex << t;
        }
        for (uint16_t t : c.ignored) {
            EXPECT_FALSE(msg.getAttribute(t, &v, &len)) << std::hex << t;
        }
    }
}

TEST(StunMsg, SixthPeerAddressSetsOverflow)
{
    // Seven peers are written, with ports 0 to 6 in the low port byte, so that v[3] tells which
    // ones were kept. The mapped addresses come after them and must still be read, so the overflow
    // does not end the walk.
    MessageBuilder b(0x0101);
    for (int i = 0; i < 7; ++i) {
        b.attribute(stunXorPeerAddress, {0, 1, 0, static_cast<uint8_t>(i), 1, 2, 3, 4});
    }
    b.attribute(stunMappedAddress, {0, 1, 0x12, 0x34, 127, 0, 0, 9});
    b.attribute(stunMappedAddress, {0, 1, 0x12, 0x35, 127, 0, 0, 9});
    const std::vector<uint8_t> bytes = b.bytes();
    CStunMSG msg;
    ASSERT_EQ(0, msg.parse(bytes.data(), bytes.size()));
    // The first five are kept in order, and the flag is the only trace of the other two. parse()
    // still succeeds.
    EXPECT_EQ(5, msg.peerAddressCount());
    EXPECT_TRUE(msg.peerAddressOverflow());
    const uint8_t* v = nullptr;
    uint16_t len = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(msg.getPeerAddress(i, &v, &len));
        EXPECT_EQ(i, v[3]);
    }
    EXPECT_FALSE(msg.getPeerAddress(5, &v, &len));
    // A later occurrence replaces an earlier one.
    ASSERT_TRUE(msg.getAttribute(stunMappedAddress, &v, &len));
    // 0x35 is the low port byte of the second MAPPED-ADDRESS.
    EXPECT_EQ(0x35, v[3]);
}

TEST(StunMsg, MappedAddressReading)
{
    // The attribute values to send and what must be read from them. ip and port count only when
    // result is 0.
    struct Case {
        std::vector<uint8_t> mapped;  // empty: none
        std::vector<uint8_t> xorMapped;
        int result;
        std::string ip;
        int port;
    };
    const uint8_t id[12] = {0};
    // XOR with the cookie and an id of zeros: port ^ 0x2112, address ^ 21 12 a4 42.
    const Case cases[] = {
        {{0, 1, 0x1f, 0x90, 10, 1, 2, 3}, {}, 0, "10.1.2.3", 8080},
        {{}, {0, 1, 0x3e, 0x82, 0x5e, 0x12, 0xa4, 0x43}, 0, "127.0.0.1", 8080},
        // MAPPED-ADDRESS wins over XOR-MAPPED-ADDRESS.
        {{0, 1, 0, 80, 10, 0, 0, 1}, {0, 1, 0x3e, 0x82, 0x5e, 0x12, 0xa4, 0x43}, 0, "10.0.0.1", 80},
        {{0, 2, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {}, -1, "", 0},  // IPv6
        {{0, 3, 0, 80, 10, 0, 0, 1}, {}, -1, "", 0},                                     // family 3
        {{0, 1, 0, 80}, {}, -1, "", 0},                                                  // too short
        {{}, {}, -1, "", 0},
    };
    for (const Case& c : cases) {
        // The id is given explicitly because XOR values depend on the message they are in; the
        // builder's own default would not be zeros.
        MessageBuilder b(0x0101, id);
        if (!c.mapped.empty()) b.attribute(stunMappedAddress, c.mapped);
        if (!c.xorMapped.empty()) b.attribute(stunXorMappedAddress, c.xorMapped);
        const std::vector<uint8_t> bytes = b.bytes();
        CStunMSG msg;
        ASSERT_EQ(0, msg.parse(bytes.data(), bytes.size()));
        StunBindingResult result{};
        Korvex::Nyx::Socket socket(true);
        // The refused values reach this call intact: parse() records attributes without judging
        // their contents, and the family and size are checked here.
        EXPECT_EQ(c.result, CSCLink::dealMappedAddress(msg, result, socket)) << c.ip;
        if (c.result == 0) {
            EXPECT_EQ(c.ip, result.ip);
            EXPECT_EQ(c.port, result.port);
        }
    }
}

}  // namespace
