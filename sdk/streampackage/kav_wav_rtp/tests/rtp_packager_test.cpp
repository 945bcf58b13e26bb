// The RTP packager: identities, packet cutting per codec, the output unit
// forms and the parameter record.
#include "testsupport/log_capture.h"
#include "streampackage_kwr/rtp_packager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kwr_test_support.h"

using namespace kwr_test;
using testsupport::concat;
using testsupport::nal;

namespace {

// One RTP packet of a unit: header fields and payload.
struct Rtp {
    bool marker;
    uint8_t pt;
    uint16_t seq;
    uint32_t ts;
    uint32_t ssrc;
    std::vector<uint8_t> payload;
};

// Splits one packet by the fixed RTP layout: 12 header bytes, an optional extension, then the
// payload. The top two bits of the first byte must be 10, which is RTP version 2.
Rtp readRtp(const uint8_t* p, size_t n) {
    EXPECT_GE(n, 12u);
    EXPECT_EQ(0x80, p[0] & 0xC0);
    Rtp r;
    r.marker = (p[1] & 0x80) != 0;
    r.pt = p[1] & 0x7F;
    r.seq = be16(p + 2);
    r.ts = be32(p + 4);
    r.ssrc = be32(p + 8);
    size_t header = 12;
    // The extension bit adds a 4-byte extension header whose length field, at bytes 14 and 15,
    // counts 32-bit words without that header. A length of 2 puts the payload at 12 + 4 + 8 = 24.
    if (p[0] & 0x10) {
        header += 4 + 4 * be16(p + 14);
    }
    r.payload.assign(p + header, p + n);
    return r;
}

// Units with a 2-byte length prefix after custom bytes of customLength.
std::vector<Rtp> prefixed(const std::vector<Piece>& outputs, size_t customLength = 0) {
    std::vector<Rtp> v;
    for (const Piece& o : outputs) {
        EXPECT_EQ(SG_OUTPUT_APPEND, o.kind);
        // The smallest unit is the custom bytes, the 2-byte prefix and a 12-byte RTP header.
        EXPECT_GE(o.bytes.size(), customLength + 14);
        const uint8_t* p = o.bytes.data() + customLength;
        // The prefix counts the RTP packet alone, neither itself nor the custom bytes: an output
        // of 1000 bytes without custom data has the prefix 998.
        EXPECT_EQ(o.bytes.size() - customLength - 2, be16(p));
        v.push_back(readRtp(p + 2, o.bytes.size() - customLength - 2));
    }
    return v;
}

// For outputs that are the RTP packet itself, with nothing in front of it, as H.265 gives without
// custom data.
std::vector<Rtp> bare(const std::vector<Piece>& outputs) {
    std::vector<Rtp> v;
    for (const Piece& o : outputs) {
        v.push_back(readRtp(o.bytes.data(), o.bytes.size()));
    }
    return v;
}

TEST(RtpPacket, DefaultsAndH264Fragmentation) {
    Collector r(PACKAGE_RTP);
    // The size given to nal counts the 4-byte start code, so the units here are 16, 4 and 2000
    // bytes long. The first two go whole. The third has 1999 bytes after its header byte and a
    // packet has room for 998 - 12 - 2 = 984 of them, so it is cut into 984, 984 and 31.
    const std::vector<uint8_t> frame = concat({nal(0x67, 20), nal(0x68, 8), nal(0x65, 2004)});
    SGFrameInfo f = video(frame, 0);
    ASSERT_EQ(0, r.feed(f));
    const std::vector<Rtp> p = prefixed(r.outputs);
    ASSERT_EQ(5u, p.size());  // SPS, PPS and three FU-A
    for (size_t i = 0; i < p.size(); ++i) {
        SCOPED_TRACE(i);
        // The first packet of a new packager has number 1, and the number goes up by one per
        // packet, not per frame.
        EXPECT_EQ(i + 1, p[i].seq);
        EXPECT_EQ(0u, p[i].ts);
        EXPECT_EQ(0, p[i].pt);
        EXPECT_LE(p[i].ssrc, 32767u);
        EXPECT_EQ(p[0].ssrc, p[i].ssrc);
        // The default maximum of 1000 bytes includes the 2-byte prefix, which leaves 998 for the
        // RTP packet.
        EXPECT_LE(r.outputs[i].bytes.size() - 2, 998u);
        // The marker closes the frame, so the parameter sets in front of the slice go without it.
        EXPECT_EQ(i == 4, p[i].marker);
    }
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 4, frame.begin() + 20), p[0].payload);
    EXPECT_EQ(0x7C, p[2].payload[0]);  // NRI of the IDR unit, type 28
    // The second byte of a fragment holds the start bit 0x80, the end bit 0x40 and the unit type,
    // here 5. The three fragments therefore read 0x85, 0x05 and 0x45.
    EXPECT_EQ(0x85, p[2].payload[1]);
    EXPECT_EQ(0x05, p[3].payload[1]);
    EXPECT_EQ(0x45, p[4].payload[1]);
    // The fragments carry the unit without its header byte.
    std::vector<uint8_t> joined;
    for (int i = 2; i < 5; ++i) joined.insert(joined.end(), p[i].payload.begin() + 2, p[i].payload.end());
    // The third unit starts at 20 + 8 = 28. Its 4-byte start code and its header byte are skipped,
    // because the receiver rebuilds the header byte from the first two bytes of each fragment.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 20 + 8 + 5, frame.end()), joined);
}

TEST(RtpPacket, EachFrameCarriesItsOwnTime) {
    Collector r(PACKAGE_RTP);
    const std::vector<uint8_t> unit = nal(0x41, 100);
    const uint32_t times[] = {1000, 1040, 1080, 6080, 6120, 6000};
    // The video clock runs at 90 kHz, so 40 ms are 3600 ticks. The steps from 1080 to 6080 and
    // from 6120 back to 6000 must also add just 3600.
    const uint32_t expected[] = {0, 3600, 7200, 10800, 14400, 18000};
    testsupport::LogCapture log;
    for (int i = 0; i < 6; ++i) {
        SGFrameInfo f = video(unit, i == 0 ? 0 : 1);
        f.timeStamp = times[i];
        ASSERT_EQ(0, r.feed(f));
    }
    const std::vector<Rtp> p = prefixed(r.outputs);
    ASSERT_EQ(6u, p.size());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(expected[i], p[i].ts) << i;
    }
    // A jump of five seconds and one backwards count as 40 ms each, and the
    // kit's log says so (a repeated cause is logged 1st, 2nd, 4th ... time).
    EXPECT_EQ(2, log.count("video time_diff is very large!!!!!"));
}

TEST(RtpPacket, GenericFrameEndingExactlyAtTheRoomHasNoEmptyPacket) {
    // One packager serves all three sizes, so the outputs are cleared at the start of each round.
    Collector r(PACKAGE_RTP);
    // Room 998 - 12 header = 986 payload bytes a packet.
    for (size_t size : {986u * 2, 986u * 2 + 1, 1u}) {
        SCOPED_TRACE(size);
        r.outputs.clear();
        ASSERT_EQ(0, r.feed(video(std::vector<uint8_t>(size, 9), 0, 320, 240, 25, SG_ENC_MPEG4)));
        const std::vector<Rtp> p = prefixed(r.outputs);
        // The division rounds up: 1972 bytes give 2 packets, 1973 give 3 and a single byte gives
        // 1.
        ASSERT_EQ((size + 985) / 986, p.size());
        EXPECT_TRUE(p.back().marker);
        size_t total = 0;
        for (const Rtp& x : p) total += x.payload.size();
        EXPECT_EQ(size, total);
    }
}

TEST(RtpPacket, AacAndMpegAudioHeaders) {
    Collector r(PACKAGE_RTP);
    auto* rtp = static_cast<CRtpPacket*>(r.handle);
    rtp->setAudioSampleRate(48000);
    rtp->setAudioPayloadType(97);
    std::vector<uint8_t> aac(300, 0x11);
    // 0xFF 0xF1 is an ADTS sync word with the bit for no checksum set, so the header is 7 bytes
    // long. The packager strips it, and 293 of the 300 bytes are left to send.
    aac[0] = 0xFF;
    aac[1] = 0xF1;
    SGFrameInfo a = audio(aac, SG_ENC_AAC, 48000);
    ASSERT_EQ(0, r.feed(a));
    std::vector<Rtp> p = prefixed(r.outputs);
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ(97, p[0].pt);
    EXPECT_TRUE(p[0].marker);
    EXPECT_EQ(rtp->audioSsrc(), p[0].ssrc);
    ASSERT_EQ(4u + 293u, p[0].payload.size());
    // The payload opens with the length of the AU headers in bits, 16 for one header. The header
    // itself has the frame size in its upper 13 bits, hence the shift by 3.
    EXPECT_EQ(0x0010, be16(p[0].payload.data()));
    EXPECT_EQ(293, be16(p[0].payload.data() + 2) >> 3);
    // Too long for one packet: every fragment has the AU header of the whole.
    r.outputs.clear();
    // The record is read first and written back with one field changed, so that the other settings
    // stay as they are.
    RtpPackageParam param = {};
    uint32_t size = sizeof(param);
    ASSERT_EQ(0, stream_package_get_rtp_param(r.handle, 0, &param, &size));
    // After the prefix, the RTP header and the AU header at most 200 - 2 - 12 - 4 = 182 bytes of
    // sound fit a packet, so 293 bytes need two.
    param.maxPacketLength = 200;
    ASSERT_EQ(0, stream_package_set_rtp_param(r.handle, 0, &param, sizeof(param)));
    a.timeStamp = 21;
    ASSERT_EQ(0, r.feed(a));
    p = prefixed(r.outputs);
    ASSERT_EQ(2u, p.size());
    EXPECT_EQ(293, be16(p[1].payload.data() + 2) >> 3);
    EXPECT_FALSE(p[0].marker);
    EXPECT_TRUE(p[1].marker);
    EXPECT_EQ(p[0].ts, p[1].ts);
    // The 8 bytes taken off are the two 4-byte AU headers; what remains is the frame without its
    // ADTS header.
    EXPECT_EQ(293u, p[0].payload.size() + p[1].payload.size() - 8);
    // MPEG audio gets the 4-byte header with the fragment offset.
    r.outputs.clear();
    std::vector<uint8_t> mpa(250, 0x22);
    ASSERT_EQ(0, r.feed(audio(mpa, SG_ENC_MPEG_AUDIO, 48000)));
    p = prefixed(r.outputs);
    ASSERT_EQ(2u, p.size());
    EXPECT_EQ(0u, be32(p[0].payload.data()));
    // The last two header bytes tell where in the frame the fragment starts, so the second one
    // names the number of sound bytes the first carried.
    EXPECT_EQ(p[0].payload.size() - 4, be16(p[1].payload.data() + 2));
    // 1500 bytes and more do not go.
    r.outputs.clear();
    EXPECT_EQ(4, r.feed(audio(std::vector<uint8_t>(1500, 1), SG_ENC_AAC, 48000)));
    // The 4-byte header counts towards the limit: 1496 bytes of MPEG audio make 1500 and are
    // refused.
    EXPECT_EQ(4, r.feed(audio(std::vector<uint8_t>(1496, 1), SG_ENC_MPEG_AUDIO, 48000)));
    EXPECT_TRUE(r.outputs.empty());
}

TEST(RtpPacket, AudioClockFollowsTheSampleRate) {
    Collector r(PACKAGE_RTP);
    std::vector<uint8_t> g711(160, 0xD5);
    // Without a rate the clock stands.
    for (uint32_t t : {0u, 20u}) {
        SGFrameInfo a = audio(g711, SG_ENC_G711A, 8000);
        a.timeStamp = t;
        ASSERT_EQ(0, r.feed(a));
    }
    // The clock takes the rate set here and not the 8000 in the frames: 20 ms at 44100 are 882
    // ticks, where 8000 would give 160. Time that passed before the rate was set is not made up
    // for, so the first frame after it stands at 882.
    static_cast<CRtpPacket*>(r.handle)->setAudioSampleRate(44100);
    for (uint32_t t : {40u, 60u, 80u}) {
        SGFrameInfo a = audio(g711, SG_ENC_G711A, 8000);
        a.timeStamp = t;
        ASSERT_EQ(0, r.feed(a));
    }
    const std::vector<Rtp> p = prefixed(r.outputs);
    ASSERT_EQ(5u, p.size());
    EXPECT_EQ(0u, p[1].ts);
    EXPECT_EQ(882u, p[2].ts);
    EXPECT_EQ(1764u, p[3].ts);
    EXPECT_EQ(2646u, p[4].ts);
}

// The same bytes are fed as each codec to compare what comes before the RTP header. H.265 without
// custom data is the one case here with no length prefix; custom data brings the prefix back.
TEST(RtpPacket, UnitFormsWithAndWithoutCustomData) {
    const std::vector<uint8_t> hevc = concat({nal(0x40, 30), nal(0x26, 3000)});
    std::vector<uint8_t> hevcFrame = hevc;
    hevcFrame[5] = 0x01;  // second header byte of the VPS
    struct Case {
        const char* what;
        int32_t encode;
        std::vector<uint8_t> custom;
        bool prefix;
    } cases[] = {
        {"h265 bare", SG_ENC_H265, {}, false},       {"h265 custom", SG_ENC_H265, {0xAB, 0xCD}, true},
        {"h264 bare", SG_ENC_H264, {}, true},        {"h264 custom", SG_ENC_H264, {1, 2, 3}, true},
        {"generic custom", SG_ENC_MPEG4, {9}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Collector r(PACKAGE_RTP);
        auto* rtp = static_cast<CRtpPacket*>(r.handle);
        if (!c.custom.empty()) {
            // Custom data has to be set before the frame is fed, since every unit of that frame
            // must begin with it.
            ASSERT_TRUE(rtp->setCustomData(c.custom.data(), static_cast<uint32_t>(c.custom.size())));
        }
        ASSERT_EQ(0, r.feed(video(hevcFrame, 0, 320, 240, 25, c.encode)));
        ASSERT_GT(r.outputs.size(), 1u);
        for (const Piece& o : r.outputs) {
            // The limit covers the whole unit, custom bytes and prefix included, so longer custom
            // data leaves less room for payload.
            ASSERT_LE(o.bytes.size(), 1000u);
            EXPECT_TRUE(std::equal(c.custom.begin(), c.custom.end(), o.bytes.begin()));
        }
        const std::vector<Rtp> p = c.prefix ? prefixed(r.outputs, c.custom.size()) : bare(r.outputs);
        EXPECT_TRUE(p.back().marker);
        if (c.encode == SG_ENC_H265) {
            ASSERT_EQ(5u, p.size());  // VPS whole, the slice in four
            EXPECT_EQ(0x40, p[0].payload[0]);
            // H.265 keeps the unit type in bits 1 to 6 of the first byte, and 49 marks a fragment.
            // The real type moves to the third byte beside the start and end bits; 0x26 >> 1 gives
            // 19 for this slice.
            EXPECT_EQ(49, (p[1].payload[0] >> 1) & 0x3F);
            EXPECT_EQ(0x80 | 19, p[1].payload[2]);
            EXPECT_EQ(0x40 | 19, p[4].payload[2]);
        }
    }
}

TEST(RtpPacket, CustomDataLimits) {
    CRtpPacket r(PACKAGE_RTP, nullptr);
    const std::vector<uint8_t> bytes(128, 5);
    ASSERT_TRUE(r.setCustomData(bytes.data(), 127));
    // A refused call leaves the earlier data in place, which is why the length read back at the
    // end is still 127.
    EXPECT_FALSE(r.setCustomData(bytes.data(), 128));
    EXPECT_FALSE(r.setCustomData(nullptr, 1));
    ASSERT_TRUE(r.setAudioCustomData(bytes.data(), 4));
    EXPECT_FALSE(r.setAudioCustomData(bytes.data(), 5));
    RtpPackageParam p = {};
    uint8_t marker = 0;
    // A pointer that is not null is how the caller asks for the custom data; the round trip test
    // below shows that a null one stays null.
    p.customData = &marker;
    r.getRtpParam(p);
    EXPECT_EQ(127u, p.customLength);
}

TEST(RtpPacket, OutputAllGivesOneCallPerFrame) {
    Collector r(PACKAGE_RTP);
    const std::vector<uint8_t> frame = concat({nal(0x67, 20), nal(0x65, 5000)});
    ASSERT_EQ(0, r.feed(video(frame, 0)));
    size_t sum = 0;
    for (const Piece& o : r.outputs) sum += o.bytes.size();
    const size_t units = r.outputs.size();
    ASSERT_GT(units, 2u);
    RtpPackageParam p = {};
    uint32_t size = sizeof(p);
    ASSERT_EQ(0, stream_package_get_rtp_param(r.handle, 0, &p, &size));
    EXPECT_EQ(1000u, p.maxPacketLength);
    p.outputAll = 1;
    ASSERT_EQ(0, stream_package_set_rtp_param(r.handle, 0, &p, sizeof(p)));
    r.outputs.clear();
    ASSERT_EQ(0, r.feed(video(frame, 1)));
    ASSERT_EQ(1u, r.outputs.size());
    // The single output is as long as the separate units together, so each packet keeps its own
    // prefix and RTP header inside it.
    EXPECT_EQ(sum, r.outputs[0].bytes.size());
    // A record size even one byte short is refused.
    EXPECT_EQ(3, stream_package_set_rtp_param(r.handle, 0, &p, sizeof(p) - 1));
}

TEST(RtpPacket, ParameterRecordRoundTrip) {
    Collector r(PACKAGE_RTP);
    const uint8_t ext[5] = {1, 2, 3, 4, 5};
    const uint8_t custom[2] = {7, 8};
    RtpPackageParam p = {};
    p.size = sizeof(p);
    // Only the low 16 bits count, so this is 0xFFFE. The number is raised before a packet is
    // written, so the first packet has 0xFFFF.
    p.sequenceNumber = 0x1FFFE;
    p.timestamp = 5000;
    p.ssrc = 0xDEADBEEF;
    p.payloadType = 0xE0;  // low 7 bits
    p.extensionData = ext;
    p.extensionLength = 5;
    p.customData = custom;
    p.customLength = 2;
    ASSERT_EQ(0, stream_package_set_rtp_param(r.handle, 0, &p, sizeof(p)));
    ASSERT_EQ(0, r.feed(video(nal(0x65, 50), 0)));
    ASSERT_EQ(1u, r.outputs.size());
    const std::vector<uint8_t>& u = r.outputs[0].bytes;
    EXPECT_EQ(7, u[0]);
    EXPECT_EQ(8, u[1]);
    // Two custom bytes and the 2-byte length prefix come before the RTP header.
    const uint8_t* rtp = u.data() + 4;
    // 0x90 is version 2 with the extension bit.
    EXPECT_EQ(0x90, rtp[0]);
    EXPECT_EQ(0x80 | 0x60, rtp[1]);
    EXPECT_EQ(0xFFFF, be16(rtp + 2));
    EXPECT_EQ(5000u, be32(rtp + 4));
    EXPECT_EQ(0xDEADBEEFu, be32(rtp + 8));
    EXPECT_EQ(2, be16(rtp + 14));  // (5 + 3) / 4 words
    EXPECT_EQ(0, std::memcmp(rtp + 16, ext, 5));
    // The five extension bytes end at 16 + 5 = 21 and are filled up with zeros to two whole words,
    // so the payload begins at 24.
    EXPECT_EQ(0, rtp[21]);
    EXPECT_EQ(0x65, rtp[24]);
    RtpPackageParam back = {};
    uint32_t size = sizeof(back);
    ASSERT_EQ(0, stream_package_get_rtp_param(r.handle, 0, &back, &size));
    // Reading back gives the number of the last packet sent, not of the next one.
    EXPECT_EQ(0xFFFFu, back.sequenceNumber);
    EXPECT_EQ(0x60u, back.payloadType);
    EXPECT_EQ(5u, back.extensionLength);
    EXPECT_EQ(nullptr, back.customData);  // only when asked for
    // Giving the packager its own copy back changes nothing.
    ASSERT_EQ(0, stream_package_set_rtp_param(r.handle, 0, &back, sizeof(back)));
    const uint8_t* again = nullptr;
    uint32_t length = 0;
    static_cast<CRtpPacket*>(r.handle)->getParamData(&again, &length);
    ASSERT_EQ(5u, length);
    EXPECT_EQ(0, std::memcmp(again, ext, 5));
}

TEST(RtpPacket, SsrcsStayInTheFifteenBitRange) {
    // One packager would show a single pair of values, so many are made.
    for (int i = 0; i < 200; ++i) {
        CRtpPacket r(PACKAGE_RTP, nullptr);
        EXPECT_LE(r.videoSsrc(), 32767u);
        EXPECT_LE(r.audioSsrc(), 32767u);
    }
}

TEST(RtpPacket, RefusalsDeliverNothing) {
    Collector r(PACKAGE_RTP);
    std::vector<uint8_t> bytes(100, 1);
    EXPECT_EQ(5, r.feed(video(bytes, 0, 320, 240, 25, SG_ENC_MPEG2)));
    SGFrameInfo other = video(bytes, 0);
    other.frameType = 0;
    EXPECT_EQ(5, r.feed(other));
    // A JPEG without a scan.
    EXPECT_EQ(3, r.feed(video(bytes, 0, 320, 240, 25, SG_ENC_MJPEG)));
    // Start codes and nothing after them.
    const std::vector<uint8_t> startCode = {0, 0, 0, 1};
    EXPECT_EQ(3, r.feed(video(startCode, 0)));
    // A unit that is no more than its 2-byte H.265 header has nothing to send.
    const std::vector<uint8_t> headerOnly = {0, 0, 0, 1, 0x40, 0x01};
    EXPECT_EQ(3, r.feed(video(headerOnly, 0, 320, 240, 25, SG_ENC_H265)));
    // A maximum packet length with no room for a payload.
    RtpPackageParam p = {};
    uint32_t size = sizeof(p);
    stream_package_get_rtp_param(r.handle, 0, &p, &size);
    // The prefix and the RTP header use up all 14 bytes.
    p.maxPacketLength = 14;
    ASSERT_EQ(0, stream_package_set_rtp_param(r.handle, 0, &p, sizeof(p)));
    EXPECT_EQ(3, r.feed(video(nal(0x65, 100), 0)));
    EXPECT_EQ(3, r.feed(video(bytes, 0, 320, 240, 25, SG_ENC_MPEG4)));
    EXPECT_TRUE(r.outputs.empty());
    // A frame bigger than the work buffer.
    p.maxPacketLength = 1000;
    ASSERT_EQ(0, stream_package_set_rtp_param(r.handle, 0, &p, sizeof(p)));
    // A frame of exactly the buffer size is already too big.
    const std::vector<uint8_t> huge(CRtpPacket::WORK_BUFFER_SIZE, 3);
    EXPECT_EQ(3, r.feed(video(huge, 0, 320, 240, 25, SG_ENC_MPEG4)));
    EXPECT_TRUE(r.outputs.empty());
}

}  // namespace
