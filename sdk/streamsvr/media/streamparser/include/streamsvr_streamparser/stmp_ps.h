// Records of the program-stream multiplexer of the stmp table: one frame in,
// one pack (pack header, system header, stream map, PES packets) out.
#ifndef STREAMSVR_STREAMPARSER_STMP_PS_H
#define STREAMSVR_STREAMPARSER_STMP_PS_H

#include <stdint.h>

#include "streamsvr_streamparser/stmp.h"
// Stream kind codes (STMP_TS_KIND_*), shared with the TS packer.
#include "streamsvr_streamparser/stmp_ts.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    STMP_PS_MAX_STREAMS = 4,
    STMP_PS_PES_MIN = 1000,
    STMP_PS_PES_MAX = 65000,
    STMP_PS_PACK_HEADER = 14,
    STMP_PS_SYSTEM_HEADER = 18,
    STMP_PS_PES_HEADER = 19,
};

// Receives every piece as it is written (pack header, system header, map,
// each PES packet); the bytes live in the output buffer.
typedef void (*stmp_ps_piece_proc)(const uint8_t* piece, int32_t length, void* user);

// One frame to multiplex.
typedef struct stmp_ps_pack_param {
    int32_t stream_index;     // into the program's streams
    const uint8_t* data;
    int32_t length;
    uint64_t time;            // 90 kHz; SCR, PTS and DTS (33 bits significant)
    int32_t max_pes_payload;  // clamped to STMP_PS_PES_MIN..STMP_PS_PES_MAX
    stmp_ps_piece_proc piece_proc;  // may be null
    void* user;
} stmp_ps_pack_param;

// Kept by the multiplexer's owner.
typedef struct stmp_ps_program_info {
    int32_t program_count;  // must be 1
    int32_t stream_count;   // 1..STMP_PS_MAX_STREAMS
    int32_t kinds[STMP_PS_MAX_STREAMS];
    int32_t mux_rate;       // units of 50 bytes per second (22 bits)
} stmp_ps_program_info;

#ifdef __cplusplus
}
#endif

#endif
