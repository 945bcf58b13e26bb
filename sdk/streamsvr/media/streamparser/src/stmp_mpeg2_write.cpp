/*
 * Writes the fixed bit layouts that MPEG-2 packing needs: PES time stamps, PCR and SCR clock
 * fields, transport packet heads and the table CRC. The writers fill memory the caller provides
 * and hold no stream state, so the continuity counter belongs to the caller and is advanced in
 * place. The CRC table is built at the first checksum and reused from then on.
 */
#include "streamsvr_streamparser/stmp_mpeg2_write.h"

#include <cstring>

namespace {

struct CrcTable {
    uint32_t v[256];
    CrcTable()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            v[i] = c;
        }
    }
};

const CrcTable& crcTable()
{
    static const CrcTable table;
    return table;
}

}  // namespace

extern "C" {

void stmp_pes_write_time(uint8_t* p, uint8_t prefix, uint64_t t)
{
    // Keeps 33 bits, so later times wrap. They are split 3, 15 and 15, each group closed by a
    // marker bit of 1 in bytes 0, 2 and 4.
    t &= 0x1FFFFFFFFull;
    p[0] = static_cast<uint8_t>((prefix << 4) | (((t >> 30) & 0x07) << 1) | 1);
    p[1] = static_cast<uint8_t>(t >> 22);
    p[2] = static_cast<uint8_t>((((t >> 15) & 0x7F) << 1) | 1);
    p[3] = static_cast<uint8_t>(t >> 7);
    p[4] = static_cast<uint8_t>(((t & 0x7F) << 1) | 1);
}

void stmp_ts_write_pcr(uint8_t* p, uint64_t base)
{
    base &= 0x1FFFFFFFFull;
    p[0] = static_cast<uint8_t>(base >> 25);
    p[1] = static_cast<uint8_t>(base >> 17);
    p[2] = static_cast<uint8_t>(base >> 9);
    p[3] = static_cast<uint8_t>(base >> 1);
    p[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);
    p[5] = 0x00;
}

int32_t stmp_ts_write_packet_head(uint8_t* p, uint16_t pid, int32_t unitStart, int32_t* cc, int32_t n,
                                  const uint64_t* pcr)
{
    if (!p || !cc || n < 1 || n > (pcr ? 176 : 183)) return -1;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x30 | (*cc & 0x0F));
    *cc = (*cc + 1) & 0x0F;
    // The adaptation field fills what n leaves of the 188 bytes: n = 183 gives length 0 and
    // payload at 5, n = 182 gives length 1, just the flags byte, and payload at 6. Flags and PCR
    // take 7 bytes, hence the limit of 176.
    const int afLength = 183 - n;
    p[4] = static_cast<uint8_t>(afLength);
    if (afLength == 0) return 5;
    int pos = 6;
    p[5] = 0x00;
    if (pcr) {
        p[5] = 0x10;
        stmp_ts_write_pcr(p + 6, *pcr);
        pos = 12;
    }
    const int payload = 5 + afLength;
    std::memset(p + pos, 0xFF, static_cast<size_t>(payload - pos));
    return payload;
}

void stmp_ps_write_scr(uint8_t* p, uint64_t scr)
{
    scr &= 0x1FFFFFFFFull;
    p[0] = static_cast<uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03));
    p[1] = static_cast<uint8_t>(scr >> 20);
    p[2] = static_cast<uint8_t>(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03));
    p[3] = static_cast<uint8_t>(scr >> 5);
    p[4] = static_cast<uint8_t>((scr << 3) | 0x04);
    p[5] = 0x01;
}

uint32_t stmp_ts_crc32(const uint8_t* data, int32_t length)
{
    const CrcTable& table = crcTable();
    uint32_t crc = 0xFFFFFFFFu;
    for (int32_t i = 0; data && i < length; ++i) crc = (crc << 8) ^ table.v[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

}  // extern "C"
