// Writers of the MPEG-2 systems fields that every TS and PS multiplexer of the
// kit shares: PES time stamps, the PCR and the TS packet head around it, the
// SCR of a program-stream pack header and the CRC of the PSI sections. Plain
// functions without state; any thread.
#ifndef STREAMSVR_STREAMPARSER_STMP_MPEG2_WRITE_H
#define STREAMSVR_STREAMPARSER_STMP_MPEG2_WRITE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Prefixes of the 5-byte PES time stamp fields.
enum {
    STMP_PES_PTS_ONLY = 0x2,  // PTS of a PES without DTS
    STMP_PES_PTS = 0x3,       // PTS followed by a DTS
    STMP_PES_DTS = 0x1,
};

// The 5-byte PTS or DTS field: prefix, the low 33 bits of time (90 kHz) and
// the marker bits.
void stmp_pes_write_time(uint8_t* p, uint8_t prefix, uint64_t time);

// The 6-byte PCR field: the low 33 bits of base (90 kHz), six reserved bits
// set, extension 0.
void stmp_ts_write_pcr(uint8_t* p, uint64_t base);

// The head of a 188-byte TS packet whose payload of n bytes ends the packet:
// the 4-byte header with the continuity counter *cc (stepped modulo 16) and
// an adaptation field carrying the PCR when pcr is not null, grown with 0xFF
// stuffing after its flags (and PCR) to fill the room the payload leaves.
// n may be 1..183, 1..176 with a PCR. Returns the payload's offset in the
// packet, or -1 (nothing written) for an n out of range.
int32_t stmp_ts_write_packet_head(uint8_t* p, uint16_t pid, int32_t unit_start, int32_t* cc, int32_t n,
                                  const uint64_t* pcr);

// The 6 SCR bytes of a pack header (after 00 00 01 BA): '01', the low 33
// bits of scr (90 kHz) with their marker bits, extension 0.
void stmp_ps_write_scr(uint8_t* p, uint64_t scr);

// CRC-32/MPEG-2 of the bytes (polynomial 0x04C11DB7, initial all ones, no
// final inversion), as the PSI sections carry it.
uint32_t stmp_ts_crc32(const uint8_t* data, int32_t length);

#ifdef __cplusplus
}
#endif

#endif
