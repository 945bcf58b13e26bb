// Records of the transport-stream routines of the stmp table: the packer
// (one frame into 188-byte packets, optionally behind a PAT and a PMT), the
// demultiplexer (classifies packets of one program with at most two
// elementary streams) and the frame buffer its companion routine appends
// payloads to. Each record belongs to one packer or decoder and is used on
// the thread that drives it.
#ifndef STREAMSVR_STREAMPARSER_STMP_TS_H
#define STREAMSVR_STREAMPARSER_STMP_TS_H

#include <stdint.h>

#include "streamsvr_streamparser/stmp.h"
// stmp_ts_crc32 and the other field writers.
#include "streamsvr_streamparser/stmp_mpeg2_write.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    STMP_TS_PACKET_SIZE = 188,
    STMP_TS_MAX_PROGRAMS = 4,
    STMP_TS_MAX_STREAMS = 2,
};

// Stream kind codes; below 6 are video.
enum {
    STMP_TS_KIND_MPEG4 = 1,
    STMP_TS_KIND_H264 = 2,
    STMP_TS_KIND_MPEG2 = 3,  // demultiplexer only
    STMP_TS_KIND_H265 = 5,
    STMP_TS_KIND_OTHER = 6,  // demultiplexer only
    STMP_TS_KIND_MPA = 7,
    STMP_TS_KIND_AAC = 8,
};

// One frame to pack.
typedef struct stmp_ts_pack_param {
    int32_t program_index;
    int32_t stream_index;
    const uint8_t* data;
    int32_t length;
    int32_t with_psi;  // 1: a PAT and a PMT per program go first
    uint64_t time;     // 90 kHz; PTS, DTS and PCR (33 bits significant)
} stmp_ts_pack_param;

typedef struct stmp_ts_stream_info {
    int32_t kind;
    int32_t cc;  // continuity counter, low 4 bits used
} stmp_ts_stream_info;

typedef struct stmp_ts_program {
    int32_t stream_count;  // at most STMP_TS_MAX_STREAMS
    int32_t pcr_index;     // out of range: the first stream
    stmp_ts_stream_info streams[STMP_TS_MAX_STREAMS];
} stmp_ts_program;

// Kept by the packer's owner across frames.
typedef struct stmp_ts_program_info {
    int32_t program_count;  // 1..STMP_TS_MAX_PROGRAMS
    int32_t psi_cc;         // shared by the PAT and the PMTs; one step per frame with PSI
    stmp_ts_program programs[STMP_TS_MAX_PROGRAMS];
} stmp_ts_program_info;

// Kept by the decoder across packets; zero at start.
typedef struct stmp_ts_demux {
    int32_t program_count;
    int32_t stream_count;
    int32_t pmt_pid;
    int32_t kinds[STMP_TS_MAX_STREAMS];
    int32_t pids[STMP_TS_MAX_STREAMS];
    int32_t frame_ready;     // a packet of a stream after the first frame start
    int32_t frame_boundary;  // this packet starts a new frame of its stream
    int32_t frame_start;     // as frame_boundary, also for the first frame
    int32_t started;         // a frame start has been seen
    int32_t program_index;   // of the last stream packet
    int32_t stream_index;    // of the last stream packet
    uint64_t last_pcr;       // milliseconds
    // Per stream: the time of the PES the last packet belongs to, in
    // milliseconds (its PTS, else the PCR at its start) and whether the last
    // packet started that PES.
    uint64_t pes_time[STMP_TS_MAX_STREAMS];
    int32_t pes_start;
    // Per stream: the open frame holds a picture (video slice); a search for
    // one runs over the following packets while its first packet had none.
    int32_t has_picture[STMP_TS_MAX_STREAMS];
    int32_t picture_search[STMP_TS_MAX_STREAMS];
    uint32_t scan_tail[STMP_TS_MAX_STREAMS];  // last bytes of the previous payload
} stmp_ts_demux;

// The decoder's frame assembly buffer.
typedef struct stmp_ts_frame_buf {
    uint8_t* buf;
    int32_t capacity;
    int32_t packets;
    int32_t used;
    int32_t skip;  // PES-header bytes still to skip; always 0 between calls
} stmp_ts_frame_buf;

#ifdef __cplusplus
}
#endif

#endif
