/*
 * Tests the MIKEY payload classes one at a time, without keys or a message around them. Most tests
 * build a payload, write it with encode, compare the bytes with a hex string and parse them back,
 * checking that parseEnd stops just past the payload. The chain parser depends on that pointer to
 * find the next payload, and its tests show how many payloads survive damaged input. Refusals come
 * back as null or -1, while checkOffset returns true for a timestamp it refuses.
 */
#include <gtest/gtest.h>

#include "infra/clock.h"

#include "testsupport/mikey_test_util.h"
#include "streamsvr_mikey/mikeypayloaderr.h"
#include "streamsvr_mikey/mikeypayloadhdr.h"
#include "streamsvr_mikey/mikeypayloadkemac.h"
#include "streamsvr_mikey/mikeypayloadkeydata.h"
#include "streamsvr_mikey/mikeypayloadrand.h"
#include "streamsvr_mikey/mikeypayloadsp.h"
#include "streamsvr_mikey/mikeypayloadt.h"
#include "streamsvr_mikey/mikeypayloadv.h"
#include "streamsvr_mikey/mikeysettings.h"

using namespace Korvex::StreamSvr;
using namespace mikeytest;

namespace {

// Sizes the buffer from length() and demands that write() returns the same number. The two are
// computed apart, and a mismatch would misplace whatever follows the payload in a message.
Bytes encode(const CMikeyPayload& p)
{
    Bytes out(p.length());
    EXPECT_EQ(p.write(out.data(), static_cast<int>(out.size())), p.length());
    return out;
}

TEST(MikeyPayload, HeaderLayoutWithTwoSessions)
{
    CMikeyCsIdMapSRTP map;
    map.addStream(0x11223344, 0x01020304, 0, 0);
    map.addStream(0xAABBCCDD, 7, 1, 0);
    CMikeyPayloadHDR hdr(HDR_DATA_TYPE_PSK_INIT, 1, MIKEY_PRF_MIKEY_1, 0xDEADBEEF, 2, 0, &map);
    hdr.setNextPayloadType(MIKEYPAYLOAD_T_PAYLOAD_TYPE);
    ASSERT_EQ(hdr.length(), 28);
    // First row: version 1, data type 0, next payload 5 (T), then 0x80 with the V flag in the top
    // bit and PRF 0 below it, the CSB ID, two sessions and map type 0. The other rows are the
    // session entries: policy number, SSRC and rollover counter, 9 bytes each, which gives 10 + 2
    // * 9 = 28.
    EXPECT_EQ(toHex(encode(hdr)),
              "01" "00" "05" "80" "deadbeef" "02" "00"
              "00" "11223344" "01020304"
              "01" "aabbccdd" "00000007");
    // Session IDs are positions counted from 1, which leaves 0 free to mean that the SSRC is not
    // in the map.
    EXPECT_EQ(map.findCsId(0xAABBCCDD), 2);
    EXPECT_EQ(map.findCsId(5), 0);

    CMikeyPayloadHDR empty(HDR_DATA_TYPE_PSK_RESP, 0, MIKEY_PRF_MIKEY_1, 1, 0, 0, nullptr);
    EXPECT_EQ(empty.length(), 10);

    Bytes bytes = encode(hdr);
    auto parsed = CMikeyPayloadHDR::parse(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dataType(), 0);
    EXPECT_EQ(parsed->vFlag(), 1);
    EXPECT_EQ(parsed->csbId(), 0xDEADBEEFu);
    EXPECT_EQ(parsed->nCs(), 2);
    EXPECT_EQ(parsed->nextPayloadType(), MIKEYPAYLOAD_T_PAYLOAD_TYPE);
    EXPECT_EQ(parsed->csIdMap().entries().size(), 2u);
    EXPECT_EQ(parsed->parseEnd(), bytes.data() + 28);
    EXPECT_EQ(encode(*parsed), bytes);
}

TEST(MikeyPayload, CsIdMapUpdates)
{
    CMikeyCsIdMapSRTP map;
    // The last argument picks the session: 0 appends a new one, and a number replaces that session
    // if it exists. The setters below ignore a number outside the range in the same way, as with 0
    // and 3 here.
    map.addStream(1, 0, 0, 0);
    map.addStream(2, 0, 0, 0);
    map.addStream(9, 9, 9, 3);  // no third session: nothing happens
    ASSERT_EQ(map.count(), 2);
    EXPECT_EQ(map.entries()[1].ssrc, 2u);
    map.addStream(5, 6, 7, 2);
    EXPECT_EQ(map.entries()[1].ssrc, 5u);
    EXPECT_EQ(map.entries()[1].roc, 6u);
    EXPECT_EQ(map.entries()[1].policyNo, 7);
    map.setSsrc(42, 1);
    map.setRoc(43, 1);
    map.setSsrc(99, 0);
    map.setRoc(99, 3);
    EXPECT_EQ(map.entries()[0].ssrc, 42u);
    EXPECT_EQ(map.entries()[0].roc, 43u);
    EXPECT_EQ(map.findCsId(99), 0);

    // An entry takes 9 bytes, so 20 bytes hold two of them, and the two bytes left over are not
    // counted in length().
    Bytes twenty(20, 0x01);
    CMikeyCsIdMapSRTP parsed(twenty.data(), 20);
    EXPECT_EQ(parsed.count(), 2);
    EXPECT_EQ(parsed.length(), 18);
}

TEST(MikeyPayload, TimestampWidths)
{
    CMikeyPayloadT counter(T_TYPE_COUNTER, 0x1122334455667788ULL);
    // A counter is written as 4 bytes, so the low half of the 64-bit value goes out and the length
    // is 2 + 4. An NTP time keeps all 8 bytes and takes 10.
    EXPECT_EQ(counter.length(), 6);
    EXPECT_EQ(toHex(encode(counter)), "000255667788");

    CMikeyPayloadT ntp(T_TYPE_NTP_UTC, 0x1122334455667788ULL);
    EXPECT_EQ(toHex(encode(ntp)), "00001122334455667788");

    LogCapture log;
    // Type 7 is unknown. It is read like an NTP time of 8 bytes, which keeps the chain going and
    // leaves the two ff bytes for the next payload, but the offset check then refuses it.
    Bytes odd = fromHex("00070102030405060708ffff");
    auto parsed = CMikeyPayloadT::parse(odd.data(), static_cast<int>(odd.size()));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(log.contains("error type: 7"));
    EXPECT_EQ(parsed->parseEnd(), odd.data() + 10);
    EXPECT_EQ(parsed->ts(), 0x0102030405060708ULL);
    EXPECT_TRUE(parsed->checkOffset(CMikeySettings::kDefaultTimestampWindow));
    EXPECT_TRUE(log.contains("Unknown type of time stamp in T payload"));

    Bytes cnt = fromHex("000200000005");
    auto parsedCounter = CMikeyPayloadT::parse(cnt.data(), 6);
    ASSERT_TRUE(parsedCounter);
    EXPECT_EQ(parsedCounter->ts(), 5u);
    // Even a window of 2^31 does not help, because a counter has no relation to the clock.
    EXPECT_TRUE(parsedCounter->checkOffset(1u << 31));
    EXPECT_TRUE(log.contains("Cannot compute a time offset with a counter ts"));
}

TEST(MikeyPayload, BuiltTimestampIsNtpOfNow)
{
    // TZ is UTC0 in tests, so the zone term is 0.
    CMikeyPayloadT t = [] {
        Korvex::Ravud::CTestClock clock(0, 1700000000LL * 1000000 + 500000);
        return CMikeyPayloadT();
    }();
    EXPECT_EQ(t.tsType(), T_TYPE_NTP_UTC);
    // NTP counts seconds from 1900 and Unix time from 1970, hence the added 2208988800. The lower
    // word is a fraction of a second in units of 1/2^32, so the half second set above becomes
    // 2147483648.
    EXPECT_EQ(t.ts() >> 32, 1700000000ULL + 2208988800ULL);
    EXPECT_EQ(static_cast<uint32_t>(t.ts()), 2147483648u);
    // This payload is stamped after the test clock has gone, so it is current and fits a window of
    // five seconds.
    EXPECT_FALSE(CMikeyPayloadT().checkOffset(5));
}

TEST(MikeyPayload, KemacLengthsAndLayout)
{
    Bytes data(40, 0x5A);
    CMikeyPayloadKEMAC plain(MIKEY_ENCR_NULL, 40, data.data(), MIKEY_MAC_NULL, nullptr);
    // Four header bytes, 40 of data and the MAC algorithm byte make 45, and an HMAC-SHA-1 value
    // adds 20. The algorithm byte is therefore at offset 44 and the MAC starts at 45.
    EXPECT_EQ(plain.length(), 45);
    Bytes mac(20, 0xEE);
    CMikeyPayloadKEMAC macd(MIKEY_ENCR_AES_CM_128, 40, data.data(), MIKEY_MAC_HMAC_SHA1_160,
                            mac.data());
    EXPECT_EQ(macd.length(), 65);
    Bytes enc = encode(macd);
    EXPECT_EQ(toHex(enc.data(), 4), "00010028");
    EXPECT_EQ(enc[44], 1);
    EXPECT_EQ(Bytes(enc.begin() + 45, enc.end()), mac);

    auto parsed = CMikeyPayloadKEMAC::parse(enc.data(), static_cast<int>(enc.size()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->encrDataLength(), 40);
    EXPECT_EQ(Bytes(parsed->macData(), parsed->macData() + 20), mac);
    EXPECT_EQ(parsed->parseEnd(), enc.data() + 65);

    Bytes other(20, 0x11);
    macd.setMac(other.data());
    // With the NULL algorithm there is no MAC field to fill, so the call has no effect and
    // macData() stays null.
    plain.setMac(other.data());
    EXPECT_EQ(Bytes(macd.macData(), macd.macData() + 20), other);
    EXPECT_EQ(plain.macData(), nullptr);
}

TEST(MikeyPayload, KeyDataLayout)
{
    Bytes key = {1, 2, 3, 4, 5};
    CMikeyPayloadKeyData kd(KEYDATA_TYPE_TGK, key.data(), 5);
    EXPECT_EQ(kd.length(), 9);
    EXPECT_EQ(toHex(encode(kd)), "00000005" "0102030405");
    // Types 1 and 3 carry a salt length and salt after the key; the payload
    // ends after them, and the key holds the key bytes alone.
    struct Case {
        const char* wire;
        int type, kv, keyLength, extent;
    } cases[] = {
        {"0002000201020000", 0, 2, 2, 6},       // TGK: the last two bytes are not its own
        {"0012000201020000", 1, 2, 2, 8},       // TGK + salt of length 0
        {"0020000301020300", 2, 0, 3, 7},       // TEK
        {"003000020102000299aa", 3, 0, 2, 10},  // TEK + two salt bytes
    };
    // The second byte holds the type in its upper half and the KV type in its lower half: 0x12 is
    // type 1 with KV 2. In the last row 4 header bytes, 2 key bytes, a 2-byte salt length and 2
    // salt bytes give an extent of 10.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        Bytes wire = fromHex(c.wire);
        auto parsed = CMikeyPayloadKeyData::parse(wire.data(), static_cast<int>(wire.size()));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->type(), c.type);
        EXPECT_EQ(parsed->kvType(), c.kv);
        ASSERT_EQ(parsed->keyDataLength(), c.keyLength);
        EXPECT_EQ(parsed->keyData()[0], 1);
        EXPECT_EQ(parsed->parseEnd(), wire.data() + c.extent);
    }
    // A salt that runs past the bytes is refused.
    for (const char* bad : {"00300002010200", "0030000201020005aabb"}) {
        // The first string ends inside the two-byte salt length, and the second declares 5 salt
        // bytes where 2 are left.
        Bytes wire = fromHex(bad);
        EXPECT_FALSE(CMikeyPayloadKeyData::parse(wire.data(), static_cast<int>(wire.size()))) << bad;
    }
}

TEST(MikeyPayload, RandBuiltIsSixteenFreshBytes)
{
    CMikeyPayloadRAND a;
    CMikeyPayloadRAND b;
    EXPECT_EQ(a.length(), 18);
    EXPECT_EQ(a.randLength(), 16);
    // Two independent 16-byte draws will not match in practice, so equal values would mean that
    // the random source is not being used.
    EXPECT_NE(Bytes(a.randData(), a.randData() + 16), Bytes(b.randData(), b.randData() + 16));
    Bytes enc = encode(a);
    EXPECT_EQ(enc[1], 16);
    auto parsed = CMikeyPayloadRAND::parse(enc.data(), static_cast<int>(enc.size()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(encode(*parsed), enc);
}

TEST(MikeyPayload, SecurityPolicyParameters)
{
    CMikeyPayloadSP sp(3, MIKEY_PROTO_SRTP);
    const uint8_t one = 1;
    const uint8_t two[2] = {0xAB, 0xCD};
    sp.addPolicyParam(0, 1, &one);
    sp.addPolicyParam(1, 2, two);
    // Replacing removes the old entry and puts the new one at the end, so type 1 comes first in
    // the bytes below. A parameter costs 2 bytes plus its value: 2 * (2 + 2) = 8, and the 5-byte
    // header makes 13.
    sp.addPolicyParam(0, 2, two);  // replaces type 0
    EXPECT_EQ(sp.noOfPolicyParam(), 2);
    EXPECT_EQ(sp.policyParamLength(), 8);
    EXPECT_EQ(sp.length(), 13);
    EXPECT_EQ(toHex(encode(sp)), "00" "03" "00" "0008" "0102abcd" "0002abcd");
    ASSERT_NE(sp.findPolicyParam(1), nullptr);
    EXPECT_EQ(sp.findPolicyParam(7), nullptr);

    Bytes enc = encode(sp);
    auto parsed = CMikeyPayloadSP::parse(enc.data(), static_cast<int>(enc.size()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->policyNo(), 3);
    EXPECT_EQ(parsed->noOfPolicyParam(), 2);
    EXPECT_EQ(encode(*parsed), enc);
}

TEST(MikeyPayload, VerificationAndError)
{
    Bytes mac(20, 0x42);
    CMikeyPayloadV v(MIKEY_MAC_HMAC_SHA1_160, mac.data());
    EXPECT_EQ(v.length(), 22);
    EXPECT_EQ(toHex(encode(v)), "0001" + toHex(mac));
    // The MAC bytes passed in are ignored when the algorithm is NULL, which leaves the next
    // payload and algorithm bytes.
    CMikeyPayloadV none(MIKEY_MAC_NULL, mac.data());
    EXPECT_EQ(none.length(), 2);
    EXPECT_EQ(none.verData(), nullptr);

    CMikeyPayloadERR err(12);
    EXPECT_EQ(toHex(encode(err)), "000c0000");
    // An error payload can be written but has no parser, so the factory returns null even for
    // well-formed bytes.
    Bytes wire = encode(err);
    EXPECT_FALSE(parsePayload(MIKEYPAYLOAD_ERR_PAYLOAD_TYPE, wire.data(), 4));
}

TEST(MikeyPayload, WriteRefusesShortBuffer)
{
    CMikeyPayloadRAND r;
    // One byte less than the 18 that the payload needs. write() must refuse before it stores
    // anything, since it cannot write a part.
    uint8_t buf[17];
    EXPECT_EQ(r.write(buf, sizeof(buf)), -1);
    EXPECT_EQ(r.write(nullptr, 100), -1);
}

TEST(MikeyPayload, FactoryRefusesUnknownKinds)
{
    LogCapture log;
    // The buffer is large enough for a small payload, so the refusals come from the type and not
    // from a lack of bytes.
    uint8_t bytes[32] = {0};
    EXPECT_FALSE(parsePayload(MIKEYPAYLOAD_LAST_PAYLOAD, bytes, sizeof(bytes)));
    EXPECT_TRUE(log.contains("MIKEYPAYLOAD_LAST_PAYLOAD:!!"));
    EXPECT_FALSE(parsePayload(6, bytes, sizeof(bytes)));  // ID payload: not parsed
    EXPECT_TRUE(log.contains("PlayType not support!!!"));
}

// HDR (next T) + T (next RAND) + RAND, whose next field names a KEMAC that
// the bytes no longer hold.
TEST(MikeyPayload, ChainStopsAtEndOfBytes)
{
    Bytes bytes = fromHex("0100058000000001" "0000"
                          "0b00" "0000000000000001"
                          "0102" "aabb");
    CMikeyPayloadList list;
    LogCapture log;
    parsePayloadChain(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE, bytes.data(), static_cast<int>(bytes.size()),
                      list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.back()->payloadType(), MIKEYPAYLOAD_RAND_PAYLOAD_TYPE);
    // Running out of bytes at a payload boundary counts as a normal end of the chain, although a
    // next payload was announced, so no error is logged.
    EXPECT_FALSE(log.contains("payload is NULL"));
}

// Declared lengths that run past the bytes end the chain there; the payload
// is not kept and nothing is read outside the bytes.
TEST(MikeyPayload, DeclaredLengthsBeyondTheBytesEndTheChain)
{
    const std::string hdrT = "0100058000000001" "0000";  // HDR, next T
    // The kept column counts the payloads before the damaged one. Where T breaks off after 4 of
    // its 8 bytes, the header alone is kept, giving 1. In the row with the parameter past its
    // block, the block has 3 bytes but the parameter claims a value of 5, and the extra byte
    // behind the block must not be used to fill it.
    const struct {
        const char* name;
        std::string hex;
        size_t kept;
    } cases[] = {
        {"#CS beyond the bytes", "0100058000000001" "0500" "00", 0},
        {"RAND length", hdrT + "0b00" "0000000000000001" "0010" "aabbcc", 2},
        {"KEMAC n", hdrT + "0100" "0000000000000001" "00010100" "aa", 2},
        {"KEMAC MAC missing", hdrT + "0100" "0000000000000001" "00010001" "aa" "01" "0000", 2},
        {"KEMAC MAC algorithm 2", hdrT + "0100" "0000000000000001" "00010001" "aa" "02", 2},
        {"V MAC algorithm 7", hdrT + "0900" "0000000000000001" "0007", 2},
        {"V MAC missing", hdrT + "0900" "0000000000000001" "0001aabb", 2},
        {"SP parameter length", hdrT + "0a00" "0000000000000001" "0000000010" "000101", 2},
        {"SP parameter past its block", hdrT + "0a00" "0000000000000001" "0000000003" "000501" "aa", 2},
        {"T cut short", hdrT + "0b00" "00000000", 1},
        {"header cut short", "01000580", 0},
    };
    for (const auto& c : cases) {
        Bytes bytes = fromHex(c.hex);
        // An exact-size heap copy lets the sanitizer see any overread.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        CMikeyPayloadList list;
        parsePayloadChain(MIKEYPAYLOAD_HDR_PAYLOAD_TYPE, exact.get(),
                          static_cast<int>(bytes.size()), list);
        EXPECT_EQ(list.size(), c.kept) << c.name;
    }
}

TEST(MikeyPayload, KeyDataShortRemainderIsRefused)
{
    // Three bytes are fewer than the four-byte header. The next input has a full header, but it
    // declares 9 key bytes and brings 2.
    uint8_t three[3] = {0, 0, 1};
    EXPECT_FALSE(CMikeyPayloadKeyData::parse(three, 3));
    uint8_t declared[6] = {0, 0, 0, 9, 1, 2};
    EXPECT_FALSE(CMikeyPayloadKeyData::parse(declared, 6));
    LogCapture log;
    // A null pointer is refused even with a positive length, before any byte is read.
    EXPECT_FALSE(CMikeyPayloadKeyData::parse(nullptr, 10));
    EXPECT_TRUE(log.contains("CMikeyPayloadKeyData: input param is NULL"));
}

TEST(MikeyPayload, DumpsShowKeysAsLengthsOnly)
{
    const Bytes key = fromHex("0123456789abcdeffedcba9876543210");
    LogCapture log;
    CMikeyPayloadKeyData kd(KEYDATA_TYPE_TGK, key.data(), static_cast<int>(key.size()));
    kd.dump();
    Bytes clear(kd.length());
    kd.write(clear.data(), static_cast<int>(clear.size()));
    // With NULL encryption the KEMAC data is the Key data payload in clear, so printing it would
    // reveal the key. It holds 4 + 16 = 20 bytes, the length expected in the dump below.
    CMikeyPayloadKEMAC nullEncrypted(MIKEY_ENCR_NULL, static_cast<int>(clear.size()), clear.data(),
                                     MIKEY_MAC_NULL, nullptr);
    nullEncrypted.dump();
    const std::string text = log.all();
    // The search uses the first 8 hex digits, so a dump that shows no more than the first four key
    // bytes is caught as well.
    EXPECT_EQ(text.find(toHex(key).substr(0, 8)), std::string::npos) << text;
    // The log masks whatever follows a key-like name, the length included.
    EXPECT_NE(text.find("keyDataPtr=*** bytes>"), std::string::npos) << text;
    EXPECT_NE(text.find("encrDataPtr=<20 bytes>"), std::string::npos) << text;
}

TEST(MikeyPayload, DumpTexts)
{
    LogCapture log;
    CMikeyCsIdMapSRTP map;
    map.addStream(305419896, 0, 0, 0);
    CMikeyPayloadHDR hdr(HDR_DATA_TYPE_PSK_INIT, 1, MIKEY_PRF_MIKEY_1, 7, 1, 0, &map);
    hdr.dump();
    CMikeyPayloadT(T_TYPE_NTP_UTC, 42).dump();
    CMikeyPayloadV(MIKEY_MAC_NULL, nullptr).dump();
    CMikeyPayloadSP sp(uint8_t(0), uint8_t(0));
    // Policy values are dumped in hex, so 0x10 appears as 10, whereas the SSRC above is printed in
    // decimal.
    const uint8_t v = 0x10;
    sp.addPolicyParam(1, 1, &v);
    sp.dump();
    EXPECT_TRUE(log.contains("MikeyPayloadHDR: version=<1> datatype=<Pre-shared> next_payload=0 "
                             "V=1 PRF_func=<MIKEY-1> CSB_id=<7> #CS=<1 CS ID map type=<SRTP-ID>"));
    EXPECT_TRUE(log.contains("csId: <1>\n   policyNo: <0>\n   SSRC: <305419896>\n   ROC: <0>\n"));
    EXPECT_TRUE(log.contains("CMikeyPayloadT: NextPayloadType=<0> m_ts_type type=<0> m_ts=<42>"));
    EXPECT_TRUE(log.contains("CMikeyPayloadV m_mac_alg<0>  m_ver_data<NULL>"));
    EXPECT_TRUE(log.contains("type: <1> value: <10>"));
}

}  // namespace
