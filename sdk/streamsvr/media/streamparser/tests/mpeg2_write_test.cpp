// The shared MPEG-2 field writers: bit layouts checked by reading them back
// the way the standard lays them out, and the packet head's bounds.
#include <gtest/gtest.h>

#include <vector>

#include "streamsvr_streamparser/stmp_mpeg2_write.h"

TEST(Mpeg2Write, TimeFieldsCarry33Bits)
{
    // The last value needs 34 bits, so it shows that bit 33 is dropped: 0x2ABCDEF01 must come back
    // as 0x0ABCDEF01.
    for (uint64_t t : {uint64_t(0), uint64_t(90000), uint64_t(0x1FFFFFFFF), uint64_t(0x123456789), uint64_t(0x2ABCDEF01)}) {
        uint8_t p[5];
        stmp_pes_write_time(p, STMP_PES_PTS, t);
        EXPECT_EQ(0x31, p[0] & 0xF1);  // prefix 0011 and the marker
        EXPECT_EQ(1, p[2] & 1);
        EXPECT_EQ(1, p[4] & 1);
        // The bytes carry time bits 32-30, 29-22, 21-15, 14-7 and 6-0; the lowest bit of bytes 0,
        // 2 and 4 is a marker and is masked or shifted out.
        const uint64_t back = (uint64_t(p[0] & 0x0E) << 29) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
                              (uint64_t(p[3]) << 7) | (p[4] >> 1);
        EXPECT_EQ(t & 0x1FFFFFFFF, back);

        uint8_t pcr[6];
        stmp_ts_write_pcr(pcr, t);
        const uint64_t base = (uint64_t(pcr[0]) << 25) | (uint64_t(pcr[1]) << 17) | (uint64_t(pcr[2]) << 9) |
                              (uint64_t(pcr[3]) << 1) | (pcr[4] >> 7);
        EXPECT_EQ(t & 0x1FFFFFFFF, base);
        // Six reserved bits are set, and the nine-bit extension, whose top bit ends this byte, is
        // zero.
        EXPECT_EQ(0x7E, pcr[4] & 0x7F);
        EXPECT_EQ(0, pcr[5]);

        uint8_t scr[6];
        stmp_ps_write_scr(scr, t);
        EXPECT_EQ(0x44, scr[0] & 0xC4);
        EXPECT_EQ(0x04, scr[2] & 0x04);
        EXPECT_EQ(0x04, scr[4] & 0x07);
        EXPECT_EQ(0x01, scr[5]);
        // Marker bits at bit 2 split the clock into 32-30, 29-28, 27-20, 19-15, 14-13, 12-5 and
        // 4-0, so bytes 0 and 2 each give two parts.
        const uint64_t s = (uint64_t(scr[0] & 0x38) << 27) | (uint64_t(scr[0] & 0x03) << 28) | (uint64_t(scr[1]) << 20) |
                           (uint64_t(scr[2] & 0xF8) << 12) | (uint64_t(scr[2] & 0x03) << 13) | (uint64_t(scr[3]) << 5) |
                           (scr[4] >> 3);
        EXPECT_EQ(t & 0x1FFFFFFFF, s);
    }
}

TEST(Mpeg2Write, PacketHeadFillsThePacket)
{
    struct Case {
        int32_t n;
        bool pcr;
        int32_t offset;  // -1: refused
    };
    // The payload sits at the packet's end, at 188 - n. The head needs 4 bytes, a length and a
    // flags byte, and 6 more for a PCR: 12 in all, so 176 is the most that fits beside one.
    // Without a PCR, 183 leaves room for the length byte alone.
    const Case cases[] = {{176, true, 12}, {1, true, 187}, {177, true, -1}, {182, false, 6},
                          {183, false, 5}, {1, false, 187}, {184, false, -1}, {0, false, -1}};
    for (const Case& k : cases) {
        std::vector<uint8_t> p(188, 0xAA);
        int32_t cc = 15;
        const uint64_t pcr = 12345;
        const int32_t at = stmp_ts_write_packet_head(p.data(), 0x0100, 1, &cc, k.n, k.pcr ? &pcr : nullptr);
        EXPECT_EQ(k.offset, at) << k.n;
        if (at < 0) {
            // A refusal must leave both the counter and the packet untouched, so the caller can
            // try again with a smaller n.
            EXPECT_EQ(15, cc);
            EXPECT_EQ(0xAA, p[0]);
            continue;
        }
        EXPECT_EQ(188 - k.n, at);
        EXPECT_EQ(0, cc);  // stepped modulo 16
        EXPECT_EQ(0x47, p[0]);
        EXPECT_EQ(0x41, p[1]);
        // The low half holds 15, the counter's value before the step; 0x30 announces an adaptation
        // field followed by payload.
        EXPECT_EQ(0x3F, p[3]);
        EXPECT_EQ(183 - k.n, p[4]);
        // Stuffing starts behind the flags byte or the PCR. With n = 183 the payload starts at 5,
        // so the loop checks nothing.
        for (int32_t i = k.pcr ? 12 : 6; i < at; ++i) {
            ASSERT_EQ(0xFF, p[i]) << k.n << " at " << i;
        }
    }
}

TEST(Mpeg2Write, SectionCrc)
{
    // A PAT section of program 1 on PID 0x10 and its known CRC.
    const uint8_t pat[12] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE0, 0x10};
    const uint32_t crc = stmp_ts_crc32(pat, 12);
    uint8_t whole[16];
    for (int i = 0; i < 12; ++i) whole[i] = pat[i];
    whole[12] = static_cast<uint8_t>(crc >> 24);
    whole[13] = static_cast<uint8_t>(crc >> 16);
    whole[14] = static_cast<uint8_t>(crc >> 8);
    whole[15] = static_cast<uint8_t>(crc);
    // A section followed by its own CRC sums to zero.
    EXPECT_EQ(0u, stmp_ts_crc32(whole, 16));
    EXPECT_EQ(0xFFFFFFFFu, stmp_ts_crc32(nullptr, 5));
}
