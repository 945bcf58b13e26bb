// Records kept across frames by the RTP reassembly routines (table entries
// 20..28). The RTP decoder owns one of each per stream; they start zeroed.
#ifndef STREAMSVR_STREAMPARSER_STMP_REASSEMBLY_H
#define STREAMSVR_STREAMPARSER_STMP_REASSEMBLY_H

#include <stdint.h>

#include "streamsvr_streamparser/stmp.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { STMP_PARAM_SETS_MAX = 1024 };

// frame_type values.
enum {
    STMP_FRAME_UNDECIDED = 0,
    STMP_FRAME_I = 1,
    STMP_FRAME_P = 2,
    STMP_FRAME_B = 3,
    STMP_FRAME_JPEG = 4,
};

// The codec state of one video stream.
typedef struct stmp_video_info {
    // The last parameter sets: H.264 00 00 00 01 SPS 00 00 00 01 PPS; H.265
    // SPS, PPS, VPS each behind 00 00 00 01; MPEG-4 the configuration from the
    // VOS start code up to the first VOP; JPEG the header built for the last
    // frame. The decoder may preload them from the SDP.
    uint8_t param_sets[STMP_PARAM_SETS_MAX];
    int32_t param_sets_len;
    uint32_t frame_type;  // of the frame just reassembled
    int16_t width;        // 0 until known
    int16_t height;
    int32_t progressive;  // 1 progressive, 0 interlaced
} stmp_video_info;

// What the first packet of an MPEG audio frame says.
typedef struct stmp_mpa_info {
    uint8_t layer;             // 1, 2 or 3
    uint8_t sample_rate_code;  // index into 0, 4000, 8000, 11025, 16000, 20000, 22050,
                               // 32000, 44100, 48000, 96000, 128000, 192000, 64000 Hz
    int16_t channels;          // 1 or 2
} stmp_mpa_info;

// Results of the H.264 and H.265 routines besides errors.
enum {
    STMP_REASSEMBLE_UNDECIDED = 0,  // no picture type found
    STMP_REASSEMBLE_DONE = 1,
    STMP_REASSEMBLE_SEI_ONLY = 2,      // undecided, the last unit was an SEI
    STMP_REASSEMBLE_PARAMS_ONLY = 3,   // undecided, the last unit was a parameter set
};

#ifdef __cplusplus
}
#endif

#endif
