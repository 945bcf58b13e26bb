// RTCP compounds byte by byte (RFC 3550 layouts), the compound check, the
// zone table, and SR times that line two tracks up on the wall clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "streamsvr_mediasession/data_sink.h"
#include "streamsvr_mediasession/rtcp_parser.h"
#include "testsupport/svrlog_capture.h"

namespace Korvex {
namespace StreamSvr {
namespace {

// The first byte is widened to uint32_t before the shift, so a value of 0x80 or more does not
// reach the sign bit of an int. The caller must have four readable bytes at p.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
int be16(const uint8_t* p) { return p[0] << 8 | p[1]; }

// The length argument works both ways: the builder gets the room and leaves the number of bytes
// written, to which the buffer is then cut. A null result, or a kind that matches none of the
// three names, comes back as an empty vector, so callers check sizes instead of pointers. The
// checks here are EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> build(CRtcpParser& parser, const char* kind, int room = 1500) {
    std::vector<uint8_t> buffer(static_cast<size_t>(room));
    int length = room;
    uint8_t* out = nullptr;
    if (std::strcmp(kind, "SR") == 0) out = parser.buildSR(buffer.data(), length);
    if (std::strcmp(kind, "RR") == 0) out = parser.buildRR(buffer.data(), length);
    if (std::strcmp(kind, "BYE") == 0) out = parser.buildBye(buffer.data(), length, "End of Stream", 13);
    if (out == nullptr) return {};
    EXPECT_EQ(buffer.data(), out);
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

// The SDES packet takes 4 header bytes, 4 for the SSRC, 2 for the item header, the name and at
// least one zero, rounded up to a multiple of 4. With "abcdef" that is 8 + 2 + 6 + 1 = 17, so 20,
// and 28 + 20 = 48 with the SR. Nine characters fill the 20 bytes exactly; the tenth pushes the
// packet to 24.
TEST(RtcpParser, CompoundSizesFollowTheCname) {
    struct Case {
        const char* host;
        const char* kind;
        int total;
        int second;  // size of the packet after the report
    } cases[] = {
        {"abcdef", "SR", 48, 20},     {"abcdefghi", "SR", 48, 20}, {"abcdefghij", "SR", 52, 24},
        {"", "SR", 48, 20},           {"abcdef", "RR", 52, 20},    {"abcdefghijk", "RR", 56, 24},
        {"abcdefghijkl", "SR", 52, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " host '" + c.host + "'");
        // Declared before the parser, the override is in force when the parser is constructed and
        // until it is gone, whichever moment the name is read.
        CRtcpHostNameOverride host(c.host);
        CRtcpParser parser(0x11223344);
        const std::vector<uint8_t> out = build(parser, c.kind);
        ASSERT_EQ(static_cast<size_t>(c.total), out.size());
        // An SR without report blocks is 8 header bytes plus 20 of sender info; an RR with one
        // block is 8 plus 24.
        const int reportSize = std::strcmp(c.kind, "SR") == 0 ? 28 : 32;
        const uint8_t* sdes = out.data() + reportSize;
        // Version 2, no padding bit, one chunk.
        EXPECT_EQ(0x81, sdes[0]);
        EXPECT_EQ(202, sdes[1]);
        // RTCP lengths count 32-bit words less one: 20 bytes give 4, 24 bytes give 5.
        EXPECT_EQ(c.second / 4 - 1, be16(sdes + 2));
        EXPECT_EQ(0x11223344u, be32(sdes + 4));
        // With an empty host name the CNAME falls back to a fixed one. Its 8 characters make 8 + 2
        // + 8 + 1 = 19, hence the 20 in the table.
        const std::string cname = *c.host != '\0' ? c.host : "KXDevice";
        EXPECT_EQ(1, sdes[8]);
        ASSERT_EQ(cname.size(), sdes[9]);
        EXPECT_EQ(cname, std::string(reinterpret_cast<const char*>(sdes + 10), cname.size()));
        // The item list must end with a zero byte even when the last item stops on a word
        // boundary. For "abcdefghij" the item ends at byte 20, so a whole word of zeros, bytes 20
        // to 23, follows.
        for (int i = 10 + static_cast<int>(cname.size()); i < c.second; ++i) EXPECT_EQ(0, sdes[i]) << i;
    }
}

TEST(RtcpParser, ReceiverReportBytes) {
    CRtcpHostNameOverride host("cam");
    CRtcpParser parser(0xA1B2C3D4);
    RtcpReceiverBlock block;
    block.sourceSsrc = 0x01020304;
    block.fractionLost = 0x1AB;  // the low byte goes out
    // The field has 24 bits on the wire, so the leading 7 is dropped and 12 34 56 goes out.
    block.cumulativeLost = 0x7123456;
    // The upper half counts sequence number wraps, here one, and the lower half is the highest
    // sequence number, 65535.
    block.extendedHighestSequence = 0x0001FFFF;
    parser.setReceiverInfo(&block);
    // A null block must leave the values set just before in place; the bytes compared below are
    // still those of the first call.
    parser.setReceiverInfo(nullptr);
    const std::vector<uint8_t> out = build(parser, "RR");
    // The RR takes 32 bytes and the SDES for "cam" 8 + 2 + 3 + 1 = 14, rounded up to 16.
    ASSERT_EQ(48u, out.size());
    // 0x81 is version 2 with one report block, and length 7 stands for 8 words, 32 bytes. The last
    // 12 bytes are jitter, last SR and delay since last SR, which the test leaves unset.
    const uint8_t head[] = {0x81, 201, 0, 7, 0xA1, 0xB2, 0xC3, 0xD4, 1, 2, 3, 4, 0xAB, 0x12, 0x34, 0x56,
                            0, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(head, out.data(), sizeof(head)));

    parser.resetReport();
    const std::vector<uint8_t> reset = build(parser, "RR");
    ASSERT_EQ(48u, reset.size());
    // The report block stays in the packet after a reset, with all 24 bytes zero. The loop starts
    // at 8 because the reporter's own SSRC, in bytes 4 to 7, is not part of the block.
    for (int i = 8; i < 32; ++i) EXPECT_EQ(0, reset[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(0, std::memcmp(out.data() + 32, reset.data() + 32, 16)) << "SDES again with the CNAME only";
}

TEST(RtcpParser, SenderReportCarriesWallTimeAndCounts) {
    CRtcpHostNameOverride host("cam");
    Ravud::CTestClock clock;
    const int64_t wallMicros = 1700000000LL * 1000000 + 250000;  // .250 s
    clock.setWallMicros(wallMicros);
    CRtcpParser parser(7);
    RtcpSenderBlock block;
    block.packetCount = 100;
    block.octetCount = 123456;
    block.rtpTimestamp = 0xDEADBEEF;
    parser.setSenderInfo(&block);
    // Index 0 is GMT+00:00, so the wall time goes into the report unshifted.
    ASSERT_EQ(0, parser.setTimeZone(0));
    const std::vector<uint8_t> out = build(parser, "SR");
    ASSERT_EQ(44u, out.size());
    EXPECT_EQ(0x80, out[0]);
    EXPECT_EQ(200, out[1]);
    EXPECT_EQ(6, be16(&out[2]));
    EXPECT_EQ(7u, be32(&out[4]));
    // NTP counts seconds from 1900 and the wall clock from 1970; 2208988800 is the distance
    // between the two. The sum still fits in 32 bits.
    EXPECT_EQ(1700000000u + 2208988800u, be32(&out[8]));
    // The fraction is in units of 1/2^32 second: 0.25 * 2^32 = 0x40000000.
    EXPECT_EQ(0x40000000u, be32(&out[12])) << "a quarter second";
    EXPECT_EQ(0xDEADBEEFu, be32(&out[16]));
    EXPECT_EQ(100u, be32(&out[20]));
    EXPECT_EQ(123456u, be32(&out[24]));

    // The default zone, GMT+08:00, is taken off the wall time.
    CRtcpParser zoned(7);
    EXPECT_EQ(13, zoned.timeZone());
    const std::vector<uint8_t> z = build(zoned, "SR");
    EXPECT_EQ(1700000000u + 2208988800u - 28800u, be32(&z[8]));
}

// Two tracks report at different moments; a receiver maps each track's RTP
// time to wall time through its SR. Samples taken at the same instant must
// land on the same wall time.
TEST(RtcpParser, SenderReportsOfTwoTracksMapToOneWallClock) {
    CRtcpHostNameOverride host("cam");
    Ravud::CTestClock clock;
    clock.setWallMicros(1700000000LL * 1000000);
    const int64_t start = Ravud::Clock::wallMicros();
    const uint32_t videoBase = 1000, audioBase = 50000;
    // Micros times 90 / 1000 gives ticks of a 90 kHz clock, and times 8 / 1000 those of an 8 kHz
    // one. The video report at 1.237 s gets 1000 + 111330 = 112330; the audio report at 5.008 s
    // gets 50000 + 40064 = 90064.
    const auto videoRtp = [&](int64_t micros) { return uint32_t(videoBase + (micros - start) * 90 / 1000); };
    const auto audioRtp = [&](int64_t micros) { return uint32_t(audioBase + (micros - start) * 8 / 1000); };
    CRtcpParser video(1), audio(2);

    clock.advanceMicros(1237000);
    RtcpSenderBlock v;
    v.packetCount = 1;
    // The clock is not advanced between taking this time and building the SR, so the RTP and NTP
    // times in the report describe the same moment. The mapping below depends on that.
    v.rtpTimestamp = videoRtp(Ravud::Clock::wallMicros());
    video.setSenderInfo(&v);
    const std::vector<uint8_t> srVideo = build(video, "SR");
    clock.advanceMicros(3771000);
    RtcpSenderBlock a;
    a.packetCount = 1;
    a.rtpTimestamp = audioRtp(Ravud::Clock::wallMicros());
    audio.setSenderInfo(&a);
    const std::vector<uint8_t> srAudio = build(audio, "SR");

    const auto ntpSeconds = [](const std::vector<uint8_t>& sr) {
        return be32(&sr[8]) + be32(&sr[12]) / 4294967296.0;
    };
    // A sample at 7.5 s after the start on both tracks.
    const int64_t instant = start + 7500000;
    // Converting to double first lets the difference go negative instead of wrapping. Video:
    // (676000 - 112330) / 90000 = 6.263 s after a report at 1.237 s. Audio: (110000 - 90064) /
    // 8000 = 2.492 s after one at 5.008 s. Both reach 7.5 s, and the zone offset common to both
    // parsers cancels out.
    const double videoWall = ntpSeconds(srVideo) + (double(videoRtp(instant)) - be32(&srVideo[16])) / 90000.0;
    const double audioWall = ntpSeconds(srAudio) + (double(audioRtp(instant)) - be32(&srAudio[16])) / 8000.0;
    EXPECT_NEAR(videoWall, audioWall, 0.002);
}

TEST(RtcpParser, ByeFollowsAnSrOnlyWhenPacketsWereSent) {
    CRtcpHostNameOverride host("cam");
    CRtcpParser parser(9);
    std::vector<uint8_t> out = build(parser, "BYE");
    // Nothing has been sent yet, so the compound opens with a 32-byte RR. The BYE follows it
    // directly, without an SDES: 8 + 1 + 13 = 22 bytes, padded to 24.
    ASSERT_EQ(32u + 24u, out.size());
    EXPECT_EQ(201, out[1]);
    const uint8_t bye[] = {0x81, 203, 0, 5, 0, 0, 0, 9, 13, 'E', 'n', 'd', ' ', 'o', 'f', ' ',
                           'S',  't', 'r', 'e', 'a', 'm', 0, 0};
    EXPECT_EQ(0, std::memcmp(bye, out.data() + 32, sizeof(bye)));

    RtcpSenderBlock sent;
    sent.packetCount = 1;
    parser.setSenderInfo(&sent);
    out = build(parser, "BYE");
    // A packet count of 1 is enough to switch the leading report to the 28-byte SR.
    ASSERT_EQ(28u + 24u, out.size());
    EXPECT_EQ(200, out[1]);

    // No room for the reason: a bare BYE.
    out = build(parser, "BYE", 28 + 12);
    // Twelve bytes are left after the SR, too few for the 24 that the reason needs, so the BYE
    // shrinks to its header and SSRC.
    ASSERT_EQ(28u + 8u, out.size());
    EXPECT_EQ(1, be16(&out[30]));
}

// The SDES for "abcdef" needs 20 bytes. When it does not fit, a 12-byte SDES takes its place, the
// size of one with an empty item list (8 + 1, rounded up). So an SR needs at least 28 + 12 = 40
// bytes and gives 40 for any room tried below 48. The BYE compound needs 32 + 8 = 40.
TEST(RtcpParser, TooSmallBuffers) {
    CRtcpHostNameOverride host("abcdef");
    CRtcpParser parser(1);
    struct Case {
        const char* kind;
        int room;
        int result;  // -1: null
    } cases[] = {
        {"SR", 31, -1}, {"SR", 39, -1}, {"SR", 40, 40}, {"SR", 47, 40}, {"SR", 48, 48},
        {"RR", 35, -1}, {"RR", 43, -1}, {"RR", 44, 44}, {"RR", 52, 52}, {"BYE", 35, -1},
        {"BYE", 39, -1}, {"BYE", 40, 40},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> out = build(parser, c.kind, c.room);
        EXPECT_EQ(c.result < 0 ? 0u : static_cast<size_t>(c.result), out.size()) << c.kind << " in " << c.room;
    }
    int length = 100;
    EXPECT_EQ(nullptr, parser.buildSR(nullptr, length));
    // A refused call leaves the caller's length as it was.
    EXPECT_EQ(100, length);
}

TEST(RtcpParser, SdesItemsThatDoNotFitEndTheList) {
    CRtcpHostNameOverride host("abcdef");
    CRtcpParser parser(1);
    // An item needs a length above zero and a text; otherwise it is refused and, as the sizes
    // below show, not added.
    EXPECT_EQ(-1, parser.addSdesItem(2, 0, "x"));
    EXPECT_EQ(-1, parser.addSdesItem(2, 3, nullptr));
    ASSERT_EQ(0, parser.addSdesItem(2, 5, "Alice"));   // NAME
    ASSERT_EQ(0, parser.addSdesItem(6, 3, "kit"));     // TOOL
    // 8 + (2+6) + (2+5) + (2+3) + 1 = 29 -> 32
    std::vector<uint8_t> out = build(parser, "SR");
    ASSERT_EQ(28u + 32u, out.size());
    // Room for the CNAME and NAME only: TOOL and what follows are left out.
    out = build(parser, "SR", 28 + 28);
    // The CNAME ends at byte 16 and NAME at 23, which leaves one byte for the terminator. TOOL
    // would end at 28 and have no room for it.
    ASSERT_EQ(28u + 24u, out.size());
    EXPECT_EQ(2, out[28 + 16]);
    EXPECT_EQ(0, out[28 + 23]) << "the list ends after NAME";
    const std::string longText(300, 'x');
    ASSERT_EQ(0, parser.addSdesItem(3, 300, longText.c_str()));
    out = build(parser, "SR");
    // The length of an item is a single byte, so the 300 characters are accepted but cut to 255: 8
    // + 8 + 7 + 5 + 257 + 1 = 286, rounded up to 288.
    ASSERT_EQ(28u + 288u, out.size()) << "a 255-byte item";
}

TEST(RtcpParser, ParseDataTable) {
    CRtcpHostNameOverride host("cam");
    CRtcpParser parser(1);
    const std::vector<uint8_t> srSdes = build(parser, "SR");
    const std::vector<uint8_t> rrBye = build(parser, "BYE");
    const std::vector<uint8_t> sdesOnly(srSdes.begin() + 28, srSdes.end());
    std::vector<uint8_t> sdesThenSr = sdesOnly;
    sdesThenSr.insert(sdesThenSr.end(), srSdes.begin(), srSdes.begin() + 28);
    std::vector<uint8_t> overlong = srSdes;
    // Length 40 claims 41 words, 164 bytes, where only 16 are left. The SR in front still counts.
    overlong[28 + 3] = 40;
    std::vector<uint8_t> byeThenJunk = rrBye;
    byeThenJunk.insert(byeThenJunk.end(), {0, 0, 0, 0, 0, 0});
    std::vector<uint8_t> trailing = srSdes;
    trailing.insert(trailing.end(), {0x81, 202});
    std::vector<uint8_t> version1 = srSdes;
    version1[0] = 0x40;
    std::vector<uint8_t> padded = srSdes;
    padded[28] |= 0x20;
    std::vector<uint8_t> rtp = srSdes;
    // 96 in the second byte is an ordinary RTP payload type, not an RTCP packet type.
    rtp[1] = 96;

    struct Case {
        const char* name;
        const std::vector<uint8_t>* bytes;
        int length;  // -1: all
        // In strict mode the compound must open with a report, so the same bytes with the SDES in
        // front give 0 strict and 2 loose.
        bool strict;
        int count;
        bool bye;
    } cases[] = {
        {"SR+SDES strict", &srSdes, -1, true, 2, false},
        {"RR+BYE", &rrBye, -1, true, 2, true},
        {"SDES first, strict", &sdesThenSr, -1, true, 0, false},
        {"SDES first, loose", &sdesThenSr, -1, false, 2, false},
        {"second packet too long", &overlong, -1, true, 1, false},
        {"nothing read after BYE", &byeThenJunk, -1, true, 2, true},
        {"2 trailing bytes", &trailing, -1, true, 2, false},
        {"version 1", &version1, -1, false, 0, false},
        {"padding bit on the SDES", &padded, -1, true, 1, false},
        {"not RTCP", &rtp, -1, false, 0, false},
        {"3 bytes", &srSdes, 3, false, 0, false},
        {"cut inside the SR", &srSdes, 20, false, 0, false},
    };
    testsupport::SvrLogCapture quiet;
    for (const Case& c : cases) {
        // Starting from the opposite of the expected value shows that parseData sets the flag
        // itself, also when it returns 0.
        bool bye = !c.bye;
        const int length = c.length < 0 ? static_cast<int>(c.bytes->size()) : c.length;
        EXPECT_EQ(c.count, CRtcpParser::parseData(c.bytes->data(), length, bye, c.strict)) << c.name;
        EXPECT_EQ(c.bye, bye) << c.name;
    }
    bool bye = true;
    EXPECT_EQ(0, CRtcpParser::parseData(nullptr, 100, bye, false));
    EXPECT_FALSE(bye);
}

TEST(RtcpParser, TimeZoneTable) {
    CRtcpParser parser(1);
    testsupport::SvrLogCapture log;
    EXPECT_EQ(-1, parser.setTimeZone(33));
    EXPECT_TRUE(log.saw("invalid parameter timezone:33 !"));
    EXPECT_EQ(-1, parser.setTimeZone(-1));
    // Neither refused index changed the zone; the default is still set.
    EXPECT_EQ(13, parser.timeZone());
    EXPECT_EQ(0, parser.setTimeZone(32));
    EXPECT_EQ(32, parser.timeZone());
    struct Case {
        int index;
        const char* name;
        // Offsets are seconds east of GMT: 3:30 is 3.5 * 3600 = 12600, and zones to the west are
        // negative. The table runs from 0 to 32, with the western zones from index 20.
        int offset;
    } cases[] = {{0, "GMT+00:00", 0},        {4, "GMT+03:30", 12600},  {9, "GMT+05:45", 20700},
                 {13, "GMT+08:00", 28800},   {19, "GMT+13:00", 46800}, {20, "GMT-01:00", -3600},
                 {23, "GMT-03:30", -12600},  {32, "GMT-12:00", -43200}};
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name, CRtcpParser::timeZoneName(c.index));
        EXPECT_EQ(c.offset, CRtcpParser::timeZoneOffset(c.index));
    }
    EXPECT_EQ(nullptr, CRtcpParser::timeZoneName(33));
}

TEST(RtcpParser, FractionLostIsTheRfcFraction) {
    struct Case {
        uint32_t received;
        int lost;
        int fraction;
    } cases[] = {{10, 2, 42}, {0, 0, 0}, {100, 0, 0}, {0, 5, 255}, {1, 1, 128}, {254, 2, 2}};
    for (const Case& c : cases) {
        RtpHeaderInfo info = {};
        info.packets = c.received;
        info.lostRecent = c.lost;
        EXPECT_EQ(c.fraction, CDataSink::fractionLost(info)) << c.received << "/" << c.lost;
    }
}

}  // namespace
}  // namespace StreamSvr
}  // namespace Korvex
